"""The catalogs against the sources: every file with marked texts is listed for
extraction, and each translation covers every marked text, with the same
format directives, and nothing fuzzy."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["TAMSEL_SOURCE_ROOT"]
PO = os.path.join(SOURCE, "po")
APPS = ("phone", "messages", "settings", "installer")
MARK = re.compile(r"\b(?:N?C?_)\(\s*\"")
# The options the build extracts the texts with.
XGETTEXT = sys.argv[1:]
del sys.argv[1:]


def listed():
    with open(os.path.join(PO, "POTFILES")) as f:
        return [l.strip() for l in f if l.strip() and not l.startswith("#")]


def languages():
    with open(os.path.join(PO, "LINGUAS")) as f:
        return [w for l in f if not l.startswith("#") for w in l.split()]


class Catalogs(unittest.TestCase):
    def test_every_file_with_marked_texts_is_listed(self):
        files = listed()
        self.assertEqual([p for p in files if not os.path.isfile(os.path.join(SOURCE, p))], [])
        marked = []
        for app in APPS:
            src = os.path.join(SOURCE, app, "src")
            for name in sorted(os.listdir(src)):
                with open(os.path.join(src, name), encoding="utf-8") as f:
                    if MARK.search(f.read()):
                        marked.append(f"{app}/src/{name}")
        self.assertEqual(sorted(set(marked) - set(files)), [])

    def test_each_translation_is_complete_and_well_formed(self):
        with tempfile.TemporaryDirectory() as tmp:
            pot = os.path.join(tmp, "tamsel.pot")
            subprocess.run(["xgettext", *XGETTEXT, "--directory", SOURCE, "--output", pot, *listed()],
                           check=True)
            for lang in languages():
                po = os.path.join(PO, lang + ".po")
                out = subprocess.run(["msgfmt", "--check", "--output-file", os.devnull, po],
                                     capture_output=True, text=True)
                self.assertEqual((out.returncode, out.stderr), (0, ""), lang)
                # Untranslated and fuzzy entries count as missing.
                out = subprocess.run(["msgcmp", po, pot], capture_output=True, text=True)
                self.assertEqual((out.returncode, out.stderr), (0, ""), lang)


if __name__ == "__main__":
    unittest.main()
