"""Running herald in a test and talking to it as the shell and local sources do.

Use under tests/harness.py --bus: every test gets its own runtime directory
and session bus.
"""
import os
import socket
import subprocess
import time

import tamsel_test as t

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
FEED = "tamsel-notify.sock"
SOURCE = "tamsel-notify-src.sock"


def socket_path(name, env=None):
    return os.path.join((env or os.environ)["XDG_RUNTIME_DIR"], name)


def start(env=None):
    """Starts herald and waits until it owns its name. Its stderr is a pipe."""
    proc = subprocess.Popen([t.program("herald", "herald")], env=env, stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    t.wait_for(lambda: t.name_has_owner(NAME) or proc.poll() is not None,
               what="herald on the bus")
    if proc.poll() is not None:
        raise AssertionError(f"herald exited with {proc.returncode}: {proc.stderr.read()}")
    return proc


def stop(proc):
    """Stops herald; fails when it had died before or wrote anything to
    stderr (a diagnostic or a sanitizer report)."""
    crashed = proc.poll()
    t.stop(proc)
    err = proc.stderr.read() if proc.stderr else ""
    if proc.stderr:
        proc.stderr.close()
    # The next herald must not find the name still taken.
    t.wait_for(lambda: not t.name_has_owner(NAME), what="herald's name released")
    if crashed is not None or err:
        raise AssertionError(f"herald ended with {crashed}, stderr: {err}")


def descriptors(proc):
    """How many descriptors herald holds open."""
    return len(os.listdir(f"/proc/{proc.pid}/fd"))


def wait_for_descriptors(proc, at_most, timeout=60):
    """Waits until herald holds no more than `at_most` descriptors: until it
    has let go of the clients beyond those (two for each subscriber)."""
    t.wait_for(lambda: descriptors(proc) <= at_most, timeout=timeout,
               what=f"herald down to {at_most} descriptors")


class Signals:
    """Records herald's bus signals in the order they arrive."""

    def __init__(self):
        from gi.repository import Gio
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.got = []
        self.bus.signal_subscribe(None, NAME, None, PATH, None, Gio.DBusSignalFlags.NONE,
                                  self._on)
        self.settle()

    def _on(self, _conn, _sender, _path, _iface, name, params):
        self.got.append((name, params.unpack()))

    def settle(self):
        """Waits for a reply from herald, by which time every signal it sent
        before has arrived, and gives the signals so far."""
        from gi.repository import Gio, GLib
        self.bus.call_sync(NAME, PATH, NAME, "GetServerInformation", None, None,
                           Gio.DBusCallFlags.NONE, 30000)
        ctx = GLib.MainContext.default()
        while ctx.iteration(False):
            pass
        return self.got


class Client:
    """A line client of one of herald's sockets."""

    def __init__(self, name=FEED, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_path(name))
        self.timeout = timeout
        self.buf = b""
        # A subscriber is on the list before its replay is sent, so a note
        # posted in between reaches it twice: once broadcast, once replayed.
        # The second, identical add line changes nothing for a shell; skip it.
        self.feed = name == FEED
        self.adds = set()

    def send(self, line):
        self.sock.sendall(line.encode() + b"\n" if isinstance(line, str) else line)

    def line(self, timeout=None):
        """The next line without its line feed; fails after the timeout.
        None at end of file."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line within the timeout (have {self.buf[:200]!r})")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        text = line.decode()
        if self.feed and text.startswith("add\t"):
            if text in self.adds:
                return self.line(timeout)
            self.adds.add(text)
        return text

    def lines(self, n, timeout=None):
        return [self.line(timeout) for _ in range(n)]

    def fields(self, timeout=None):
        line = self.line(timeout)
        return None if line is None else line.split("\t")

    def close(self):
        self.sock.close()
