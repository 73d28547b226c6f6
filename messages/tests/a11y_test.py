"""The messages window through the accessibility tree and the keyboard, with
a store of a few conversations: every page names each control a user can
reach or use, at a phone's width and at a desktop's, and the shortcuts and
Enter do what they say. Runs under the harness with --system-bus --a11y."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
import a11y  # noqa: E402
import mm_mock  # noqa: E402
import tamsel_test as t  # noqa: E402

MESSAGES = t.program("messages", "messages")
STORE = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "tamsel", "messages")
FRIEND = "+4930123456"


def text_of(acc):
    """What an entry holds (GTK takes no -1 for "to the end")."""
    text = acc.queryText()
    return text.getText(0, text.characterCount)


def row_of(number):
    """The name of a conversation's row: its number, then what follows."""
    return lambda name: re.fullmatch(re.escape(number) + "(, .*)?", name) is not None


class Window(unittest.TestCase):
    def setUp(self):
        os.makedirs(os.path.dirname(STORE), exist_ok=True)
        with open(STORE, "w") as f:
            f.write("2026-12-20 18:02\tin\t+441632960961\tSee you at the station\n"
                    "2026-12-22 20:40\tin\t" + "7" * 40 + "\tA sender with a long number\n"
                    f"2026-12-23 08:01\tin\t{FRIEND}\tAre we still on for tonight?\n"
                    f"2026-12-23 08:03\tout\t{FRIEND}\tYes, see you at eight\n")

    def start(self, modem=False):
        if modem:
            self.modem = mm_mock.MockModem()
            self.addCleanup(self.modem.stop)
        self.messages = subprocess.Popen([MESSAGES], stdin=subprocess.DEVNULL)
        self.addCleanup(t.stop, self.messages)
        self.app = a11y.app("messages")
        self.narrow = True
        self.wait(row_of(FRIEND), "list item", what="the conversation list")
        a11y.focus_window("Messages")

    def wait(self, name, role=None, what=None):
        t.wait_for(lambda: a11y.showing(self.app, name, role), timeout=30,
                   what=what or f"{name} on screen")

    def gone(self, name, role=None):
        t.wait_for(lambda: not a11y.showing(self.app, name, role), timeout=30,
                   what=f"{name} gone")

    def check(self, page):
        self.maxDiff = None
        self.assertEqual(a11y.unnamed(self.app), [], f"unnamed controls on {page}")

    def open_by_keyboard(self, number):
        """Tab to the conversation's row and Enter, as a keyboard user opens it."""
        a11y.tab_to(a11y.find(self.app, row_of(number), "list item"))
        a11y.key("Return")
        self.wait(f"Conversation with {number}", "list")
        # On a phone the thread slides over the list, which takes no keys
        # meanwhile; it is done once the list is off screen.
        if self.narrow:
            self.gone(row_of(number), "list item")

    def entry(self, name):
        self.wait(name, "text")
        return a11y.find(self.app, name, "text")

    def type_into(self, name, text):
        """Types `text` into the entry `name`, which has the focus."""
        entry = self.entry(name)
        t.wait_for(lambda: a11y.focused(entry), timeout=30, what=f"the focus in {name}")
        subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
        t.wait_for(lambda: text_of(entry) == text, timeout=30, what=f"{text!r} in {name}")

    def resize(self, width, height):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Messages$"],
                               capture_output=True, text=True, check=True).stdout.split()
        subprocess.run(["xdotool", "windowsize", found[0], str(width), str(height)], check=True)
        self.narrow = width < 600

    def walk_pages(self, where):
        self.check(f"the conversation list {where}")

        self.open_by_keyboard(FRIEND)
        self.wait("Yes, see you at eight", "label")
        self.check(f"a thread {where}")

        # No modem on this system bus: the send fails and says why.
        self.type_into("Message", "Running late")
        a11y.key("Return")
        self.wait(lambda name: name.startswith("Not sent: "), "label", what="the failure")
        self.check(f"a failed send {where}")

        a11y.key("ctrl+n")
        self.entry("Phone number")
        self.gone(f"Conversation with {FRIEND}", "list")
        self.check(f"the new-message page {where}")

    def test_every_page_names_its_controls_on_a_phone(self):
        self.start()
        self.walk_pages("at 360 px")

    def test_every_page_names_its_controls_on_a_desktop(self):
        self.start()
        self.resize(1024, 768)
        # The page beside the list says what to do.
        self.wait("No Conversation Selected", what="the page beside the list")
        self.wait(row_of(FRIEND), "list item")
        self.walk_pages("at 1024 px")
        # The list stays beside the page.
        self.wait(row_of(FRIEND), "list item")

    def test_the_open_page_follows_the_width(self):
        self.start()
        self.open_by_keyboard(FRIEND)
        # Wide: the thread stays open, with the list beside it.
        self.resize(1024, 768)
        self.wait(row_of(FRIEND), "list item", what="the list beside the thread")
        self.wait(f"Conversation with {FRIEND}", "list")
        self.gone("Back", "button")
        # Narrow again: the thread over the list, with its way back.
        self.resize(360, 720)
        self.wait("Back", "button")
        self.gone(row_of(FRIEND), "list item")
        a11y.key("Escape")
        self.wait(row_of(FRIEND), "list item")
        self.gone(f"Conversation with {FRIEND}", "list")
        # Closed on the phone, it does not come back on a wide window.
        self.resize(1024, 768)
        self.wait("No Conversation Selected")
        self.gone(f"Conversation with {FRIEND}", "list")

    def test_enter_sends_and_ctrl_n_starts_a_conversation(self):
        self.start(modem=True)
        self.open_by_keyboard(FRIEND)
        self.type_into("Message", "On my way")
        a11y.key("Return")
        self.wait("On my way", "label", what="the sent message in the thread")
        with open(STORE) as f:
            self.assertIn(f"\tout\t{FRIEND}\tOn my way\n", f.read())
        t.wait_for(lambda: text_of(self.entry("Message")) == "", timeout=30,
                   what="the entry emptied")

        a11y.key("ctrl+n")
        self.type_into("Phone number", "555 0100")
        a11y.key("Return")
        self.wait("Conversation with 5550100", "list")
        self.gone("Phone number", "text")
        self.type_into("Message", "Hello")
        a11y.key("Return")
        self.wait("Hello", "label", what="the first message of the new conversation")
        # Back (Escape) returns to the list, where the new conversation is
        # first; the new-message page is gone.
        a11y.key("Escape")
        self.wait(row_of("5550100"), "list item", what="the new conversation in the list")
        rows = [acc.name for acc in a11y.find(self.app, "Conversations", "list")]
        self.assertTrue(row_of("5550100")(rows[0]), rows)
        self.gone("Phone number", "text")
        self.assertIsNone(self.messages.poll())

    def test_ctrl_w_closes_the_window(self):
        self.start()
        a11y.key("ctrl+w")
        self.assertEqual(self.messages.wait(timeout=30), 0)

    def test_ctrl_q_quits_from_a_thread(self):
        self.start()
        self.open_by_keyboard(FRIEND)
        a11y.key("ctrl+q")
        self.assertEqual(self.messages.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
