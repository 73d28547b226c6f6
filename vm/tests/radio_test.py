"""The settings app against real NetworkManager, nmcli and rfkill, with
mac80211_hwsim radios: two of them serve as access points (hostapd, an open
and a WPA2 network, DHCP from dnsmasq) in a network namespace of their own,
NetworkManager manages the third. The app is driven through its
accessibility tree, as a user would."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
import a11y  # noqa: E402
import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402
from tamsel_test import stop, wait_for  # noqa: E402
import system  # noqa: E402
from system import run  # noqa: E402
from settings_app import OneApp  # noqa: E402

NS = "ap"
OPEN, SECURED, PASSWORD = "Tamsel Open", "Tamsel WPA2", "correct horse 42"
CLIENT = "wlan2"
TMP = tempfile.mkdtemp(prefix="radio-")
TOOLS = os.path.join(TMP, "tools")
TOOL_LOG = os.path.join(TMP, "nmcli.log")
daemons = []


def access_point(iface, ssid, subnet, extra=""):
    conf = os.path.join(TMP, f"hostapd-{iface}.conf")
    with open(conf, "w") as f:
        f.write(f"interface={iface}\ndriver=nl80211\nssid={ssid}\nhw_mode=g\n"
                f"channel={1 + 5 * int(iface[-1])}\n{extra}")
    run("ip", "-n", NS, "addr", "add", f"10.42.{subnet}.1/24", "dev", iface)
    proc = system.daemon(f"hostapd-{iface}", "ip", "netns", "exec", NS, "hostapd", conf)
    wait_for(lambda: "AP-ENABLED" in system.log(f"hostapd-{iface}") or proc.poll() is not None,
             timeout=60, what=f"{ssid} on the air")
    if proc.poll() is not None:
        raise AssertionError(system.log(f"hostapd-{iface}"))
    daemons.append(proc)


def setUpModule():
    system.udev()
    run("modprobe", "mac80211_hwsim", "radios=3")
    run("udevadm", "settle")
    phys = sorted(os.listdir("/sys/class/ieee80211"))
    run("ip", "netns", "add", NS)
    for phy in phys[:2]:
        run("iw", "phy", phy, "set", "netns", "name", NS)
    access_point("wlan0", OPEN, 1)
    access_point("wlan1", SECURED, 2,
                 f"wpa=2\nwpa_key_mgmt=WPA-PSK\nrsn_pairwise=CCMP\nwpa_passphrase={PASSWORD}\n")
    daemons.append(system.daemon(
        "dnsmasq", "ip", "netns", "exec", NS, "dnsmasq", "--keep-in-foreground", "--port=0",
        "--bind-interfaces", "--interface=wlan0", "--interface=wlan1", "--user=root",
        "--dhcp-range=10.42.1.10,10.42.1.100,1h", "--dhcp-range=10.42.2.10,10.42.2.100,1h",
        f"--dhcp-leasefile={TMP}/leases", "--pid-file"))
    daemons.append(system.network_manager())
    wait_for(lambda: device_state() == "disconnected", timeout=60, interval=0.2,
             what=f"NetworkManager managing {CLIENT}")
    # nmcli as the app runs it, with each run's end and status noted, so a
    # test can wait for the app's own reads and joins.
    os.makedirs(TOOLS)
    with open(os.path.join(TOOLS, "nmcli"), "w") as f:
        f.write(f'#!/bin/bash\n/usr/bin/nmcli "$@" 2>>{TOOL_LOG}.err > >(tee -a {TOOL_LOG}.out)\n'
                f'status=$?\necho "$status $*" >>{TOOL_LOG}\nexit $status\n')
    os.chmod(os.path.join(TOOLS, "nmcli"), 0o755)


def tearDownModule():
    for proc in reversed(daemons):
        stop(proc)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def nmcli(*args):
    return subprocess.run(["nmcli", *args], capture_output=True, text=True).stdout.strip()


def device_state():
    return nmcli("-t", "-f", "GENERAL.STATE", "device", "show", CLIENT).split(" (")[-1].rstrip(")")


def saved():
    return nmcli("-g", "NAME", "connection", "show").splitlines()


def connection():
    return nmcli("-g", "GENERAL.CONNECTION", "device", "show", CLIENT)


def tool_runs():
    """(status, arguments) of each nmcli run of the app so far."""
    try:
        with open(TOOL_LOG) as f:
            return [tuple(line.rstrip("\n").split(" ", 1)) for line in f]
    except FileNotFoundError:
        return []


def soft_blocks():
    """The soft-block state of every radio of the kernel (rfkill's own list)."""
    return run("rfkill", "--raw", "--noheadings", "--output", "SOFT").split()


def processes():
    """(pid, argument vector) of every process."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found.append((int(pid), f.read()))
        except OSError:
            pass
    return found


class AirplaneMode(OneApp):
    """One app for the cases; it stays on the main list."""
    tools = TOOLS  # nmcli noted

    def setUp(self):
        self.enterContext(system.rfkill_held())  # bluetooth_test's controller is rfkill's too
        nmcli("radio", "all", "on")
        run("rfkill", "unblock", "all")
        wait_for(lambda: set(soft_blocks()) == {"unblocked"}, what="every radio unblocked")
        self.switch = self.app.switch("Airplane Mode")
        # The radios as the case before left them may still show.
        wait_for(lambda: not a11y.checked(self.switch), timeout=60, interval=0.2,
                 what="the switch reading the radios on")

    def tearDown(self):
        nmcli("radio", "all", "on")
        run("rfkill", "unblock", "all")

    def two_refreshes(self):
        """Waits until the main list has read the radios twice more."""
        def reads():
            return sum(args.endswith("radio all") for _, args in tool_runs())
        seen = reads()
        wait_for(lambda: reads() >= seen + 2,
                 timeout=60, interval=0.2, what="two refreshes of the main list")

    def test_radios_on_read_as_off(self):
        for command in (["radio", "all", "on"], ["radio", "wifi", "off"], ["radio", "wwan", "off"]):
            with self.subTest(command=command):
                nmcli(*command)
                self.two_refreshes()
                self.assertFalse(a11y.checked(self.switch), nmcli("radio", "all"))
                nmcli("radio", "all", "on")

    # Real nmcli answers "WIFI-HW enabled" beside the blocked radios.
    def test_radios_off_read_as_on(self):
        nmcli("radio", "all", "off")
        self.two_refreshes()
        self.assertTrue(a11y.checked(self.switch), nmcli("radio", "all"))

    def test_switch_blocks_every_radio_and_stays(self):
        a11y.act(self.switch, "toggle")
        wait_for(lambda: set(soft_blocks()) == {"blocked"}, timeout=30, what="every radio blocked")
        self.two_refreshes()
        self.assertTrue(a11y.checked(self.switch), "the switch sprang back")
        self.assertEqual(set(soft_blocks()), {"blocked"})
        a11y.act(self.switch, "toggle")
        wait_for(lambda: set(soft_blocks()) == {"unblocked"}, timeout=30, what="every radio unblocked")
        self.two_refreshes()
        self.assertFalse(a11y.checked(self.switch))
        self.assertEqual(nmcli("radio", "wifi"), "enabled")


class WifiPage(OneApp):
    """One app for the cases; each opens the page
    anew from the main list, and leaves it at its end."""
    tools = TOOLS  # nmcli noted

    def setUp(self):
        wait_for(lambda: device_state() == "disconnected", timeout=60, interval=0.2,
                 what=f"{CLIENT} free")
        self.app.open("Wi-Fi")
        self.switch = self.app.switch("Wi-Fi")

    def tearDown(self):
        # A join the app started goes on after it; it must not answer for the next test.
        joins = [pid for pid, argv in processes() if b"wifi\0connect" in argv]
        for pid in joins:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        wait_for(lambda: not any(pid in joins for pid, _ in processes()), what="the joins ended")
        nmcli("radio", "wifi", "on")
        nmcli("device", "disconnect", CLIENT)
        for name in (OPEN, SECURED):
            nmcli("connection", "delete", "id", name)
        self.app.back()

    def network(self, name, timeout=120):
        # NetworkManager scans on its own; the page refills every 10 s.
        return self.app.find(name, "list item", timeout=timeout)

    def click_network(self, name, until=None):
        """Clicks the network's row. The page refills every 10 s, so the row
        is looked up again in its list (which outlives its rows) just before
        the click: a row found by a walk may be gone, or another one in its
        place. Even so a refill may come between the look-up and the click;
        with `until`, the click is made again until what it should bring
        shows."""
        rows = self.network(name).parent
        window = a11y.window("Settings")

        def attempt():
            try:
                row = next(r for r in rows if r is not None and r.name == name and
                           r.getRoleName() == "list item")
                x, y, w, h = row.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
            except (GLib.Error, StopIteration):
                return False
            subprocess.run(["xdotool", "mousemove", "--window", window, str(x + w // 2),
                            str(y + h // 2), "click", "1"], check=True)
            if until is None:
                return True
            try:
                return wait_for(until, timeout=30, interval=0.5, what=f"what a click on {name} brings")
            except AssertionError:
                return False
        wait_for(attempt, timeout=150, interval=0.2, what=f"a click on {name}")

    def password_dialog(self):
        return a11y.find(self.app.root, lambda _: True, "password text")

    def connected_row(self, name):
        rows = a11y.find_all(self.app.root, lambda a: a.name == name and a.getRoleName() == "list item")
        return any(a11y.find(row, "Connected") is not None for row in rows)

    def wait_connected_row(self, name):
        try:
            wait_for(lambda: self.connected_row(name), timeout=60, interval=0.2,
                     what=f"the row of {name} saying Connected")
        except AssertionError as e:
            names = [a.name for a in a11y.find_all(self.app.root, lambda a: a.name)]
            raise AssertionError(f"{e}; showing {names}; scan: "
                                 f"{nmcli('-t', '-f', 'IN-USE,SSID', 'dev', 'wifi', 'list')}") from None

    def type_password(self, ssid, password):
        """Fills the password dialog and presses Join, through the
        accessibility tree as an assistive tool would (no typing tool's
        argument vector holds the password either)."""
        entry = self.app.find(None, "password text")
        self.assertTrue(entry.queryEditableText().setTextContents(password))
        join = wait_for(lambda: [a for a in a11y.find_all(self.app.root, lambda a: a.name == "Join" and
                                                         a.getRoleName() == "button")],
                        what="the Join button")[-1]
        a11y.act(join, "click")

    def join_ended(self, before):
        return next((status for status, args in tool_runs()[before:]
                     if args.startswith("--ask device wifi connect")), None)

    def test_lists_both_networks_and_joins_the_open_one(self):
        self.network(SECURED)
        self.click_network(OPEN)
        wait_for(lambda: device_state() == "connected" and connection() == OPEN, timeout=120,
                 interval=0.2, what="joined the open network")
        self.wait_connected_row(OPEN)

    def test_joins_wpa2_with_the_password_in_no_argument_vector(self):
        seen, found, done = [], [], threading.Event()

        def watch():
            secret = PASSWORD.encode()
            while not done.is_set():
                for _, argv in processes():
                    if b"wifi\0connect" in argv:
                        seen.append(argv)
                    if secret in argv:
                        found.append(argv)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            before = len(tool_runs())
            self.click_network(SECURED, until=self.password_dialog)
            self.type_password(SECURED, PASSWORD)
            status = wait_for(lambda: self.join_ended(before), timeout=120, what="the join's nmcli ended")
            self.assertEqual(status, "0", (read(TOOL_LOG + ".err"), read(TOOL_LOG + ".out")[-2000:],
                                           tool_runs()[before:]))
            wait_for(lambda: device_state() == "connected" and connection() == SECURED, timeout=60,
                     interval=0.2, what="joined the WPA2 network")
        finally:
            done.set()
            watcher.join()
        self.assertTrue(seen, "the watch never saw the join's nmcli")
        self.assertEqual(found, [])
        self.wait_connected_row(SECURED)

    def toast(self, start):
        """The text of a showing toast that begins with `start` (it shows for 10 s)."""
        found = a11y.find(self.app.root, lambda name: name.startswith(start))
        return found.name if found is not None else None

    def test_a_wrong_password_joins_nothing(self):
        self.click_network(SECURED, until=self.password_dialog)
        self.type_password(SECURED, "not the password")
        # The access point turns the key down and NetworkManager asks for it
        # again: the app ends the join there and says so.
        refused = f"Could not connect to {SECURED}: the password was not accepted"
        wait_for(lambda: self.toast(refused), timeout=60, interval=0.2, what="the failure shown")
        # Nothing is left joining or saved with the wrong key.
        wait_for(lambda: device_state() == "disconnected" and SECURED not in saved(), timeout=60,
                 interval=0.2, what=f"{CLIENT} free and {SECURED} not saved")
        self.assertFalse(self.connected_row(SECURED))

    def test_switches_wifi_off_and_on(self):
        self.network(OPEN)
        a11y.act(self.switch, "toggle")
        wait_for(lambda: nmcli("radio", "wifi") == "disabled", timeout=30, what="radio off")
        wait_for(lambda: a11y.find(self.app.root, OPEN, "list item") is None, timeout=60,
                 interval=0.2, what="the networks gone")
        a11y.act(self.switch, "toggle")
        wait_for(lambda: nmcli("radio", "wifi") == "enabled", timeout=30, what="radio on")
        self.network(OPEN)


if __name__ == "__main__":
    unittest.main(verbosity=2)
