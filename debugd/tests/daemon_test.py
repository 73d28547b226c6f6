"""The daemon's start and end as its supervisor sees them."""
import os
import signal
import socket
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
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            r = self.run_debugd("--tcp", f"+{port}")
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
            wait_for(lambda: "listening" in read(log), what="listener")
            with socket.create_connection(("127.0.0.1", port)):
                pass
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=20), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        lines = read(log).splitlines()
        self.assertIn("debugd: USB: no USB gadget (the device is not a USB device)", lines)
        self.assertIn(f"debugd: listening on 127.0.0.1:{port}", lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
