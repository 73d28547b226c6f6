"""debugd crowded by local processes that never authenticate: a thousand idle
and stalled connections under a 1024-descriptor limit, and the owner's adb
still gets in."""
import os
import resource
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
sys.path.insert(0, os.path.dirname(__file__))
import soak  # noqa: E402
from tamsel_test import wait_for  # noqa: E402
from debugd_soak import CNXN, MAX_PAYLOAD, DaemonFixture, RawHost  # noqa: E402

CROWD = 1000
FD_LIMIT = 1024
# What the few connections debugd keeps while they authenticate may hold
# (their threads, sockets and payload so far), with room for the sanitizer's
# allocator; a thousand announced payloads would be 256 MiB.
GROWTH_LIMIT = 32 << 20
# Besides: the stack pages of every thread alive at the peak may stay, for
# glibc keeps ended threads' stacks for reuse (up to 40 MiB); how many
# dropped connections' threads overlap is up to the scheduler, and a loaded
# machine lets more of them. Still far from a thousand payloads.
STACK_CACHE = 40 << 20
PER_THREAD = 192 << 10


def header(cmd, arg0, arg1, length, check=0):
    return struct.pack("<6I", cmd, arg0, arg1, length, check, cmd ^ 0xFFFFFFFF)


def closed_by_peer(sock):
    """Whether debugd has closed its end (anything it sent first is read away)."""
    sock.setblocking(False)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except BlockingIOError:
        return False
    except OSError:  # reset
        return True


def crowd(port, n):
    """n connections that never authenticate: idle ones, ones stalled in the
    payload of a CNXN announcing the largest size, and ones that never answer
    their token. Stops at the first that cannot connect; the sockets and
    that error."""
    socks = []
    for i in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError as e:
            return socks, e
        socks.append(s)
        try:
            if i % 3 == 1:
                s.sendall(header(CNXN, 0x01000001, MAX_PAYLOAD, MAX_PAYLOAD) + b"h" * 100)
            elif i % 3 == 2:
                s.sendall(header(CNXN, 0x01000001, MAX_PAYLOAD, 7, sum(b"host::\0")) + b"host::\0")
        except OSError:
            pass  # already dropped for newer ones
    return socks, None


class Crowd(DaemonFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * CROWD)), hard))
        # prlimit runs the daemon in its own place: the pid is debugd's.
        cls.start_daemon(wrapper=["prlimit", f"--nofile={FD_LIMIT}", "--"])

    @classmethod
    def tearDownClass(cls):
        cls.stop_daemon()

    def crowd(self, n):
        socks, self.refused = crowd(self.port, n)
        return socks

    def test_the_owner_gets_in_past_a_crowd(self):
        rest = soak.resources(self.proc.pid)
        with soak.Peak(self.proc.pid) as peak:
            started = time.monotonic()
            socks = self.crowd(CROWD)
            crowded = time.monotonic() - started
            self.assertEqual(len(socks), CROWD, f"only {len(socks)} connections taken: {self.refused}")
            # The owner's host, right after the crowd; its time is reported, not
            # asserted (a loaded machine is slow, not wrong).
            started = time.monotonic()
            out = self.server("connect", self.serial)
            self.assertIn("connected", out.stdout, out)
            wait_for(lambda: f"{self.serial}\tdevice" in self.server("devices").stdout,
                     timeout=60, interval=0.01, what="device online")
            took = time.monotonic() - started
            held = soak.resources(self.proc.pid)
        # Every connection of the crowd is dropped: for newer ones, or at its
        # deadline.
        wait_for(lambda: all(closed_by_peer(s) for s in socks), timeout=120, what="crowd dropped")
        dropped = time.monotonic() - started
        for s in socks:
            s.close()
        self.assertEqual(self.server("shell", "echo", "in", serial=self.serial).stdout, "in\n")
        after = soak.resources(self.proc.pid)
        soak.report(self, f"{CROWD} unauthenticated connections opened in {crowded:.1f} s under "
                          f"a {FD_LIMIT}-descriptor limit; the owner's adb online "
                          f"{took * 1000:.0f} ms after its connect; all dropped "
                          f"{dropped:.1f} s after that; at rest {soak.describe(rest)}; with the "
                          f"crowd {soak.describe(held)}; {peak}; after {soak.describe(after)}")
        self.assertLess(peak.rss - rest.rss,
                        GROWTH_LIMIT + min(peak.threads * PER_THREAD, STACK_CACHE))
        self.assertNotIn("Sanitizer", self.stderr())

    def test_an_authenticated_host_leaves_the_crowd(self):
        host = RawHost(self.port)
        socks = self.crowd(40)
        try:
            # Still served: it no longer counts among the connections that
            # have to prove themselves.
            host.open("shell:true")
        finally:
            host.close()
            for s in socks:
                s.close()


if __name__ == "__main__":
    unittest.main()
