"""Every page of the phone through the accessibility tree, with calls in the
log and on the mock modem: each control a user can reach or use has a name.
Runs under the harness with --system-bus --a11y --tools."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
import a11y  # noqa: E402
import mm_mock  # noqa: E402
import tamsel_test as t  # noqa: E402

PHONE = t.program("phone", "phone")
CALL_LOG = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "tamsel", "calls")


class Names(unittest.TestCase):
    def setUp(self):
        os.makedirs(os.path.dirname(CALL_LOG), exist_ok=True)
        with open(CALL_LOG, "w") as f:
            f.write("2024-05-01 14:03\tin\t0\t0\t555\n"
                    "2024-05-01 14:05\tin\t0\t0\t\n"
                    "2024-05-01 14:07\tin\t1\t75\t+4930123456\n"
                    "2024-05-01 14:09\tout\t1\t12\t" + "1" * 60 + "\n")
        for tool in ("wpctl", "pw-play", "kill"):
            path = os.path.join(os.environ["TAMSEL_TOOLS"], tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)

    def start(self, modem=True):
        self.modem = mm_mock.MockModem(modem=modem)
        self.addCleanup(self.modem.stop)
        self.phone = subprocess.Popen([PHONE], stdin=subprocess.DEVNULL)
        self.addCleanup(t.stop, self.phone)
        self.app = a11y.app("phone")

    def wait(self, name, role=None, what=None):
        t.wait_for(lambda: a11y.showing(self.app, name, role), timeout=30,
                   what=what or f"{name} on screen")

    def gone(self, name, role=None):
        t.wait_for(lambda: not a11y.showing(self.app, name, role), timeout=30,
                   what=f"{name} gone")  # noqa: E501

    def press(self, name, role=None):
        self.wait(name, role)
        self.assertTrue(a11y.press(self.app, name, role), name)

    def digits(self):
        """The number on the dial pad: the label that is not on a key."""
        for acc in a11y.walk(self.app):
            try:
                if acc.getRoleName() != "label" or acc.parent.parent.getRoleName() == "button":
                    continue
                if acc.name and all(c in "0123456789*#+" for c in acc.name):
                    return acc.name
            except Exception:
                continue
        return ""

    def check(self, page):
        self.maxDiff = None
        self.assertEqual(a11y.unnamed(self.app), [], f"unnamed controls on {page}")

    def test_every_page_names_its_controls(self):
        self.start()
        self.wait("Call", "button")
        self.check("the dial pad")

        self.press("Recents")
        self.wait("Call Unknown", what="the caller without number as Unknown")
        self.wait("Missed call", "image")
        self.check("Recents")

        call = self.modem.add_call("777")
        self.wait("Answer")
        self.gone("Recents")
        self.check("the ringing call page")

        self.press("Answer")
        self.wait("Mute")
        self.gone("Answer")
        self.check("the call page")

        self.press("Keypad", "button")
        self.wait("Hide keypad")
        self.gone("Mute")
        self.check("the keypad of a call")
        self.press("Hide keypad")
        self.wait("Mute")

        self.modem.remove_call(call)
        self.wait("Recents")
        self.gone("Mute")
        self.check("the dial pad after the call")

    def test_a_failed_dial_names_its_way_back(self):
        self.start(modem=False)
        # The first listing ends the way a call ends: on a cleared dial pad.
        t.wait_for(lambda: self.modem.method_calls(mm_mock.ROOT, "GetManagedObjects"), timeout=30,
                   what="the first listing")
        self.wait("Call", "button")
        # A button takes its next press once it has shown the last one.
        for typed in ("5", "55", "555"):
            self.press("5", "button")
            t.wait_for(lambda: self.digits() == typed, timeout=30, what=f"{typed} typed")
        self.press("Call", "button")
        self.wait("Call failed: no modem")
        self.wait("Close", "button")
        self.gone("Erase")
        self.check("the failed call")
        self.press("Close", "button")
        self.wait("Call", "button")
        self.gone("Call failed: no modem")
        t.wait_for(lambda: self.digits() == "555", timeout=30, what="the number kept on the dial pad")


if __name__ == "__main__":
    unittest.main()
