"""herald's feed and source sockets through plain Unix-socket clients."""
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
import herald  # noqa: E402
import tamsel_test as t  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402


def notify(bus, summary, body="", app="App", replaces=0, timeout_ms=30000):
    """Notify through our own bus connection; the id."""
    return bus.call_sync(herald.NAME, herald.PATH, herald.NAME, "Notify",
                         GLib.Variant("(susssasa{sv}i)",
                                      (app, replaces, "", summary, body, [], {}, -1)),
                         None, Gio.DBusCallFlags.NONE, timeout_ms).unpack()[0]


class Sockets(unittest.TestCase):
    def setUp(self):
        self.proc = herald.start()
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.base = herald.descriptors(self.proc)  # with no clients
        self.feed = herald.Client()

    def tearDown(self):
        self.feed.close()
        herald.stop(self.proc)

    def test_replay_oldest_first_then_changes(self):
        ids = [notify(self.bus, f"n{i}") for i in range(3)]
        self.feed.lines(3)
        late = herald.Client()
        self.assertEqual([line.split("\t")[:5] for line in late.lines(3)],
                         [["add", str(i), "App", "App", f"n{n}"] for n, i in enumerate(ids)])
        self.feed.send(f"dismiss\t{ids[1]}")
        self.assertEqual(late.line(), f"remove\t{ids[1]}")
        self.assertEqual(self.feed.line(), f"remove\t{ids[1]}")
        late.close()

    def test_commands_are_parsed_strictly(self):
        a = notify(self.bus, "a")
        self.feed.line()
        for bad in ["Open\t{a}", "open {a}", "open\t{a}a", "open\t-{a}", "close\t{a}", "open\t",
                    "open", "dismiss\t4294967296"]:
            self.feed.send(bad.format(a=a))
        # The feed still reads after all of that, and a padded id is fine.
        self.feed.send(f"open\t {a} \r")
        self.assertEqual(self.feed.line(), f"remove\t{a}")
        # Invalid text ends its commands, not its feed.
        self.feed.send(b"dismiss\t\xff\n")
        b = notify(self.bus, "b")
        self.feed.send(f"dismiss\t{b}")
        self.assertEqual(self.feed.fields()[:2], ["add", str(b)])
        late = herald.Client()
        self.assertEqual(late.fields()[:2], ["add", str(b)])  # still live
        late.close()

    def test_source_posts_replaces_and_removes_by_key(self):
        signals = herald.Signals()
        src = herald.Client(herald.SOURCE)
        src.send("post\tk\torg.example.App\tExample\tTwo\\nlines\tbody\\nhere\tand a tab")
        src.send("post\tk\torg.example.App\tExample\tTwo\\nlines\tbody\\nhere")
        add = self.feed.fields()
        self.assertEqual(add[:6], ["add", "1", "org.example.App", "Example", "Two\\nlines",
                                   "body\\nhere"])
        src.send("post\tk\torg.example.App\tExample\tAgain\tnew body")
        self.assertEqual(self.feed.fields()[:6],
                         ["add", "1", "org.example.App", "Example", "Again", "new body"])
        for bad in ["remove\tother", "remove\tk\textra", "post\tk", "hello", ""]:
            src.send(bad)
        src.send("remove\tk")
        self.assertEqual(self.feed.line(), "remove\t1")
        self.assertEqual(signals.settle(), [])  # no bus signals for a source's notes
        src.close()

    def test_keys_are_private_to_a_source_and_it_hears_the_users_actions(self):
        signals = herald.Signals()
        one, two = herald.Client(herald.SOURCE), herald.Client(herald.SOURCE)
        one.send("post\tk\ta\tA\tfrom one\t")
        first = self.feed.fields()[1]
        two.send("post\tk\ta\tA\tfrom two\t")
        second = self.feed.fields()[1]
        self.assertNotEqual(first, second)

        self.feed.send(f"dismiss\t{first}")
        self.assertEqual(self.feed.line(), f"remove\t{first}")
        self.assertEqual(one.line(), "dismiss\tk")
        self.feed.send(f"open\t{second}")
        self.assertEqual(self.feed.line(), f"remove\t{second}")
        self.assertEqual(two.line(), "open\tk")
        self.assertEqual(signals.settle(), [])

        # A source's own remove, and a bus close, tell it nothing.
        one.send("post\tk2\ta\tA\ts\t")
        third = self.feed.fields()[1]
        one.send("post\tk3\ta\tA\ts\t")
        fourth = self.feed.fields()[1]
        one.send("remove\tk2")
        self.assertEqual(self.feed.line(), f"remove\t{third}")
        self.bus.call_sync(herald.NAME, herald.PATH, herald.NAME, "CloseNotification",
                           GLib.Variant("(u)", (int(fourth),)), None, Gio.DBusCallFlags.NONE,
                           30000)
        self.assertEqual(self.feed.line(), f"remove\t{fourth}")
        one.send("post\tk4\ta\tA\ts\t")
        self.feed.send(f"dismiss\t{self.feed.fields()[1]}")
        self.assertEqual(one.line(), "dismiss\tk4")  # the first line it was sent
        one.close()
        two.close()

    def test_a_source_going_away_closes_its_notes(self):
        ends = {
            "hang-up": lambda c: c.close(),
            "invalid UTF-8": lambda c: c.send(b"post\tx\ta\tA\t\xc3\x28\t\n"),
            "overlong line": lambda c: c.send(b"x" * ((1 << 20) + 2)),
        }
        signals = herald.Signals()
        for what, end in ends.items():
            with self.subTest(what):
                src = herald.Client(herald.SOURCE)
                src.send("post\ta\tapp\tApp\tone\t")
                src.send("post\tb\tapp\tApp\ttwo\t")
                ids = [self.feed.fields()[1], self.feed.fields()[1]]
                end(src)
                self.assertEqual(sorted(self.feed.lines(2)), sorted(f"remove\t{i}" for i in ids))
                if what != "hang-up":
                    self.assertIsNone(src.line())  # herald hung up on it
                    src.close()
                # The next source gets a new number: it cannot reach the old notes.
                again = herald.Client(herald.SOURCE)
                again.send("remove\ta")
                again.send("post\tc\tapp\tApp\tthree\t")
                self.assertEqual(self.feed.fields()[:5], ["add", str(int(ids[1]) + 1), "app",
                                                          "App", "three"])
                again.close()
                self.assertEqual(self.feed.fields()[0], "remove")
        self.assertEqual(signals.settle(), [])

    def test_subscribers_that_stop_reading_do_not_hold_up_the_bus(self):
        gone = herald.Client()
        gone.close()
        stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(herald.socket_path(herald.FEED))
        # Far more than the socket buffers and herald's backlog hold together.
        body = "x" * 65536
        count = 64
        for i in range(count):
            self.assertEqual(notify(self.bus, f"n{i}", body, timeout_ms=20000), i + 1)
            self.assertEqual(self.feed.fields()[:2], ["add", str(i + 1)])
        # The stalled one is let go: it reads what it was sent before, then
        # the end.
        herald.wait_for_descriptors(self.proc, self.base + 2)  # the feed's alone
        got = 0
        buf = b""
        stalled.settimeout(30)
        while chunk := stalled.recv(1 << 16):
            buf += chunk
        got = buf.count(b"\n")
        self.assertLess(got, count)
        self.assertGreater(got, 0)
        stalled.close()
        # A fresh subscriber gets the whole list.
        late = herald.Client()
        self.assertEqual([f.split("\t")[1] for f in late.lines(count)],
                         [str(i + 1) for i in range(count)])
        late.close()


