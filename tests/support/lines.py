"""A daemon's standard error read line by line as it comes, for tests that wait
for what it says."""
import os
import select
import time


class Lines:
    """The daemon's standard error, line by line, as it comes."""

    def __init__(self, proc):
        self.proc = proc
        self.buf = b""
        self.lines = []

    def _take(self, chunk):
        self.buf += chunk
        *done, self.buf = self.buf.split(b"\n")
        self.lines += [line.decode() for line in done]

    def until(self, *wants, timeout=30):
        """Waits for one of the lines and returns it."""
        return self.matching(lambda line: line in wants, what=wants, timeout=timeout)

    def mark(self):
        """Where the lines read so far end: a later wait can skip them."""
        return len(self.lines)

    def starting(self, prefix, after=0, timeout=30):
        """Waits for a line beginning with the prefix (from line `after` on) and returns it."""
        return self.matching(lambda line: line.startswith(prefix), what=prefix, timeout=timeout, after=after)

    def matching(self, test, what, timeout=30, after=0):
        deadline = time.monotonic() + timeout
        while not any(test(line) for line in self.lines[after:]):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line {what!r}; got {self.lines!r}")
            ready, _, _ = select.select([self.proc.stderr], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.proc.stderr.fileno(), 4096)
            if not chunk:
                raise AssertionError(f"the daemon ended before {what!r}; got {self.lines!r}")
            self._take(chunk)
        return next(line for line in self.lines[after:] if test(line))

    def rest(self):
        self._take(self.proc.stderr.read() + b"\n")
        return [line for line in self.lines if line]
