"""Every page of the installer through the accessibility tree, on a machine
of fixture disks with a fake install script: each control a user can reach
or use has a name, and a failed install leads back to the disk list. Runs
under the harness with --a11y --tools."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
import a11y  # noqa: E402
import tamsel_test as t  # noqa: E402

FIXTURE = t.program("installer", "tests", "installer-fixture")
TMP = os.environ.get("TAMSEL_TEST_TMP", "")
GATE = os.path.join(TMP, "gate")
OUTCOME = os.path.join(TMP, "outcome")


def script(body):
    path = os.path.join(os.environ["TAMSEL_TOOLS"], "sudo")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


class Names(unittest.TestCase):
    def setUp(self):
        # The script reports progress, waits for the test, then ends as the
        # outcome file says.
        script(f"""echo 'progress 40 Copying files'
while [ ! -e '{GATE}' ]; do sleep 0.02; done
rm -f '{GATE}'
cat '{OUTCOME}'""")
        self.installer = subprocess.Popen([FIXTURE], stdin=subprocess.DEVNULL)
        self.addCleanup(t.stop, self.installer)
        self.app = a11y.app("installer-fixture")

    def wait(self, name, role=None, what=None):
        t.wait_for(lambda: a11y.showing(self.app, name, role), timeout=30,
                   what=what or f"{name} on screen")

    def gone(self, name, role=None):
        t.wait_for(lambda: not a11y.showing(self.app, name, role), timeout=30, what=f"{name} gone")

    def press(self, name, role=None):
        self.wait(name, role)
        self.assertTrue(a11y.press(self.app, name, role), name)

    def check(self, page):
        self.maxDiff = None
        self.assertEqual(a11y.unnamed(self.app), [], f"unnamed controls on {page}")

    def focus(self):
        return [(acc.getRoleName(), acc.name) for acc in a11y.walk(self.app) if a11y.focused(acc)]

    def sensitive(self, name):
        acc = a11y.find(self.app, name)
        return acc is not None and acc.getState().contains(a11y.pyatspi.STATE_SENSITIVE)

    def install(self, disk, outcome):
        with open(OUTCOME, "w") as f:
            f.write(outcome)
        # GTK's radio buttons have no action on the accessibility bus: the
        # keyboard chooses, as a keyboard user does.
        self.wait(disk, "radio button")
        # Tab enters a radio group at its chosen button; arrows go on from there.
        a11y.focus_window("Install Tamsel")
        radio = a11y.find(self.app, disk, "radio button")
        row = a11y.find(self.app, disk, "list item")
        chosen = [acc for acc in a11y.walk(self.app) if acc.getRoleName() == "radio button"
                  and acc.getState().contains(a11y.pyatspi.STATE_CHECKED)]
        a11y.tab_to(chosen[0] if chosen else radio)
        # Up goes from row to row; Space on a row chooses its disk.
        here = lambda: a11y.focused(radio) or a11y.focused(row)  # noqa: E731
        for _ in range(6):
            if here():
                break
            before = self.focus()
            a11y.key("Up")
            t.wait_for(lambda: here() or self.focus() != before, timeout=5, what="the focus moved")
        self.assertTrue(here(), disk)
        a11y.key("space")
        t.wait_for(lambda: self.sensitive("Install"), timeout=30, what="Install usable")
        self.press("Install", "button")
        self.wait("Erase and Install", "button")
        self.check("the confirmation")
        self.press("Erase and Install", "button")
        self.wait("Copying files")
        self.gone("Erase and Install")
        # The disk list cross-fades away: check the page once it alone shows.
        self.gone(disk, "radio button")
        self.check("the progress page")
        open(GATE, "w").close()

    def test_every_page_names_its_controls(self):
        self.wait("Install", "button")
        self.check("the disk list")

        self.install("SanDisk Extreme", "error Disk too small\n")
        self.wait("Choose Another Disk", "button")
        self.gone("Copying files")
        self.check("the fail page")

        self.press("Choose Another Disk", "button")
        self.wait("Install", "button")
        self.gone("Choose Another Disk")
        acc = a11y.find(self.app, "SanDisk Extreme", "radio button")
        self.assertTrue(acc.getState().contains(a11y.pyatspi.STATE_CHECKED), "the choice is kept")

        self.install("Samsung SSD 870 EVO 500GB", "done\n")
        self.wait("Restart Now", "button")
        self.gone("Copying files")
        self.check("the done page")


if __name__ == "__main__":
    unittest.main()
