"""phone on a call log of 1M records against the same phone on an empty log
and the minimal app, samples interleaved: time from start to the first
painted frame and resident memory with the window up (the real program);
and "a call ends, painted" (the phone's window in-process, bench/phone-bench),
the empty log being the reference."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import BUILD, first_frames, spread  # noqa: E402
from messages_bench import resident  # noqa: E402

PROGRAM = os.path.join(BUILD, "bench", "phone-bench")
ROUNDS = 5
PER_RUN = 3
SAMPLES = 7
SIZES = (0, 1_000_000)


def write_log(home, records):
    folder = os.path.join(home, "tamsel")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "calls"), "w") as f:
        for i in range(records):
            f.write(f"2026-12-{1 + i % 28:02d} {i % 24:02d}:{i % 60:02d}\t{'out' if i % 3 == 0 else 'in'}"
                    f"\t{i % 2}\t{i % 600}\t+4930{1000000 + i % 9000000}\n")
        # A log that grew over years is on disk, not 40 MB waiting to be written.
        f.flush()
        os.fsync(f.fileno())


def call_ends(records):
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, XDG_DATA_HOME=data)
        out = subprocess.run([PROGRAM, str(records), str(PER_RUN)], env=env, check=True,
                             capture_output=True, text=True).stdout
    return [float(x) for x in out.split()]


def main():
    minimal = [os.path.join(BUILD, "bench", "minimal-app")]
    phone = [os.path.join(BUILD, "phone", "phone")]
    homes = {n: tempfile.mkdtemp(prefix="phone-bench-") for n in SIZES}
    try:
        for n, home in homes.items():
            write_log(home, n)
        envs = {n: dict(os.environ, GDK_BACKEND="x11", XDG_DATA_HOME=homes[n]) for n in SIZES}
        # Each phone with its own data folder, all from one environment.
        programs = [minimal] + [["env", f"XDG_DATA_HOME={homes[n]}"] + phone for n in SIZES]
        times = first_frames(programs, envs[0], SAMPLES)
        if times is None:
            print("phone first painted frame: a program drew no frame")
            return 1
        frames = {"minimal": times[0], **{n: t for n, t in zip(SIZES, times[1:])}}
        rss = {"minimal": [], **{n: [] for n in SIZES}}
        for _ in range(3):
            rss["minimal"].append(resident(minimal, envs[0]))
            for n in SIZES:
                rss[n].append(resident(phone, envs[n]))
        base, base_rss = statistics.median(frames["minimal"]), statistics.median(rss["minimal"])
        for n in SIZES:
            print(f"phone, {n} records in the call log: first painted frame ({SAMPLES} interleaved "
                  f"samples, min/median/max) {spread(frames[n], 'ms')}, minimal app "
                  f"{spread(frames['minimal'], 'ms')}, ratio of medians "
                  f"{statistics.median(frames[n]) / base:.2f}; resident memory {spread(rss[n], 'KiB')}, "
                  f"minimal app {spread(rss['minimal'], 'KiB')}, ratio of medians "
                  f"{statistics.median(rss[n]) / base_rss:.2f}", flush=True)
    finally:
        for home in homes.values():
            shutil.rmtree(home)

    times = {n: [] for n in SIZES}
    for _ in range(ROUNDS):
        for n in SIZES:
            times[n] += call_ends(n)
    empty = statistics.median(times[0])
    for n in SIZES:
        t = times[n]
        print(f"phone, a call ends, painted, {n} records (min/median/max of {len(t)}): "
              f"{min(t):.1f}/{statistics.median(t):.1f}/{max(t):.1f} ms, "
              f"ratio {statistics.median(t) / empty:.2f} to the empty log")
    return 0


if __name__ == "__main__":
    sys.exit(main())
