"""settings through the accessibility tree and the keyboard, as a screen
reader user and a keyboard user meet it: every page (the main list, each
category page and the Wi-Fi password dialog, over fixture tools) has a name
for everything that takes the focus or acts; typing searches, Enter opens the
first row found, Alt+Left goes back, Ctrl+W closes the window and Ctrl+Q
quits."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import tamsel_test as t  # noqa: E402

import pyatspi  # noqa: E402

SETTINGS = t.program("settings", "settings")

TOOLS = {
    "nmcli": 'case "$*" in\n'
             '  "-t -f WIFI,WWAN radio all") echo enabled:enabled ;;\n'
             '  "radio wifi") echo enabled ;;\n'
             '  "-t -f NAME,TYPE connection show --active") echo Home:802-11-wireless ;;\n'
             '  "-t -f TYPE device") printf "wifi\\ngsm\\n" ;;\n'
             '  "-t -f IN-USE,SSID,SIGNAL,SECURITY dev wifi list") printf "*:Home:80:WPA2\\n:Cafe:60:\\n:Office:40:WPA2\\n" ;;\n'
             '  "-t -f NAME connection show") echo Home ;;\n'
             '  "-t -f NAME connection show --active") echo Home ;;\n'
             '  *) exit 1 ;;\n'
             'esac',
    "bluetoothctl": 'case "$*" in\n'
                    '  show) printf "Controller 00:11\\n\\tPowered: yes\\n" ;;\n'
                    '  "devices Paired") echo "Device AA:BB:CC:DD:EE:FF My Headset" ;;\n'
                    '  "info AA:BB:CC:DD:EE:FF") printf "\\tConnected: yes\\n" ;;\n'
                    'esac',
    "wpctl": 'case "$1" in get-volume) echo "Volume: 0.40" ;; esac',
    "uname": "echo 6.12.0",
    "df": 'printf "Filesystem 1K-blocks Used Available Use%% Mounted on\\n/dev/sda 30832636 12345678 17000000 43%% /\\n"',
    "rfkill": "true",
}

# Search words that find each category page first, and the page's title.
PAGES = [("wlan", "Wi-Fi"), ("headphones", "Bluetooth"), ("cellular", "Mobile Service"),
         ("brightness", "Display & Brightness"), ("background", "Wallpaper"), ("microphone", "Sound"),
         ("memory", "General")]

# What acts or takes the focus without being a control of its own: these
# hold a named control, or are the window's own frame.
CONTAINERS = {pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, pyatspi.ROLE_PANEL, pyatspi.ROLE_FILLER,
              pyatspi.ROLE_SCROLL_PANE, pyatspi.ROLE_VIEWPORT, pyatspi.ROLE_LIST, pyatspi.ROLE_GROUPING,
              pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT}


def write_tools():
    folder = os.environ["TAMSEL_TOOLS"]
    for name, body in TOOLS.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)


def app():
    for a in pyatspi.Registry.getDesktop(0):
        if a is not None and a.name == "settings":
            return a
    return None


def walk(acc, depth=0):
    """Every showing object under `acc`."""
    if acc is None or depth > 60:
        return
    try:
        # The application object itself is never "showing".
        if depth > 0 and not acc.getState().contains(pyatspi.STATE_SHOWING):
            return
        yield acc
        children = list(acc)
    except Exception:  # objects come and go while pages change
        return
    for child in children:
        yield from walk(child, depth + 1)


def acts(acc):
    try:
        return acc.queryAction().nActions > 0
    except NotImplementedError:
        return False


def unnamed(root):
    """Showing objects that take the focus or act, and have no name."""
    out = []
    for acc in walk(root):
        try:
            if acc.getRole() in CONTAINERS or acc.name:
                continue
            if acc.getState().contains(pyatspi.STATE_FOCUSABLE) or acts(acc):
                out.append(f"{acc.getRoleName()} under {acc.parent.getRoleName()} {acc.parent.name!r}")
        except Exception:
            continue
    return out


def showing(name, role=None):
    root = app()
    for acc in walk(root):
        try:
            if acc.name == name and (role is None or acc.getRole() == role):
                return acc
        except Exception:
            continue
    return None


def keys(*names):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *names], check=True)


def typed(text):
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)


def click(acc):
    """A mouse click in the middle of an object, as the user makes it."""
    x, y, w, h = acc.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    win = windows()[0]
    subprocess.run(["xdotool", "mousemove", "--window", win, str(x + w // 2), str(y + h // 2),
                    "click", "1"], check=True)


def windows():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Settings$"],
                       capture_output=True, text=True)
    return r.stdout.split()


class Settings(unittest.TestCase):
    def setUp(self):
        write_tools()
        self.proc = subprocess.Popen([SETTINGS], stdin=subprocess.DEVNULL)
        self.addCleanup(t.stop, self.proc)
        win = t.wait_for(windows, timeout=30, what="the settings window")[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", win], check=True)
        t.wait_for(lambda: showing("Home"), timeout=30, what="the Wi-Fi status")

    def open_page(self, word, title):
        keys("ctrl+f", "ctrl+a")
        typed(word)
        keys("Return")
        # The page's own header: its title and the way back.
        t.wait_for(lambda: showing("Back") and showing(title) and not showing("Search settings"),
                   timeout=20, what=f"the {title} page")

    def back(self):
        keys("alt+Left")
        t.wait_for(lambda: showing("Search settings") and not showing("Back"), timeout=20,
                   what="the main list")

    def test_every_page_names_its_controls_and_the_keyboard_gets_around(self):
        problems = {"main list": unnamed(app())}
        for word, title in PAGES:
            self.open_page(word, title)
            if title == "Wi-Fi":
                t.wait_for(lambda: showing("Office"), timeout=20, what="the networks")
                # The row's icons say what they show.
                self.assertIsNotNone(showing("Secured"))
                self.assertIsNotNone(showing("Signal strength 80%"))
            if title == "Bluetooth":
                t.wait_for(lambda: showing("My Headset"), timeout=20, what="the devices")
            if title == "Sound":
                t.wait_for(lambda: showing("Speaker volume"), timeout=20, what="the volumes")
            problems[title] = unnamed(app())
            if title == "Wi-Fi":
                # A secured network without a profile asks for its password.
                click(showing("Office"))
                t.wait_for(lambda: showing("Enter the network's password"), timeout=20,
                           what="the password dialog")
                problems["password dialog"] = unnamed(app())
                keys("Escape")
                t.wait_for(lambda: not showing("Enter the network's password"), timeout=20,
                           what="the dialog gone")
            self.back()
        self.assertEqual({k: v for k, v in problems.items() if v}, {})

        # Typing on the list searches at once; nothing found says so.
        typed("zzz")
        t.wait_for(lambda: showing("No Results"), timeout=20, what="No Results")

        keys("ctrl+w")
        t.wait_for(lambda: self.proc.poll() is not None, timeout=20, what="the app ended with its window")

    def test_ctrl_q_quits(self):
        keys("ctrl+q")
        t.wait_for(lambda: self.proc.poll() is not None, timeout=20, what="the app quit")
        self.assertEqual(self.proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
