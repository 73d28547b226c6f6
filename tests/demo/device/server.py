"""The demo device's page: one phone-sized screen in a browser.

The screen is an Xvfb display run by matchbox (one app in front at a time)
and served by x11vnc on a Unix socket; this server shows it through noVNC,
draws herald's notes as banners and carries the visitor's taps back:

  GET  /            the page (after ?key=KEY once; a cookie keeps it)
  GET  /events      server-sent events: the notes and whether apps run
  GET  /vnc         websocket to the display
  POST /open ID, /dismiss ID   "open ID" / "dismiss ID" to herald's feed
  POST /launch APP, /home      bring an app or the home screen to the front

Only this machine may connect, and only with the key, so neither another
user nor a web page open in the same browser can drive the session.
"""
import http.server
import json
import os
import queue
import socket
import threading
import time
import urllib.parse

import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, "page")
NOVNC = "/usr/share/novnc"
COOKIE = "tamsel_demo"
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".json": "application/json"}
# Which app opens a note, by the desktop entry herald reports as its app.
APP_OF_ENTRY = {"org.tamsel.Phone": "phone", "org.tamsel.Messages": "messages",
                "org.tamsel.Settings": "settings", "org.tamsel.Installer": "installer"}


def loopback(url):
    """Whether the URL (or //host:port) names this machine."""
    try:
        return urllib.parse.urlsplit(url).hostname in ("127.0.0.1", "localhost", "::1")
    except ValueError:
        return False


def unescape(text):
    return text.replace("\\n", "\n")


class Feed:
    """The subscriber side of herald's feed socket: the live notes, kept in
    order, and the commands that go back."""

    def __init__(self, path, publish):
        self.path = path
        self.publish = publish
        self.notes = {}
        self.lock = threading.Lock()
        self.sock = None
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                sock = socket.socket(socket.AF_UNIX)
                sock.connect(self.path)
            except OSError:
                time.sleep(0.2)
                continue
            with self.lock:
                self.sock = sock
                self.notes.clear()
            self.publish({"kind": "reset"})
            buf = b""
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    buf += chunk
                    *lines, buf = buf.split(b"\n")
                    for line in lines:
                        self._line(line.decode("utf-8", "replace"))
            except OSError:
                pass
            with self.lock:
                self.sock = None
            sock.close()
            time.sleep(0.2)

    def _line(self, line):
        fields = line.split("\t")
        if fields[0] == "add" and len(fields) == 7:
            note = {"kind": "add", "id": fields[1], "app": fields[2], "app_name": unescape(fields[3]),
                    "summary": unescape(fields[4]), "body": unescape(fields[5]), "time": fields[6]}
            with self.lock:
                self.notes[note["id"]] = note
            self.publish(note)
        elif fields[0] == "remove" and len(fields) == 2:
            with self.lock:
                self.notes.pop(fields[1], None)
            self.publish({"kind": "remove", "id": fields[1]})

    def current(self):
        with self.lock:
            return list(self.notes.values())

    def app_of(self, note_id):
        with self.lock:
            note = self.notes.get(note_id)
        return APP_OF_ENTRY.get(note["app"]) if note else None

    def command(self, word, note_id):
        with self.lock:
            if self.sock is None:
                return False
            try:
                self.sock.sendall(f"{word}\t{note_id}\n".encode())
                return True
            except OSError:
                return False


