"""The suite as a device has it: installed from its Debian packages, booted by
systemd, used as the device's owner would. Runs as root in the installed
machine (vm/installed/init) and reports each case as a TAP line."""
import importlib.machinery
import importlib.util
import os
import pathlib
import pwd
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from tamsel_test import wait_for  # noqa: E402

SERIAL = "tamsel-vm-0001"  # vm/boot.d/10-usb-gadget's serial number
GADGET = "/sys/kernel/config/usb_gadget/g1"
UDC = "dummy_udc.0"
KEYS = "/etc/tamsel/adb_keys"  # the keys file debugd reads unless told otherwise
USER = "owner"
AUTOSTART = "/etc/xdg/autostart/org.tamsel.Phone-service.desktop"
SHOT = os.path.join(os.environ.get("TAMSEL_BUILD_ROOT", os.path.join(SOURCE, "build")),
                    "meson-logs", "vm-installed-incoming-call.png")

TMP = tempfile.mkdtemp(prefix="installed-")
os.environ["HOME"] = TMP  # the adb host's key pair is made here
from adb_host import AdbServer  # noqa: E402


def run(*cmd, check=True, text=True, timeout=120, **kw):
    r = subprocess.run(cmd, capture_output=True, text=text, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{shlex.join(cmd)}: status {r.returncode}: {r.stdout}{r.stderr}")
    return r


def out(*cmd, **kw):
    return run(*cmd, check=False, **kw).stdout.strip()


def journal(unit, user=False):
    return out("journalctl", "--no-pager", "-o", "cat", "-n", "40", *(["--user-unit"] if user else ["-u"]), unit)


def until(predicate, what, timeout, log=None):
    """Waits for the predicate; on a timeout tells what the unit's log says."""
    try:
        return wait_for(predicate, timeout=timeout, interval=0.5, what=what)
    except AssertionError as e:
        raise AssertionError(f"{e}\n{log() if log else ''}") from None


def read(path):
    return pathlib.Path(path).read_text()


def write(path, text):
    pathlib.Path(path).write_text(text)


MODEM_POLICY = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root"><allow own="org.freedesktop.ModemManager1"/></policy>
  <policy context="default"><allow send_destination="org.freedesktop.ModemManager1"/></policy>
</busconfig>
"""


class System(unittest.TestCase):
    """The boot itself and the debug bridge's system unit."""

    def test_1_systemd_reaches_its_target_without_a_failed_unit(self):
        self.assertEqual(read("/proc/1/comm").strip(), "systemd")
        state = out("systemctl", "is-system-running", "--wait", timeout=600)
        failed = out("systemctl", "list-units", "--failed", "--plain", "--no-legend")
        self.assertEqual(state, "running", failed)
        self.assertEqual(out("systemctl", "is-active", out("systemctl", "get-default")), "active")
        # Every package installed and configured, the suite's units loaded.
        for pkg in ("tamsel-phone", "tamsel-messages", "tamsel-settings", "tamsel-installer",
                    "tamsel-herald", "tamsel-debugd", "tamsel-l10n"):
            self.assertEqual(out("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", pkg), "ii", pkg)
        self.assertEqual(out("systemctl", "show", "-P", "LoadState", "tamsel-debugd.service"), "loaded")

    def test_2_debugd_serves_adb_over_usb_once_enabled_and_the_key_allowed(self):
        # A root debug bridge comes disabled: the owner turns it on.
        self.assertEqual(out("systemctl", "is-enabled", "tamsel-debugd.service"), "disabled")
        self.assertEqual(out("systemctl", "is-active", "tamsel-debugd.service"), "inactive")
        adb = AdbServer()
        try:
            run("systemctl", "enable", "--now", "tamsel-debugd.service")
            self.assertEqual(out("systemctl", "is-active", "tamsel-debugd.service"), "active")

            def state():
                return adb.state(SERIAL)
            # An unknown computer is told to wait, and its key is put aside
            # for the owner, who allows it the way the manual says: its line
            # moves into the keys file, and the cable is plugged in again.
            log = lambda: journal("tamsel-debugd.service")  # noqa: E731
            until(lambda: state() == "unauthorized", f"{SERIAL} unauthorized", 120, log)
            pending = KEYS + ".pending"
            until(lambda: os.path.exists(pending) and adb.pubkey.split()[0] in read(pending),
                  "the host's key among the pending ones", 60, log)
            write(KEYS, read(pending))
            os.remove(pending)
            write(GADGET + "/UDC", "\n")
            until(lambda: state() is None, "device unplugged", 60, log)
            write(GADGET + "/UDC", UDC)
            until(lambda: state() == "device", f"{SERIAL} allowed", 120, log)

            # The shell is root's on the real system: it sees systemd and the unit itself.
            r = adb("-s", SERIAL, "shell",
                    "id -u; cat /proc/1/comm; systemctl is-active tamsel-debugd; echo err >&2; exit 3")
            self.assertEqual((r.stdout, r.stderr, r.returncode), ("0\nsystemd\nactive\n", "err\n", 3))
            listing = adb("devices", "-l").stdout
            self.assertIn("product:tamsel", next(line for line in listing.splitlines()
                                                 if line.startswith(SERIAL)))

            # Killed, it is started again and serves again; stopped, it
            # takes its function out of the gadget and the unit ends cleanly.
            pid = out("systemctl", "show", "-P", "MainPID", "tamsel-debugd.service")
            os.kill(int(pid), signal.SIGKILL)
            until(lambda: out("systemctl", "show", "-P", "MainPID", "tamsel-debugd.service") not in (pid, "0")
                  and state() == "device", "debugd restarted and the device back", 120, log)
            self.assertEqual(adb("-s", SERIAL, "shell", "echo", "again").stdout, "again\n")
            run("systemctl", "stop", "tamsel-debugd.service")
            self.assertEqual(out("systemctl", "is-active", "tamsel-debugd.service"), "inactive", log())
            self.assertFalse(os.path.lexists(GADGET + "/configs/c.1/ffs.adb"))
            until(lambda: state() is None, "the device gone with the service", 60, log)
        finally:
            adb.kill()


class Session(unittest.TestCase):
    """A user's session: systemd --user with its session bus, herald activated
    on demand, and phone --service under a Wayland compositor."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(f"/home/{USER}"):
            run("useradd", "--create-home", "--shell", "/bin/bash", USER)
        cls.uid = pwd.getpwnam(USER).pw_uid
        cls.runtime = f"/run/user/{cls.uid}"
        # A session that outlives any login: the user's manager starts now.
        run("loginctl", "enable-linger", USER)
        until(lambda: out("systemctl", "is-active", f"user@{cls.uid}.service") == "active",
              "the user's systemd", 180, lambda: journal(f"user@{cls.uid}.service"))
        until(lambda: os.path.exists(cls.runtime + "/bus"), "the session bus", 60)

    @classmethod
    def as_user(cls, *cmd, check=True, **kw):
        env = ["XDG_RUNTIME_DIR=" + cls.runtime, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + cls.runtime + "/bus"]
        return run("runuser", "-u", USER, "--", "env", *env, *cmd, check=check, **kw)

    @classmethod
    def user_out(cls, *cmd, **kw):
        return cls.as_user(*cmd, check=False, **kw).stdout.strip()

    @classmethod
    def has_owner(cls, name):
        r = cls.as_user("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus",
                        "--method", "org.freedesktop.DBus.NameHasOwner", name)
        return r.stdout.strip() == "(true,)"

    def test_1_herald_starts_with_the_first_notification(self):
        herald = "tamsel-herald.service"
        self.assertEqual(self.user_out("systemctl", "--user", "is-active", herald), "inactive")
        self.assertFalse(self.has_owner("org.freedesktop.Notifications"))
        self.assertEqual(out("pgrep", "-u", USER, "-x", "herald"), "")

        r = self.as_user("notify-send", "--print-id", "Installed", "the first note")
        note = r.stdout.strip()
        self.assertTrue(note.isdigit() and int(note) > 0, r.stdout)
        # D-Bus had systemd start the unit, which runs the installed program.
        self.assertEqual(self.user_out("systemctl", "--user", "is-active", herald), "active",
                         journal(herald, user=True))
        pid = self.user_out("systemctl", "--user", "show", "-P", "MainPID", herald)
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), "/usr/bin/herald")
        # The note is there for the shell: a new subscriber is sent it.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as feed:
            feed.settimeout(60)
            feed.connect(self.runtime + "/tamsel-notify.sock")
            got = b""
            while b"\n" not in got:
                chunk = feed.recv(4096)
                self.assertTrue(chunk, f"the feed ended with {got!r}")
                got += chunk
        self.assertEqual(got.split(b"\n")[0].decode().split("\t")[:6],
                         ["add", note, "notify-send", "notify-send", "Installed", "the first note"])

    def test_2_phone_service_shows_an_incoming_call_under_cage(self):
        # The modem is the suite's ModemManager mock on the real system bus.
        import mm_mock
        if out("systemctl", "is-active", "ModemManager.service") == "active":
            run("systemctl", "stop", "ModemManager.service")
        if not os.path.exists("/usr/share/dbus-1/system.d/org.freedesktop.ModemManager1.conf"):
            # What ModemManager's package would bring: root owns its name,
            # everyone may call it.
            write("/etc/dbus-1/system.d/tamsel-test-modem.conf", MODEM_POLICY)
            run("busctl", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "ReloadConfig")
        modem = mm_mock.MockModem()
        self.addCleanup(modem.stop)
        # The session's phone, as autostart has it, in a Wayland compositor of
        # its own: cage with wlroots' headless output (this machine has no
        # display), GTK drawing with cairo there.
        exec_line = next(line for line in read(AUTOSTART).splitlines() if line.startswith("Exec="))
        self.as_user("systemd-run", "--user", "--unit=kiosk", "--collect",
                     "-E", "WLR_BACKENDS=headless", "-E", "WLR_RENDERER=pixman",
                     "-E", "WLR_LIBINPUT_NO_DEVICES=1", "-E", "GSK_RENDERER=cairo",
                     "cage", "--", *shlex.split(exec_line[len("Exec="):]))
        self.addCleanup(self.as_user, "systemctl", "--user", "stop", "kiosk.service", check=False)

        def sockets():
            return sorted(n for n in os.listdir(self.runtime)
                          if n.startswith("wayland-") and not n.endswith(".lock"))
        log = lambda: journal("kiosk.service", user=True)  # noqa: E731
        until(sockets, "cage's socket", 120, log)
        display = sockets()[0]
        until(lambda: self.has_owner("org.tamsel.Phone"), "phone --service on the session bus", 180, log)

        def grab():
            r = self.as_user("env", "WAYLAND_DISPLAY=" + display, "grim", "-t", "png", "-",
                             check=False, text=False)
            return r.stdout if r.returncode == 0 else None

        def colours(png):
            if not png:
                return 0
            r = subprocess.run(["identify", "-format", "%k", "png:-"], input=png,
                               capture_output=True, timeout=60)
            return int(r.stdout or 0)
        # Hidden while nothing rings: cage shows its bare background.
        self.assertEqual(colours(grab()), 1)

        modem.add_call("+15550123")
        shots = []
        until(lambda: shots.append(grab()) or colours(shots[-1]) > 32, "the call page on the screen", 180, log)
        os.makedirs(os.path.dirname(SHOT), exist_ok=True)
        with open(SHOT, "wb") as f:
            f.write(shots[-1])
        print(f"# screenshot: {SHOT}", flush=True)


def main():
    # The TAP lines of the vm suite's runner.
    path = os.path.join(HERE, "..", "tests", "run")
    loader = importlib.machinery.SourceFileLoader("vm_run", path)
    spec = importlib.util.spec_from_loader("vm_run", loader)
    runner_module = importlib.util.module_from_spec(spec)
    loader.exec_module(runner_module)
    # The classes named (vm/installed/run may give each a machine of its
    # own), or both: the boot's own state first, before any case changes it.
    known = {"System": System, "Session": Session}
    classes = [known[name] for name in sys.argv[1:]] or list(known.values())
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in classes)
    with open("/proc/uptime") as f:
        print(f"# the machine booted and installed the packages in {float(f.read().split()[0]):.0f} s",
              flush=True)
    began = time.monotonic()
    result = unittest.TextTestRunner(stream=open(os.devnull, "w"), resultclass=runner_module.Tap).run(suite)
    print(f"# {time.monotonic() - began:.0f} s in the machine", flush=True)
    print(f"1..{result.testsRun}", flush=True)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
