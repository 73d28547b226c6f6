#!/usr/bin/env python3
"""Runs one test command in a private world of its own.

Every run gets a fresh HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CONFIG_HOME and
XDG_CACHE_HOME under one temporary folder (TAMSEL_TEST_TMP), so no test sees
another's files. Options add:

  --bus         a private session bus (DBUS_SESSION_BUS_ADDRESS)
  --system-bus  a private "system" bus (DBUS_SYSTEM_BUS_ADDRESS)
  --display     an Xvfb display (DISPLAY, GDK_BACKEND=x11)
  --a11y        the accessibility bus and registry (implies --bus and --display)
  --tools       an empty fake-tools folder first on PATH (TAMSEL_TOOLS,
                TAMSEL_TOOL_LOG); see tests/support/fake_tools.hpp

Everything started is stopped when the command ends, whatever its status.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading


def start_bus(tmp, name, any_user=False):
    """A bus of its own in `tmp`; with `any_user`, other users' processes
    (a daemon that drops to its own user) may connect as well."""
    sock = os.path.join(tmp, name + ".sock")
    config = os.path.join(tmp, name + ".conf")
    with open(config, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={sock}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    {'<allow user="*"/>' if any_user else ''}
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <servicedir>{os.path.join(tmp, name + '-services')}</servicedir>
</busconfig>
""")
    os.makedirs(os.path.join(tmp, name + "-services"), exist_ok=True)
    proc = subprocess.Popen(
        ["dbus-daemon", "--nofork", "--nosyslog", "--print-address", "--config-file", config],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
        start_new_session=True)
    threading.Thread(target=pass_on, args=(proc.stderr,), daemon=True).start()
    address = proc.stdout.readline().decode().strip()
    if not address:
        sys.exit(f"harness: {name} bus did not start")
    return proc, address


def pass_on(stream):
    """Copies a bus's diagnostics to our stderr but for the one about raising
    its descriptor limit: run as root where that is not allowed (a container),
    it fails at every start and keeps the limit it has."""
    for line in stream:
        if b"Failed to set fd limit" not in line:
            sys.stderr.buffer.write(line)
            sys.stderr.buffer.flush()
    stream.close()


def start_display(screen="1280x1024x24"):
    r, w = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            sys.exit("harness: Xvfb did not start")
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bus", action="store_true")
    ap.add_argument("--system-bus", action="store_true")
    ap.add_argument("--display", action="store_true")
    ap.add_argument("--a11y", action="store_true")
    ap.add_argument("--tools", action="store_true")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        ap.error("no command")
    if args.a11y:
        args.bus = args.display = True

    tmp = tempfile.mkdtemp(prefix="tamsel-test-")
    env = dict(os.environ)
    for key in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "DISPLAY",
                "WAYLAND_DISPLAY", "XAUTHORITY", "LANGUAGE", "LC_ALL", "LC_MESSAGES"):
        env.pop(key, None)
    dirs = {"HOME": "home", "XDG_RUNTIME_DIR": "run", "XDG_DATA_HOME": "home/.local/share",
            "XDG_CONFIG_HOME": "home/.config", "XDG_CACHE_HOME": "home/.cache"}
    for key, sub in dirs.items():
        path = os.path.join(tmp, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[key] = path
    env["TAMSEL_TEST_TMP"] = tmp
    env["GSETTINGS_BACKEND"] = "memory"
    env["LANG"] = env.get("LANG", "C.UTF-8")
    env["NO_AT_BRIDGE"] = "1"
    env["GTK_A11Y"] = "none"
    env["ADW_DISABLE_PORTAL"] = "1"
    env["GDK_DEBUG"] = "no-portals"

    children = []
    try:
        if args.bus:
            proc, env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(tmp, "session")
            children.append(proc)
        if args.system_bus:
            proc, env["DBUS_SYSTEM_BUS_ADDRESS"] = start_bus(tmp, "system")
            children.append(proc)
        if args.display:
            # The toolkit's never-freed caches under a display: see meson.build.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "").replace("detect_leaks=1", "detect_leaks=0")
            proc, env["DISPLAY"] = start_display()
            children.append(proc)
            env["GDK_BACKEND"] = "x11"
            env["GSK_RENDERER"] = "cairo"
        if args.a11y:
            del env["NO_AT_BRIDGE"]
            del env["GTK_A11Y"]
            launcher = "/usr/libexec/at-spi-bus-launcher"
            if os.path.exists(launcher):
                children.append(subprocess.Popen([launcher], env=env, start_new_session=True,
                                                 stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL))
        if args.tools:
            tools = os.path.join(tmp, "tools")
            os.makedirs(tools)
            env["TAMSEL_TOOLS"] = tools
            env["TAMSEL_TOOL_LOG"] = os.path.join(tmp, "tools.log")
            env["PATH"] = tools + os.pathsep + env.get("PATH", "")

        test = subprocess.Popen(command, env=env, start_new_session=True)

        def forward(signum, _frame):
            test.send_signal(signum)
        signal.signal(signal.SIGTERM, forward)
        signal.signal(signal.SIGINT, forward)
        status = test.wait()
        # Leave no stray child of the test behind.
        try:
            os.killpg(test.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    finally:
        for proc in reversed(children):
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        if os.environ.get("TAMSEL_KEEP_TMP"):
            print(f"harness: kept {tmp}", file=sys.stderr)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
