"""The daemon's start and end as its supervisor sees them."""
import os
import signal
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
from tamsel_test import program, wait_for  # noqa: E402

DEBUGD = program("debugd", "debugd")
USAGE = "usage: debugd [--usb] [--tcp PORT] [--keys FILE]\n"


def read(path):
    with open(path) as f:
        return f.read()


class Daemon(unittest.TestCase):
    def run_debugd(self, *args):
        return subprocess.run([DEBUGD, *args], capture_output=True, text=True, timeout=30)

    def test_usage(self):
        for args in ([], ["--tcp"], ["--tcp", "x"], ["--help"], ["--tcp", "1", "--tcp", "65536"]):
            r = self.run_debugd(*args)
            self.assertEqual((r.returncode, r.stderr), (2, USAGE), args)

    def test_port_in_use(self):
        keys = os.path.join(os.environ["TAMSEL_TEST_TMP"], "empty_keys")
        open(keys, "w").close()
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            r = self.run_debugd("--tcp", f"+{port}", "--keys", keys)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, f"debugd: 127.0.0.1:{port}: Address already in use (os error 98)\n")

    def test_usb_signal_ends_with_status_0(self):
        # Without a gadget USB ends at once; TCP goes on until the signal.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        log = os.path.join(os.environ["TAMSEL_TEST_TMP"], "stderr")
        with open(log, "w") as err:
            proc = subprocess.Popen([DEBUGD, "--usb", "--tcp", str(port)], stderr=err)
        try:
            # USB and TCP start side by side: the signal comes once both
            # have said where they stand, USB's end among it.
            usb_said = "debugd: USB: no USB gadget (the device is not a USB device)"
            wait_for(lambda: "listening" in read(log) and usb_said in read(log).splitlines(),
                     what="the listener and USB's end")
            with socket.create_connection(("127.0.0.1", port)):
                pass
            self.assertIsNone(proc.poll(), "TCP goes on after USB ended")
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=20), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertIn(f"debugd: listening on 127.0.0.1:{port}", read(log).splitlines())

    def test_unreadable_keys_file_is_said_once_and_never_waited_on(self):
        tmp = os.environ["TAMSEL_TEST_TMP"]
        fifo = os.path.join(tmp, "keys_fifo")
        os.mkfifo(fifo)
        # keys file -> what the daemon says about it at start-up
        cases = [(fifo, "not a regular file"),
                 (os.path.join(tmp, "no_keys"), "No such file or directory (os error 2)")]
        for keys, why in cases:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            log = os.path.join(tmp, "stderr")
            with open(log, "w") as err:
                proc = subprocess.Popen([DEBUGD, "--tcp", str(port), "--keys", keys], stderr=err)
            try:
                wait_for(lambda: "listening" in read(log), what="listener")
                with socket.create_connection(("127.0.0.1", port), timeout=30) as host:
                    # Each signature is checked against the file and answered
                    # with a new token: none of them waits on the FIFO.
                    send(host, "CNXN", 0x01000001, 0x40000, b"host::\0")
                    for _ in range(3):
                        self.assertEqual(receive(host)[:2], ("AUTH", 1))
                        send(host, "AUTH", 2, 0, os.urandom(256))
                    self.assertEqual(receive(host)[:2], ("AUTH", 1))
                self.assertEqual(read(log).splitlines()[0],
                                 f"debugd: keys file {keys}: {why}; no host is let in until it can be read")
                self.assertEqual(read(log).count("keys file"), 1)
            finally:
                proc.kill()
                proc.wait()


def send(sock, command, arg0, arg1, data=b""):
    word = struct.unpack("<I", command.encode())[0]
    sock.sendall(struct.pack("<6I", word, arg0, arg1, len(data), sum(data), word ^ 0xFFFFFFFF) + data)


def receive(sock):
    """(command, first_arg, second_arg, payload) of the next message."""
    def exact(n):
        buf = b""
        while len(buf) < n:
            chunk = sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("debugd closed the connection")
            buf += chunk
        return buf
    word, arg0, arg1, length, _, _ = struct.unpack("<6I", exact(24))
    return struct.pack("<I", word).decode(), arg0, arg1, exact(length)


if __name__ == "__main__":
    unittest.main(verbosity=2)
