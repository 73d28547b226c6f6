"""The demo in a browser: the tour drives headless Chromium over the DevTools
protocol, clicking on the device page as a visitor would, and every step must
have happened, in the files it leaves and on the screen: a call answered and
hung up by clicks, a missed call, an SMS banner opening the thread, a reply
sent, the installer walked to its end."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
from tamsel_test import free_port, wait_for  # noqa: E402
import devtools  # noqa: E402
import websocket  # noqa: E402

DEMO = os.path.join(HERE, "demo", "demo")
NUMBER = "+15551234"


def websocket_connect(port, key):
    """The page's screen connection, as the page opens it."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall((f"GET /vnc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nCookie: tamsel_demo={key}\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  f"Origin: http://127.0.0.1:{port}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    assert b" 101 " in head, head
    return websocket.Connection(sock, client=True)


def not_blank(path):
    r = subprocess.run(["convert", path, "-format", "%[fx:standard_deviation]", "info:"],
                       capture_output=True, text=True)
    return r.returncode == 0 and float(r.stdout.strip() or 0) > 0.01


@unittest.skipUnless(devtools.chromium() and shutil.which("x11vnc"), "no chromium or x11vnc")
class Tour(unittest.TestCase):
    def test_tour(self):
        base = os.environ.get("TAMSEL_TEST_TMP") or tempfile.mkdtemp()
        state, shots = os.path.join(base, "demo"), os.path.join(base, "tour")
        env = dict(os.environ, TAMSEL_DEMO_STATE=state, TAMSEL_DEMO_ADB_PORT=str(free_port()),
                   TAMSEL_DEMO_HTTP_PORT=str(free_port()), TAMSEL_DEMO_INSTALL_STEP="0.1")
        for key in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(key, None)
        r = subprocess.run([sys.executable, DEMO, "run", "--tour", shots],
                           env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("tour: done", r.stdout)

        data = os.path.join(state, "home", ".local", "share", "tamsel")
        with open(os.path.join(data, "calls")) as f:
            calls = [line.split("\t") for line in f.read().splitlines()]
        # time, direction, answered, seconds, number
        self.assertEqual([(c[1], c[2], c[4]) for c in calls], [("in", "1", NUMBER), ("in", "0", NUMBER)])
        self.assertGreaterEqual(int(calls[0][3]), 2, "the answered call lasted its two seconds")
        with open(os.path.join(data, "messages")) as f:
            store = [line.split("\t") for line in f.read().splitlines()]
        self.assertEqual([(d, n, t) for _, d, n, t in store],
                         [("in", NUMBER, "Are we still on for tonight?"),
                          ("out", NUMBER, "Yes, see you at eight")])
        with open(os.path.join(shots, "sms-feed.txt")) as f:
            feed = f.read()
        self.assertIn("\tMissed call\t" + NUMBER + "\t", feed)
        self.assertIn("\t" + NUMBER + "\tAre we still on for tonight?\t", feed)
        # The missed call's banner was dismissed by a click, the SMS one opened.
        missed = next(l.split("\t")[1] for l in feed.splitlines() if "\tMissed call\t" in l)
        self.assertIn(f"remove\t{missed}\n", feed)

        with open(os.path.join(state, "machine", "sudo.log")) as f:
            sudo = f.read().splitlines()
        self.assertEqual(sudo, ["-n /usr/sbin/tamsel-install /dev/sda", "-n /usr/bin/svc reboot"])

        pictures = sorted(p for p in os.listdir(shots) if p.endswith(".png"))
        self.assertEqual(len(pictures), 12, pictures)
        for p in pictures:
            self.assertTrue(not_blank(os.path.join(shots, p)), p)



@unittest.skipUnless(devtools.chromium() and shutil.which("x11vnc"), "no chromium or x11vnc")
class Page(unittest.TestCase):
    """The page outlives the demo: it says so when the demo stops and comes
    back by itself when it starts again; and it lets in only who has its key."""

    def setUp(self):
        base = os.environ.get("TAMSEL_TEST_TMP") or tempfile.mkdtemp()
        self.state = os.path.join(base, "page-demo")
        self.port = free_port()
        self.env = dict(os.environ, TAMSEL_DEMO_STATE=self.state, TAMSEL_DEMO_ADB_PORT=str(free_port()),
                        TAMSEL_DEMO_HTTP_PORT=str(self.port), ANDROID_ADB_SERVER_PORT=str(free_port()))
        for key in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(key, None)
        self.demo = None

    def start(self):
        page_file = os.path.join(self.state, "page")
        if os.path.exists(page_file):
            os.unlink(page_file)
        self.demo = subprocess.Popen([sys.executable, DEMO, "run"],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop)
        wait_for(lambda: os.path.exists(page_file) or self.demo.poll() is not None, timeout=90,
                 what="the demo up")
        self.assertIsNone(self.demo.poll(), "the demo ended")
        with open(page_file) as f:
            return f.read().strip()

    def stop(self):
        if self.demo and self.demo.poll() is None:
            self.demo.send_signal(signal.SIGTERM)
            # Its own stop is bounded by adb's kill-server (30 s) and 5 s a
            # child; on a loaded host it takes more than the 5 s it takes here.
            self.assertEqual(self.demo.wait(timeout=90), 0)

    def post_note(self, summary):
        """A note from a local source, as any program may post one; it lives
        as long as the source's connection."""
        s = socket.socket(socket.AF_UNIX)
        self.addCleanup(s.close)
        s.connect(os.path.join(self.state, "run", "tamsel-notify-src.sock"))
        s.sendall(f"post\tk\tdemo-test\tTest\t{summary}\tbody\n".encode())

    def status(self, url, headers=()):
        try:
            with urllib.request.urlopen(urllib.request.Request(url, headers=dict(headers)), timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def test_keyed_and_reconnects_after_a_restart(self):
        url = self.start()
        base, _, key = url.partition("/?key=")
        self.assertEqual(self.status(base + "/"), 403)
        self.assertEqual(self.status(base + "/?key=wrong"), 403)
        self.assertEqual(self.status(base + "/events", [("Cookie", "tamsel_demo=wrong")]), 403)
        self.assertEqual(self.status(base + "/", [("Cookie", f"tamsel_demo={key}"),
                                                  ("Host", f"attacker.example:{self.port}")]), 403)
        self.assertEqual(self.status(base + "/vnc", [("Cookie", f"tamsel_demo={key}"),
                                                     ("Upgrade", "websocket"), ("Connection", "Upgrade"),
                                                     ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="),
                                                     ("Sec-WebSocket-Version", "13"),
                                                     ("Origin", "http://attacker.example")]), 403)

        # Garbage, and a screen connection announcing an absurd frame, end
        # only their own connections.
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.sendall(b"\x16\x03\x01garbage\r\n\r\n")
            s.recv(4096)
        conn = websocket_connect(self.port, key)
        conn.sock.sendall(b"\x82\xff" + b"\x7f" * 8 + b"mask")
        self.assertRaises((websocket.Closed, OSError), lambda: [conn.receive() for _ in range(100)])
        conn.sock.close()

        with devtools.Browser(url, 960, 1000) as page:
            page.wait("document.body.dataset.screen === 'up'", "the screen")
            page.wait("document.title.startsWith('Tamsel')", "the title")
            self.assertIn("./dev modem call", page.evaluate("document.body.innerText"))
            self.stop()
            page.wait("document.body.dataset.screen === 'down' && "
                      "!document.getElementById('offline').hidden", "the page saying the demo is gone")

            self.assertEqual(self.start(), url, "the key outlives a restart")
            page.wait("document.body.dataset.screen === 'up' && "
                      "document.getElementById('offline').hidden", "the screen back", timeout=60)
            self.post_note("After the restart")
            page.wait("document.querySelector('.banner') && "
                      "document.querySelector('.banner').textContent.includes('After the restart')",
                      "a banner from the new herald", timeout=30)


def started_with(key, value):
    """Pids of the processes whose environment holds key=value."""
    want = f"{key}={value}".encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if want in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Session(unittest.TestCase):
    """A demo on this display, driven as the README says, then stopped."""

    def test_adb_modem_open_and_nothing_left(self):
        base = os.environ.get("TAMSEL_TEST_TMP") or tempfile.mkdtemp()
        state = os.path.join(base, "session")
        env = dict(os.environ, TAMSEL_DEMO_STATE=state, TAMSEL_DEMO_ADB_PORT=str(free_port()),
                   TAMSEL_DEMO_HTTP_PORT=str(free_port()), ANDROID_ADB_SERVER_PORT=str(free_port()))
        demo = subprocess.Popen([sys.executable, DEMO, "run"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        try:
            said = ""
            deadline = time.monotonic() + 120
            while "Ctrl-C stops everything" not in said and time.monotonic() < deadline:
                line = demo.stdout.readline()
                if not line:
                    break
                said += line
            self.assertIn("connected: ./dev exec adb shell", said)

            def run(*args):
                r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                return r.stdout

            # adb without -s: the demo's own server has the one device.
            self.assertEqual(len(run("adb", "devices").strip().splitlines()), 2)
            self.assertEqual(run("adb", "shell", "id", "-u").strip(), str(os.getuid()))
            sent, back = os.path.join(base, "sent.txt"), os.path.join(base, "back.txt")
            with open(sent, "w") as f:
                f.write("there and back\n")
            run("adb", "push", sent, os.path.join(base, "on-device.txt"))
            run("adb", "pull", os.path.join(base, "on-device.txt"), back)
            with open(back) as f:
                self.assertEqual(f.read(), "there and back\n")

            self.assertEqual(run(sys.executable, DEMO, "modem", "hangup"), "modem: no call to hang up\n")
            self.assertIn("modem: a call from +1555 rings", run(sys.executable, DEMO, "modem", "call", "+1555"))
            self.assertEqual(run(sys.executable, DEMO, "modem", "hangup"),
                             "modem: hung up the call with +1555\n")
            opened = run(sys.executable, DEMO, "open", "settings")
            log = os.path.join(state, "open-settings.log")
            self.assertTrue(opened.startswith("demo: opened settings (pid "), opened)
            self.assertTrue(opened.strip().endswith(f"output in {log}"), opened)
            self.assertTrue(os.path.exists(log))
            # A new process's environment can read empty for a moment.
            pid = int(opened.split("pid ")[1].split(")")[0])
            wait_for(lambda: pid in started_with("TAMSEL_DEMO_STATE", state), timeout=30,
                     what="the opened app running as part of the demo")
        finally:
            demo.send_signal(signal.SIGINT)
            status = demo.wait(timeout=60)
            demo.stdout.close()
        self.assertEqual(status, 0)
        # Everything it started has ended: buses, modem, daemons, the app,
        # the adb server.
        wait_for(lambda: not started_with("TAMSEL_DEMO_STATE", state), timeout=30,
                 what="every process of the demo gone")


if __name__ == "__main__":
    unittest.main()
