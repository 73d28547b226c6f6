"""herald: Notify round trips against GetServerInformation round trips on the
same bus, with 0 and 10 feed subscribers; Notify to add line on a subscriber."""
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

N = 2000
NAME, PATH, IFACE = "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications"


def notify(bus, i):
    args = GLib.Variant("(susssasa{sv}i)", ("bench", 0, "", f"note {i}", "body", [], {}, -1))
    return bus.call_sync(NAME, PATH, IFACE, "Notify", args, None, 0, -1, None).unpack()[0]


def info(bus):
    bus.call_sync(NAME, PATH, IFACE, "GetServerInformation", None, None, 0, -1, None)


def rate(fn):
    t = time.perf_counter()
    for i in range(N):
        fn(i)
    return N / (time.perf_counter() - t)


def subscriber(path):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.setblocking(False)
    return s


def drain(socks):
    for s in socks:
        try:
            while s.recv(1 << 16):
                pass
        except BlockingIOError:
            pass


def main():
    herald = subprocess.Popen([os.path.join(BUILD, "herald", "herald")])
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    feed = os.path.join(os.environ["XDG_RUNTIME_DIR"], "tamsel-notify.sock")
    # The sockets come before the bus name; wait for both.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            info(bus)
            break
        except GLib.Error:
            time.sleep(0.02)
    try:
        for subs in (0, 10):
            socks = [subscriber(feed) for _ in range(subs)]
            drain(socks)
            r_info = rate(lambda i: info(bus))
            r_notify = rate(lambda i: (notify(bus, i), drain(socks)))
            print(f"herald Notify with {subs} subscribers: {r_notify:.0f}/s, GetServerInformation "
                  f"{r_info:.0f}/s, ratio {r_notify / r_info:.2f}")
            for s in socks:
                s.close()
        s = subscriber(feed)
        s.setblocking(True)
        time.sleep(0.1)
        s.setblocking(False)
        drain([s])
        s.setblocking(True)
        lat, rtt = [], []
        for i in range(200):
            t = time.perf_counter()
            info(bus)
            rtt.append(time.perf_counter() - t)
            t = time.perf_counter()
            notify(bus, i)
            buf = b""
            while b"\n" not in buf:
                buf += s.recv(4096)
            lat.append(time.perf_counter() - t)
        print(f"herald Notify to add line on a subscriber (median of 200): "
              f"{statistics.median(lat) * 1e6:.0f} us, one GetServerInformation round trip "
              f"{statistics.median(rtt) * 1e6:.0f} us, ratio {statistics.median(lat) / statistics.median(rtt):.2f}")
        print(f"herald resident memory after {2 * N + 200} notifications: {rss_kib(herald.pid)} KiB")
    finally:
        herald.terminate()
        herald.wait()


if __name__ == "__main__":
    main()
