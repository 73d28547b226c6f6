"""The demo's unattended tour, run headless: every step must have happened,
in the files it leaves and on the screen."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
from tamsel_test import free_port  # noqa: E402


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
        r = subprocess.run([sys.executable, os.path.join(HERE, "demo", "demo"), "run", "--tour", shots],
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


if __name__ == "__main__":
    unittest.main()
