"""Headless Chromium driven over the DevTools protocol, as the demo's tour and
browser tests use it: open a page, click and type as a visitor would, look at
the page and take screenshots."""
import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request

import websocket

# Keys that are not characters, as DevTools names them.
SPECIAL_KEYS = {
    "\n": ("Enter", "Enter", 13),
    "\b": ("Backspace", "Backspace", 8),
    "\t": ("Tab", "Tab", 9),
}


class Error(Exception):
    pass


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """One headless Chromium with a fresh profile and one page."""

    def __init__(self, url, width=480, height=900, timeout=30):
        exe = chromium()
        if not exe:
            raise Error("no chromium")
        self.profile = tempfile.mkdtemp(prefix="tamsel-chromium-")
        argv = [exe, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--mute-audio", "--hide-scrollbars",
                f"--user-data-dir={self.profile}", "--remote-debugging-port=0",
                f"--window-size={width},{height}", url]
        # Chromium's sandbox needs user namespaces that root cannot be given here.
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")
        # Headless needs no display and no buses; on a session's accessibility
        # bus it would take part in the tree the tests walk.
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                            "DBUS_SYSTEM_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS")}
        env["NO_AT_BRIDGE"] = "1"
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        port = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            m = re.search(rb"DevTools listening on ws://127\.0\.0\.1:(\d+)/", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            self.close()
            raise Error("chromium did not start")
        # Keep draining its messages so it never blocks on a full pipe.
        self.messages = []
        threading.Thread(target=self._drain, daemon=True).start()
        self.port = port
        page = None
        while time.monotonic() < deadline and page is None:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5) as r:
                targets = json.load(r)
            page = next((t for t in targets if t.get("type") == "page"), None)
            if page is None:
                time.sleep(0.1)
        if page is None:
            self.close()
            raise Error("chromium opened no page")
        path = re.sub(r"^ws://[^/]+", "", page["webSocketDebuggerUrl"])
        self.page = Page(websocket.connect("127.0.0.1", port, path))

    def _drain(self):
        # Kept for a failure's report; Chromium is chatty.
        try:
            for line in iter(lambda: self.proc.stderr.readline(), b""):
                self.messages.append(line.decode("utf-8", "replace").rstrip())
                del self.messages[:-200]
        except (OSError, ValueError):  # closed with the browser
            pass

    def close(self):
        if getattr(self, "page", None):
            self.page.close()
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 15)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait()
        self.proc.stderr.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self.page

    def __exit__(self, *exc):
        self.close()


class Page:
    def __init__(self, conn):
        self.conn = conn
        self.next_id = 0
        self.replies = {}
        self.events = []
        self.lock = threading.Condition()
        self.closed = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.call("Page.enable")
        self.call("Runtime.enable")

    def _read(self):
        try:
            while True:
                msg = json.loads(self.conn.receive())
                with self.lock:
                    if "id" in msg:
                        self.replies[msg["id"]] = msg
                    else:
                        self.events.append(msg)
                        del self.events[:-1000]
                    self.lock.notify_all()
        except (websocket.Closed, OSError, ValueError):
            with self.lock:
                self.closed = True
                self.lock.notify_all()

    def call(self, method, timeout=30, **params):
        with self.lock:
            self.next_id += 1
            mid = self.next_id
        self.conn.send(json.dumps({"id": mid, "method": method, "params": params}))
        deadline = time.monotonic() + timeout
        with self.lock:
            while mid not in self.replies:
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise Error(f"{method}: no answer")
                self.lock.wait(left)
            reply = self.replies.pop(mid)
        if "error" in reply:
            raise Error(f"{method}: {reply['error'].get('message')}")
        return reply.get("result", {})

    def evaluate(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                      awaitPromise=True)
        if "exceptionDetails" in r:
            raise Error(f"{expression}: {r['exceptionDetails'].get('text')}")
        return r.get("result", {}).get("value")

    def wait(self, expression, what, timeout=30):
        """Waits until the expression is true on the page; gives its value."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.evaluate(expression)
            except Error:  # the page is still loading
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.1)

    def click(self, x, y):
        """A mouse click as a pointer makes it: moved there, pressed, released."""
        self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y, button="none")
        self.call("Input.dispatchMouseEvent", type="mousePressed", x=x, y=y, button="left",
                  buttons=1, clickCount=1)
        self.call("Input.dispatchMouseEvent", type="mouseReleased", x=x, y=y, button="left",
                  buttons=0, clickCount=1)

    def tap(self, x, y):
        self.call("Input.dispatchTouchEvent", type="touchStart", touchPoints=[{"x": x, "y": y}])
        self.call("Input.dispatchTouchEvent", type="touchEnd", touchPoints=[])

    def center(self, selector):
        """The middle of the first element the CSS selector finds, or None."""
        return self.evaluate(
            "(() => { const e = document.querySelector(%s); if (!e) return null;"
            " const r = e.getBoundingClientRect(); if (!r.width) return null;"
            " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(selector))

    def click_element(self, selector, what=None):
        x, y = self.wait_center(selector, what or selector)
        self.click(x, y)

    def wait_center(self, selector, what, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            c = self.center(selector)
            if c:
                return c
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.1)

    def type(self, text):
        """Key presses for each character, as a keyboard sends them."""
        for ch in text:
            if ch in SPECIAL_KEYS:
                key, code, vk = SPECIAL_KEYS[ch]
                self.call("Input.dispatchKeyEvent", type="rawKeyDown", key=key, code=code,
                          windowsVirtualKeyCode=vk)
                if ch == "\n":
                    self.call("Input.dispatchKeyEvent", type="char", text="\r", key=key)
                self.call("Input.dispatchKeyEvent", type="keyUp", key=key, code=code,
                          windowsVirtualKeyCode=vk)
                continue
            params = {"key": ch, "text": ch}
            if ch.isascii() and ch.isalnum():
                params["code"] = ("Key" + ch.upper()) if ch.isalpha() else "Digit" + ch
                params["windowsVirtualKeyCode"] = ord(ch.upper())
            elif ch == " ":
                params.update(code="Space", windowsVirtualKeyCode=32)
            self.call("Input.dispatchKeyEvent", type="keyDown", **params)
            self.call("Input.dispatchKeyEvent", type="keyUp",
                      **{k: v for k, v in params.items() if k != "text"})

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        self.conn.close()
