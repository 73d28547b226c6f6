"""messages in German, as a German user meets it: the window, the empty
list, the new-conversation page, a thread with a received bubble, a failed
send and the conversation list all speak German, and no English text of the
catalog is left on screen."""
import gettext
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import a11y  # noqa: E402
import tamsel_test as t  # noqa: E402

MESSAGES = t.program("messages", "messages")
CATALOG = os.path.join(t.BUILD, "po")


def german_locale(folder):
    """Environment for a German locale. glibc gives translations to a locale
    by its name, and ignores LANGUAGE in C.UTF-8; a root without the
    locales package has no de_DE, so one is made from its C.UTF-8 data under
    that name. Only the messages are German then, which is what is tested."""
    env = {"LANG": "de_DE.UTF-8", "LANGUAGE": "de", "TAMSEL_LOCALEDIR": CATALOG}
    installed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    if "de_DE.utf8" not in installed:
        if not os.path.isdir("/usr/lib/locale/C.utf8"):
            raise unittest.SkipTest("neither de_DE.UTF-8 nor C.UTF-8 data to make it from")
        shutil.copytree("/usr/lib/locale/C.utf8", os.path.join(folder, "de_DE.utf8"))
        env["LOCPATH"] = folder
    return env


def english_texts():
    """The catalog's texts whose German differs, as the C locale shows them."""
    with open(os.path.join(CATALOG, "de", "LC_MESSAGES", "tamsel.mo"), "rb") as f:
        catalog = gettext.GNUTranslations(f)._catalog
    return {k for k, v in catalog.items() if isinstance(k, str) and k and k != v}


def texts(root):
    """(role, name) of every showing object, descriptions as names too."""
    out = []
    for acc in a11y.walk(root):
        try:
            out.append((acc.getRoleName(), acc.name or ""))
            if acc.description:
                out.append((None, acc.description))
        except Exception:  # objects come and go while pages change
            continue
    return out


def typed(text):
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)


class German(unittest.TestCase):
    def setUp(self):
        tmp = os.environ["TAMSEL_TEST_TMP"]
        self.english = english_texts()
        self.assertIn("No Messages", self.english)
        self.store = os.path.join(os.environ["XDG_DATA_HOME"], "tamsel", "messages")
        os.makedirs(os.path.dirname(self.store), exist_ok=True)
        env = dict(os.environ, **german_locale(os.path.join(tmp, "locale")))
        self.proc = subprocess.Popen([MESSAGES], stdin=subprocess.DEVNULL, env=env)
        self.addCleanup(t.stop, self.proc)
        # The window's title is German too.
        a11y.focus_window("Nachrichten")
        self.root = a11y.app("messages")

    def shows(self, *wanted):
        """Waits for a screen with every (role, name) of `wanted` (role None:
        any), and gives the English catalog texts on that same screen."""
        def look():
            now = texts(self.root)
            names = {n for _, n in now}
            if all(n in names if r is None else (r, n) in now for r, n in wanted):
                return (sorted(names & self.english),)
            return None
        try:
            return t.wait_for(look, timeout=30, what=f"{wanted}")[0]
        except AssertionError:
            raise AssertionError(f"not on screen: {wanted}; showing: {texts(self.root)}") from None

    def test_the_app_speaks_german(self):
        leaks = {}
        leaks["list"] = self.shows((None, "Keine Nachrichten"),
                                   (None, "Gesendete und empfangene Nachrichten erscheinen hier"),
                                   ("button", "Neue Nachricht"))

        a11y.key("ctrl+n")
        leaks["new"] = self.shows(("label", "Neue Nachricht"),
                                  ("button", "Weiter"), (None, "Telefonnummer"))
        typed("5550100")
        a11y.key("Return")
        leaks["thread"] = self.shows((None, "Unterhaltung mit 5550100"), (None, "Nachricht"),
                                     ("button", "Senden"))

        with open(self.store, "a") as f:
            f.write("2026-01-05 09:30\tin\t5550100\tHallo, wie geht's?\n")
        leaks["bubble"] = self.shows((None, "Empfangen 05/01: Hallo, wie geht's?"))

        # No modem on this system bus: the send fails and says so in German.
        typed("Gut")
        a11y.key("Return")
        status = t.wait_for(lambda: [n for _, n in texts(self.root) if n.startswith("Nicht gesendet: ")],
                            timeout=30, what="the failed send")
        self.assertNotIn("Not sent", " ".join(status))

        a11y.key("alt+Left")
        leaks["conversations"] = self.shows(("list", "Unterhaltungen"),
                                            (None, "5550100, 05/01, Hallo, wie geht's?"))
        self.assertEqual({k: v for k, v in leaks.items() if v}, {})


if __name__ == "__main__":
    unittest.main()
