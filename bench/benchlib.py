"""Small helpers shared by the benchmark scripts."""
import os
import socket
import statistics
import subprocess
import sys
import time

BUILD = os.environ.get("TAMSEL_BUILD_ROOT", "build-release")
TOP = os.environ.get("TAMSEL_SOURCE_ROOT", ".")
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
from tamsel_test import free_port  # noqa: E402,F401


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def timed(fn, *a, **kw):
    t = time.perf_counter()
    fn(*a, **kw)
    return time.perf_counter() - t


def median_time(fn, n):
    return statistics.median(timed(fn) for _ in range(n))


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, **kw)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def first_frame(argv, env):
    """Milliseconds from start to the program's first drawn frame (see
    first_frame.cpp), or None when it drew none."""
    r = subprocess.run([os.path.join(BUILD, "bench", "first-frame")] + argv, env=env,
                       capture_output=True, text=True, timeout=120)
    return float(r.stdout.strip()) if r.returncode == 0 else None


def wait_name_free(name, env, timeout=10):
    """Waits until no one owns `name` on the session bus: a single-instance
    app killed a moment ago may still hold it, and the next one started
    would then hand its activation to the dead one and draw nothing."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus",
                            "--method", "org.freedesktop.DBus.NameHasOwner", name],
                           env=env, capture_output=True, text=True)
        if r.returncode == 0 and "false" in r.stdout:
            return
        time.sleep(0.01)


def first_frames(programs, env, samples, bus_names=None):
    """First-frame times of each program, `samples` each, taken in turns so
    that load on the machine falls on all alike. None when one drew nothing.
    `bus_names`, one per program (or None), are the single-instance names
    that must be free before that program starts."""
    times = [[] for _ in programs]
    names = bus_names or [None] * len(programs)
    for _ in range(samples):
        for argv, into, name in zip(programs, times, names):
            if name:
                wait_name_free(name, env)
            t = first_frame(argv, env)
            if t is None:
                return None
            into.append(t)
    return times


def spread(values, unit="ms"):
    return f"{min(values):.0f}/{statistics.median(values):.0f}/{max(values):.0f} {unit}"


def authorized_keys(folder):
    """A keys file in `folder` that lets in this user's adb (its key made if
    need be), for a debugd under test."""
    home = os.environ["HOME"]
    os.makedirs(os.path.join(home, ".android"), exist_ok=True)
    if not os.path.exists(os.path.join(home, ".android", "adbkey")):
        run(["adb", "keygen", os.path.join(home, ".android", "adbkey")])
    keys = os.path.join(folder, "adb_keys")
    with open(os.path.join(home, ".android", "adbkey.pub")) as src, open(keys, "w") as dst:
        dst.write(src.read())
    return keys
