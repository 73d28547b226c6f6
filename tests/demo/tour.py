"""The unattended tour of a demo session, done as a visitor of the device page
would: headless Chromium opens the page, and every tap is a mouse click on
it. The accessibility tree says where a widget is and when the screen shows
what a step expects; every step leaves a picture of the device (and, where
there is no window to show, the text it produced) in the tour folder, and
fails loudly when what should have happened did not."""
import json
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
import devtools  # noqa: E402

MOCK = os.path.join(TOP, "tests", "support", "mm_mock.py")
NUMBER = "+15551234"
# The middle of the pixels of one colour on the screen, within the columns
# from LEFT on: how the buttons that carry no name are found.
FIND_COLOR = """((test, left) => {
  const c = document.querySelector('#display canvas');
  if (!c || !c.width) return null;
  const d = c.getContext('2d').getImageData(left, 0, c.width - left, c.height).data;
  const w = c.width - left;
  let n = 0, sx = 0, sy = 0;
  for (let i = 0; i < d.length; i += 4) {
    if (test(d[i], d[i + 1], d[i + 2])) {
      const p = i / 4; n++; sx += left + p % w; sy += Math.floor(p / w);
    }
  }
  return n > 200 ? [sx / n, sy / n, n] : null;
})(TEST, LEFT)"""
GREEN = "(r, g, b) => g > 170 && r < 110 && b < 150"  # the answer button
RED = "(r, g, b) => r > 200 && g < 90 && b < 90"  # decline and hang up
BLUE = "(r, g, b) => b > 200 && r < 90 && g > 100 && g < 160"  # the send button


