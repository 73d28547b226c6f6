"""The settings app against real BlueZ: bluetoothd on the machine's system
bus with one virtual controller (BlueZ's btvirt behind the kernel's
/dev/vhci). The Bluetooth page powers it off and on and the main list's
status follows; the airplane switch's rfkill block reaches bluetoothd.

rfkill is the machine's, and radio_test switches airplane mode too: every
case here holds system.rfkill_held(), as radio_test's airplane cases do. So
that no Wi-Fi radio of radio_test goes off under it, the app meets an nmcli
of this file's own that keeps the radios' state in a file; NetworkManager's
side of the airplane switch is radio_test's."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
import a11y  # noqa: E402
from tamsel_test import stop, wait_for  # noqa: E402
import system  # noqa: E402
from system import bluetoothctl, run  # noqa: E402
from settings_app import OneApp  # noqa: E402

TMP = tempfile.mkdtemp(prefix="bluetooth-")
TOOLS = os.path.join(TMP, "tools")
daemons = []

RADIOS_OFF = os.path.join(TMP, "radios-off")
NMCLI = f"""#!/bin/sh
# The radios as NetworkManager would keep them, in a file.
case "$*" in
  "radio all off") touch {RADIOS_OFF} ;;
  "radio all on") rm -f {RADIOS_OFF} ;;
  "-t -f WIFI,WWAN radio all")
    if [ -e {RADIOS_OFF} ]; then echo disabled:disabled; else echo enabled:enabled; fi ;;
  *) echo "Error: NetworkManager is not running." >&2; exit 8 ;;
esac
"""


def setUpModule():
    run("modprobe", "hci_vhci")
    daemons.append(system.bluetoothd())
    daemons.append(controller())
    os.makedirs(TOOLS)
    with open(os.path.join(TOOLS, "nmcli"), "w") as f:
        f.write(NMCLI)
    os.chmod(os.path.join(TOOLS, "nmcli"), 0o755)


def tearDownModule():
    with system.rfkill_held():
        for proc in reversed(daemons):
            stop(proc)


def controller():
    """btvirt's controller, once bluetoothd has it. On a busy machine the
    kernel may give up on the controller's first answer (its reset, in 2 s),
    and that controller never comes up: then another."""
    for _ in range(3):
        with system.rfkill_held():
            proc = system.daemon("btvirt", "btvirt", "-l1")
            try:
                wait_for(lambda: "Powered:" in bluetoothctl("show") or proc.poll() is not None,
                         timeout=30, interval=0.2, what="bluetoothd with the controller")
            except AssertionError:
                stop(proc)
                wait_for(lambda: not controllers(), what="the controller gone")
                continue
        system.still_running(proc, "btvirt")
        return proc
    raise AssertionError("no controller came up: " + run("dmesg")[-2000:])


def controllers():
    return [name for name in os.listdir("/sys/class/bluetooth") if name.startswith("hci")] \
        if os.path.isdir("/sys/class/bluetooth") else []


def shown(key):
    """A value of "bluetoothctl show", as bluetoothd has it: "Powered", "PowerState"."""
    for line in bluetoothctl("show").splitlines():
        name, _, value = line.strip().partition(": ")
        if name == key:
            return value
    return None


def soft_block():
    """rfkill's soft-block state of the controller."""
    return run("rfkill", "--raw", "--noheadings", "--output", "SOFT", "list", "bluetooth").strip()


def wait_powered(value, what):
    wait_for(lambda: shown("Powered") == value, timeout=30, interval=0.2, what=what)


class Bluetooth(OneApp):
    """One app for both cases, each ending on the main list; the lock is held
    only while they switch."""
    tools = TOOLS

    def setUp(self):
        self.enterContext(system.rfkill_held())
        run("rfkill", "unblock", "bluetooth")
        wait_for(lambda: "succeeded" in bluetoothctl("power", "on"), timeout=30, interval=0.5,
                 what="the controller on")

    def tearDown(self):
        if os.path.exists(RADIOS_OFF):
            os.remove(RADIOS_OFF)  # the list's switch follows, and runs nothing
        run("rfkill", "unblock", "bluetooth")
        if a11y.find(self.app.root, "Back", "button") is not None:
            self.app.back()

    def test_page_powers_the_controller_and_the_list_follows(self):
        # A change made elsewhere shows in the list too.
        bluetoothctl("power", "off")
        wait_powered("no", "the controller off")
        self.app.status("Bluetooth", "Off")

        self.app.open("Bluetooth")
        switch = self.app.switch("Bluetooth")
        wait_for(lambda: a11y.sensitive(switch) and not a11y.checked(switch), timeout=30, interval=0.2,
                 what="the switch off")
        a11y.act(switch, "toggle")
        wait_powered("yes", "the page powering the controller on")
        self.app.back()
        self.app.status("Bluetooth", "On")

        self.app.open("Bluetooth")
        switch = self.app.switch("Bluetooth")
        wait_for(lambda: a11y.checked(switch), timeout=30, interval=0.2, what="the switch on")
        a11y.act(switch, "toggle")
        wait_powered("no", "the page powering the controller off")
        self.app.back()
        self.app.status("Bluetooth", "Off")

    def test_airplane_mode_blocks_the_controller_for_bluetoothd(self):
        self.app.status("Bluetooth", "On")
        a11y.act(self.app.switch("Airplane Mode"), "toggle")
        wait_for(lambda: soft_block() == "blocked", timeout=30, what="the controller blocked")
        wait_for(lambda: shown("PowerState") == "off-blocked", timeout=30, interval=0.2,
                 what="bluetoothd seeing the block")
        self.assertEqual(shown("Powered"), "no")
        self.app.status("Bluetooth", "Off")

        # bluetoothd turns the page's power on down, and the page says why.
        self.app.open("Bluetooth")
        switch = self.app.switch("Bluetooth")
        wait_for(lambda: a11y.sensitive(switch), timeout=30, interval=0.2, what="the switch read")
        a11y.act(switch, "toggle")
        said = self.app.find(lambda name: name.startswith("Could not switch Bluetooth on"), None)
        self.assertEqual(said.name, "Could not switch Bluetooth on: Failed to set power on: org.bluez.Error.Blocked")
        wait_for(lambda: not a11y.checked(switch), timeout=30, interval=0.2, what="the switch back off")
        self.app.back()

        # Unblocked, bluetoothd powers the controller again as it was.
        a11y.act(self.app.switch("Airplane Mode"), "toggle")
        wait_for(lambda: soft_block() == "unblocked", timeout=30, what="the controller unblocked")
        wait_powered("yes", "bluetoothd powering the controller again")
        self.app.status("Bluetooth", "On")


if __name__ == "__main__":
    unittest.main(verbosity=2)
