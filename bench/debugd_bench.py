"""Debug bridge throughput and shell round trip with the real adb client:
debugd against the reference device side (adb-sink) in the same run."""
import hashlib
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import BUILD, free_port, median_time, rss_kib, run, timed, wait_port  # noqa: E402

SIZE = int(os.environ.get("TAMSEL_BENCH_MIB", "256")) * 1024 * 1024


def pattern_file(path, size):
    block = bytes(i % 251 for i in range(251 * 4096))
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = block[:min(left, len(block))]
            f.write(chunk)
            h.update(chunk)
            left -= len(chunk)
    return h.hexdigest()


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main():
    tmp = tempfile.mkdtemp(prefix="bench-adb-", dir=os.environ.get("TAMSEL_TEST_TMP"))
    home = os.environ["HOME"]
    os.makedirs(os.path.join(home, ".android"), exist_ok=True)
    run(["adb", "keygen", os.path.join(home, ".android", "adbkey")])
    keys = os.path.join(tmp, "adb_keys")
    with open(os.path.join(home, ".android", "adbkey.pub")) as src, open(keys, "w") as dst:
        dst.write(src.read())

    adb_port, dev_port, sink_port = free_port(), free_port(), free_port()
    debugd = subprocess.Popen([os.path.join(BUILD, "debugd", "debugd"), "--tcp", str(dev_port),
                               "--keys", keys], stderr=subprocess.DEVNULL)
    sink = subprocess.Popen([os.path.join(BUILD, "bench", "adb-sink"), str(sink_port)])
    adb = ["adb", "-P", str(adb_port)]
    try:
        wait_port(dev_port)
        wait_port(sink_port)
        devices = {"debugd": f"127.0.0.1:{dev_port}", "reference": f"127.0.0.1:{sink_port}"}
        for serial in devices.values():
            run(adb + ["connect", serial])
        src = os.path.join(tmp, "src")
        want = pattern_file(src, SIZE)
        mib = SIZE / (1024 * 1024)

        def push(serial, dest):
            run(adb + ["-s", serial, "push", src, dest])

        def pull(serial, path, dest):
            run(adb + ["-s", serial, "pull", path, dest])

        t_push = timed(push, devices["debugd"], os.path.join(tmp, "pushed"))
        r_push = timed(push, devices["reference"], "/dev/null/x")
        assert digest(os.path.join(tmp, "pushed")) == want, "pushed file differs"
        os.unlink(os.path.join(tmp, "pushed"))
        t_pull = timed(pull, devices["debugd"], src, os.path.join(tmp, "pulled"))
        assert digest(os.path.join(tmp, "pulled")) == want, "pulled file differs"
        os.unlink(os.path.join(tmp, "pulled"))
        r_pull = timed(pull, devices["reference"], f"/sink/{SIZE}", os.path.join(tmp, "pulled"))
        assert digest(os.path.join(tmp, "pulled")) == want, "reference pull differs"
        os.unlink(os.path.join(tmp, "pulled"))

        def shell(serial):
            run(adb + ["-s", serial, "shell", "true"])
        t_shell = median_time(lambda: shell(devices["debugd"]), 30)
        r_shell = median_time(lambda: shell(devices["reference"]), 30)

        time.sleep(1)
        print(f"debugd resident memory at rest after the transfers: {rss_kib(debugd.pid)} KiB, "
              f"reference {rss_kib(sink.pid)} KiB")
        print(f"debugd push {mib:.0f} MiB: {mib / t_push:.0f} MiB/s, reference {mib / r_push:.0f} MiB/s, "
              f"ratio {(mib / t_push) / (mib / r_push):.2f}")
        print(f"debugd pull {mib:.0f} MiB: {mib / t_pull:.0f} MiB/s, reference {mib / r_pull:.0f} MiB/s, "
              f"ratio {(mib / t_pull) / (mib / r_pull):.2f}")
        print(f"debugd shell round trip (median of 30): {t_shell * 1000:.1f} ms, reference "
              f"{r_shell * 1000:.1f} ms, ratio {t_shell / r_shell:.2f}")
    finally:
        subprocess.run(adb + ["kill-server"], capture_output=True)
        for p in (debugd, sink):
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
