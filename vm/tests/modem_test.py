"""phone and messages against real ModemManager, which speaks AT commands over
the machine's USB serial adapter to the suite's own modem simulator
(vm/modem) on its far end. The apps are driven through their accessibility
tree; the simulator plays the network and tells what ModemManager sent."""
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("TAMSEL_SOURCE_ROOT", ".")
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
sys.path.insert(0, os.path.join(SOURCE, "vm", "modem"))
import a11y  # noqa: E402
import harness  # noqa: E402
import at_modem  # noqa: E402
import dbus  # noqa: E402
import pdu  # noqa: E402
import system  # noqa: E402
from tamsel_test import program, stop, wait_for  # noqa: E402

DATA = os.path.join(os.environ.get("XDG_DATA_HOME", "."), "tamsel")
WAITING = ("+15550199", "Sent while you were away")
# When the network took it, two hours east of UTC: ModemManager hands it on
# as ISO 8601 ("...T05:06:07+02"), and the store keeps it in local time.
WAITING_SENT = datetime.datetime(2026, 3, 4, 5, 6, 7, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
daemons = []
sim = control = system_bus = None


def daemon(name, *cmd, env=None):
    proc = system.daemon(name, *cmd, env=env)
    daemons.append(proc)
    return proc


def mmcli(*args):
    return subprocess.run(["mmcli", *args], capture_output=True, text=True)


MM = "org.freedesktop.ModemManager1"
REGISTERED = 8  # MM_MODEM_STATE_REGISTERED


def file_bus():
    """The file's system bus, connected in this process on first use."""
    global system_bus
    system_bus = system_bus or dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    return system_bus


def mm_modem():
    """The properties of ModemManager's modem by interface, or None while it
    exports none; read on the file's system bus in this process (mmcli, run
    every half second, costs the emulated CPU more than the wait)."""
    try:
        objects = file_bus().get_object(MM, "/org/freedesktop/ModemManager1").GetManagedObjects(
            dbus_interface="org.freedesktop.DBus.ObjectManager")
    except dbus.DBusException:  # not on the bus yet
        return None
    return next((interfaces for path, interfaces in objects.items() if "/Modem/" in path), None)


def mm_state():
    modem = mm_modem()
    return modem and int(modem[MM + ".Modem"]["State"])


def mm_calls():
    modem = mm_modem()
    return bool(modem and modem.get(MM + ".Modem.Voice", {}).get("Calls"))


def setUpModule():
    try:
        start()
    except BaseException:
        keep_logs()
        raise


def start():
    global sim, control
    # ModemManager, the apps and mmcli meet on a system bus of their own:
    # NetworkManager on the machine's bus would take the modem down with the
    # airplane mode that another test file switches meanwhile.
    place = tempfile.mkdtemp(prefix="modem-bus-")
    os.chmod(place, 0o755)  # polkitd reaches it as its own user
    bus, os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = harness.start_bus(place, "system", any_user=True)
    daemons.append(bus)
    # ModemManager asks polkit whether a caller may enable the modem, dial,
    # ...: the bus starts it when asked for, as the system bus does.
    with open(os.path.join(place, "system-services", "org.freedesktop.PolicyKit1.service"), "w") as f:
        f.write("[D-BUS Service]\nName=org.freedesktop.PolicyKit1\n"
                f"Exec=/bin/sh -c 'exec env -u G_DEBUG DBUS_SYSTEM_BUS_ADDRESS={os.environ['DBUS_SYSTEM_BUS_ADDRESS']} "
                f"/usr/lib/polkit-1/polkitd >>{os.path.join(system.LOGS, 'polkitd.log')} 2>&1'\n")
    system.udev()
    sim = at_modem.Simulator(at_modem.PORT, log=os.path.join(system.LOGS, "at.log"))
    # Where ./dev modem in the machine plays the network.
    control = at_modem.ControlServer(sim)
    # The phone as a service, on the system bus before ModemManager is, as it
    # may well be on a device: it takes the SMS waiting on the SIM once the
    # system enables the modem. Notifications come up meanwhile.
    daemon("notifications", sys.executable, "-m", "dbusmock", "--template", "notification_daemon")
    open(os.path.join(os.environ["XDG_RUNTIME_DIR"], "wayland-0"), "w").close()
    phone = daemon("phone", program("phone", "phone"), "--service")
    wait_for(lambda: system_peer(phone.pid) or phone.poll() is not None, timeout=60, interval=0.2,
             what="phone on the system bus")
    mm = daemon("ModemManager", "ModemManager", "--debug", env=system.platform_env())
    # Probing a new port takes ModemManager a while (its probes time out on
    # what our modem does not answer); the machine's CPU is emulated.
    wait_for(lambda: mm_modem() or mm.poll() is not None, timeout=180, interval=0.5,
             what="ModemManager exporting the modem")
    if mm.poll() is not None:
        raise AssertionError("ModemManager ended: " + system.log("ModemManager"))
    # An SMS that came while the device was off waits in the SIM's memory.
    sim.receive_sms(*WAITING, when=WAITING_SENT)

    # The machine's emulated CPU is slow under three test files: give the mock time.
    wait_for(lambda: session_name("org.freedesktop.Notifications"), timeout=120, interval=0.2,
             what="the notification mock")
    wait_for(lambda: session_name("org.tamsel.Phone"), timeout=60, interval=0.2, what="phone on the bus")

    # Enabling is the system's call (NetworkManager's, on a device), not the apps'.
    enabled = []
    try:
        wait_for(lambda: enabled.append(mmcli("-m", "any", "--enable")) or enabled[-1].returncode == 0,
                 timeout=60, interval=1, what="the modem enabled")
    except AssertionError as e:
        raise AssertionError(f"{e}: {enabled[-1].stderr.strip()}") from None
    wait_for(lambda: mm_state() == REGISTERED, timeout=60, interval=0.5, what="the modem registered")


def system_peer(pid):
    """Whether the process is connected to the file's system bus."""
    bus = file_bus().get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    for name in bus.ListNames(dbus_interface="org.freedesktop.DBus"):
        try:
            if name.startswith(":") and bus.GetConnectionUnixProcessID(
                    name, dbus_interface="org.freedesktop.DBus") == pid:
                return True
        except dbus.DBusException:  # gone meanwhile
            continue
    return False


def session_name(name):
    """Whether the name has an owner on the session bus, asked in this
    process (a gdbus run costs the emulated CPU more than the wait)."""
    return dbus.SessionBus().name_has_owner(name)


def tearDownModule():
    for proc in reversed(daemons):
        stop(proc)
    if control:
        control.close()
    if sim:
        sim.close()
    keep_logs()


def keep_logs():
    """What ModemManager, polkit, the phone and the modem said, kept in the
    build folder for a look after the machine is gone: build/vm-logs/modem/
    and the classes this machine ran (Calls, Messages, Calls+Messages), as
    machines side by side may each run a part of the file."""
    parts = os.environ.get("TAMSEL_VM_PARTS", "").split()
    ran = "+".join(sorted({n.split(".")[1] for n in parts if "." in n})) or "all"
    keep = os.environ.get("TAMSEL_VM_MODEM_LOGS") or os.path.join(program("vm-logs", "modem"), ran)
    shutil.rmtree(keep, ignore_errors=True)
    os.makedirs(keep)
    for name in ("at.log", "ModemManager.log", "phone.log", "polkitd.log"):
        if os.path.exists(os.path.join(system.LOGS, name)):
            shutil.copy(os.path.join(system.LOGS, name), keep)


# --- the apps as a user sees them

def running(app_name):
    """The app on the accessibility bus, or None: a service that never showed
    its window is not there yet."""
    try:
        return a11y.app(app_name, timeout=1)
    except AssertionError:
        return None


def showing(app_name, *texts):
    """Whether each text is the name of a showing object, all read in one
    walk (each walk asks the app for the children of every showing object)."""
    left = set(texts)
    for acc in a11y.walk(running(app_name)):
        try:
            left.discard(acc.name)
        except Exception:  # gone while the tree changes
            continue
        if not left:
            return True
    return not left


def press(app_name, name):
    """Clicks the showing button of that name, through its accessible action."""
    button = wait_for(lambda: a11y.find(a11y.app(app_name), name, "button"), timeout=30,
                      what=f"the {name!r} button")
    a11y.act(button, "click")


def keys(app_name, digits):
    """Presses dial pad keys: buttons named by their labels, the digit first
    ("5 JKL"), each looked up when it is pressed (the page in front may still
    be changing, and a button found before may be gone)."""
    for digit in digits:
        button = wait_for(lambda: a11y.find(a11y.app(app_name), lambda name: name.split(" ")[0] == digit,
                                            "button"),
                          timeout=30, what=f"the dial pad key {digit}")
        a11y.act(button, "click")


def records(name):
    """The fields of each line of one of the suite's record files ("calls", "messages")."""
    try:
        with open(os.path.join(DATA, name)) as f:
            return [line.split("\t") for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


def call_log():
    return records("calls")


def store():
    return records("messages")


def dev_modem(*args):
    """./dev modem as a developer types it in the machine; its one line of output."""
    done = subprocess.run([os.path.join(SOURCE, "dev"), "modem", *args], capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"./dev modem {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout.strip()


def notifications():
    proxy = dbus.SessionBus().get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
    calls = proxy.GetMethodCalls("Notify", dbus_interface="org.freedesktop.DBus.Mock")
    return [(str(args[3]), str(args[4])) for _, args in calls]


class Calls(unittest.TestCase):
    """Calls on the one ModemManager, phone service and simulated network of
    the machine: each case leaves no call up and the phone off its call
    page, for whichever case comes next (or none: each may run on a machine
    of its own)."""

    def tearDown(self):
        if sim.calls:
            sim.far_hangup()
        wait_for(lambda: not mm_calls(), timeout=60, interval=0.2, what="ModemManager without calls")
        wait_for(lambda: not showing("phone", "Incoming call") and
                 not a11y.find(running("phone"), "Hang Up", "button"), timeout=60, what="the phone off its call page")

    def test_incoming_call_rings_is_answered_with_ATA_and_takes_tones(self):
        mark = sim.mark()
        self.assertEqual(dev_modem("call", "+15551234"), "modem: ring +15551234: done by the machine's modem")
        wait_for(lambda: showing("phone", "Incoming call", "+15551234"), timeout=60,
                 what="the call page with the caller")
        press("phone", "Answer")
        sim.wait_command(lambda c: c == "ATA", after=mark)
        wait_for(lambda: a11y.find(a11y.app("phone"), "Hang Up", "button"), timeout=60, what="the in-call controls")
        press("phone", "Keypad")
        keys("phone", "5#")
        sim.wait(lambda: sim.dtmf.endswith("5#"), timeout=60, what="the tones on the line")
        self.assertTrue(any(c.startswith("AT+VTS=") for c in sim.commands()[mark:]))

    def test_outgoing_call_from_the_dial_pad_dials_and_hangs_up(self):
        subprocess.run([program("phone", "phone")], timeout=60)  # shows the running service's window
        # First on its machine, the window is new (after a call it was there already).
        wait_for(lambda: running("phone"), timeout=120, interval=0.5, what="the phone's window")
        mark = sim.mark()
        keys("phone", "5550123")
        wait_for(lambda: showing("phone", "5550123"), timeout=30, what="the digits")
        press("phone", "Call")
        sim.wait_command(lambda c: c.upper().startswith("ATD"), after=mark)
        self.assertIn("ATD5550123;", sim.commands()[mark:])
        sim.far_alerting()
        dev_modem("answer")
        wait_for(lambda: a11y.find(a11y.app("phone"), lambda name: re.fullmatch(r"\d+:\d\d", name)), timeout=60,
                 what="the call counting its time")
        mark = sim.mark()
        press("phone", "Hang Up")
        sim.wait_command(lambda c: c == "AT+CHUP", after=mark)
        wait_for(lambda: call_log() and call_log()[-1][1:3] == ["out", "1"], timeout=60, what="the call logged")
        self.assertEqual(call_log()[-1][4], "5550123")

    def test_missed_call_is_logged_and_announced_with_a_number_that_came_late(self):
        sim.ring("+15559876", late_clip=True)
        wait_for(lambda: showing("phone", "Incoming call", "+15559876"), timeout=60, what="the call page")
        dev_modem("hangup")
        wait_for(lambda: any(r[1:] == ["in", "0", "0", "+15559876"] for r in call_log()), timeout=60,
                 what="the missed call in the log")
        wait_for(lambda: ("Missed call", "+15559876") in notifications(), timeout=60,
                 what="the missed call announced")


class Messages(unittest.TestCase):
    """SMS on the one ModemManager, phone service and simulated network: the
    cases run in their order, each on what the one before left (the
    conversation a reply goes to)."""

    def test_1_an_sms_waiting_on_the_sim_is_taken_with_its_time_once_the_modem_is_enabled(self):
        stamp = WAITING_SENT.astimezone().strftime("%Y-%m-%d %H:%M")
        wait_for(lambda: [stamp, "in", *WAITING] in store(), timeout=60,
                 what="the waiting SMS in the store")
        wait_for(lambda: WAITING in notifications(), timeout=60, what="the waiting SMS announced")
        sim.wait(lambda: not any(sim.stored().values()), what="the modem's memory empty")

    def test_2_incoming_sms_is_stored_announced_and_deleted_on_the_modem(self):
        mark = sim.mark()
        dev_modem("sms", "+15552468", "Are we still on for tonight?")
        wait_for(lambda: any(r[1:] == ["in", "+15552468", "Are we still on for tonight?"] for r in store()),
                 timeout=60, what="the SMS in the store")
        wait_for(lambda: ("+15552468", "Are we still on for tonight?") in notifications(), timeout=60,
                 what="the SMS announced")
        sim.wait_command(lambda c: c.startswith("AT+CMGD="), after=mark)
        sim.wait(lambda: not any(sim.stored().values()), what="the modem's memory empty")

    def test_3_a_reply_typed_in_messages_goes_out_with_CMGS(self):
        wait_for(lambda: store(), timeout=60, what="a conversation")  # the case before left one
        messages = daemon("messages", program("messages", "messages"))
        row = wait_for(lambda: a11y.find(a11y.app("messages"), "+15552468"), timeout=60, what="the conversation")
        a11y.click(row, "Messages")
        entry = wait_for(lambda: a11y.find(a11y.app("messages"), lambda name: True, "text"), timeout=30,
                         what="the message entry")
        a11y.click(entry, "Messages")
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


if __name__ == "__main__":
    unittest.main()