class Start(unittest.TestCase):
    def test_stale_socket_files_are_replaced(self):
        feed_path = herald.socket_path(herald.FEED)
        for name in (herald.FEED, herald.SOURCE):  # left by the tests before
            if os.path.exists(herald.socket_path(name)):
                os.unlink(herald.socket_path(name))
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(feed_path)
        stale.close()  # leaves the file behind, as a killed herald does
        with open(herald.socket_path(herald.SOURCE), "w") as f:
            f.write("not a socket")
        proc = herald.start()
        try:
            src = herald.Client(herald.SOURCE)
            feed = herald.Client()
            src.send("post\tk\ta\tA\ts\tb")
            self.assertEqual(feed.fields()[:2], ["add", "1"])
            src.close()
            feed.close()
        finally:
            herald.stop(proc)

    def test_a_socket_that_cannot_be_bound_ends_it_before_the_bus(self):
        tmp = os.environ["TAMSEL_TEST_TMP"]
        missing = os.path.join(tmp, "missing")
        blocked = os.path.join(tmp, "blocked")
        os.makedirs(os.path.join(blocked, herald.SOURCE, "inside"))
        cases = [
            (missing, herald.FEED, "No such file or directory (os error 2)"),
            (blocked, herald.SOURCE, "Address already in use (os error 98)"),
        ]
        for runtime, name, error in cases:
            with self.subTest(name):
                env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
                r = subprocess.run([t.program("herald", "herald")], env=env, capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.stderr, f"herald: {os.path.join(runtime, name)}: {error}\n")
                self.assertEqual(r.returncode, 1)
                self.assertFalse(t.name_has_owner(herald.NAME))


if __name__ == "__main__":
    unittest.main()
