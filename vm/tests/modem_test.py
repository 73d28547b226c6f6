"""phone and messages against real ModemManager, which speaks AT commands over
the machine's USB serial adapter to the suite's own modem simulator
(vm/modem) on its far end. The apps are driven through their accessibility
tree; the simulator plays the network and tells what ModemManager sent."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("TAMSEL_SOURCE_ROOT", ".")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE, "vm", "modem"))

# The apps need a session bus, a display and the accessibility bus.
if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
    os.execv(sys.executable, [sys.executable, os.path.join(SOURCE, "tests", "harness.py"), "--a11y", "--",
                              sys.executable, os.path.join(HERE, "run"), "--one", os.path.abspath(__file__)])

import at_modem  # noqa: E402
import dbus  # noqa: E402
import pdu  # noqa: E402
import pyatspi  # noqa: E402
from tamsel_test import name_has_owner, program, start_dbusmock, stop, wait_for  # noqa: E402

TMP = tempfile.mkdtemp(prefix="modem-")
DATA = os.path.join(os.environ.get("XDG_DATA_HOME", TMP), "tamsel")
daemons = []
sim = None
WAITING = ("+15550199", "Sent while you were away")


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def daemon(name, *cmd):
    log = open(os.path.join(TMP, name + ".log"), "w")
    proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    daemons.append(proc)
    return proc


def mm_state():
    r = run("mmcli", "-m", "any", "-K")
    for line in r.stdout.splitlines():
        if line.strip().startswith("modem.generic.state "):
            return line.split(":", 1)[1].strip()
    return None


def system_services():
    """The system bus and udev, as a device's service manager starts them;
    another test file of this boot may have started them already."""
    if not os.path.exists("/run/dbus/system_bus_socket"):
        os.makedirs("/run/dbus", exist_ok=True)
        run("dbus-daemon", "--system", "--fork")
    wait_for(lambda: os.path.exists("/run/dbus/system_bus_socket"), what="the system bus")
    # The initramfs leaves its udev's control socket behind: ask, do not look.
    if run("udevadm", "control", "--ping").returncode != 0:
        subprocess.run(["/usr/lib/systemd/systemd-udevd", "--daemon"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    wait_for(lambda: run("udevadm", "control", "--ping").returncode == 0, what="udevd")
    run("udevadm", "trigger", "--action=add", "--subsystem-match=tty")
    run("udevadm", "settle")


def setUpModule():
    try:
        start()
    except BaseException:
        keep_logs()
        raise


def start():
    global sim
    system_services()
    sim = at_modem.Simulator(at_modem.PORT, log=os.path.join(TMP, "at.log"))
    mm = daemon("ModemManager", "ModemManager", "--debug")
    # Probing a new port takes ModemManager a while (its probes time out on
    # what our modem does not answer); the machine's CPU is emulated.
    wait_for(lambda: "/Modem/" in run("mmcli", "-L").stdout or mm.poll() is not None, timeout=180,
             interval=0.5, what="ModemManager exporting the modem")
    if mm.poll() is not None:
        raise AssertionError("ModemManager ended: " + open(os.path.join(TMP, "ModemManager.log")).read())
    # An SMS that came while the device was off waits in the SIM's memory.
    sim.receive_sms(*WAITING)

    # The session: notifications, and the phone as a service, up before the
    # modem is: the system enables it later.
    daemons.append(start_dbusmock("notification_daemon", name="org.freedesktop.Notifications", system=False))
    open(os.path.join(os.environ["XDG_RUNTIME_DIR"], "wayland-0"), "w").close()
    daemon("phone", program("phone", "phone"), "--service")
    wait_for(lambda: name_has_owner("org.tamsel.Phone"), timeout=60, what="phone on the bus")

    # Enabling is the system's call (NetworkManager's, on a device), not the apps'.
    wait_for(lambda: run("mmcli", "-m", "any", "--enable").returncode == 0, timeout=60, interval=1,
             what="the modem enabled")
    wait_for(lambda: mm_state() == "registered", timeout=60, interval=0.5, what="the modem registered")


def tearDownModule():
    for proc in reversed(daemons):
        stop(proc)
    if sim:
        sim.close()
    keep_logs()


def keep_logs():
    """What ModemManager and the modem said, for a look after the machine is gone."""
    keep = os.environ.get("TAMSEL_VM_MODEM_LOGS")
    if keep:
        os.makedirs(keep, exist_ok=True)
        run("sh", "-c", f"cat /run/machine/boot.log; ls -l /dev/ttyUSB* /dev/virtio-ports; udevadm info /dev/ttyUSB0 >{TMP}/udev.log 2>&1")
        for name in ("at.log", "ModemManager.log", "phone.log", "udev.log"):
            if os.path.exists(os.path.join(TMP, name)):
                subprocess.run(["cp", os.path.join(TMP, name), keep])


# --- the apps as a user sees them

def app(name):
    for candidate in pyatspi.Registry.getDesktop(0):
        if candidate is not None and candidate.name == name:
            return candidate
    return None


def find(root, test):
    """The first showing object under `root` for which test(object) holds, or None."""
    def walk(acc, depth):
        if acc is None or depth > 40:
            return None
        try:
            if depth and not acc.getState().contains(pyatspi.STATE_SHOWING):
                return None
            if depth and test(acc):
                return acc
            for child in acc:
                hit = walk(child, depth + 1)
                if hit is not None:
                    return hit
        except Exception:  # noqa: BLE001 - objects vanish while the tree changes
            pass
        return None
    return walk(root, 0) if root is not None else None


def named(root, name, role=None):
    return find(root, lambda a: a.name == name and (role is None or a.getRoleName() == role))


def showing(app_name, *texts):
    root = app(app_name)
    return all(named(root, t) is not None for t in texts)


def press(app_name, name):
    """Clicks the showing button of that name, through its accessible action."""
    button = wait_for(lambda: named(app(app_name), name, "button"), timeout=30, what=f"the {name!r} button")
    actions = button.queryAction()
    for i in range(actions.nActions):
        if actions.getName(i) == "click":
            actions.doAction(i)
            return
    raise AssertionError(f"{name!r} has no click action")


def key(app_name, digit):
    """A dial pad key: a button named by its labels, the digit first ("5 JKL")."""
    root = app(app_name)
    button = wait_for(lambda: find(root, lambda a: a.getRoleName() == "button" and
                                   (a.name or "").split(" ")[0] == digit),
                      timeout=30, what=f"the dial pad key {digit}")
    actions = button.queryAction()
    actions.doAction(0)


def call_log():
    try:
        with open(os.path.join(DATA, "calls")) as f:
            return [line.split("\t") for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def store():
    try:
        with open(os.path.join(DATA, "messages")) as f:
            return [line.split("\t") for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def notifications():
    proxy = dbus.SessionBus().get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
    calls = proxy.GetMethodCalls("Notify", dbus_interface="org.freedesktop.DBus.Mock")
    return [(str(args[3]), str(args[4])) for _, args in calls]


class Modem(unittest.TestCase):
    """One ModemManager, one phone service, one simulated network: the cases
    run in their order and each leaves no call up."""

    def tearDown(self):
        if sim.calls:
            sim.far_hangup()
        wait_for(lambda: not mm_calls(), timeout=60, what="ModemManager without calls")
        wait_for(lambda: not showing("phone", "Incoming call") and not named(app("phone"), "Hang up", "button"),
                 timeout=60, what="the phone off its call page")

    def test_0_an_sms_waiting_on_the_sim_is_taken_once_the_modem_is_enabled(self):
        wait_for(lambda: any(r[1:] == ["in", *WAITING] for r in store()), timeout=60,
                 what="the waiting SMS in the store")
        wait_for(lambda: WAITING in notifications(), timeout=60, what="the waiting SMS announced")
        sim.wait(lambda: not any(sim.stored().values()), what="the modem's memory empty")

    def test_1_incoming_call_rings_is_answered_with_ATA_and_takes_tones(self):
        mark = sim.mark()
        sim.ring("+15551234")
        wait_for(lambda: showing("phone", "Incoming call", "+15551234"), timeout=60,
                 what="the call page with the caller")
        press("phone", "Answer")
        sim.wait_command(lambda c: c == "ATA", after=mark)
        wait_for(lambda: named(app("phone"), "Hang up", "button"), timeout=60, what="the in-call controls")
        press("phone", "Dial pad")
        key("phone", "5")
        key("phone", "#")
        sim.wait(lambda: sim.dtmf.endswith("5#"), timeout=60, what="the tones on the line")
        self.assertTrue(any(c.startswith("AT+VTS=") for c in sim.commands()[mark:]))

    def test_2_outgoing_call_from_the_dial_pad_dials_and_hangs_up(self):
        subprocess.run([program("phone", "phone")], timeout=60)  # shows the running service's window
        mark = sim.mark()
        for digit in "5550123":
            key("phone", digit)
        wait_for(lambda: showing("phone", "5550123"), timeout=30, what="the digits")
        press("phone", "Call")
        sim.wait_command(lambda c: c.upper().startswith("ATD"), after=mark)
        self.assertIn("ATD5550123;", sim.commands()[mark:])
        sim.far_alerting()
        sim.far_answer()
        wait_for(lambda: find(app("phone"), lambda a: re.fullmatch(r"\d+:\d\d", a.name or "")), timeout=60,
                 what="the call counting its time")
        mark = sim.mark()
        press("phone", "Hang up")
        sim.wait_command(lambda c: c == "AT+CHUP", after=mark)
        wait_for(lambda: call_log() and call_log()[-1][1:3] == ["out", "1"], timeout=60, what="the call logged")
        self.assertEqual(call_log()[-1][4], "5550123")

    def test_3_missed_call_is_logged_and_announced_with_a_number_that_came_late(self):
        sim.ring("+15559876", late_clip=True)
        wait_for(lambda: showing("phone", "Incoming call", "+15559876"), timeout=60, what="the call page")
        sim.far_hangup()
        wait_for(lambda: any(r[1:] == ["in", "0", "0", "+15559876"] for r in call_log()), timeout=60,
                 what="the missed call in the log")
        wait_for(lambda: ("Missed call", "+15559876") in notifications(), timeout=60,
                 what="the missed call announced")

    def test_4_incoming_sms_is_stored_announced_and_deleted_on_the_modem(self):
        mark = sim.mark()
        sim.receive_sms("+15552468", "Are we still on for tonight?")
        wait_for(lambda: any(r[1:] == ["in", "+15552468", "Are we still on for tonight?"] for r in store()),
                 timeout=60, what="the SMS in the store")
        wait_for(lambda: ("+15552468", "Are we still on for tonight?") in notifications(), timeout=60,
                 what="the SMS announced")
        sim.wait_command(lambda c: c.startswith("AT+CMGD="), after=mark)
        sim.wait(lambda: not any(sim.stored().values()), what="the modem's memory empty")

    def test_5_a_reply_typed_in_messages_goes_out_with_CMGS(self):
        wait_for(lambda: store(), timeout=60, what="a conversation")  # the case before left one
        messages = daemon("messages", program("messages", "messages"))
        row = wait_for(lambda: named(app("messages"), "+15552468"), timeout=60, what="the conversation")
        click(row, "Messages")
        entry = wait_for(lambda: find(app("messages"), lambda a: a.getRoleName() == "text"), timeout=30,
                         what="the message entry")
        click(entry, "Messages")
        mark = sim.mark()
        subprocess.run(["xdotool", "type", "--delay", "20", "Yes, see you at eight"], check=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
        sim.wait(lambda: [m for m in sim.sent if m.text == "Yes, see you at eight"], timeout=60,
                 what="the reply on the network")
        self.assertEqual(sim.sent[-1].number, "+15552468")
        self.assertTrue(any(c.startswith("AT+CMGS=") for c in sim.commands()[mark:]))
        sent_pdu = next(c for c in sim.commands()[mark:] if c.startswith("PDU "))[4:]
        self.assertEqual(pdu.decode(pdu.with_smsc(bytes.fromhex(sent_pdu))).text, "Yes, see you at eight")
        wait_for(lambda: any(r[1:] == ["out", "+15552468", "Yes, see you at eight"] for r in store()),
                 timeout=60, what="the reply in the store")
        stop(messages)


def mm_calls():
    return "/Call/" in run("mmcli", "-m", "any", "--voice-list-calls").stdout


def click(acc, title):
    """A pointer click in the middle of the object, in the window of that title."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True,
                       text=True)
    window = r.stdout.split()[0]
    x, y, w, h = acc.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x + w // 2), str(y + h // 2), "click", "1"],
                   check=True)


if __name__ == "__main__":
    unittest.main()
