"""The phone program takes SMS off the modem in service mode only. Runs under
the harness with --bus --system-bus --display."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
import herald  # noqa: E402
import mm_mock  # noqa: E402
import tamsel_test as t  # noqa: E402

import dbus  # noqa: E402

PHONE = t.program("phone", "phone")
STORE = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "tamsel", "messages")


def notifications():
    """A notification server on the session bus that logs every Notify."""
    return subprocess.Popen(
        [sys.executable, "-m", "dbusmock", "--template", "notification_daemon"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def notes():
    mock = dbus.Interface(dbus.SessionBus().get_object(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications"),
        "org.freedesktop.DBus.Mock")
    return [[str(a) for a in args[:5]] + [str(args[6].get("desktop-entry", ""))]
            for _, args in mock.GetMethodCalls("Notify")]


class Intake(unittest.TestCase):
    def setUp(self):
        self.mm = mm_mock.MockModem()
        self.server = notifications()
        t.wait_for(lambda: t.name_has_owner("org.freedesktop.Notifications"),
                   what="notification server")
        self.phone = None
        if os.path.exists(STORE):
            os.unlink(STORE)

    def tearDown(self):
        if self.phone:
            t.stop(self.phone)
        t.stop(self.server)
        self.mm.stop()

    def start_phone(self, *args):
        env = dict(os.environ, WAYLAND_DISPLAY="wayland-test")
        self.phone = subprocess.Popen([PHONE, *args], env=env, stdin=subprocess.DEVNULL)

    def test_service_takes_and_announces_waiting_and_new_messages(self):
        self.mm.add_sms("+4911", "waiting", "2024-05-01T12:03:00+00:00")
        self.start_phone("--service")
        t.wait_for(lambda: len(notes()) == 1, timeout=30, what="first notification")
        self.mm.add_sms("+4922", "new\nline")
        t.wait_for(lambda: len(notes()) == 2, timeout=30, what="second notification")
        self.assertEqual(notes(), [
            ["Messages", "0", "", "+4911", "waiting", "org.tamsel.Messages"],
            ["Messages", "0", "", "+4922", "new\nline", "org.tamsel.Messages"],
        ])
        with open(STORE, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[0].endswith("\tin\t+4911\twaiting"), lines[0])
        self.assertTrue(lines[1].endswith("\tin\t+4922\tnew\\nline"), lines[1])
        self.assertEqual(self.mm.messages(), [])

    def test_without_service_nothing_is_taken(self):
        self.mm.add_sms("+4911", "stays")
        self.start_phone()
        # Once the phone has listed the calls, an intake started with it
        # would have asked for the modem as well.
        t.wait_for(lambda: self.mm.method_calls(mm_mock.MODEM, "ListCalls"), timeout=30,
                   what="the phone's call listing")
        self.assertEqual(len(self.mm.method_calls(mm_mock.ROOT, "GetManagedObjects")), 1)
        self.assertEqual(self.mm.method_calls(mm_mock.MODEM, "List"), [])
        self.assertEqual(len(self.mm.messages()), 1)
        self.assertFalse(os.path.exists(STORE))
        self.assertEqual(notes(), [])


class IntakeThroughHerald(unittest.TestCase):
    """What the user reads is the SMS as sent, through the real server."""

    def setUp(self):
        self.mm = mm_mock.MockModem()
        self.addCleanup(self.mm.stop)
        self.server = herald.start()
        self.addCleanup(herald.stop, self.server)
        self.feed = herald.Client()
        self.addCleanup(self.feed.close)
        if os.path.exists(STORE):
            os.unlink(STORE)

    def test_text_that_looks_like_markup_shows_as_sent(self):
        texts = ["I <3 you", "5 < 6 and 7 > 3", "fish & chips &amp; <b>peas</b>"]
        for text in texts:
            self.mm.add_sms("+4911", text)
        env = dict(os.environ, WAYLAND_DISPLAY="wayland-test")
        phone = subprocess.Popen([PHONE, "--service"], env=env, stdin=subprocess.DEVNULL)
        self.addCleanup(t.stop, phone)
        bodies = [self.feed.fields(timeout=30)[5] for _ in texts]
        self.assertEqual(bodies, texts)
        # The store keeps the text as it came.
        self.assertEqual([line.split("\t", 3)[3] for line in open(STORE, encoding="utf-8").read().splitlines()],
                         texts)


if __name__ == "__main__":
    unittest.main(verbosity=2)
