"""herald: Notify against a plain bus round trip, the memory a live note
costs at 100,000 live notes, and what a broadcast costs per subscriber
against a plain send() of the same line. Every figure is taken in several
interleaved samples and given as min/median/max."""
import os
import socket
import statistics
import subprocess
import sys
import time

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import BUILD, rss_kib  # noqa: E402

NAME, PATH, IFACE = ("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     "org.freedesktop.Notifications")
SAMPLES = 5
LIVE = 100000
ROUND_TRIPS = 500
POSTS = 20000
SUBSCRIBERS = 16
LINE_SEND = os.path.join(BUILD, "bench", "line-send")
RUNTIME = os.environ["XDG_RUNTIME_DIR"]
FEED = os.path.join(RUNTIME, "tamsel-notify.sock")
SOURCE = os.path.join(RUNTIME, "tamsel-notify-src.sock")


def log(text):
    print(f"herald bench: {text}", file=sys.stderr, flush=True)


def spread(values, unit="", digits=2):
    v = sorted(values)
    f = f"{{:.{digits}f}}"
    return (f"min {f.format(v[0])}{unit}, median {f.format(statistics.median(v))}{unit}, "
            f"max {f.format(v[-1])}{unit}")


def notify_args(summary, app="bench", body="body"):
    return GLib.Variant("(susssasa{sv}i)", (app, 0, "", summary, body, [], {}, -1))


def call(bus, method, args=None):
    return bus.call_sync(NAME, PATH, IFACE, method, args, None, 0, -1, None).unpack()


class Herald:
    def __init__(self):
        self.proc = subprocess.Popen([os.path.join(BUILD, "herald", "herald")])
        self.bus = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        deadline = time.monotonic() + 10
        while True:
            try:
                call(self.bus, "GetServerInformation")
                break
            except GLib.Error:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def main_thread_ns(self):
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/schedstat") as f:
            return int(f.read().split()[0])

    def notify_many(self, count, summary):
        """Sends `count` Notify calls without waiting for each reply."""
        ctx = GLib.MainContext.default()
        pending = 0
        sent = 0
        # The test bus allows a few pending replies per connection.
        window = 8

        def done(bus, result):
            nonlocal pending
            pending -= 1
            bus.call_finish(result)

        while sent < count or pending:
            while sent < count and pending < window:
                self.bus.call(NAME, PATH, IFACE, "Notify", notify_args(summary(sent)), None, 0, -1,
                              None, done)
                sent += 1
                pending += 1
            ctx.iteration(True)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        # The next one must not find the name still taken.
        time.sleep(0.2)


def round_trips(h, subscribers):
    socks = []
    for _ in range(subscribers):
        s = socket.socket(socket.AF_UNIX)
        s.connect(FEED)
        s.setblocking(False)
        socks.append(s)

    def drain():
        for s in socks:
            try:
                while s.recv(1 << 16):
                    pass
            except BlockingIOError:
                pass

    t = time.perf_counter()
    for _ in range(ROUND_TRIPS):
        call(h.bus, "GetServerInformation")
    info = time.perf_counter() - t
    t = time.perf_counter()
    for i in range(ROUND_TRIPS):
        nid = call(h.bus, "Notify", notify_args(f"note {i}"))[0]
        call(h.bus, "CloseNotification", GLib.Variant("(u)", (nid,)))
        drain()
    notify = (time.perf_counter() - t) / 2
    for s in socks:
        s.close()
    return notify / info


def add_line_latency(h):
    s = socket.socket(socket.AF_UNIX)
    s.connect(FEED)
    lat, rtt = [], []
    for i in range(100):
        t = time.perf_counter()
        call(h.bus, "GetServerInformation")
        rtt.append(time.perf_counter() - t)
        t = time.perf_counter()
        nid = call(h.bus, "Notify", notify_args(f"note {i}"))[0]
        buf = b""
        while b"\n" not in buf:
            buf += s.recv(4096)
        lat.append(time.perf_counter() - t)
        call(h.bus, "CloseNotification", GLib.Variant("(u)", (nid,)))
        while buf.count(b"\n") < 2:
            buf += s.recv(4096)
    s.close()
    return statistics.median(lat) / statistics.median(rtt), statistics.median(lat)


def live_note_memory(from_source):
    """RSS per live note at LIVE notes of about 30 bytes (app, app name,
    summary, body and time, and a source's key), from the bus or a source."""
    h = Herald()
    try:
        # Warm the bus machinery without leaving freed notes behind.
        for i in range(2000):
            call(h.bus, "Notify", GLib.Variant("(susssasa{sv}i)",
                                               ("bench", 1, "", f"w{i:09d}", "body", [], {}, -1)))
        call(h.bus, "CloseNotification", GLib.Variant("(u)", (1,)))
        before = rss_kib(h.proc.pid)
        if from_source:
            src = socket.socket(socket.AF_UNIX)
            src.connect(SOURCE)
            src.sendall("".join(f"post\tk{i:05d}\tbench\tbench\tn{i:09d}\tbody\n"
                                for i in range(LIVE - 1)).encode())
            src.sendall(b"post\tmark\tbench\tbench\tMARK\tbody\n")
            # A subscriber's replay tells when the last one is in. It joins
            # afterwards: lines broadcast to a subscriber that is not read
            # meanwhile would wait in its backlog and count here.
            feed = socket.socket(socket.AF_UNIX)
            feed.connect(FEED)
            tail = b""
            while b"MARK" not in tail:
                tail = tail[-64:] + feed.recv(1 << 20)
            after = rss_kib(h.proc.pid)
            src.close()
            feed.close()
        else:
            h.notify_many(LIVE, lambda i: f"n{i:09d}")
            after = rss_kib(h.proc.pid)
    finally:
        h.stop()
    payload = len("bench") * 2 + len("n000000000") + len("body") + len("12:00")
    if from_source:
        payload += len("k00000")
    return (after - before) * 1024 / LIVE, payload


def broadcast_cost(h, summary):
    """herald's main-thread nanoseconds per line per subscriber, from
    POSTS posts broadcast to 1 and to 1 + SUBSCRIBERS subscribers."""
    src = socket.socket(socket.AF_UNIX)
    src.connect(SOURCE)
    src.sendall(b"post\tfirst\tbench\tBench\tfirst\t\n")
    spent = {}
    for count in (1, 1 + SUBSCRIBERS):
        drain = subprocess.Popen([LINE_SEND, "drain", FEED, str(count), "MARK"],
                                 stdout=subprocess.PIPE, text=True)
        assert drain.stdout.readline().strip() == "ready"
        start = h.main_thread_ns()
        posts = "".join(f"post\tk\tbench\tBench\t{summary}\tbody\n" for _ in range(POSTS))
        src.sendall(posts.encode() + b"post\tk\tbench\tBench\tMARK\tbody\n")
        drain.stdout.readline()
        drain.wait()
        spent[count] = h.main_thread_ns() - start
    src.close()
    return (spent[1 + SUBSCRIBERS] - spent[1]) / (POSTS * SUBSCRIBERS)


def plain_send_cost(length):
    r = subprocess.run([LINE_SEND, "send", str(SUBSCRIBERS), str(POSTS), str(length)],
                       check=True, capture_output=True, text=True)
    return float(r.stdout)


def main():
    summary = "s" * 60
    # The add line subscribers get: id 2 (after "first"), a five-byte time.
    line = len(f"add\t2\tbench\tBench\t{summary}\tbody\t12:00\n")
    ratios = {0: [], 10: []}
    latency, latency_ratio = [], []
    broadcast, plain, broadcast_ratio = [], [], []
    per_note = {False: [], True: []}
    note_ratio = {False: [], True: []}
    payload = {}
    h = Herald()
    try:
        for sample in range(SAMPLES):
            log(f"sample {sample + 1}: round trips")
            for subs in (0, 10):
                ratios[subs].append(round_trips(h, subs))
            log("add line latency")
            r, lat = add_line_latency(h)
            latency_ratio.append(r)
            latency.append(lat * 1e6)
            log("broadcast")
            b = broadcast_cost(h, summary)
            p = plain_send_cost(line)
            broadcast.append(b)
            plain.append(p)
            broadcast_ratio.append(b / p)
    finally:
        h.stop()
    for sample in range(SAMPLES):
        log(f"sample {sample + 1}: live notes")
        for from_source in (False, True):
            cost, payload[from_source] = live_note_memory(from_source)
            per_note[from_source].append(cost)
            note_ratio[from_source].append(cost / payload[from_source])

    print(f"herald figures of {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} cores: those "
          f"marked (limit N) are targets; GetServerInformation round trips and a plain send() "
          f"are references measured in the same samples")
    for subs in (0, 10):
        print(f"herald Notify (and its close) with {subs} feed subscribers, per call, against a "
              f"GetServerInformation round trip (reference) over {SAMPLES} samples: ratio "
              f"{spread(ratios[subs])}")
    print(f"herald Notify to its add line on a subscriber: {spread(latency, ' us', 0)}; against a "
          f"GetServerInformation round trip (reference): ratio {spread(latency_ratio)}")
    for from_source, what in ((False, "bus notes"), (True, "notes from a source")):
        print(f"herald RSS per live note at {LIVE} live {what} of {payload[from_source]} bytes: "
              f"{spread(per_note[from_source], ' B', 0)}; ratio to the payload "
              f"{spread(note_ratio[from_source])} (limit 3)")
    print(f"herald broadcast cost per subscriber of a {line}-byte line ({SUBSCRIBERS} subscribers, "
          f"main-thread CPU): {spread(broadcast, ' ns', 0)}; a plain send() of the line: "
          f"{spread(plain, ' ns', 0)}; ratio {spread(broadcast_ratio)} (limit 2)")


if __name__ == "__main__":
    main()
