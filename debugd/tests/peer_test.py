"""debugd against the real adb host client, with its own server and key."""
import fcntl
import hashlib
import os
import pty
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
from tamsel_test import free_port, program, wait_for, stop  # noqa: E402
from adb_host import AdbServer  # noqa: E402

TMP = os.environ["TAMSEL_TEST_TMP"]
HOME = os.environ["HOME"]


def read(path, mode="r"):
    """The file's content; empty if it does not exist yet."""
    try:
        with open(path, mode) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def counts(pid):
    """The daemon's threads and open descriptors."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def processes(argv):
    """Live processes whose command line is exactly argv (zombies have none)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if words == [a.encode() for a in argv]:
            found.append(int(entry))
    return found


def sleeper():
    """A sleep command line no other test or run shares."""
    return ["sleep", str(random.randrange(10**6, 10**7))]


class Terminal:
    """A program on a pseudo-terminal of the test's own, as a user runs it."""

    def __init__(self, argv, size=(24, 80)):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", *size, 0, 0))
            os.execvp(argv[0], argv)
        os.set_blocking(self.fd, False)
        self.out = b""
        self.status = None

    def resize(self, rows, cols):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        os.kill(self.pid, signal.SIGWINCH)  # as a terminal emulator does

    def pump(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if ready:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # the terminal is gone: the program exited
                chunk = b""
            if not chunk:
                return False
            self.out += chunk
        return True

    def read_until(self, done, timeout=30):
        deadline = time.monotonic() + timeout
        while not done(self.out):
            if time.monotonic() > deadline or not self.pump(0.2):
                raise AssertionError(f"terminal output so far: {self.out[-2000:]!r}")

    def write(self, data, timeout=60):
        # Output is read on the way, so an echo can never stall the writer.
        deadline = time.monotonic() + timeout
        while data:
            if time.monotonic() > deadline:
                raise AssertionError("terminal input not taken")
            _, writable, _ = select.select([], [self.fd], [], 0.05)
            if writable:
                try:
                    data = data[os.write(self.fd, data[:4096]):]
                except BlockingIOError:
                    pass
            self.pump(0)

    def exited(self):
        if self.pid:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.pid, self.status = 0, os.waitstatus_to_exitcode(status)
        return self.pid == 0

    def close(self):
        if not self.exited():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        self.pid = 0
        os.close(self.fd)


class Peer:
    """A listener that takes one connection, reads as many bytes as it will
    answer, answers and closes."""

    def __init__(self, size=1 << 20):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.reply = os.urandom(size)
        self.got = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.sock.settimeout(60)
        conn, _ = self.sock.accept()
        with conn, self.sock:
            got = b""
            while len(got) < len(self.reply):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got += chunk
            self.got = got
            conn.sendall(self.reply)

    def exchange(self, port):
        """Data both ways through `port`, which leads to this listener."""
        sent = os.urandom(len(self.reply))
        with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
            c.sendall(sent)
            back = b""
            while chunk := c.recv(65536):
                back += chunk
        self.thread.join(60)
        assert self.got == sent, f"the listener got {len(self.got or b'')} of {len(sent)} bytes, or others"
        assert back == self.reply, f"{len(back)} of {len(self.reply)} bytes came back, or others"


def closes_at_once(port):
    """A connection to `port` is accepted and then closed without data."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
        return c.recv(1) == b""


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=20).close()
        return False
    except ConnectionRefusedError:
        return True


class Daemon:
    """debugd --tcp on a free port, with its own keys file."""

    def __init__(self, keys_text):
        self.dir = tempfile.mkdtemp(prefix="daemon-", dir=TMP)
        self.keys = os.path.join(self.dir, "adb_keys")
        with open(self.keys, "w") as f:
            f.write(keys_text)
        for attempt in range(5):
            self.log = open(os.path.join(self.dir, f"stderr{attempt}"), "w+")
            self.port = free_port()
            self.proc = subprocess.Popen(
                [program("debugd", "debugd-testing"), "--tcp", str(self.port), "--keys", self.keys],
                stderr=self.log, stdin=subprocess.DEVNULL)
            wait_for(lambda: self.stderr() or self.proc.poll() is not None, what="debugd start")
            if "listening" in self.stderr():
                break
            stop(self.proc)  # the port was taken in between: try another
            self.log.close()
        self.serial = f"127.0.0.1:{self.port}"

    def stderr(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        stop(self.proc)
        self.log.close()


class AdbPeer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = AdbServer()
        cls.pubkey = cls.server.pubkey
        cls.daemon = Daemon(cls.pubkey)
        out = cls.adb("connect", cls.daemon.serial)
        assert "connected" in out.stdout, out
        wait_for(lambda: f"{cls.daemon.serial}\tdevice" in cls.adb("devices").stdout,
                 timeout=20, what="device online")

    @classmethod
    def tearDownClass(cls):
        cls.adb("kill-server")
        cls.daemon.close()

    @classmethod
    def adb(cls, *args, **kw):
        return cls.server(*args, **kw)

    def on(self, *args, **kw):
        return self.adb(*args, serial=self.daemon.serial, **kw)

    def own_daemon(self):
        """A daemon of the test's own, online, so its threads and descriptors
        are the test's alone to count."""
        daemon = Daemon(self.pubkey)
        self.addCleanup(daemon.close)
        self.adb("connect", daemon.serial)
        self.addCleanup(lambda: self.adb("disconnect", daemon.serial))
        wait_for(lambda: f"{daemon.serial}\tdevice" in self.adb("devices").stdout,
                 timeout=20, what="device online")
        return daemon

    def adb_argv(self, serial, *args):
        return ["adb", "-P", self.server.port, "-s", serial, *args]

    def test_shell_commands(self):
        self.assertEqual(self.on("shell", "echo", "ok").stdout, "ok\n")
        # Errors arrive apart from the output.
        r = self.on("shell", "echo out; echo err >&2; pwd")
        self.assertEqual((r.stdout, r.stderr), ("out\n/\n", "err\n"))
        # The end of the host's input reaches the command.
        r = self.on("shell", "cat; echo after-eof", input="abc")
        self.assertEqual(r.stdout, "abcafter-eof\n")
        # On a terminal too.
        r = self.on("shell", "-t", "-t", "cat; echo after-eof", input="abc\n")
        self.assertIn("after-eof", r.stdout)
        r = self.on("shell", "head -n 2 | tr a-z A-Z; echo done", input="hello\nworld\nmore\n")
        self.assertEqual(r.stdout, "HELLO\nWORLD\ndone\n")
        # Big input and output both ways at once.
        data = os.urandom(3 * 1024 * 1024)
        r = self.on("shell", "cat", input=data)
        self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), hashlib.sha256(data).hexdigest())

    def test_exit_status(self):
        # command -> adb's own exit status
        cases = [("true", 0), ("false", 1), ("exit 3", 3), ("exit 255", 255),
                 ("kill -9 $$", 128 + 9), ("echo out; exit 7", 7)]
        for command, status in cases:
            r = self.on("shell", command)
            self.assertEqual(r.returncode, status, (command, r))

    def test_forward(self):
        peer = Peer()
        local = free_port()
        r = self.on("forward", f"tcp:{local}", f"tcp:{peer.port}")
        self.assertEqual(r.returncode, 0, r)
        self.addCleanup(self.on, "forward", "--remove-all")
        peer.exchange(local)
        # Nothing listens on the device's side: the connection closes at once.
        dead = free_port()
        self.on("forward", f"tcp:{local}", f"tcp:{dead}")
        self.assertTrue(closes_at_once(local))

    def test_reverse(self):
        self.addCleanup(self.on, "reverse", "--remove-all")
        peer = Peer()
        device = free_port()
        r = self.on("reverse", f"tcp:{device}", f"tcp:{peer.port}")
        self.assertEqual(r.returncode, 0, r)
        self.assertIn(f"tcp:{device} tcp:{peer.port}", self.on("reverse", "--list").stdout)
        peer.exchange(device)
        r = self.on("reverse", "--no-rebind", f"tcp:{device}", "tcp:1")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("cannot rebind", r.stderr)

        # A port the device chooses is told to the host; nothing listens on
        # the host's side of the second forward.
        peer = Peer()
        r = self.on("reverse", "tcp:0", f"tcp:{peer.port}")
        self.assertEqual(r.returncode, 0, r)
        chosen = int(r.stdout)
        peer.exchange(chosen)
        self.on("reverse", f"tcp:{device}", f"tcp:{free_port()}")
        self.assertTrue(closes_at_once(device))

        self.assertEqual(self.on("reverse", "--remove", f"tcp:{device}").returncode, 0)
        self.assertTrue(refused(device))
        self.assertNotIn(f"tcp:{device} ", self.on("reverse", "--list").stdout)
        self.assertNotEqual(self.on("reverse", "--remove", f"tcp:{device}").returncode, 0)
        self.assertEqual(self.on("reverse", "--remove-all").returncode, 0)
        self.assertTrue(refused(chosen))

    def test_push_pull_big_file(self):
        src = os.path.join(TMP, "big")
        with open(src, "wb") as f:
            f.write(os.urandom(6 * 1024 * 1024 + 12345))
        os.chmod(src, 0o750)
        os.utime(src, (1_600_000_000, 1_600_000_000))
        remote = os.path.join(TMP, "remote", "dir", "big")
        r = self.on("push", src, remote)
        self.assertEqual(r.returncode, 0, r.stderr)
        st = os.stat(remote)
        self.assertEqual(st.st_mode & 0o7777, 0o750)
        self.assertEqual(int(st.st_mtime), 1_600_000_000)
        back = os.path.join(TMP, "back")
        r = self.on("pull", "-a", remote, back)
        self.assertEqual(r.returncode, 0, r.stderr)
        digest = [hashlib.sha256(read(p, "rb")).hexdigest() for p in (src, remote, back)]
        self.assertEqual(len(set(digest)), 1)
        self.assertEqual(int(os.stat(back).st_mtime), 1_600_000_000)

    def test_push_pull_tree_with_link(self):
        tree = os.path.join(TMP, "tree")
        os.makedirs(os.path.join(tree, "a", "b"))
        with open(os.path.join(tree, "a", "b", "two"), "w") as f:
            f.write("2")
        os.symlink("b/two", os.path.join(tree, "a", "link"))
        remote = os.path.join(TMP, "tree-remote")
        r = self.on("push", tree, remote)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.readlink(os.path.join(remote, "a", "link")), "b/two")
        back = os.path.join(TMP, "tree-back")
        r = self.on("pull", remote, back)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(os.path.join(back, "a", "b", "two")), "2")
        # The client copies what a pulled link points to.
        self.assertEqual(read(os.path.join(back, "a", "link")), "2")

    def test_pull_missing_names_the_path(self):
        missing = os.path.join(TMP, "no-such-file")
        r = self.on("pull", missing, os.path.join(TMP, "x"))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(missing, r.stderr + r.stdout)

    def test_ls(self):
        d = os.path.join(TMP, "listed")
        os.makedirs(d)
        with open(os.path.join(d, "a.txt"), "w") as f:
            f.write("12345")
        os.symlink("a.txt", os.path.join(d, "link"))
        lines = self.on("ls", d).stdout.splitlines()
        entries = {line.split()[3]: line.split()[:3] for line in lines}
        self.assertNotIn(".", entries)
        self.assertEqual(entries["a.txt"][:2], ["000081a4", "00000005"])
        self.assertEqual(int(entries["link"][0], 16) & 0o170000, 0o120000)

    def test_reboot_runs_svc(self):
        log = os.environ["TAMSEL_TOOL_LOG"]
        tool = os.path.join(os.environ["TAMSEL_TOOLS"], "svc")
        with open(tool, "w") as f:
            f.write('#!/bin/sh\necho "svc $*" >> "$TAMSEL_TOOL_LOG"\n')
        os.chmod(tool, 0o755)
        self.on("reboot")
        self.on("reboot", "bootloader")
        wait_for(lambda: read(log).count("\n") == 2, timeout=20, what="svc runs")
        self.assertEqual(sorted(read(log).splitlines()), ["svc bootloader", "svc reboot"])

    def prompt(self, term):
        # Type only once adb has its terminal set up: that flushes anything
        # typed before.
        term.read_until(lambda out: out.rstrip().endswith((b"#", b"$")))

    def test_interactive_shell_in_terminal(self):
        term = Terminal(self.adb_argv(self.daemon.serial, "shell"))
        try:
            self.prompt(term)
            term.write(b"echo $((6*7))x; exit\n")
            term.read_until(lambda out: b"42x" in out)
            wait_for(term.exited, timeout=10, what="adb shell exit")
        finally:
            term.close()

    def size(self, term):
        """The window size the device's terminal has, as `stty size` says."""
        # "size" is typed apart, so only the answer matches.
        term.out = b""
        term.write(b"echo si''ze $(stty size).\n")
        term.read_until(lambda out: re.search(rb"size [0-9]+ [0-9]+\.", out))
        return re.search(rb"size ([0-9]+ [0-9]+)\.", term.out).group(1)

    def test_terminal_window_size_and_interrupt(self):
        sleep = sleeper()
        term = Terminal(self.adb_argv(self.daemon.serial, "shell"), size=(31, 97))
        try:
            self.prompt(term)
            self.assertEqual(self.size(term), b"31 97")
            term.resize(40, 120)
            # adb does not act on every SIGWINCH (seen under load), and the
            # change travels apart from what is typed: signal and ask until
            # it is there.
            def resized():
                os.kill(term.pid, signal.SIGWINCH)
                return self.size(term) == b"40 120"
            wait_for(resized, timeout=20, what="the new window size")
            term.write(" ".join(sleep).encode() + b"\n")
            wait_for(lambda: processes(sleep), what="sleep running")
            term.write(b"\x03")
            wait_for(lambda: not processes(sleep), what="sleep interrupted")
            term.write(b"echo $((6*7))x; exit 5\n")
            term.read_until(lambda out: b"42x" in out)
            wait_for(term.exited, timeout=10, what="adb shell exit")
            self.assertEqual(term.status, 5)
        finally:
            term.close()

    def test_terminal_shell_ends_completely(self):
        # A shell stuck on a command while a paste fills its terminal: when
        # adb quits, the stream, its threads and descriptors all go.
        daemon = self.own_daemon()
        before = counts(daemon.proc.pid)
        sleep = sleeper()
        term = Terminal(self.adb_argv(daemon.serial, "shell"))
        try:
            self.prompt(term)
            term.write(" ".join(sleep).encode() + b"\n")
            wait_for(lambda: processes(sleep), what="sleep running")
            term.write((b"x" * 99 + b"\n") * 2000)
            # The paste is on its way to a terminal nobody reads.
            wait_for(lambda: counts(daemon.proc.pid)[0] > before[0], what="stream threads")
            time.sleep(1)
        finally:
            term.close()
        wait_for(lambda: not processes(sleep), timeout=20, what="sleep ended")
        wait_for(lambda: counts(daemon.proc.pid) == before, timeout=20,
                 what=f"threads and descriptors back to {before}, now {counts(daemon.proc.pid)}")

    def test_closed_stream_ends_every_process(self):
        daemon = self.own_daemon()
        before = counts(daemon.proc.pid)
        a, b, c = sleeper(), sleeper(), sleeper()
        adb = subprocess.Popen(self.adb_argv(daemon.serial, "shell", f"{' '.join(a)} | {' '.join(b)} & "
                                             f"{' '.join(c)}; true"), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL)
        try:
            wait_for(lambda: all(processes(p) for p in (a, b, c)), what="pipeline running")
        finally:
            adb.kill()
            adb.wait()
        wait_for(lambda: not any(processes(p) for p in (a, b, c)), timeout=20,
                 what="every process of the stream ended")
        wait_for(lambda: counts(daemon.proc.pid) == before, timeout=20,
                 what=f"threads and descriptors back to {before}, now {counts(daemon.proc.pid)}")

    def test_daemon_stop_ends_every_process(self):
        daemon = self.own_daemon()
        a, b = sleeper(), sleeper()
        adb = subprocess.Popen(self.adb_argv(daemon.serial, "shell", f"{' '.join(a)} & {' '.join(b)}"),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            wait_for(lambda: processes(a) and processes(b), what="commands running")
            daemon.proc.terminate()
            daemon.proc.wait(timeout=10)
            wait_for(lambda: not processes(a) and not processes(b), timeout=20,
                     what="every process ended with the daemon")
        finally:
            adb.kill()
            adb.wait()

    def test_sync_refuses_special_files(self):
        fifo = os.path.join(TMP, "fifo")
        os.mkfifo(fifo)
        src = os.path.join(TMP, "small")
        with open(src, "w") as f:
            f.write("small")
        r = self.on("push", src, fifo, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(f"{fifo}: not a regular file", r.stderr + r.stdout)
        # (The client skips special files on a pull by itself; a raw RECV of
        # one is a unit test.)

    def test_unknown_key_until_approved(self):
        daemon = Daemon("")
        try:
            self.adb("connect", daemon.serial)
            wait_for(lambda: f"{daemon.serial}\tunauthorized" in self.adb("devices").stdout,
                     timeout=20, what="unauthorized device")
            r = self.adb("shell", "echo", "ok", serial=daemon.serial)
            self.assertNotEqual(r.stdout, "ok\n")
            pending = daemon.keys + ".pending"
            # The key goes to the file first, then its line to stderr.
            comment = self.pubkey.split()[1].strip()
            wait_for(lambda: read(pending).endswith("\n") and comment in daemon.stderr(),
                     what="pending key and its log line")
            key_line = read(pending)
            self.assertEqual(key_line.split()[0], self.pubkey.split()[0])
            self.assertIn("debugd: ", daemon.stderr())
            self.assertIn(self.pubkey.split()[1].strip(), daemon.stderr())
            # Approving: the line moves into the keys file; no restart.
            with open(daemon.keys, "w") as f:
                f.write(key_line)
            os.remove(pending)
            self.adb("disconnect", daemon.serial)
            self.adb("connect", daemon.serial)
            wait_for(lambda: f"{daemon.serial}\tdevice" in self.adb("devices").stdout,
                     timeout=20, what="device online after approval")
            self.assertEqual(self.adb("shell", "echo", "ok", serial=daemon.serial).stdout, "ok\n")
        finally:
            self.adb("disconnect", daemon.serial)
            daemon.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
