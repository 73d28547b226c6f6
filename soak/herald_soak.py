"""herald under sustained load: a flood of notifications while a subscriber
has stopped reading, and local sources that keep coming and going."""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
sys.path.insert(0, os.path.dirname(__file__))
import herald  # noqa: E402
import soak  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

# What herald may hold for its queues and socket buffers; everything past
# that is growth without bound.
GROWTH_LIMIT = 8 << 20
# A stuck subscriber's backlog may also reach its ceiling (16 MiB of lines)
# before it is let go.
STUCK_GROWTH_LIMIT = GROWTH_LIMIT + (16 << 20)


def call(bus, method, signature, args, timeout_ms=10000):
    return bus.call_sync(herald.NAME, herald.PATH, herald.NAME, method,
                         GLib.Variant(signature, args), None, Gio.DBusCallFlags.NONE,
                         timeout_ms).unpack()


def notify(bus, summary, body):
    return call(bus, "Notify", "(susssasa{sv}i)",
                ("Soak", 0, "", summary, body, [], {}, -1))[0]


class Feed(herald.Client):
    """A reading subscriber that keeps the set of notes it was told are open."""

    def __init__(self):
        super().__init__(timeout=30.0)
        self.open = {}
        self.added = set()  # every summary it was sent

    def take(self):
        fields = self.fields()
        if fields is None:
            raise AssertionError("herald ended the feed")
        if fields[0] == "add":
            self.open[fields[1]] = fields[4]
            self.added.add(fields[4])
        elif fields[0] == "remove":
            self.open.pop(fields[1], None)
        return fields

    def until(self, done):
        while not done():
            self.take()


class Flood(unittest.TestCase):
    def setUp(self):
        self.proc = herald.start(soak.measured_env())
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def tearDown(self):
        herald.stop(self.proc)

    def test_notify_stays_answered_while_a_subscriber_never_reads(self):
        base = herald.descriptors(self.proc)
        stuck = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(herald.socket_path(herald.FEED))
        feed = Feed()
        # Each note is closed once it is out, so what herald holds at the end
        # is its bookkeeping and the stuck subscriber, not the notes.
        body = "b" * 16384
        count = 1000
        slowest = 0.0
        rss = {}
        for i in range(count):
            started = time.monotonic()
            nid = notify(self.bus, f"n{i}", body)
            slowest = max(slowest, time.monotonic() - started)
            feed.until(lambda: str(nid) in feed.open)
            self.assertEqual(feed.open, {str(nid): f"n{i}"})
            call(self.bus, "CloseNotification", "(u)", (nid,))
            feed.until(lambda: not feed.open)
            if i + 1 in (200, count):
                rss[i + 1] = soak.rss(self.proc.pid)
        self.assertEqual(nid, count)
        grown = rss[count] - rss[200]
        soak.report(self, f"herald: {count} Notify, slowest reply {slowest * 1000:.0f} ms, "
                          f"VmRSS {rss[200] >> 10} KiB after 200, {rss[count] >> 10} KiB after "
                          f"{count}")
        self.assertLess(grown, STUCK_GROWTH_LIMIT)
        # The stuck subscriber is let go rather than buffered for: it reads a
        # part of the flood, then the end.
        herald.wait_for_descriptors(self.proc, base + 2)  # the feed's alone
        stuck.settimeout(30)
        got = b""
        while chunk := stuck.recv(1 << 16):
            got += chunk
        self.assertLess(got.count(b"\n"), 2 * count)
        stuck.close()
        feed.close()

    def test_a_flood_of_junk_lines_is_held_back_not_queued(self):
        feed = Feed()
        before = soak.rss(self.proc.pid)
        src = herald.Client(herald.SOURCE)
        junk = b"junk\n" * 100000
        with soak.Peak(self.proc.pid) as peak:
            for _ in range(20):  # 2 million lines, far faster than herald applies them
                src.send(junk)
            src.send("post\tk\tsoak\tSoak\tafter the junk\t")
            feed.until(lambda: "after the junk" in feed.open.values())
        soak.report(self, f"herald: 2 million junk lines from one source, VmRSS {before >> 10} "
                          f"KiB before, {peak}")
        # Queued, they took some 60 bytes each (over 100 MiB); held back, what
        # is left is the sanitizing allocator's churn.
        self.assertLess(peak.rss - before, 4 * GROWTH_LIMIT)
        src.close()
        feed.close()

    def test_sources_that_come_and_go_leave_no_notes(self):
        feed = Feed()
        rounds = 600
        # The sanitizer's bookkeeping of ended threads grows over the first
        # few hundred rounds and then levels off.
        warm = 300
        # Big enough that notes kept after their source went would show.
        body = "b" * 2048
        # How each source of a round ends: hanging up after whole lines, in
        # the middle of a line, with its last line unread by herald, and
        # while the user acts on its note (herald writes to a closed socket).
        ends = ["hang-up", "mid-line", "at-once", "while-dismissed"]
        for r in range(rounds):
            sources = []
            for end in ends:
                src = herald.Client(herald.SOURCE)
                for key in ("a", "b"):
                    src.send(f"post\t{key}\tsoak\tSoak\t{r}-{end}-{key}\t{body}")
                sources.append((end, src))
            for end, src in sources:
                if end == "mid-line":
                    src.send(b"post\tc\tsoak\tSoak\tcut off")
                    src.close()
                elif end == "at-once":
                    src.send(f"post\tc\tsoak\tSoak\t{r}-{end}-c\t")
                    src.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
                    src.close()
                elif end == "hang-up":
                    feed.until(lambda: f"{r}-hang-up-b" in feed.open.values())
                    src.close()
            # The posts of this round that are sure to arrive.
            want = {f"{r}-{end}-{key}" for end in ends for key in ("a", "b")}
            feed.until(lambda: want <= feed.added)
            dismissed = [i for i, s in feed.open.items() if s == f"{r}-while-dismissed-a"]
            last = sources[-1][1]
            for nid in dismissed:
                feed.send(f"dismiss\t{nid}")
            last.close()
            feed.until(lambda: not feed.open)
            if r + 1 == warm:
                before = soak.resources(self.proc.pid)
        # Every source's thread and descriptors are gone again.
        after = soak.wait_for_resources(self.proc.pid, before)
        soak.report(self, f"herald: {rounds * len(ends)} sources; after {warm} rounds and after "
                          f"{rounds}: {soak.describe(before)}; {soak.describe(after)}")
        self.assertLess(after.rss - before.rss, GROWTH_LIMIT)
        feed.close()
        # A new subscriber is replayed nothing but a note posted now.
        nid = notify(self.bus, "after", "")
        late = herald.Client()
        self.assertEqual(late.fields()[:2], ["add", str(nid)])
        late.close()


if __name__ == "__main__":
    unittest.main()
