"""debugd against the real adb host client, with its own server and key."""
import hashlib
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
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


class Daemon:
    """debugd --tcp on a free port, with its own keys file."""

    def __init__(self, keys_text):
        self.dir = os.path.join(TMP, f"daemon-{free_port()}")
        os.makedirs(self.dir)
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

    def test_shell_commands(self):
        self.assertEqual(self.on("shell", "echo", "ok").stdout, "ok\n")
        r = self.on("shell", "echo out; echo err >&2; pwd")
        self.assertEqual(r.stdout, "out\nerr\n/\n")
        # A command reading its input gets the host's bytes (this client never
        # ends the input of a stream, so the command ends by itself).
        r = self.on("shell", "head -n 2 | tr a-z A-Z; echo done", input="hello\nworld\n")
        self.assertEqual(r.stdout, "HELLO\nWORLD\ndone\n")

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

    def test_interactive_shell_in_terminal(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.execvp("adb", ["adb", "-P", self.server.port, "-s", self.daemon.serial, "shell"])
        out = b""
        sent = False
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 0.5)
                if not ready:
                    continue
                try:
                    chunk = os.read(fd, 4096)
                except OSError:  # the terminal is gone: adb exited
                    break
                if not chunk:
                    break
                out += chunk
                # Type only once adb has its terminal set up: that flushes
                # anything typed before.
                if not sent and out.rstrip().endswith((b"#", b"$")):
                    os.write(fd, b"echo $((6*7))x; exit\n")
                    sent = True
            wait_for(lambda: os.waitpid(pid, os.WNOHANG)[0], timeout=10, what="adb shell exit")
            pid = 0
        finally:
            if pid:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(fd)
        self.assertIn(b"42x", out)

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
