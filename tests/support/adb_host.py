"""A private adb host server for tests: its own port, its key pair made in the
test's fresh HOME, and killed however the test ends (it leaves the harness's
process group, so nothing else would)."""
import atexit
import os
import signal
import subprocess
import sys

from tamsel_test import free_port


class AdbServer:
    def __init__(self, timeout=60):
        atexit.register(self.kill)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        # adb makes its key pair in $HOME/.android on its first start. A port
        # free a moment ago may be taken by now: then another one.
        for _ in range(5):
            self.port = str(free_port())
            r = subprocess.run(["adb", "-P", self.port, "start-server"], capture_output=True,
                               text=True, timeout=timeout)
            if r.returncode == 0:
                break
        else:
            raise AssertionError(f"adb start-server failed: {r.stdout}{r.stderr}")
        with open(os.path.join(os.environ["HOME"], ".android", "adbkey.pub")) as f:
            self.pubkey = f.read()

    def __call__(self, *args, serial=None, input=None, timeout=60):
        cmd = ["adb", "-P", self.port] + (["-s", serial] if serial else []) + list(args)
        return subprocess.run(cmd, capture_output=True, text=input is None or isinstance(input, str),
                              input=input, timeout=timeout)

    def state(self, serial):
        """The host's word for that device: device, unauthorized, offline, or
        None while it does not list it."""
        for line in self("devices").stdout.splitlines():
            if line.startswith(serial + "\t"):
                return line.split("\t")[1]
        return None

    def kill(self):
        subprocess.run(["adb", "-P", self.port, "kill-server"], capture_output=True, timeout=30)