class Device:
    """The page's server and what it drives. `apps` launches and raises the
    apps (see demo's Apps); `vnc` is x11vnc's socket."""

    def __init__(self, port, key, vnc, feed_path, apps, info):
        self.key = key
        self.vnc = vnc
        self.apps = apps
        self.info = info
        self.port = port
        self.clients = []
        self.clients_lock = threading.Lock()
        self.feed = Feed(feed_path, self.publish)
        handler = type("Handler", (Handler,), {"device": self})
        try:
            self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        except OSError as e:
            raise SystemExit(f"demo: cannot serve the page on 127.0.0.1:{port}: {e.strerror} "
                             "(TAMSEL_DEMO_HTTP_PORT picks another port)")
        # Pages hold their event stream and screen open: stopping waits for none.
        self.httpd.daemon_threads = True
        self.httpd.block_on_close = False
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self):
        return f"http://127.0.0.1:{self.port}/?key={self.key}"

    def publish(self, event):
        with self.clients_lock:
            for q in list(self.clients):
                # A page that stops reading is dropped, not waited for.
                if q.qsize() > 1000:
                    self.clients.remove(q)
                    q.put(None)
                else:
                    q.put(event)

    def launch(self, app):
        try:
            return self.apps.launch(app) is not None
        except OSError:
            return False

    def open_note(self, note_id):
        app = self.feed.app_of(note_id)
        ok = self.feed.command("open", note_id)
        if ok and app:
            self.launch(app)
        return ok

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    device = None
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def local(self):
        # The Host check keeps pages of other sites out that rename themselves
        # to 127.0.0.1 (DNS rebinding); any port, for a forwarded one.
        return loopback("//" + self.headers.get("Host", ""))

    def keyed(self):
        cookies = self.headers.get("Cookie", "")
        for part in cookies.split(";"):
            name, _, value = part.strip().partition("=")
            if name == COOKIE and value == self.device.key:
                return True
        return False

    def reply(self, status, body=b"", kind="text/plain; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def refuse(self):
        self.reply(403, "Open the address that ./dev demo printed (it carries the demo's key).\n")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if not self.local():
            return self.reply(403, "only 127.0.0.1\n")
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/" and query.get("key") == [self.device.key]:
            return self.reply(303, headers=[
                ("Location", "/"),
                ("Set-Cookie", f"{COOKIE}={self.device.key}; Path=/; HttpOnly; SameSite=Strict")])
        if not self.keyed():
            return self.refuse()
        if url.path == "/":
            return self.file(os.path.join(PAGE, "index.html"))
        if url.path == "/info":
            return self.reply(200, json.dumps(self.device.info), "application/json")
        if url.path == "/events":
            return self.events()
        if url.path == "/vnc":
            return self.vnc()
        for prefix, root in (("/page/", PAGE), ("/novnc/", NOVNC)):
            if url.path.startswith(prefix):
                return self.file(os.path.join(root, url.path[len(prefix):]), root)
        self.reply(404, "not found\n")

    do_HEAD = do_GET

    def do_POST(self):
        if not self.local() or not self.keyed():
            return self.refuse()
        # SameSite cookies already keep other sites out; a JSON body too.
        if self.headers.get("Content-Type") != "application/json":
            return self.reply(415, "JSON only\n")
        try:
            n = int(self.headers.get("Content-Length", "0"))
            if not 0 <= n <= 4096:
                raise ValueError
            body = json.loads(self.rfile.read(n) or b"{}")
        except ValueError:
            return self.reply(400, "bad request\n")
        path = urllib.parse.urlsplit(self.path).path
        d = self.device
        note = str(body.get("id", ""))
        if path == "/open" and note.isdigit():
            ok = d.open_note(note)
        elif path == "/dismiss" and note.isdigit():
            ok = d.feed.command("dismiss", note)
        elif path == "/launch" and body.get("app") in APP_OF_ENTRY.values():
            ok = d.launch(body["app"])
        elif path == "/home":
            ok = d.apps.home()
        else:
            return self.reply(404, "not found\n")
        self.reply(200 if ok else 503, json.dumps({"ok": bool(ok)}), "application/json")

    def file(self, path, root=PAGE):
        real = os.path.realpath(path)
        if not real.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(real):
            return self.reply(404, "not found\n")
        with open(real, "rb") as f:
            data = f.read()
        self.reply(200, data, TYPES.get(os.path.splitext(real)[1], "application/octet-stream"))

    def events(self):
        q = queue.Queue()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        # The page starts over from what is live now.
        for event in [{"kind": "reset"}] + self.device.feed.current():
            q.put(event)
        with self.device.clients_lock:
            self.device.clients.append(q)
        try:
            self.wfile.write(b"retry: 1000\n\n")
            while True:
                try:
                    event = q.get(timeout=15)
                except queue.Empty:
                    self.wfile.write(b": still here\n\n")
                    self.wfile.flush()
                    continue
                if event is None:
                    break
                self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
                self.wfile.flush()
        except OSError:
            pass
        finally:
            with self.device.clients_lock:
                if q in self.device.clients:
                    self.device.clients.remove(q)
        self.close_connection = True

    def vnc(self):
        # Websockets know no same-origin rule: the browser says whose page asks.
        origin = self.headers.get("Origin")
        if origin is not None and not loopback(origin):
            return self.refuse()
        try:
            display = socket.socket(socket.AF_UNIX)
            display.connect(self.device.vnc)
        except OSError:
            return self.reply(503, "the display is not up\n")
        conn = websocket.server_handshake(self)
        if conn is None:
            display.close()
            return self.reply(400, "websocket only\n")
        self.close_connection = True

        def to_display():
            try:
                while True:
                    data = conn.receive()
                    display.sendall(data if isinstance(data, bytes) else data.encode())
            except (websocket.Closed, OSError):
                pass
            finally:
                try:
                    display.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        upstream = threading.Thread(target=to_display, daemon=True)
        upstream.start()
        try:
            while True:
                data = display.recv(1 << 16)
                if not data:
                    break
                conn.send(data)
        except OSError:
            pass
        finally:
            display.close()
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            upstream.join(timeout=5)


def key_file_value(path):
    """The page's key, made once and kept so an open page reconnects after a
    restart of the demo."""
    try:
        with open(path) as f:
            key = f.read().strip()
        if len(key) >= 16:
            return key
    except FileNotFoundError:
        pass
    import secrets
    key = secrets.token_urlsafe(18)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(key + "\n")
    return key


def start_x(session, state, screen):
    """Xvfb, matchbox and x11vnc for the device's screen; gives DISPLAY and
    the VNC socket."""
    import harness
    _, display = session.keep(harness.start_display(screen), "Xvfb")
    env = dict(session.env, DISPLAY=display)
    # The apps' placeholder Wayland name would make x11vnc refuse the display.
    env.pop("WAYLAND_DISPLAY", None)
    session.start(["matchbox-window-manager", "-use_titlebar", "no", "-use_cursor", "no"],
                  "matchbox", env=env)
    sock = os.path.join(state, "vnc.sock")
    session.start(["x11vnc", "-display", display, "-unixsock", sock, "-rfbport", "0", "-shared",
                   "-forever", "-nopw", "-quiet", "-noxdamage"], "x11vnc", env=env)
    deadline = time.monotonic() + 20
    while not os.path.exists(sock):
        if time.monotonic() > deadline:
            raise SystemExit(f"demo: the display server did not start; see {state}/x11vnc.log")
        time.sleep(0.05)
    return display, sock

