"""settings: time from start to the first painted frame (the X server's
damage report on its window, not the window's map) against the minimal app
started the same way, samples interleaved. The system tools are stand-ins
that answer after a delay like a busy real system, and in a second round
bluetoothctl never answers, as where bluetoothd is not running."""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import BUILD, first_frames, spread  # noqa: E402

# The ratio of medians is wanted within 1.15. Of 11 samples it moved by more
# than that margin from run to run on a busy shared machine (1.11 to 1.21 in
# six rounds in a row at load 10); of 21, interleaved, by about half as much
# (1.09 to 1.14).
SAMPLES = 21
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


def main():
    minimal = [os.path.join(BUILD, "bench", "minimal-app")]
    settings = [os.path.join(BUILD, "settings", "settings")]
    # On a shared machine the load decides how wide the spreads are.
    print(f"settings figures of {time.strftime('%Y-%m-%d %H:%M')} on {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.0f} at the start")
    for hang in (False, True):
        with tempfile.TemporaryDirectory() as folder:
            tools(folder, hang)
            env = dict(os.environ, GDK_BACKEND="x11", PATH=folder + ":" + os.environ["PATH"])
            times = first_frames([minimal, settings], env, SAMPLES,
                                 bus_names=[None, "org.tamsel.Settings"])
            if times is None:
                print("settings first painted frame: a program drew no frame")
                return 1
            base, ours = times
            what = ("bluetoothctl never answering" if hang
                    else f"tools answering after {DELAY * 1000:.0f} ms")
            print(f"settings first painted frame, {what} ({SAMPLES} interleaved samples, "
                  f"min/median/max): {spread(ours)}, minimal app {spread(base)}, ratio of medians "
                  f"{statistics.median(ours) / statistics.median(base):.2f}, of minima "
                  f"{min(ours) / min(base):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
