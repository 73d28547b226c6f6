"""messages at realistic store sizes: time from start to the first painted
frame (the X server's damage report on its window, which the list fills
before its first frame) and resident memory with the window up, each next to
the minimal app started the same way, samples interleaved."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import BUILD, first_frames, rss_kib, spread  # noqa: E402

SAMPLES = 7
SIZES = [(10000, 1000), (100000, 10000), (1000000, 100000)]


def write_store(home, records, conversations):
    folder = os.path.join(home, "tamsel")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "messages"), "w") as f:
        for i in range(records):
            f.write(f"2026-12-{1 + i % 28:02d} {i % 24:02d}:{i % 60:02d}\t{'out' if i % 3 == 0 else 'in'}\t"
                    f"+4477009{i % conversations:05d}\tMessage {i}, with a little text\\nover two lines\n")


def visible(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip() != ""


def resident(argv, env):
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not visible(p.pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(1)  # the first frames and whatever they start
        return rss_kib(p.pid)
    finally:
        p.kill()
        p.wait()


def main():
    minimal = [os.path.join(BUILD, "bench", "minimal-app")]
    messages = [os.path.join(BUILD, "messages", "messages")]
    home = tempfile.mkdtemp(prefix="messages-bench-")
    try:
        env = dict(os.environ, GDK_BACKEND="x11", XDG_DATA_HOME=home)
        for records, conversations in SIZES:
            write_store(home, records, conversations)
            times = first_frames([minimal, messages], env, SAMPLES)
            if times is None:
                print("messages first painted frame: a program drew no frame")
                return 1
            base, ours = times
            ours_rss, base_rss = [], []
            for _ in range(3):
                base_rss.append(resident(minimal, env))
                ours_rss.append(resident(messages, env))
            print(f"messages, {records} records in {conversations} conversations: first painted "
                  f"frame ({SAMPLES} interleaved samples, min/median/max) {spread(ours, 'ms')}, "
                  f"minimal app {spread(base, 'ms')}, ratio of medians "
                  f"{statistics.median(ours) / statistics.median(base):.2f}; resident memory "
                  f"{spread(ours_rss, 'KiB')}, minimal app {spread(base_rss, 'KiB')}, ratio of "
                  f"medians {statistics.median(ours_rss) / statistics.median(base_rss):.2f}", flush=True)
    finally:
        shutil.rmtree(home)
    return 0


if __name__ == "__main__":
    sys.exit(main())
