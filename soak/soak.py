"""Helpers of the reliability tests: memory of a running program and the
figures a run reports."""
import os
import sys
import threading
import time


def rss(pid):
    """Resident memory of the process in bytes, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) << 10
    raise AssertionError(f"no VmRSS for {pid}")


def measured_env(env=None):
    """The environment for a program whose memory is measured: the address
    sanitizer keeps freed blocks in a quarantine of up to 256 MiB, which would
    read as growth, so it is kept small."""
    env = dict(env or os.environ)
    options = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (options + ":" if options else "") + \
        "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
    return env


def report(test, text):
    """A figure of the run, for the test log."""
    print(f"{test.id().rsplit('.', 1)[-1]}: {text}", file=sys.stderr, flush=True)


class Resources:
    """What a process holds: resident memory, threads and descriptors."""

    def __init__(self, pid):
        self.rss = rss(pid)
        with open(f"/proc/{pid}/status") as f:
            self.threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
        self.fds = len(os.listdir(f"/proc/{pid}/fd"))


def resources(pid):
    return Resources(pid)


def wait_for_resources(pid, before, timeout=30.0):
    """The process's resources once its threads and descriptors are back to
    those of `before` (threads of finished work end on their own time); fails
    with the counts when they are not."""
    deadline = time.monotonic() + timeout
    while True:
        now = Resources(pid)
        if now.threads <= before.threads and now.fds <= before.fds:
            return now
        if time.monotonic() > deadline:
            raise AssertionError(f"still held: {describe(now)}, before: {describe(before)}")
        time.sleep(0.05)


def describe(r):
    return f"VmRSS {r.rss >> 10} KiB, {r.threads} threads, {r.fds} descriptors"


class Peak:
    """Samples a process's resources in the background while in use; the
    highest memory and thread count seen."""

    def __init__(self, pid):
        self.pid = pid
        self.rss = self.threads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.02):
            try:
                now = Resources(self.pid)
            except (OSError, StopIteration, AssertionError):
                return
            self.rss = max(self.rss, now.rss)
            self.threads = max(self.threads, now.threads)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join()

    def __str__(self):
        return f"peak VmRSS {self.rss >> 10} KiB, peak {self.threads} threads"
