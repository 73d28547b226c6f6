"""The real system services of the machine, started the way a device's service
manager would, once per test file that needs them; each waits until the
service answers. Everything started here ends with the machine."""
import contextlib
import fcntl
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
from tamsel_test import wait_for  # noqa: E402

LOGS = tempfile.mkdtemp(prefix="services-")


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, check=True, **kw).stdout


def daemon(name, *cmd, env=None):
    """A long-running service, its output in a log of its own, outside the test's process group."""
    log = open(os.path.join(LOGS, name + ".log"), "w")
    return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True, env=env)


def platform_env():
    """The environment for a service of the platform: without the test
    suite's G_DEBUG=fatal-criticals, meant for our own programs (polkitd, for
    one, logs a critical for every actions folder it does not find, and would
    abort on the first)."""
    return {k: v for k, v in os.environ.items() if k != "G_DEBUG"}


def log(name):
    with open(os.path.join(LOGS, name + ".log")) as f:
        return f.read()


def still_running(proc, name):
    """Fails with the service's log once it has ended."""
    if proc.poll() is not None:
        raise AssertionError(f"{name} ended: " + log(name))


@contextlib.contextmanager
def rfkill_held():
    """rfkill is the machine's, and the files run side by side: a test that
    switches radios, or needs them as they are, holds this meanwhile."""
    with open("/run/tamsel-rfkill.lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


SYSTEM_BUS = "/run/dbus/system_bus_socket"
_machine_bus = None


def system_bus():
    if os.path.exists(SYSTEM_BUS):
        return
    os.makedirs("/run/dbus", exist_ok=True)
    run("dbus-daemon", "--system", "--fork")
    wait_for(lambda: os.path.exists(SYSTEM_BUS), what="the system bus")


def on_system_bus(name):
    """Whether a service has its name on the machine's system bus, asked in
    this process: a gdbus or nmcli run a few times a second would cost the
    emulated CPU more than the service it waits for takes to start."""
    global _machine_bus
    import dbus  # here: only a file that waits for a system service pays for the import
    if _machine_bus is None:
        _machine_bus = dbus.bus.BusConnection("unix:path=" + SYSTEM_BUS)
    return bool(_machine_bus.name_has_owner(name))


def udev():
    """NetworkManager and ModemManager take only the devices udev has seen:
    the machine's boot started udevd and announced every device to it once
    (vm/boot.d/30-udev); this waits until udev has taken them, and whatever
    came since. Announcing them again would have udev (and ModemManager,
    which another file may run meanwhile) take every device anew."""
    # The initramfs's udevd leaves its socket behind in /run: ask, not look.
    def answers():
        return subprocess.run(["udevadm", "control", "--ping"], capture_output=True).returncode == 0
    if not answers():  # a machine booted without the step
        subprocess.run(["/usr/lib/systemd/systemd-udevd", "--daemon"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(answers, interval=0.2, what="udevd")
        run("udevadm", "trigger", "--action=add")
    run("udevadm", "settle")


def network_manager():
    system_bus()
    udev()
    # --debug: its log on standard error, into ours.
    proc = daemon("NetworkManager", "NetworkManager", "--no-daemon", "--debug", "--log-level=INFO")
    wait_for(lambda: on_system_bus("org.freedesktop.NetworkManager") or proc.poll() is not None,
             timeout=60, interval=0.2, what="NetworkManager running")
    still_running(proc, "NetworkManager")
    return proc


def bluetoothctl(*args):
    """bluetoothctl's answer; it waits for ever where bluetoothd is not there."""
    try:
        return subprocess.run(["bluetoothctl", *args], capture_output=True, text=True, timeout=10).stdout
    except subprocess.TimeoutExpired:
        return ""


def bluetoothd():
    """bluetoothd, once it is on the system bus; it takes controllers as they come."""
    system_bus()
    proc = daemon("bluetoothd", "/usr/libexec/bluetooth/bluetoothd", "--nodetach", "--debug")
    wait_for(lambda: on_system_bus("org.bluez") or proc.poll() is not None,
             timeout=60, interval=0.2, what="bluetoothd on the bus")
    still_running(proc, "bluetoothd")
    return proc
