"""herald against careless and hostile clients of its sockets and the bus:
huge notes, subscribers that read slowly or never, hang-ups under a low
descriptor limit, commands cut short, and floods of notes."""
import os
import resource
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "soak"))
import herald  # noqa: E402
import soak  # noqa: E402
import tamsel_test as t  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

# herald drops a subscriber whose backlog has stayed over its bound for this
# long without shrinking.
STALL_SECONDS = 5


def notify(bus, summary, body="", timeout_ms=60000):
    return bus.call_sync(herald.NAME, herald.PATH, herald.NAME, "Notify",
                         GLib.Variant("(susssasa{sv}i)",
                                      ("App", 0, "", summary, body, [], {}, -1)),
                         None, Gio.DBusCallFlags.NONE, timeout_ms).unpack()[0]


class Reader(threading.Thread):
    """Reads a feed connection as fast as it can, applying add and remove
    lines to the set of notes it was told are live."""

    def __init__(self, sock, chunk=1 << 16):
        super().__init__(daemon=True)
        self.sock, self.chunk = sock, chunk
        self.lines = []
        self.live = {}
        self.ended = False
        self.cond = threading.Condition()
        self.start()

    def run(self):
        buf = b""
        while chunk := self.recv():
            buf += chunk
            *done, buf = buf.split(b"\n")
            with self.cond:
                for line in done:
                    fields = line.decode().split("\t")
                    self.lines.append(fields)
                    if fields[0] == "add":
                        self.live[fields[1]] = fields
                    elif fields[0] == "remove":
                        self.live.pop(fields[1], None)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def recv(self):
        try:
            return self.sock.recv(self.chunk)
        except OSError:  # closed by the test
            return b""

    def until(self, done, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: done(self) or self.ended, timeout):
                raise AssertionError(f"timed out; {len(self.lines)} lines so far")
            if not done(self):
                raise AssertionError(f"herald ended the feed after {len(self.lines)} lines")


