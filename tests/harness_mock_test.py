"""python3-dbusmock plays ModemManager on the harness's private system bus."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
import tamsel_test as t  # noqa: E402


class MockOnSystemBus(unittest.TestCase):
    def test_modemmanager_template_answers(self):
        self.assertIn("tamsel-test-", os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        mock = t.start_dbusmock("modemmanager")
        try:
            r = subprocess.run(
                ["gdbus", "call", "--system", "--dest", "org.freedesktop.ModemManager1",
                 "--object-path", "/org/freedesktop/ModemManager1",
                 "--method", "org.freedesktop.DBus.ObjectManager.GetManagedObjects"],
                capture_output=True, text=True, timeout=10)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("a{oa{sa{sv}}}", r.stdout)
        finally:
            t.stop(mock)


if __name__ == "__main__":
    unittest.main()
