"""The demo's unattended tour, run headless: every step must have happened,
in the files it leaves and on the screen."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
from tamsel_test import free_port, wait_for  # noqa: E402

DEMO = os.path.join(HERE, "demo", "demo")


def not_blank(path):
    r = subprocess.run(["convert", path, "-format", "%[fx:standard_deviation]", "info:"],
                       capture_output=True, text=True)
    return r.returncode == 0 and float(r.stdout.strip() or 0) > 0.01


class Tour(unittest.TestCase):
    def test_tour(self):
        base = os.environ.get("TAMSEL_TEST_TMP") or tempfile.mkdtemp()
        state, shots = os.path.join(base, "demo"), os.path.join(base, "tour")
        env = dict(os.environ, TAMSEL_DEMO_STATE=state, TAMSEL_DEMO_ADB_PORT=str(free_port()))
        for key in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(key, None)
        r = subprocess.run([sys.executable, DEMO, "run", "--tour", shots],
                           env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("tour: done", r.stdout)

        data = os.path.join(state, "home", ".local", "share", "tamsel")
        with open(os.path.join(data, "calls")) as f:
            calls = f.read().splitlines()
        self.assertEqual(len(calls), 1)
        self.assertEqual(calls[0].split("\t")[1:3], ["in", "0"])  # incoming, never answered
        with open(os.path.join(data, "messages")) as f:
            store = [l.split("\t") for l in f.read().splitlines()]
        self.assertEqual([(d, n, t) for _, d, n, t in store],
                         [("in", "+15551234", "Are we still on for tonight?"),
                          ("out", "+15551234", "Yes, see you at eight")])
        with open(os.path.join(shots, "03-sms-feed.txt")) as f:
            feed = f.read()
        self.assertIn("\tMissed call\t+15551234\t", feed)
        self.assertIn("\t+15551234\tAre we still on for tonight?\t", feed)

        pictures = sorted(p for p in os.listdir(shots) if p.endswith(".png"))
        self.assertEqual(len(pictures), 7, pictures)
        for p in pictures:
            self.assertTrue(not_blank(os.path.join(shots, p)), p)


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
                   ANDROID_ADB_SERVER_PORT=str(free_port()))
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
