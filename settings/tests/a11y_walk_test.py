"""The tests' walk of the accessibility tree, which reads GTK's cache of it,
against a walk object by object (as a screen reader without the cache reads
it), over the real app: the main list, every category page, the Wi-Fi
password dialog and the way back to the list, where GTK keeps the pages it
left registered. Each is read both ways once the tree holds still; on the
main list every object found is also read both ways (parent, state,
children, actions, extents)."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import a11y  # noqa: E402
import a11y_test as settings  # noqa: E402
import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402
import tamsel_test as t  # noqa: E402

os.environ.pop("TAMSEL_A11Y_WALK", None)  # this test does both walks itself


def seen(objects):
    return [(acc.path, acc.name, acc.getRoleName()) for acc in objects]


def reads(acc):
    """What a test reads of an object, as one comparable value."""
    try:
        action = acc.queryAction()
        actions = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        actions = None
    parent = acc.parent
    return (parent.path if parent is not None else None, sorted(map(int, acc.getState().get_states())),
            [child.path for child in acc], actions,
            tuple(acc.queryComponent().getExtents(pyatspi.WINDOW_COORDS)))


class Walk(unittest.TestCase):
    def setUp(self):
        settings.write_tools()
        proc = subprocess.Popen([settings.SETTINGS], stdin=subprocess.DEVNULL)
        self.addCleanup(t.stop, proc)
        win = t.wait_for(settings.windows, timeout=30, what="the settings window")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", win], check=True)
        self.root = a11y.app("settings")
        self.wait(lambda: a11y.showing(self.root, "Home"), "the Wi-Fi status")

    def wait(self, condition, what):
        t.wait_for(condition, timeout=30, what=what)

    def same(self, where):
        """Both walks, once an object walk before and one after agree."""
        def still():
            try:
                before = seen(a11y.object_walk(self.root))
                found = seen(a11y.walk(self.root))
                return (before, found) if before == seen(a11y.object_walk(self.root)) else None
            except GLib.Error:  # an object went while it was read
                return None
        before, found = t.wait_for(still, timeout=30, what=f"the tree holding still on {where}")
        self.assertEqual(found, before, where)

    def test_the_cache_walk_finds_what_the_object_walk_finds(self):
        self.same("the main list")
        objects = {acc.path: acc for acc in a11y.object_walk(self.root)}
        for node in a11y.walk(self.root):
            self.assertEqual(reads(node), reads(objects[node.path]), node)
            self.assertEqual(node.pyatspi().path, node.path, node)

        for word, title in settings.PAGES:
            settings.keys("ctrl+f", "ctrl+a")
            settings.typed(word)
            settings.keys("Return")
            self.wait(lambda: a11y.showing(self.root, title) and not a11y.showing(self.root, "Search settings"),
                      f"the {title} page")
            self.same(title)
            if title == "Wi-Fi":
                a11y.click(t.wait_for(lambda: a11y.find(self.root, "Office", "list item"), timeout=30,
                                      what="the networks"), "Settings")
                self.wait(lambda: a11y.showing(self.root, "Enter the network's password"), "the password dialog")
                self.same("the password dialog")
                settings.keys("Escape")
                self.wait(lambda: not a11y.showing(self.root, "Enter the network's password"), "the dialog gone")
                self.same("Wi-Fi without the dialog")
            settings.keys("alt+Left")
            self.wait(lambda: a11y.showing(self.root, "Search settings"), "the main list")
            self.same(f"the main list after {title}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
