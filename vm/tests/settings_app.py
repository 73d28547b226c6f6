"""The settings app on the harness's display, driven through its
accessibility tree as a user would."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
import a11y  # noqa: E402
from gi.repository import GLib  # noqa: E402
from tamsel_test import program, stop, wait_for  # noqa: E402


class App:
    """The app; `tools`, a folder put first on its PATH, holds the programs
    that stand in for or watch the real ones."""

    def __init__(self, tools=None):
        env = dict(os.environ)
        if tools:
            env["PATH"] = tools + os.pathsep + env["PATH"]
        self.proc = subprocess.Popen([program("settings", "settings")], env=env,
                                     stdin=subprocess.DEVNULL)
        self.root = a11y.app("settings", timeout=120)

    def find(self, name, role, timeout=60):
        """A showing object of that name (any, if None) and role, once there is one."""
        named = (lambda _: True) if name is None else name
        return wait_for(lambda: a11y.find(self.root, named, role), timeout=timeout, interval=0.2,
                        what=f"{role} {name!r}")

    def switch(self, name):
        return wait_for(lambda: a11y.switch(self.root, name), timeout=60, interval=0.2,
                        what=f"the switch {name!r}")

    def open(self, row):
        """Clicks a row of the main list; its page comes up. A row found while
        the list rebuilds may be gone by the time it is clicked: then the new one."""
        def attempt():
            try:
                a11y.click(self.find(row, "list item"), "Settings")
                return True
            except GLib.Error:
                return False
        wait_for(attempt, timeout=60, interval=0.2, what=f"a click on {row}")

    def back(self):
        """Leaves the page for the main list, as the header bar's back button does."""
        wait_for(lambda: a11y.press(self.root, "Back", "button"), timeout=60, interval=0.2,
                 what="the back button")

    def status(self, row, text, timeout=60):
        """Waits until the main list's row shows that status text."""
        def shows():
            found = a11y.find(self.root, row, "list item")
            return found is not None and a11y.find(found, text, "label") is not None
        wait_for(shows, timeout=timeout, interval=0.2, what=f"the {row} row saying {text!r}")

    def close(self):
        stop(self.proc)


class OneApp(unittest.TestCase):
    """A test class whose cases share one app, as its start is the dearest
    part of a case in the machine; `tools` as for App."""
    tools = None

    @classmethod
    def setUpClass(cls):
        cls.app = App(cls.tools)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
