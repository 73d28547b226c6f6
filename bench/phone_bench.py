"""A call ends, painted, and the first painted frame of Recents: the phone
on a call log of 1M records against the same phone on an empty log (the
reference), runs interleaved, several samples each."""
import os
import statistics
import subprocess
import sys
import tempfile

BUILD = os.environ.get("TAMSEL_BUILD_ROOT", "build-release")
PROGRAM = os.path.join(BUILD, "bench", "phone-bench")
ROUNDS = 5
PER_RUN = 3
SIZES = (0, 1_000_000)


def run(records):
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, XDG_DATA_HOME=data)
        out = subprocess.run([PROGRAM, str(records), str(PER_RUN)], env=env, check=True,
                             capture_output=True, text=True).stdout
    lines = out.split("\n")
    first = float(lines[0].split()[1])
    return first, [float(x) for x in lines[1:] if x.strip()]


def main():
    times = {n: [] for n in SIZES}
    firsts = {n: [] for n in SIZES}
    for _ in range(ROUNDS):
        for n in SIZES:
            first, samples = run(n)
            firsts[n].append(first)
            times[n] += samples
    base = statistics.median(firsts[0])
    for n in SIZES:
        t = firsts[n]
        print(f"phone, first painted frame of Recents, {n} records (min/median/max of {len(t)}): "
              f"{min(t):.1f}/{statistics.median(t):.1f}/{max(t):.1f} ms, "
              f"ratio {statistics.median(t) / base:.2f} to the empty log")
    empty = statistics.median(times[0])
    for n in SIZES:
        t = times[n]
        print(f"phone, a call ends, painted, {n} records (min/median/max of {len(t)}): "
              f"{min(t):.1f}/{statistics.median(t):.1f}/{max(t):.1f} ms, "
              f"ratio {statistics.median(t) / empty:.2f} to the empty log")


if __name__ == "__main__":
    sys.exit(main())
