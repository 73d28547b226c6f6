"""Helpers for Python tests run under tests/harness.py."""
import os
import random
import socket
import subprocess
import time

BUILD = os.environ.get("TAMSEL_BUILD_ROOT", "build")
SOURCE = os.environ.get("TAMSEL_SOURCE_ROOT", ".")


def program(*parts):
    """Path of a built program, e.g. program('herald', 'herald')."""
    return os.path.join(BUILD, *parts)


def free_port():
    """A TCP port on the loopback address that nothing is bound to right now.
    It is taken from below the range the kernel gives outgoing connections
    their own ports from: tests that open crowds of connections would take
    such a port before the program meant to listen there binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(100):
        port = random.randrange(max(1024, low // 2), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=10.0, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def name_has_owner(name, system=False):
    r = subprocess.run(
        ["gdbus", "call", "--system" if system else "--session", "--dest", "org.freedesktop.DBus",
         "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
         name], capture_output=True, text=True)
    return r.returncode == 0 and "true" in r.stdout


def start_dbusmock(template=None, name=None, path="/", interface=None, system=True):
    """Starts python3-dbusmock on the private system (or session) bus and waits
    until its name is owned. Give a template, or name/path/interface for a
    plain mock object."""
    cmd = ["python3", "-m", "dbusmock"]
    if system:
        cmd.append("--system")
    if template:
        cmd += ["--template", template]
    else:
        cmd += [name, path, interface]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    bus_name = name or {"modemmanager": "org.freedesktop.ModemManager1"}.get(template, template)
    wait_for(lambda: name_has_owner(bus_name, system) or proc.poll() is not None,
             what=f"{bus_name} on the bus")
    if proc.poll() is not None:
        raise AssertionError(f"dbusmock {template or name} exited with {proc.returncode}")
    return proc


def stop(proc, timeout=5):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
