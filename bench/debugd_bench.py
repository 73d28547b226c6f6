"""Debug bridge transfers and service starts with the real adb client, each
figure beside its limit in the same run, samples interleaved:

- push and pull against the reference device side (adb-sink: the least work a
  device can do, so a floor for the daemon), and raw loopback TCP and `cp` of
  the same file as further limits;
- OPEN of "shell:true" to its CLSE from a raw host, against posix_spawn of
  `sh -c true`, both timed in turn by one small C++ program (open-close) so
  no interpreter's overhead falls on either side, before and after the
  transfers."""
import hashlib
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import BUILD, TOP, authorized_keys, free_port, rss_kib, run, timed, wait_port  # noqa: E402

sys.path.insert(0, os.path.join(TOP, "soak"))
from debugd_soak import RawHost  # noqa: E402

MIB = 1024 * 1024
SIZE = int(os.environ.get("TAMSEL_BENCH_MIB", "1024")) * MIB
SAMPLES = int(os.environ.get("TAMSEL_BENCH_SAMPLES", "5"))
STARTS = 200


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
        for chunk in iter(lambda: f.read(MIB), b""):
            h.update(chunk)
    return h.hexdigest()


def rates(seconds):
    """min/median/max MiB/s of the samples (min from the slowest)."""
    r = sorted(SIZE / MIB / s for s in seconds)
    return r[0], statistics.median(r), r[-1]


def show(r):
    return f"min {r[0]:.0f}, median {r[1]:.0f}, max {r[2]:.0f} MiB/s"


def show_ms(times):
    ms = sorted(t * 1000 for t in times)
    return f"min {ms[0]:.2f}, median {statistics.median(ms):.2f}, max {ms[-1]:.2f} ms"


def tcp_copy(size):
    """size bytes through a loopback TCP connection to another process."""
    receiver = subprocess.Popen(
        [sys.executable, "-c",
         "import socket\n"
         "s = socket.create_server(('127.0.0.1', 0))\n"
         "print(s.getsockname()[1], flush=True)\n"
         "c, _ = s.accept()\n"
         "m = memoryview(bytearray(1 << 20))\n"
         "while c.recv_into(m): pass\n"],
        stdout=subprocess.PIPE, text=True)
    port = int(receiver.stdout.readline())
    block = memoryview(bytes(MIB))
    t = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        for _ in range(size // MIB):
            s.sendall(block)
    receiver.wait()
    return time.perf_counter() - t


def starts(port):
    """Interleaved: (OPEN to CLSE times, posix_spawn times), both from the
    small open-close program on a connection authenticated here."""
    host = RawHost(port)
    try:
        host.sock.settimeout(None)  # blocking, as the program reads it
        fd = host.sock.fileno()
        out = subprocess.run([os.path.join(BUILD, "bench", "open-close"), str(fd), str(STARTS)],
                             pass_fds=(fd,), check=True, capture_output=True, text=True).stdout
        pairs = [tuple(float(x) for x in line.split()) for line in out.splitlines()]
        return [p[0] for p in pairs], [p[1] for p in pairs]
    finally:
        host.close()


def main():
    tmp = tempfile.mkdtemp(prefix="bench-adb-", dir=os.environ.get("TAMSEL_TEST_TMP"))
    keys = authorized_keys(tmp)

    adb_port, dev_port, sink_port = free_port(), free_port(), free_port()
    # Each device side in a session of its own, as a daemon runs, rather than
    # in the session of the adb client it serves: with the scheduler's
    # per-session groups, a device side sharing the client's group would
    # share its processor time too.
    debugd = subprocess.Popen([os.path.join(BUILD, "debugd", "debugd"), "--tcp", str(dev_port),
                               "--keys", keys], stderr=subprocess.DEVNULL, start_new_session=True)
    sink = subprocess.Popen([os.path.join(BUILD, "bench", "adb-sink"), str(sink_port)], start_new_session=True)
    adb = ["adb", "-P", str(adb_port)]
    try:
        wait_port(dev_port)
        wait_port(sink_port)
        devices = {"debugd": f"127.0.0.1:{dev_port}", "reference": f"127.0.0.1:{sink_port}"}
        for serial in devices.values():
            run(adb + ["connect", serial])
        src = os.path.join(tmp, "src")
        want = pattern_file(src, SIZE)
        mib = SIZE // MIB

        opens_before, spawns_before = starts(dev_port)

        def push(serial, dest):
            run(adb + ["-s", serial, "push", src, dest])

        def pull(serial, path, dest):
            run(adb + ["-s", serial, "pull", path, dest])

        pushed, pulled, copied = (os.path.join(tmp, n) for n in ("pushed", "pulled", "copied"))
        t = {k: [] for k in ("push", "ref push", "pull", "ref pull", "tcp", "cp")}
        for sample in range(SAMPLES):
            t["push"].append(timed(push, devices["debugd"], pushed))
            if sample == 0:
                assert digest(pushed) == want, "pushed file differs"
            os.unlink(pushed)
            t["ref push"].append(timed(push, devices["reference"], "/dev/null/x"))
            t["pull"].append(timed(pull, devices["debugd"], src, pulled))
            if sample == 0:
                assert digest(pulled) == want, "pulled file differs"
            os.unlink(pulled)
            t["ref pull"].append(timed(pull, devices["reference"], f"/sink/{SIZE}", pulled))
            if sample == 0:
                assert digest(pulled) == want, "reference pull differs"
            os.unlink(pulled)
            t["tcp"].append(tcp_copy(SIZE))
            t["cp"].append(timed(run, ["cp", src, copied]))
            os.unlink(copied)

        opens_after, spawns_after = starts(dev_port)
        time.sleep(1)
        r = {k: rates(v) for k, v in t.items()}
        push_ratio = r["push"][1] / r["ref push"][1]
        pull_ratio = r["pull"][1] / r["ref pull"][1]
        load = os.getloadavg()
        print(f"debugd figures of {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} cores, load average "
              f"{load[0]:.1f} at the end: the reference device side, loopback TCP and cp are limits for "
              "transfers, posix_spawn of sh -c true the limit for a service start, both measured in the "
              "same run, interleaved; the reference's resident memory is a reference only")
        print(f"debugd push {mib} MiB, {SAMPLES} samples: {show(r['push'])}; reference device side "
              f"(limit) {show(r['ref push'])}; ratio of medians {push_ratio:.2f}")
        print(f"debugd pull {mib} MiB, {SAMPLES} samples: {show(r['pull'])}; reference device side "
              f"(limit) {show(r['ref pull'])}; ratio of medians {pull_ratio:.2f}")
        print(f"further limits, same file: loopback TCP between two processes {show(r['tcp'])}; "
              f"cp {show(r['cp'])}")
        for when, opens, spawns in (("before", opens_before, spawns_before),
                                    ("after", opens_after, spawns_after)):
            ratio = statistics.median(opens) / statistics.median(spawns)
            print(f"debugd OPEN shell:true to CLSE {when} the transfers, {STARTS} interleaved: "
                  f"{show_ms(opens)}; posix_spawn of sh -c true (limit) {show_ms(spawns)}; "
                  f"ratio of medians {ratio:.2f}")
        print(f"debugd resident memory at rest after the transfers: {rss_kib(debugd.pid)} KiB, "
              f"reference {rss_kib(sink.pid)} KiB")
    finally:
        subprocess.run(adb + ["kill-server"], capture_output=True)
        for p in (debugd, sink):
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
