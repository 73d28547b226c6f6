"""settings: time from start to the first painted frame (the X server's
damage report on its window, not the window's map) against the minimal app
started the same way, samples interleaved. The system tools are stand-ins
that answer after a delay like a busy real system, and in a second round
bluetoothctl never answers, as where bluetoothd is not running."""
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import BUILD  # noqa: E402

SAMPLES = 11
DELAY = 0.05  # seconds each tool takes to answer

ANSWERS = {
    "nmcli": 'case "$*" in\n'
             '  "-t -f WIFI,WWAN radio all") echo enabled:enabled ;;\n'
             '  "radio wifi") echo enabled ;;\n'
             '  "-t -f NAME,TYPE connection show --active") echo Home:802-11-wireless ;;\n'
             '  "-t -f TYPE device") printf "wifi\\nloopback\\n" ;;\n'
             'esac',
    "bluetoothctl": 'printf "Controller 00:11:22:33:44:55\\n\\tPowered: yes\\n"',
    "rfkill": "true",
}


def tools(folder, hang_bluetooth):
    for name, body in ANSWERS.items():
        if hang_bluetooth and name == "bluetoothctl":
            body = "exec sleep 1000"
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\nsleep {DELAY}\n{body}\n")
        os.chmod(path, 0o755)


def first_frame(argv, env):
    r = subprocess.run([os.path.join(BUILD, "bench", "first-frame")] + argv, env=env,
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        return None
    return float(r.stdout.strip())


def spread(values):
    return (f"{min(values):.0f}/{statistics.median(values):.0f}/{max(values):.0f} ms")


def main():
    minimal = [os.path.join(BUILD, "bench", "minimal-app")]
    settings = [os.path.join(BUILD, "settings", "settings")]
    for hang in (False, True):
        with tempfile.TemporaryDirectory() as folder:
            tools(folder, hang)
            env = dict(os.environ, GDK_BACKEND="x11", PATH=folder + ":" + os.environ["PATH"])
            ours, base = [], []
            for _ in range(SAMPLES):
                for argv, into in ((minimal, base), (settings, ours)):
                    t = first_frame(argv, env)
                    if t is None:
                        print(f"settings first painted frame: {argv[0]} drew no frame")
                        return 1
                    into.append(t)
            what = ("bluetoothctl never answering" if hang
                    else f"tools answering after {DELAY * 1000:.0f} ms")
            print(f"settings first painted frame, {what} ({SAMPLES} interleaved samples, "
                  f"min/median/max): {spread(ours)}, minimal app {spread(base)}, ratio of medians "
                  f"{statistics.median(ours) / statistics.median(base):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
