"""phone --service end to end: the mock modem rings, the hidden window comes up
on the call page, the caller gives up, and the call log and the "Missed call"
notification follow. Runs under the harness with --system-bus --a11y --tools."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
import mm_mock  # noqa: E402
import tamsel_test as t  # noqa: E402

import dbus  # noqa: E402
import pyatspi  # noqa: E402

PHONE = t.program("phone", "phone")
CALL_LOG = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "tamsel", "calls")


def visible_windows():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Phone$"],
                       capture_output=True, text=True)
    return r.stdout.split()


def showing_text(root, text):
    """True when a showing object of the tree under `root` is named `text`."""
    def walk(acc, depth=0):
        if acc is None or depth > 40:
            return False
        try:
            if acc.name == text and acc.getState().contains(pyatspi.STATE_SHOWING):
                return True
            return any(walk(child, depth + 1) for child in acc)
        except Exception:  # objects can vanish while the tree changes
            return False
    return walk(root)


def phone_app():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "phone":
            return app
    return None


def notifications(mock_bus):
    proxy = mock_bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
    calls = proxy.GetMethodCalls("Notify", dbus_interface="org.freedesktop.DBus.Mock")
    return [[a for a in args] for _, args in calls]


class Service(unittest.TestCase):
    def setUp(self):
        self.modem = mm_mock.MockModem()
        self.addCleanup(self.modem.stop)
        self.server = t.start_dbusmock("notification_daemon", name="org.freedesktop.Notifications",
                                       system=False)
        self.addCleanup(t.stop, self.server)
        # The service waits for a compositor socket; the display here is X11,
        # which GDK_BACKEND picks whatever the socket says.
        open(os.path.join(os.environ["XDG_RUNTIME_DIR"], "wayland-0"), "w").close()
        self.phone = subprocess.Popen([PHONE, "--service"], stdin=subprocess.DEVNULL)
        self.addCleanup(t.stop, self.phone)
        t.wait_for(lambda: t.name_has_owner("org.tamsel.Phone"), timeout=30, what="phone on the bus")

    def test_missed_call_comes_up_and_is_logged_and_announced(self):
        self.assertEqual(visible_windows(), [], "the service starts hidden")
        path = self.modem.add_call("555")
        t.wait_for(visible_windows, timeout=30, what="the window presented")
        t.wait_for(lambda: showing_text(phone_app(), "Incoming call") and showing_text(phone_app(), "555"),
                   timeout=30, what="the call page with the caller")

        self.modem.remove_call(path)
        t.wait_for(lambda: os.path.exists(CALL_LOG) and open(CALL_LOG).read().endswith("\n"),
                   timeout=30, what="the call log record")
        with open(CALL_LOG) as f:
            record = f.read().split("\t")
        self.assertEqual(record[1:], ["in", "0", "0", "555\n"])
        session = dbus.SessionBus()
        notes = t.wait_for(lambda: notifications(session), timeout=30, what="the notification")
        self.assertEqual(len(notes), 1)
        app, replaces, icon, summary, body, actions, hints, timeout = notes[0]
        self.assertEqual((app, replaces, icon, summary, body, list(actions), timeout),
                         ("Phone", 0, "", "Missed call", "555", [], -1))
        self.assertEqual(dict(hints), {"desktop-entry": "org.tamsel.Phone"})
        # The stack cross-fades, so both pages show for a moment: wait for the end state.
        t.wait_for(lambda: showing_text(phone_app(), "Keypad") and not showing_text(phone_app(), "Incoming call"),
                   timeout=30, what="back on the main page, the call page gone")
        self.assertIsNone(self.phone.poll(), "the service keeps running")

    def test_second_start_shows_the_window_and_exits(self):
        self.assertEqual(visible_windows(), [])
        second = subprocess.run([PHONE], timeout=60)
        self.assertEqual(second.returncode, 0)
        t.wait_for(visible_windows, timeout=30, what="the window shown by the second start")
        self.assertIsNone(self.phone.poll())


if __name__ == "__main__":
    unittest.main()
