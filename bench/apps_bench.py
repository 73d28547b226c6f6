"""App start-up to a visible window against a minimal AdwApplication started
the same way; phone's CallAdded to window against three D-Bus round trips;
resident memory of phone --service at rest."""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from benchlib import BUILD, TOP, rss_kib  # noqa: E402

ENV = dict(os.environ, GDK_BACKEND="x11", WAYLAND_DISPLAY="wayland-none")
RUNS = 7


def visible_window(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip() != ""


def wait_visible(pid, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if visible_window(pid):
            return True
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.002)
    return False


def startup(argv):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        p = subprocess.Popen(argv, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ok = wait_visible(p.pid, p)
        dt = time.perf_counter() - t
        p.kill()
        p.wait()
        if not ok:
            return None
        times.append(dt)
    return statistics.median(times)


def main():
    base = startup([os.path.join(BUILD, "bench", "minimal-app")])
    for name in ("phone", "messages", "settings", "installer"):
        if not os.path.exists(os.path.join(BUILD, name, name)):
            continue
        t = startup([os.path.join(BUILD, name, name)])
        if t is None:
            print(f"{name} start-up: no window appeared")
            continue
        print(f"{name} start-up to a visible window (median of {RUNS}): {t * 1000:.0f} ms, minimal "
              f"app {base * 1000:.0f} ms, ratio {t / base:.2f}")

    import mm_mock
    import dbus
    with mm_mock.MockModem() as mm:
        phone = subprocess.Popen([os.path.join(BUILD, "phone", "phone"), "--service"], env=ENV,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(2)
            rest = rss_kib(phone.pid)
            bus = dbus.SystemBus()
            obj = bus.get_object(mm_mock.BUS_NAME, mm_mock.ROOT)
            trips = []
            for _ in range(20):
                t = time.perf_counter()
                for _ in range(3):
                    obj.GetManagedObjects(dbus_interface="org.freedesktop.DBus.ObjectManager")
                trips.append(time.perf_counter() - t)
            t = time.perf_counter()
            mm.add_call("+15550100")
            shown = wait_visible(phone.pid, phone)
            dt = time.perf_counter() - t
            three = statistics.median(trips)
            if shown:
                print(f"phone CallAdded to a visible window: {dt * 1000:.0f} ms, three D-Bus round "
                      f"trips {three * 1000:.1f} ms, ratio {dt / three:.1f}")
            else:
                print("phone CallAdded: no window appeared")
            minimal = subprocess.Popen([os.path.join(BUILD, "bench", "minimal-app")], env=ENV,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_visible(minimal.pid, minimal)
            time.sleep(2)
            base = rss_kib(minimal.pid)
            minimal.kill()
            minimal.wait()
            print(f"phone --service resident memory at rest: {rest} KiB, minimal app with its "
                  f"window {base} KiB, ratio {rest / base:.2f}")
        finally:
            phone.kill()
            phone.wait()


if __name__ == "__main__":
    main()
