"""The demo in a browser: the tour drives headless Chromium over the DevTools
protocol, clicking on the device page as a visitor would, and every step must
have happened, in the files it leaves and on the screen: a call answered and
hung up by clicks, a missed call, an SMS banner opening the thread, a reply
sent, the installer walked to its end."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
from tamsel_test import free_port  # noqa: E402
import devtools  # noqa: E402

NUMBER = "+15551234"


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
        r = subprocess.run([sys.executable, os.path.join(HERE, "demo", "demo"), "run", "--tour", shots],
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


if __name__ == "__main__":
    unittest.main()
