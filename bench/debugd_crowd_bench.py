"""The owner's adb getting in while local processes crowd debugd with
connections that never authenticate, against getting in alone, in one run."""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import BUILD, TOP, authorized_keys, free_port, rss_kib, run, wait_port  # noqa: E402

sys.path.insert(0, os.path.join(TOP, "soak"))
from debugd_crowd_soak import CROWD, FD_LIMIT, crowd  # noqa: E402

SAMPLES = 5


def spread(values):
    ms = sorted(v * 1000 for v in values)
    return f"min {ms[0]:.0f} ms, median {statistics.median(ms):.0f} ms, max {ms[-1]:.0f} ms"


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * CROWD)), hard))
    tmp = tempfile.mkdtemp(prefix="bench-crowd-", dir=os.environ.get("TAMSEL_TEST_TMP"))
    keys = authorized_keys(tmp)
    port = free_port()
    debugd = subprocess.Popen(["prlimit", f"--nofile={FD_LIMIT}", "--",
                               os.path.join(BUILD, "debugd", "debugd"), "--tcp", str(port),
                               "--keys", keys], stderr=subprocess.DEVNULL)
    adb = ["adb", "-P", str(free_port())]
    serial = f"127.0.0.1:{port}"
    try:
        wait_port(port)
        run(adb + ["start-server"])

        def get_in():
            started = time.perf_counter()
            run(adb + ["connect", serial])
            run(adb + ["-s", serial, "wait-for-device"], timeout=60)
            took = time.perf_counter() - started
            run(adb + ["disconnect", serial])
            return took

        alone, crowded, rss = [], [], []
        rest = rss_kib(debugd.pid)
        for _ in range(SAMPLES):
            alone.append(get_in())
            socks, refused = crowd(port, CROWD)
            assert refused is None, refused
            crowded.append(get_in())
            rss.append(rss_kib(debugd.pid))
            for s in socks:
                s.close()
        print(f"debugd owner's adb online alone: {spread(alone)}; behind {CROWD} unauthenticated "
              f"connections: {spread(crowded)}; ratio of medians "
              f"{statistics.median(crowded) / statistics.median(alone):.2f}")
        print(f"debugd resident memory at rest {rest} KiB, with {CROWD} unauthenticated connections "
              f"max {max(rss)} KiB")
    finally:
        subprocess.run(adb + ["kill-server"], capture_output=True)
        debugd.kill()
        debugd.wait()


if __name__ == "__main__":
    main()
