"""The unattended tour of a demo session: every step leaves a screenshot (and,
where there is no window to show, the text it produced) in the tour folder,
and fails loudly when what should have happened did not."""
import os
import socket
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MOCK = os.path.join(TOP, "tests", "support", "mm_mock.py")
NUMBER = "+15551234"


class Tour:
    def __init__(self, session, folder):
        self.s = session
        self.env = session.env
        self.dir = folder
        os.makedirs(folder, exist_ok=True)
        self.feed = socket.socket(socket.AF_UNIX)
        self.feed.connect(os.path.join(self.env["XDG_RUNTIME_DIR"], "tamsel-notify.sock"))
        self.feed.settimeout(0.1)
        self.feed_text = ""
        self.data = self.env["XDG_DATA_HOME"]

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

    def window(self, name=None, pid=None):
        args = ["xdotool", "search", "--onlyvisible"]
        args += ["--pid", str(pid)] if pid else ["--name", f"^{name}$"]
        r = subprocess.run(args, env=self.env, capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[-1] if r.returncode == 0 and ids else None

    def shot(self, name, window):
        # No window manager here: raise it so nothing covers what is grabbed.
        subprocess.run(["xdotool", "windowraise", window], env=self.env)
        time.sleep(0.8)  # let the last frame reach the screen
        path = os.path.join(self.dir, name)
        subprocess.run(["import", "-window", window, path], env=self.env, check=True)
        self.say(f"saved {path}")

    def note(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def click(self, window, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"],
                       env=self.env, check=True)

    def type(self, window, text):
        subprocess.run(["xdotool", "type", "--window", window, "--delay", "30", text], env=self.env, check=True)
        subprocess.run(["xdotool", "key", "--window", window, "Return"], env=self.env, check=True)

    def app(self, name):
        p = subprocess.Popen([os.path.join(self.s_build(), name, name)], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.s.children.append((name, p))
        return p

    def s_build(self):
        return os.environ.get("TAMSEL_BUILD_ROOT") or os.path.join(TOP, os.environ.get("TAMSEL_BUILD", "build"))

    def run(self):
        phone_pid = next(p.pid for n, p in self.s.children if n == "phone")

        self.say("an incoming call rings")
        call = self.mock("add-call", NUMBER)
        win = self.wait(lambda: self.window(pid=phone_pid), "the phone window")
        self.shot("01-incoming-call.png", win)

        self.say("the caller gives up: a missed call")
        self.mock("remove-call", call)
        self.wait(lambda: self.file_has("calls", NUMBER), "the call log line")
        self.wait(lambda: self.feed_has("Missed call"), "the missed-call notification on the feed")
        self.note("02-missed-call-feed.txt", self.feed_text)
        # Opening the phone app hands over to the running service, which
        # shows its window with Recents.
        subprocess.run([os.path.join(self.s_build(), "phone", "phone")], env=self.env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        win = self.wait(lambda: self.window(pid=phone_pid), "the phone window again")
        self.click(win, 230, 690)  # the Recents tab
        self.shot("02-missed-call.png", win)

        self.say("an SMS arrives")
        self.mock("add-sms", NUMBER, "Are we still on for tonight?")
        self.wait(lambda: self.file_has("messages", "Are we still on for tonight?"), "the stored SMS")
        self.wait(lambda: self.feed_has("Are we still on for tonight?"), "the SMS notification")
        self.note("03-sms-feed.txt", self.feed_text)
        self.app("messages")
        win = self.wait(lambda: self.window("Messages"), "the messages window")
        self.shot("03-messages.png", win)

        self.say("the thread opens")
        self.click(win, 150, 80)
        time.sleep(1)
        self.shot("04-thread.png", win)

        self.say("a reply is sent")
        self.click(win, 150, 690)
        self.type(win, "Yes, see you at eight")
        self.wait(lambda: self.file_has("messages", "Yes, see you at eight"), "the sent SMS in the store")
        self.wait(lambda: "Yes, see you at eight" in self.mock("sms") or self.file_has("messages", "out\t"),
                  "the SMS on the modem")
        self.shot("05-sent.png", win)

        self.say("settings opens")
        settings = self.app("settings")
        win = self.wait(lambda: self.window(pid=settings.pid), "the settings window")
        self.shot("06-settings.png", win)

        self.say("the installer opens")
        installer = self.app("installer")
        win = self.wait(lambda: self.window(pid=installer.pid), "the installer window")
        self.shot("07-installer.png", win)
        self.say("done")


def run(session, folder):
    Tour(session, folder).run()
