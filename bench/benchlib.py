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
