"""debugd --usb on the machine's real USB gadget (dummy_hcd), with the real adb
host client on the host side of the same controller."""
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
from tamsel_test import program, wait_for  # noqa: E402
from lines import Lines  # noqa: E402

GADGET = "/sys/kernel/config/usb_gadget/g1"
LINK = GADGET + "/configs/c.1/ffs.adb"
UDC = "dummy_udc.0"
SERIAL = "tamsel-vm-0001"  # the boot script's serial number

TMP = tempfile.mkdtemp(prefix="usb-")
os.environ["HOME"] = TMP  # adb makes its key pair here
from adb_host import AdbServer  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Usb(unittest.TestCase):
    """One gadget, one daemon at a time: the cases run in their order and each
    leaves the daemon serving an allowed host."""

    @classmethod
    def setUpClass(cls):
        cls.adb = AdbServer()
        cls.keys = os.path.join(TMP, "adb_keys")
        write(cls.keys, cls.adb.pubkey)
        cls.start()

    @classmethod
    def tearDownClass(cls):
        cls.stop(signal.SIGTERM)
        cls.adb.kill()

    @classmethod
    def start(cls):
        cls.daemon = subprocess.Popen([program("debugd", "debugd"), "--usb", "--keys", cls.keys],
                                      stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        cls.log = Lines(cls.daemon)
        cls.log.until(f"debugd: USB on {UDC}", timeout=60)

    @classmethod
    def stop(cls, signum):
        if cls.daemon.poll() is None:
            cls.daemon.send_signal(signum)
        return cls.daemon.wait(timeout=60)

    def state(self):
        return self.adb.state(SERIAL)

    def wait_state(self, want, what):
        wait_for(lambda: self.state() == want, timeout=60, interval=0.2, what=what)

    def on(self, *args, **kw):
        return self.adb(*args, serial=SERIAL, **kw)

    def test_1_listed_by_serial_with_the_banner(self):
        self.wait_state("device", "device listed by its serial")
        listing = self.adb("devices", "-l").stdout
        line = next(line for line in listing.splitlines() if line.startswith(SERIAL))
        self.assertIn("product:tamsel model:tamsel device:tamsel", line)
        self.assertIn("usb:", line)
        # The shell protocol: output and errors apart, and the exit status.
        r = self.on("shell", "echo out; echo err >&2; id -u; exit 3")
        self.assertEqual((r.stdout, r.stderr, r.returncode), ("out\n0\n", "err\n", 3))

    def test_2_push_and_pull_64_mib(self):
        self.wait_state("device", "device online")
        src = os.path.join(TMP, "big")
        # Its checksum taken as it is written: the emulated CPU hashes 64 MiB
        # in seconds.
        written = hashlib.sha256()
        with open(src, "wb") as f:
            for _ in range(64):
                block = os.urandom(1 << 20)
                written.update(block)
                f.write(block)
            written.update(b"tail")
            f.write(b"tail")  # not a whole number of packets
        want = written.hexdigest()
        remote = os.path.join(TMP, "remote", "big")
        r = self.on("push", src, remote, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        back = os.path.join(TMP, "back")
        r = self.on("pull", remote, back, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({p: sha256(p) for p in (remote, back)}, dict.fromkeys((remote, back), want))
        r = self.on("shell", f"sha256sum {remote}")
        self.assertEqual(r.stdout.split()[0], want)
        for p in (src, remote, back):
            os.remove(p)

    def test_3_unplug_and_plug_back(self):
        self.wait_state("device", "device online")
        mark = self.log.mark()
        write(GADGET + "/UDC", "\n")
        self.wait_state(None, "device gone after unplugging")
        self.log.starting("debugd: USB: ", after=mark, timeout=60)
        write(GADGET + "/UDC", UDC)
        self.wait_state("device", "device back after plugging in")
        self.assertEqual(self.on("shell", "echo", "again").stdout, "again\n")

    def test_4_sigterm_takes_the_function_out_and_a_restart_serves_again(self):
        self.wait_state("device", "device online")
        self.assertEqual(self.stop(signal.SIGTERM), 0)
        self.assertFalse(os.path.lexists(LINK))
        # The gadget had no other function, and the kernel binds no empty
        # configuration: it stays unplugged until debugd comes back.
        self.assertEqual(read(GADGET + "/UDC").strip(), "")
        self.wait_state(None, "device gone with the daemon")
        # The host's server stays up all along.
        self.start()
        self.wait_state("device", "device back after the restart")
        self.assertEqual(self.on("shell", "echo", "restarted").stdout, "restarted\n")

    def test_5_after_an_unclean_stop_the_next_start_rebinds(self):
        self.wait_state("device", "device online")
        self.stop(signal.SIGKILL)
        self.assertTrue(os.path.lexists(LINK))
        self.start()
        self.wait_state("device", "device back after a kill and a start")
        self.assertEqual(self.on("shell", "echo", "rebound").stdout, "rebound\n")

    def test_6_unknown_key_until_allowed(self):
        self.wait_state("device", "device online")
        self.stop(signal.SIGTERM)
        write(self.keys, "")
        pending = self.keys + ".pending"
        self.start()
        self.wait_state("unauthorized", "device unauthorized without the key")
        self.assertNotEqual(self.on("shell", "echo", "in").stdout, "in\n")
        wait_for(lambda: os.path.exists(pending) and read(pending), what="pending key")
        self.assertEqual(read(pending).split()[0], self.adb.pubkey.split()[0])
        self.log.starting("debugd: unknown host key ")
        # Allowed without a restart: the next connection (a replug) gets in.
        write(self.keys, read(pending))
        os.remove(pending)
        write(GADGET + "/UDC", "\n")
        self.wait_state(None, "device gone after unplugging")
        write(GADGET + "/UDC", UDC)
        self.wait_state("device", "device allowed after replugging")
        self.assertEqual(self.on("shell", "echo", "in").stdout, "in\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
