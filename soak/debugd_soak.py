"""debugd under load: many real adb clients at once, hosts that vanish in the
middle of a push, and a host that keeps writing to a stream nobody reads."""
import concurrent.futures
import hashlib
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
sys.path.insert(0, os.path.dirname(__file__))
import soak  # noqa: E402
from tamsel_test import free_port, program, stop, wait_for  # noqa: E402
from adb_host import AdbServer  # noqa: E402

TMP = os.environ["TAMSEL_TEST_TMP"]
HOME = os.environ["HOME"]
CLIENTS = 50
# Host data one stream may hold, plus what the sockets and the sanitizer's
# allocator keep: anything past this is growth without bound.
GROWTH_LIMIT = 16 << 20


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def word(text):
    return struct.unpack("<I", text.encode())[0]


CNXN, OPEN, OKAY, WRTE, CLSE, AUTH = (word(w) for w in ("CNXN", "OPEN", "OKAY", "WRTE", "CLSE",
                                                         "AUTH"))
AUTH_TOKEN, AUTH_SIGNATURE = 1, 2
MAX_PAYLOAD = 0x40000


class RawHost:
    """A host speaking the protocol itself over TCP, signing with adb's key."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.send(CNXN, 0x01000001, MAX_PAYLOAD, b"host::\0")
        cmd, arg0, _, token = self.read()
        assert (cmd, arg0) == (AUTH, AUTH_TOKEN), (cmd, arg0)
        self.send(AUTH, AUTH_SIGNATURE, 0, self.sign(token))
        cmd, _, _, _ = self.read()
        assert cmd == CNXN, cmd
        self.next_id = 1

    @staticmethod
    def sign(token):
        # PKCS#1 v1.5 over the token taken as a SHA-1 digest, as adb signs.
        with tempfile.NamedTemporaryFile(dir=TMP) as f:
            f.write(token)
            f.flush()
            return subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey",
                                   os.path.join(HOME, ".android", "adbkey"), "-pkeyopt",
                                   "digest:sha1", "-in", f.name], check=True,
                                  capture_output=True).stdout

    def send(self, cmd, arg0, arg1, data=b""):
        header = struct.pack("<6I", cmd, arg0, arg1, len(data), sum(data) & 0xFFFFFFFF,
                             cmd ^ 0xFFFFFFFF)
        self.sock.sendall(header + data)

    def exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("debugd closed the connection")
            buf += chunk
        return buf

    def read(self):
        cmd, arg0, arg1, length, _, _ = struct.unpack("<6I", self.exact(24))
        return cmd, arg0, arg1, self.exact(length)

    def open(self, service):
        """Opens a stream; (our id, debugd's id)."""
        local = self.next_id
        self.next_id += 1
        self.send(OPEN, local, 0, service.encode() + b"\0")
        while True:
            cmd, arg0, arg1, _ = self.read()
            if cmd == OKAY and arg1 == local:
                return local, arg0
            assert cmd != CLSE or arg1 != local, f"{service} refused"

    def close(self):
        self.sock.close()


class DaemonFixture:
    """debugd --tcp on a free port for a test class, trusting its adb server's
    key; `wrapper` is a command that runs the daemon in its own place."""

    @classmethod
    def start_daemon(cls, wrapper=()):
        cls.server = AdbServer()
        keys = os.path.join(TMP, "adb_keys")
        with open(keys, "w") as dst:
            dst.write(cls.server.pubkey)
        cls.log = open(os.path.join(TMP, "debugd.stderr"), "w+")
        for _ in range(5):
            cls.port = free_port()
            cls.proc = subprocess.Popen(
                [*wrapper, program("debugd", "debugd"), "--tcp", str(cls.port), "--keys", keys],
                stderr=cls.log, stdin=subprocess.DEVNULL, env=soak.measured_env())
            wait_for(lambda: cls.stderr() or cls.proc.poll() is not None, timeout=30,
                     what="debugd start")
            if "listening" in cls.stderr():
                break
            stop(cls.proc)  # the port was taken in between: try another
        cls.serial = f"127.0.0.1:{cls.port}"

    @classmethod
    def stop_daemon(cls):
        cls.server.kill()
        crashed = cls.proc.poll()
        stop(cls.proc)
        said = cls.stderr()
        cls.log.close()
        assert crashed is None, f"debugd ended with {crashed}: {said}"

    @classmethod
    def stderr(cls):
        cls.log.seek(0)
        return cls.log.read()


class Debugd(DaemonFixture, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_daemon()
        out = cls.adb("connect", cls.serial)
        assert "connected" in out.stdout, out
        wait_for(lambda: f"{cls.serial}\tdevice" in cls.adb("devices").stdout, timeout=30,
                 what="device online")

    @classmethod
    def tearDownClass(cls):
        cls.stop_daemon()

    @classmethod
    def adb(cls, *args, timeout=120):
        return cls.server(*args, timeout=timeout)

    def on(self, *args):
        return self.adb("-s", self.serial, *args)

    def assertNoSanitizerReport(self):
        self.assertIsNone(self.proc.poll(), self.stderr())
        self.assertNotIn("Sanitizer", self.stderr())

    def client(self, n):
        """One client's round: push a file, check it on the device, pull it
        back, run a shell."""
        src = os.path.join(TMP, f"src-{n}")
        with open(src, "wb") as f:
            f.write(os.urandom(64 * 1024 + n * 37 * 1024))
        remote = os.path.join(TMP, "device", str(n), "file")
        back = os.path.join(TMP, f"back-{n}")
        r = self.on("push", src, remote)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.on("shell", f"sha256sum {remote}")
        self.assertEqual(r.stdout.split()[:1], [sha256(src)], r.stderr)
        r = self.on("pull", remote, back)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256(back), sha256(src))
        r = self.on("shell", f"echo client {n}; echo err {n} >&2")
        self.assertEqual((r.stdout, r.stderr), (f"client {n}\n", f"err {n}\n"))
        return os.path.getsize(src)

    def cut_push(self, n):
        """A raw host that starts a push and goes away in its middle."""
        host = RawHost(self.port)
        local, remote_id = host.open("sync:")
        path = os.path.join(TMP, "device", f"cut-{n}").encode() + b",0644"
        data = os.urandom(32 * 1024)
        request = b"SEND" + struct.pack("<I", len(path)) + path
        # The DATA header promises more than ever comes.
        request += b"DATA" + struct.pack("<I", 64 * 1024) + data
        host.send(WRTE, local, remote_id, request)
        if n % 2:  # half of them in the middle of a message header too
            host.sock.sendall(struct.pack("<3I", WRTE, local, remote_id))
        host.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        host.close()

    def test_parallel_clients_and_hosts_that_vanish_mid_push(self):
        rest = soak.resources(self.proc.pid)
        started = time.monotonic()
        with soak.Peak(self.proc.pid) as peak, \
                concurrent.futures.ThreadPoolExecutor(CLIENTS + 1) as pool:
            cuts = pool.submit(lambda: [self.cut_push(n) for n in range(20)])
            sizes = list(pool.map(self.client, range(CLIENTS)))
            cuts.result()
        took = time.monotonic() - started
        # Every stream's and cut-off connection's threads and descriptors
        # are gone again.
        after = soak.wait_for_resources(self.proc.pid, rest)
        left = [os.path.getsize(p) for n in range(20)
                if os.path.exists(p := os.path.join(TMP, "device", f"cut-{n}"))]
        soak.report(self, f"debugd: {CLIENTS} adb clients, {sum(sizes) >> 10} KiB pushed and "
                          f"pulled, 20 pushes cut off (left behind: {len(left)} files of "
                          f"{set(left) or 0} bytes), in {took:.1f} s; {peak}; after: "
                          f"{soak.describe(after)}")
        # It still serves, and a push that was cut off can be made again.
        r = self.on("push", os.path.join(TMP, "src-0"), os.path.join(TMP, "device", "cut-0"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256(os.path.join(TMP, "device", "cut-0")),
                         sha256(os.path.join(TMP, "src-0")))
        self.assertNoSanitizerReport()

    def test_a_stream_whose_service_never_reads(self):
        host = RawHost(self.port)
        before = soak.resources(self.proc.pid)
        # The command never reads its input and ends by itself a while later.
        local, remote_id = host.open("exec:sleep 15")
        chunk = os.urandom(MAX_PAYLOAD)
        closed = False

        def take(until_okay):
            nonlocal closed
            while not closed:
                cmd, _, arg1, _ = host.read()
                closed = cmd == CLSE and arg1 == local
                if until_okay and cmd == OKAY and arg1 == local:
                    return

        # Wait for each acknowledgement, as a host should, until they stop:
        # the service holds what it may and debugd stops taking more.
        sent = 0
        host.sock.settimeout(3)
        try:
            while sent < 64 << 20 and not closed:
                host.send(WRTE, local, remote_id, chunk)
                sent += len(chunk)
                take(until_okay=True)
        except socket.timeout:
            pass
        acknowledged = sent
        held = soak.resources(self.proc.pid)
        # Then keep writing regardless, far past that bound: debugd drops the
        # stream rather than hold it all.
        host.sock.settimeout(30)
        for _ in range(200):
            host.send(WRTE, local, remote_id, chunk)
            sent += len(chunk)
        flooded = soak.resources(self.proc.pid)
        # The stream is closed for the host once its command has ended, and
        # its threads and descriptors are gone again.
        take(until_okay=False)
        after = soak.wait_for_resources(self.proc.pid, before)
        soak.report(self, f"debugd: {acknowledged >> 10} KiB taken before the acknowledgements "
                          f"stopped, {sent >> 20} MiB written in all; at rest "
                          f"{soak.describe(before)}; stalled {soak.describe(held)}; flooded "
                          f"{soak.describe(flooded)}; after {soak.describe(after)}")
        self.assertLess(acknowledged, 8 << 20)
        self.assertLess(flooded.rss - before.rss, GROWTH_LIMIT)
        host.close()
        # Other hosts are still served.
        self.assertEqual(self.on("shell", "echo", "still").stdout, "still\n")
        self.assertNoSanitizerReport()


if __name__ == "__main__":
    unittest.main()