def has_data(sock):
    try:
        return bool(sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
    except BlockingIOError:
        return False


def subscriber(rcvbuf=None):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(herald.socket_path(herald.FEED))
    return s


class Misuse(unittest.TestCase):
    def setUp(self):
        self.proc = herald.start(soak.measured_env())
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def tearDown(self):
        herald.stop(self.proc)

    def test_a_subscriber_that_reads_gets_notes_far_over_the_bound(self):
        reader = Reader(subscriber())
        big = "x" * (4 << 20)
        ids = [notify(self.bus, "big", big), notify(self.bus, "big again", big),
               notify(self.bus, "small")]
        # A note posted while a subscriber joins may reach it twice (sent,
        # then replayed): the state is what counts.
        reader.until(lambda r: len(r.live) == 3)
        self.assertEqual([(f[1], f[4], len(f[5])) for f in reader.live.values()],
                         [(str(ids[0]), "big", len(big)), (str(ids[1]), "big again", len(big)),
                          (str(ids[2]), "small", 0)])
        reader.sock.close()

    def test_a_subscriber_that_stops_reading_is_dropped_after_a_while(self):
        base = herald.descriptors(self.proc)
        stalled = subscriber(rcvbuf=4096)
        reader = Reader(subscriber())
        started = time.monotonic()
        body = "y" * 65536
        for i in range(48):  # some 3 MiB: over the bound
            notify(self.bus, f"n{i}", body)
        reader.until(lambda r: len(r.live) == 48)
        herald.wait_for_descriptors(self.proc, base + 2)  # the reader's alone
        stalled.settimeout(60)
        got = b""
        while chunk := stalled.recv(1 << 16):
            got += chunk
        self.assertGreaterEqual(time.monotonic() - started, STALL_SECONDS)
        self.assertLess(got.count(b"\n"), 48)
        stalled.close()
        # The one that reads is still served.
        notify(self.bus, "after")
        reader.until(lambda r: r.lines[-1][4] == "after")
        reader.sock.close()

    def test_replays_stream_from_the_live_notes(self):
        feed = Reader(subscriber())
        src = herald.Client(herald.SOURCE)
        body = "z" * 4096
        count = 5000
        src.send("".join(f"post\tk{i}\tapp\tApp\ts{i}\t{body}\n" for i in range(count)).encode())
        feed.until(lambda r: len(r.live) == count)
        before = soak.rss(self.proc.pid)
        # Subscribers that never read each cost a cursor, not a copy of the list.
        idle = [subscriber(rcvbuf=4096) for _ in range(20)]
        for s in idle:
            t.wait_for(lambda: has_data(s), what="a replay begun")
        grown = soak.rss(self.proc.pid) - before
        soak.report(self, f"herald: 20 idle subscribers of {count} live 4 KiB notes grew it by "
                          f"{grown >> 10} KiB")
        self.assertLess(grown, 16 << 20)

        # A slow reader whose replay is overtaken by changes ends with the live set.
        slow = Reader(subscriber(rcvbuf=4096), chunk=4096)
        src.send("".join(f"remove\tk{i}\n" for i in range(0, count, 3)).encode())
        src.send("".join(f"post\tk{i}\tapp\tApp\tagain{i}\t\n" for i in range(1, 60, 3)).encode())
        src.send("post\tmark\tapp\tApp\tmark\t\n")
        feed.until(lambda r: any(f[4] == "mark" for f in r.live.values()))
        # Lines broadcast before its replay began come before it, so only
        # the whole state tells when it is done.
        slow.until(lambda r: r.live == feed.live)
        for s in idle:
            s.close()
        slow.sock.close()
        feed.sock.close()
        src.close()

    def test_hang_ups_free_their_descriptors_at_once(self):
        resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE, (64, 64))
        # Done talking but still reading: it stays a subscriber.
        listening = subscriber()
        listening.shutdown(socket.SHUT_WR)
        listening = Reader(listening)
        src = herald.Client(herald.SOURCE)
        src.send("post\tk\tapp\tApp\tlive\t")
        listening.until(lambda r: "1" in r.live)
        base = herald.descriptors(self.proc)
        # Each one is served (its replay came) before it hangs up, in full or
        # after ending its own side first; nothing is broadcast meanwhile.
        for i in range(200):
            for half in (False, True):
                c = herald.Client()
                self.assertEqual(c.fields()[:2], ["add", "1"])
                if half:
                    c.sock.shutdown(socket.SHUT_WR)
                c.close()
        herald.wait_for_descriptors(self.proc, base)
        late = herald.Client()
        self.assertEqual(late.fields()[:2], ["add", "1"])
        other = herald.Client(herald.SOURCE)
        other.send("post\tk\tapp\tApp\tsecond\t")
        self.assertEqual(late.fields()[:2], ["add", "2"])
        listening.until(lambda r: "2" in r.live)
        for c in (late, other, src):
            c.close()
        listening.sock.close()

    def test_a_line_cut_short_at_the_end_is_never_run(self):
        feed = herald.Client()
        src = herald.Client(herald.SOURCE)
        src.send("".join(f"post\tk{i}\tapp\tApp\ts{i}\t\n" for i in range(1, 71)))
        # A note posted while the feed joins may come twice, broadcast before
        # the replay that holds it too: read until every one is in.
        added, want = set(), {str(i) for i in range(1, 71)}
        while not want <= added:
            fields = feed.fields()
            self.assertIsNotNone(fields, f"the feed went quiet without {sorted(want - added, key=int)}")
            if fields[0] == "add":
                added.add(fields[1])
        self.assertEqual(added, want)
        base = herald.descriptors(self.proc)
        # "dismiss\t70" that lost its end with the connection.
        cut = subscriber()
        cut.sendall(b"dismiss\t7")
        cut.close()
        herald.wait_for_descriptors(self.proc, base)  # the hang-up handled
        late = herald.Client()
        self.assertEqual(len(late.lines(70)), 70)
        # A source's post cut short: its notes go with it, the cut one never came.
        other = herald.Client(herald.SOURCE)
        other.send("post\ta\tapp\tApp\twhole\t")
        fields = feed.fields()
        while fields is not None and not (fields[0] == "add" and "whole" in fields):
            fields = feed.fields()  # a repeat from the feed's first moments
        self.assertIsNotNone(fields, "the whole post never came")
        aid = fields[1]
        other.send(b"post\tb\tapp\tApp\tcut\tshort")
        other.close()
        self.assertEqual(feed.line(), f"remove\t{aid}")
        late.close()
        src.close()
        feed.close()

    def test_live_notes_are_capped_oldest_expiring_first(self):
        cap = 100000
        signals = herald.Signals()
        feed = Reader(subscriber())
        first = [notify(self.bus, "bus one"), notify(self.bus, "bus two")]
        src = herald.Client(herald.SOURCE)
        src.send("".join(f"post\tk{i}\tapp\tApp\ts{i}\t\n" for i in range(cap + 3)).encode())
        last = str(first[1] + cap + 3)
        feed.until(lambda r: last in r.live)
        self.assertEqual(len(feed.live), cap)
        removes = [f[1] for f in feed.lines if f[0] == "remove"]
        self.assertEqual(removes, [str(i) for i in range(1, 6)])
        self.assertEqual(signals.settle(), [("NotificationClosed", (first[0], 1)),
                                            ("NotificationClosed", (first[1], 1))])
        late = Reader(subscriber())
        late.until(lambda r: last in r.live)
        self.assertEqual(late.lines[0][1], "6")
        self.assertEqual(late.live, feed.live)
        late.sock.close()
        feed.sock.close()
        src.close()


if __name__ == "__main__":
    unittest.main()