class Tour:
    def __init__(self, session, folder):
        self.s = session
        self.env = session.env
        self.dir = folder
        os.makedirs(folder, exist_ok=True)
        self.data = self.env["XDG_DATA_HOME"]
        self.feed = socket.socket(socket.AF_UNIX)
        self.feed.connect(os.path.join(self.env["XDG_RUNTIME_DIR"], "tamsel-notify.sock"))
        self.feed.settimeout(0.1)
        self.feed_text = ""
        self.browser = devtools.Browser(session.device.url(), 960, 1000)
        self.page = self.browser.page
        self.page.wait("document.body.dataset.screen === 'up'", "the device's screen on the page")

    def say(self, text):
        print(f"tour: {text}", flush=True)

    def mock(self, *args):
        r = subprocess.run([sys.executable, MOCK, *args], env=self.env, capture_output=True,
                           text=True, timeout=30)
        if r.returncode != 0:
            raise SystemExit(f"tour: modem {args[0]} failed: {r.stderr.strip()}")
        return r.stdout.strip()

    def wait(self, predicate, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        self.shot("failed.png")
        self.dump()
        raise SystemExit(f"tour: timed out waiting for {what}")

    def feed_has(self, text):
        try:
            while True:
                chunk = self.feed.recv(65536)
                if not chunk:
                    break
                self.feed_text += chunk.decode("utf-8", "replace")
        except (socket.timeout, BlockingIOError):
            pass
        return text in self.feed_text

    def file_has(self, name, text):
        try:
            with open(os.path.join(self.data, "tamsel", name), encoding="utf-8", errors="replace") as f:
                return text in f.read()
        except FileNotFoundError:
            return False

    def note(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    # The page.

    def shot(self, name):
        """A picture of the device as the page shows it."""
        r = self.page.evaluate("(() => { const r = document.getElementById('device')"
                               ".getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()")
        import base64
        data = self.page.call("Page.captureScreenshot", format="png", clip={
            "x": r[0] - 12, "y": r[1] - 12, "width": r[2] + 24, "height": r[3] + 24, "scale": 1})["data"]
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        self.say(f"saved {path}")

    def settle(self):
        """Waits until the screen stops changing (transitions end), so a
        picture shows one page, not two."""
        last, still = None, 0
        deadline = time.monotonic() + 10
        while still < 3 and time.monotonic() < deadline:
            now = self.page.evaluate(
                "(() => { const c = document.querySelector('#display canvas'); if (!c) return '';"
                " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                " let h = 0; for (let i = 0; i < d.length; i += 97) h = (h * 31 + d[i]) | 0;"
                " return String(h); })()")
            still = still + 1 if now == last else 0
            last = now
            time.sleep(0.15)

    def origin(self):
        return self.page.evaluate("(() => { const r = document.getElementById('display')"
                                  ".getBoundingClientRect(); return [r.x, r.y]; })()")

    def tap_screen(self, x, y, touch=False):
        ox, oy = self.origin()
        (self.page.tap if touch else self.page.click)(ox + x, oy + y)

    def tap_color(self, test, what, left=0):
        script = FIND_COLOR.replace("TEST", test).replace("LEFT", str(left))
        x, y, _ = self.wait(lambda: self.page.evaluate(script), what)
        self.tap_screen(x, y)

    def tap_home_icon(self, app):
        path = os.path.join(self.s.apps.state, "home.json")
        places = self.wait(lambda: os.path.exists(path) and json.load(open(path)), "the home screen")
        x, y, w, h = places[app]
        # A finger, as on a phone; everything else is clicked with a mouse.
        self.tap_screen(x + w / 2, y + h / 2, touch=True)

    def home(self):
        self.page.click_element("#home", "the home bar")
        self.wait(lambda: self.s.apps.front() == "home", "the home screen in front")

    # The accessibility tree.

    def a11y(self, *args):
        try:
            r = subprocess.run([sys.executable, os.path.join(HERE, "a11y.py"), *args], env=self.env,
                               capture_output=True, text=True, timeout=20)
        except subprocess.TimeoutExpired:
            return None
        return r.stdout if r.returncode == 0 else None

    def find(self, app_name, name, role="*"):
        """The first showing object of that role named `name` in the app, or
        whose name matches `name` when it is a compiled expression."""
        if isinstance(name, re.Pattern):
            out = self.a11y("match", app_name, role, name.pattern)
        else:
            out = self.a11y("find", app_name, role, name)
        return json.loads(out) if out else None

    def dump(self):
        """What the screen showed, for a failed step."""
        self.note("failed.txt", self.a11y("dump") or "")

    def showing(self, app_name, *texts):
        return all(self.find(app_name, t) is not None for t in texts)

    def where(self, found):
        """The middle of a widget on the screen. GTK gives window coordinates
        offset by its frame's margin the wrong way round (the frame itself
        reports -5, -5); the window's place comes from X."""
        x, y, w, h = found["extents"]
        fx, fy = found["frame"][:2]
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(found["pid"]),
                            "getwindowgeometry", "%@"], env=self.env, capture_output=True, text=True)
        wx = wy = 0
        for line in r.stdout.splitlines():
            if "Position:" in line:
                wx, wy = (int(v) for v in line.split()[1].split(","))
        return wx + x - 2 * min(fx, 0) + w / 2, wy + y - 2 * min(fy, 0) + h / 2

    def tap(self, app_name, name, role="*"):
        found = self.wait(lambda: self.find(app_name, name, role), f"{name!r} in {app_name}")
        self.tap_screen(*self.where(found))

    def close(self):
        self.browser.close()

    # The tour.

    def run(self):
        self.settle()
        self.shot("01-home.png")

        self.say("a call rings and is answered")
        self.mock("add-call", NUMBER)
        self.wait(lambda: self.showing("phone", "Incoming call", NUMBER), "the incoming call page")
        self.settle()
        self.shot("02-incoming-call.png")
        self.tap_color(GREEN, "the answer button")
        self.wait(lambda: any(l.split()[1:2] == ["4"] for l in self.mock("calls").splitlines()),
                  "the call answered")
        self.wait(lambda: self.find("phone", re.compile(r"0:0[2-9]"), "label"),
                  "two seconds of the call", timeout=20)
        self.settle()
        self.shot("03-in-call.png")
        self.say("and hung up")
        self.tap_color(RED, "the hang-up button")
        self.wait(lambda: self.file_has("calls", "\tin\t1\t"), "the answered call in the call log")

        self.say("a second call is missed")
        call = self.mock("add-call", NUMBER)
        self.wait(lambda: self.showing("phone", "Incoming call"), "the second call ringing")
        self.mock("remove-call", call)
        self.wait(lambda: self.feed_has("Missed call"), "the missed-call notification on the feed")
        self.page.wait_center(".banner", "the missed-call banner")
        self.settle()
        self.shot("04-missed-call.png")
        self.page.click_element(".banner .dismiss", "the banner's dismiss button")
        self.page.wait("!document.querySelector('.banner')", "the banner dismissed")

        self.say("an SMS arrives")
        self.mock("add-sms", NUMBER, "Are we still on for tonight?")
        self.wait(lambda: self.file_has("messages", "Are we still on for tonight?"), "the stored SMS")
        self.wait(lambda: self.feed_has("Are we still on for tonight?"), "the SMS notification")
        self.note("sms-feed.txt", self.feed_text)
        self.page.wait("[...document.querySelectorAll('.banner')].some(b => "
                       "b.textContent.includes('Are we still on for tonight?'))", "the SMS banner")
        self.settle()
        self.shot("05-sms-banner.png")

        self.say("its banner opens messages")
        self.page.click_element(".banner", "the SMS banner")
        self.wait(lambda: self.s.apps.front() == "messages", "messages in front")
        # The conversation's row, named by its number (and what screen readers say after it).
        self.tap("messages", re.compile(re.escape(NUMBER) + "(,.*)?"), "list item")
        self.wait(lambda: self.find("messages", "Back", "button") and
                  self.find("messages", "Are we still on for tonight?", "label"), "the thread")
        self.settle()
        self.shot("06-thread.png")

        self.say("a reply is sent")
        self.tap("messages", re.compile(".*"), "text")
        self.page.type("Yes, see you at eight")
        self.tap_color(BLUE, "the send button", left=240)
        self.wait(lambda: self.file_has("messages", "out\t" + NUMBER + "\tYes, see you at eight"),
                  "the sent SMS in the store")
        self.settle()
        self.shot("07-sent.png")

        self.say("settings opens from the home screen")
        self.home()
        self.tap_home_icon("settings")
        self.wait(lambda: self.s.apps.front() == "settings", "settings in front")
        self.settle()
        self.shot("08-settings.png")

        self.say("the installer walks through to the end")
        self.home()
        self.tap_home_icon("installer")
        self.wait(lambda: self.showing("installer-demo", "Disk"), "the disk list")
        self.settle()
        self.shot("09-installer.png")
        self.tap("installer-demo", "WDC WD10EZEX-00B", "radio button")
        self.wait(lambda: self.install_ready(), "the Install button usable")
        self.tap("installer-demo", "Install", "button")
        self.wait(lambda: self.showing("installer-demo", "Erase this disk?"), "the confirmation")
        self.settle()
        self.shot("10-installer-confirm.png")
        self.tap("installer-demo", "Erase and Install", "button")
        self.wait(lambda: self.showing("installer-demo", "Installing Tamsel"), "the progress page")
        self.settle()
        self.shot("11-installing.png")
        self.wait(lambda: self.showing("installer-demo", "Tamsel is installed"), "the done page", timeout=60)
        self.settle()
        self.shot("12-installed.png")
        self.tap("installer-demo", "Restart Now", "button")
        sudo_log = os.path.join(self.s.apps.installer_env["TAMSEL_DEMO_MACHINE"], "sudo.log")
        self.wait(lambda: os.path.exists(sudo_log) and "/usr/bin/svc reboot" in open(sudo_log).read(),
                  "the restart asked for")
        self.say("done")

    def install_ready(self):
        found = self.find("installer-demo", "Install", "button")
        return found is not None and found["sensitive"]


def run(session, folder):
    tour = Tour(session, folder)
    try:
        tour.run()
    except devtools.Error:
        print("\n".join(tour.browser.messages[-30:]), file=sys.stderr)
        raise
    finally:
        tour.close()
