"""debugd with both transports on a machine that is no USB device: USB gives
up with one line, TCP serves the real adb client, and SIGTERM ends it well."""
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
from adb_host import AdbServer  # noqa: E402
from tamsel_test import free_port, program  # noqa: E402
from lines import Lines  # noqa: E402

GADGET = "/sys/kernel/config/usb_gadget/g1"


def adb(server_port, *args, timeout=60):
    return subprocess.run(["adb", "-P", str(server_port), *args], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


NO_GADGET = "debugd: USB: no USB gadget (the device is not a USB device)"
TAKEN = ("Address already in use (os error 98)",)


def start(*args):
    return subprocess.Popen([program("debugd", "debugd"), *args], stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)


def finish(daemon):
    if daemon.poll() is None:
        daemon.kill()
        daemon.wait()


def both_transports(server, keys, signum):
    """TCP goes on serving after USB gave up; the signal ends it with status 0."""
    for _ in range(5):
        port = free_port()
        daemon = start("--usb", "--tcp", str(port), "--keys", keys)
        log = Lines(daemon)
        listening = f"debugd: listening on 127.0.0.1:{port}"
        if log.until(listening, *(f"debugd: 127.0.0.1:{port}: {e}" for e in TAKEN)) == listening:
            break
        finish(daemon)  # someone took the port in between: another one
    try:
        log.until(NO_GADGET)

        serial = f"127.0.0.1:{port}"
        r = adb(server, "connect", serial)
        assert f"connected to {serial}" in r.stdout, (r.stdout, r.stderr)
        r = adb(server, "-s", serial, "wait-for-device")
        assert r.returncode == 0, r.stderr
        r = adb(server, "-s", serial, "shell", "echo usb-less")
        assert r.stdout.strip() == "usb-less", (r.stdout, r.stderr)
        adb(server, "disconnect", serial)

        daemon.send_signal(signum)
        status = daemon.wait(timeout=30)
        lines = log.rest()
        assert status == 0, (signum, status, lines)
        assert [line for line in lines if "USB" in line] == [NO_GADGET], lines
        print(signal.Signals(signum).name, lines)
    finally:
        finish(daemon)


def usb_alone(keys):
    """With nothing else to serve the daemon ends by itself, with status 0."""
    daemon = start("--usb", "--keys", keys)
    try:
        status = daemon.wait(timeout=30)
        lines = Lines(daemon).rest()
        assert status == 0, (status, lines)
        assert lines == [NO_GADGET], lines
        print("--usb alone", lines)
    finally:
        finish(daemon)


def main():
    if os.path.exists(GADGET):
        print("this machine has a USB gadget; not touching it")
        return 77
    # The adb server makes its key on first start; the daemon trusts it.
    host = AdbServer()
    server = host.port
    try:
        keys = os.path.join(os.environ["TAMSEL_TEST_TMP"], "adb_keys")
        with open(keys, "w") as out:
            out.write(host.pubkey)
        for signum in (signal.SIGTERM, signal.SIGINT):
            both_transports(server, keys, signum)
        usb_alone(keys)
    finally:
        host.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
