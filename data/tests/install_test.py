"""What `meson install` ships, and that each file passes its format's own checker."""
import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["TAMSEL_BUILD_ROOT"]
PREFIX = sys.argv.pop(1)
SYSCONF = sys.argv.pop(1)

APPS = ["org.tamsel.Phone", "org.tamsel.Messages", "org.tamsel.Settings", "org.tamsel.Installer"]


def shipped():
    """Everything a device needs, as paths under the prefix (sysconf ones absolute)."""
    files = {"bin/" + p for p in ("phone", "messages", "settings", "installer", "herald")}
    files |= {"sbin/debugd",
              "share/dbus-1/services/org.freedesktop.Notifications.service",
              "lib/systemd/user/tamsel-herald.service",
              "lib/systemd/system/tamsel-debugd.service",
              "share/man/man8/debugd.8",
              "share/locale/de/LC_MESSAGES/tamsel.mo"}
    files |= {f"share/man/man1/{p}.1" for p in ("phone", "messages", "settings", "installer", "herald")}
    for app in APPS:
        files |= {f"share/applications/{app}.desktop",
                  f"share/metainfo/{app}.metainfo.xml",
                  f"share/icons/hicolor/scalable/apps/{app}.svg",
                  f"share/icons/hicolor/symbolic/apps/{app}-symbolic.svg"}
    return files, {"xdg/autostart/org.tamsel.Phone-service.desktop", "default/tamsel-debugd"}


def unit(path):
    parser = configparser.ConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(path)
    return parser


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dest = tempfile.mkdtemp(prefix="tamsel-install-")
        subprocess.run(["meson", "install", "-C", BUILD, "--destdir", cls.dest, "--no-rebuild", "--quiet"],
                       check=True, stdout=subprocess.DEVNULL)
        cls.root = cls.dest + PREFIX
        cls.etc = cls.dest + SYSCONF

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest)

    def test_the_tree_holds_what_a_device_needs(self):
        under_prefix, under_etc = shipped()
        for rel in sorted(under_prefix):
            self.assertTrue(os.path.isfile(os.path.join(self.root, rel)), rel)
        for rel in sorted(under_etc):
            self.assertTrue(os.path.isfile(os.path.join(self.etc, rel)), rel)
        for prog in ("bin/phone", "bin/herald", "sbin/debugd"):
            self.assertTrue(os.access(os.path.join(self.root, prog), os.X_OK), prog)

    def test_desktop_entries_are_valid_and_name_their_icons(self):
        entries = [os.path.join(self.root, "share/applications", a + ".desktop") for a in APPS]
        entries.append(os.path.join(self.etc, "xdg/autostart/org.tamsel.Phone-service.desktop"))
        for path in entries:
            out = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
            complaints = [l for l in out.stdout.splitlines() if re.search(r": (error|warning): ", l)]
            self.assertEqual((out.returncode, complaints), (0, []), path)
        for app in APPS:
            entry = unit(os.path.join(self.root, "share/applications", app + ".desktop"))["Desktop Entry"]
            self.assertEqual(entry["Icon"], app)
        autostart = unit(entries[-1])["Desktop Entry"]
        self.assertEqual(autostart["Exec"], "phone --service")
        # Merged with the catalogs: the German names beside the C ones.
        names = {os.path.basename(p): (unit(p)["Desktop Entry"]["Name"], unit(p)["Desktop Entry"].get("Name[de]"))
                 for p in entries}
        self.assertEqual(names["org.tamsel.Messages.desktop"], ("Messages", "Nachrichten"))
        self.assertTrue(all(de for _, de in names.values()), names)

    def test_metainfo_is_valid_and_launches_its_app(self):
        for app in APPS:
            path = os.path.join(self.root, "share/metainfo", app + ".metainfo.xml")
            out = subprocess.run(["appstreamcli", "validate", "--no-net", path], capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            text = open(path).read()
            self.assertIn(f'<launchable type="desktop-id">{app}.desktop</launchable>', text)
            self.assertIn("<screenshot", text)
            self.assertNotIn("@", text, "every placeholder filled in")
            self.assertIn('<name xml:lang="de">', text)

    def test_units_verify_and_herald_is_activated_through_its_unit(self):
        # systemd-analyze looks for the programs at their installed paths, so the
        # copies it checks point into the install tree.
        work = tempfile.mkdtemp(prefix="units-", dir=self.dest)
        for kind, name in (("system", "tamsel-debugd.service"), ("user", "tamsel-herald.service")):
            text = open(os.path.join(self.root, "lib/systemd", kind, name)).read()
            os.makedirs(os.path.join(work, kind), exist_ok=True)
            copy = os.path.join(work, kind, name)
            with open(copy, "w") as f:
                f.write(re.sub(r"=(-?)" + re.escape(PREFIX + "/"), r"=\g<1>" + self.root + "/", text)
                        .replace("=-" + SYSCONF, "=-" + self.etc))
            env = dict(os.environ, XDG_RUNTIME_DIR=work, SYSTEMD_LOG_LEVEL="warning")
            args = ["systemd-analyze"] + (["--user"] if kind == "user" else []) + ["verify", "--man=no", copy]
            out = subprocess.run(args, capture_output=True, text=True, env=env)
            # It reports what it could not parse, and ignores it, with status 0.
            self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""), name)
        herald = unit(os.path.join(self.root, "lib/systemd/user/tamsel-herald.service"))["Service"]
        self.assertEqual((herald["Type"], herald["BusName"]), ("dbus", "org.freedesktop.Notifications"))
        activation = unit(os.path.join(self.root, "share/dbus-1/services/org.freedesktop.Notifications.service"))
        self.assertEqual(activation["D-BUS Service"]["SystemdService"], "tamsel-herald.service")
        self.assertEqual(activation["D-BUS Service"]["Exec"], PREFIX + "/bin/herald")


if __name__ == "__main__":
    unittest.main()
