"""herald's bus side through real clients: notify-send, gdbus and a signal
subscription of our own."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
import herald  # noqa: E402
import tamsel_test as t  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402


def gdbus(method, *args):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", herald.NAME, "--object-path",
                        herald.PATH, "--method", f"{herald.NAME}.{method}", *args],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return r.stdout.strip()


def notify_send(*args):
    r = subprocess.run(["notify-send", "--print-id", *args], capture_output=True, text=True,
                       timeout=30)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return int(r.stdout.strip())


class Bus(unittest.TestCase):
    def setUp(self):
        self.proc = herald.start()
        self.feed = herald.Client()

    def tearDown(self):
        self.feed.close()
        herald.stop(self.proc)

    def test_server_information_and_capabilities(self):
        self.assertEqual(gdbus("GetServerInformation"), "('Tamsel', 'Tamsel', '0.1', '1.2')")
        self.assertEqual(gdbus("GetCapabilities"), "(['body', 'actions', 'persistence'],)")

    def test_ids_replacement_and_close(self):
        signals = herald.Signals()
        self.assertEqual(notify_send("-a", "A", "first"), 1)
        self.assertEqual(notify_send("-a", "A", "second"), 2)
        self.assertEqual(self.feed.fields()[:5], ["add", "1", "A", "A", "first"])
        self.assertEqual(self.feed.fields()[:5], ["add", "2", "A", "A", "second"])

        # Replacing publishes the add line alone, and moves the note to the end.
        self.assertEqual(notify_send("-a", "A", "--replace-id=1", "first again"), 1)
        self.assertEqual(self.feed.fields()[:5], ["add", "1", "A", "A", "first again"])
        late = herald.Client()
        self.assertEqual([f.split("\t")[:2] for f in late.lines(2)], [["add", "2"], ["add", "1"]])
        late.close()

        # An id that is not live is never handed back as asked.
        self.assertEqual(notify_send("--replace-id=7", "seventh"), 3)
        self.assertEqual(self.feed.fields()[:2], ["add", "3"])

        self.assertEqual(gdbus("CloseNotification", "42"), "()")
        self.assertEqual(gdbus("CloseNotification", "2"), "()")
        self.assertEqual(self.feed.line(), "remove\t2")
        self.assertEqual(signals.settle(), [("NotificationClosed", (2, 3))])
        # Closed ids are not reused.
        self.assertEqual(notify_send("fourth"), 4)

    def test_bodies_hints_and_escaping(self):
        cases = [
            # (notify-send arguments, app, app_name, summary, body)
            (["-a", "Chat", "<b>Hi</b>", "<b>Hi</b> &amp; bye"], "Chat", "Chat", "<b>Hi</b>",
             "Hi & bye"),
            (["-a", "Chat", "s", "a > b"], "Chat", "Chat", "s", "a > b"),
            (["-a", "Chat", "s", "x <y"], "Chat", "Chat", "s", "x "),
            (["-a", "Chat", "s", "&amp;lt;"], "Chat", "Chat", "s", "<"),
            (["-a", "Chat", "two\tcols", "line\none\ttab \\n"], "Chat", "Chat", "two cols",
             "line\\none tab \\n"),
            (["-a", "Phone", "--hint=string:desktop-entry:org.tamsel.Messages", "+4912345",
              "hello"], "org.tamsel.Messages", "Phone", "+4912345", "hello"),
            (["-a", "Phone", "--hint=int:desktop-entry:5", "s", "b"], "Phone", "Phone", "s", "b"),
        ]
        for args, app, app_name, summary, body in cases:
            with self.subTest(args=args):
                id = notify_send(*args)
                f = self.feed.fields()
                self.assertEqual(f[:6], ["add", str(id), app, app_name, summary, body])
                self.assertRegex(f[6], r"^\d\d:\d\d$")
                self.assertEqual(len(f), 7)

        # An empty desktop entry is still the app; gdbus can send one.
        out = gdbus("Notify", "Phone", "0", "", "s", "b", "[]", "{'desktop-entry': <''>}", "5000")
        self.assertEqual(self.feed.fields()[:4], ["add", out.strip("(u,)").split()[-1], "", "Phone"])

    def test_open_and_dismiss_signals(self):
        signals = herald.Signals()
        a = notify_send("a")
        b = notify_send("b")
        self.feed.lines(2)

        self.feed.send(f"open\t{a}")
        self.assertEqual(self.feed.line(), f"remove\t{a}")
        self.assertEqual(signals.settle(),
                         [("ActionInvoked", (a, "default")), ("NotificationClosed", (a, 2))])
        signals.got.clear()

        self.feed.send(f"dismiss\t{b}")
        self.assertEqual(self.feed.line(), f"remove\t{b}")
        self.assertEqual(signals.settle(), [("NotificationClosed", (b, 2))])
        signals.got.clear()

        # Gone or never there: nothing happens.
        self.feed.send(f"open\t{a}")
        self.feed.send("dismiss\t99")
        c = notify_send("c")
        self.assertEqual(self.feed.fields()[:2], ["add", str(c)])
        self.assertEqual(signals.settle(), [])

    def test_a_waiting_client_hears_its_action(self):
        client = subprocess.Popen(["notify-send", "--wait", "-A", "default=Open", "Call me"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            id = self.feed.fields()[1]
            self.feed.send(f"open\t{id}")
            out, _ = client.communicate(timeout=30)
            self.assertEqual(out.strip(), "default")
            self.assertEqual(client.returncode, 0)
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()

    def test_notifications_never_expire(self):
        signals = herald.Signals()
        id = notify_send("-t", "500", "stay")
        self.feed.line()
        time.sleep(1.5)
        late = herald.Client()
        self.assertEqual(late.fields()[:2], ["add", str(id)])
        late.close()
        self.assertEqual(signals.settle(), [])


def owner(bus):
    return bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", GLib.Variant("(s)", (herald.NAME,)), None,
                         Gio.DBusCallFlags.NONE, 10000).unpack()[0]


class NameOwnership(unittest.TestCase):
    def test_an_owner_that_does_not_allow_replacement_keeps_the_name(self):
        bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        cases = [(0, False), (1, True)]  # RequestName flags: none, allow replacement
        for flags, replaced in cases:
            with self.subTest(flags=flags):
                reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "RequestName",
                                      GLib.Variant("(su)", (herald.NAME, flags)), None,
                                      Gio.DBusCallFlags.NONE, 10000)
                self.assertEqual(reply.unpack(), (1,))  # primary owner
                proc = subprocess.Popen([t.program("herald", "herald")], stderr=subprocess.PIPE,
                                        text=True)
                try:
                    if replaced:
                        t.wait_for(lambda: owner(bus) != bus.get_unique_name(),
                                   what="herald taking the name")
                        self.assertEqual(gdbus("GetServerInformation"),
                                         "('Tamsel', 'Tamsel', '0.1', '1.2')")
                        self.assertIsNone(proc.poll())
                    else:
                        _, err = proc.communicate(timeout=30)
                        self.assertEqual(err, f"herald: lost {herald.NAME}\n")
                        self.assertEqual(proc.returncode, 1)
                finally:
                    t.stop(proc)
                    proc.stderr.close()
                    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "ReleaseName",
                                  GLib.Variant("(s)", (herald.NAME,)), None,
                                  Gio.DBusCallFlags.NONE, 10000)
                    t.wait_for(lambda: not t.name_has_owner(herald.NAME), what="name free")


class Activation(unittest.TestCase):
    def test_the_service_file_starts_herald_for_the_first_notification(self):
        with open(os.path.join(t.SOURCE, "data", "org.freedesktop.Notifications.service.in")) as f:
            service = f.read().replace("@bindir@", os.path.abspath(t.program("herald")))
        services = os.path.join(os.environ["TAMSEL_TEST_TMP"], "session-services")
        with open(os.path.join(services, "org.freedesktop.Notifications.service"), "w") as f:
            f.write(service)
        bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "ReloadConfig", None, None, Gio.DBusCallFlags.NONE, 10000)
        # What a session start-up does, so activated services see our runtime folder.
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "UpdateActivationEnvironment",
                      GLib.Variant("(a{ss})", ({k: os.environ[k] for k in
                                                ("XDG_RUNTIME_DIR", "HOME", "ASAN_OPTIONS")},)),
                      None, Gio.DBusCallFlags.NONE, 10000)
        self.assertFalse(t.name_has_owner(herald.NAME))
        self.assertEqual(notify_send("woken"), 1)
        pid = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                            GLib.Variant("(s)", (herald.NAME,)), None, Gio.DBusCallFlags.NONE,
                            10000).unpack()[0]
        try:
            feed = herald.Client()
            self.assertEqual(feed.fields()[:5], ["add", "1", "notify-send", "notify-send", "woken"])
            feed.close()
        finally:
            os.kill(pid, signal.SIGTERM)
            t.wait_for(lambda: not t.name_has_owner(herald.NAME), what="herald gone")


if __name__ == "__main__":
    unittest.main()
