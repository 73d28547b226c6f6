"""Starting the apps on the device's screen and bringing one to the front."""
import os
import subprocess
import threading
import time

import sim


class Apps:
    def __init__(self, session, build, state):
        self.s = session
        self.env = session.env
        self.build = build
        self.state = state
        self.lock = threading.Lock()
        self.procs = {}
        self.installer_env = sim.make(state, self.env)

    def argv(self, name):
        if name == "installer":
            return [sim.installer(self.build)]
        return [os.path.join(self.build, name, name)]

    def window(self, pid):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=self.env,
                           capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[-1] if r.returncode == 0 and ids else None

    def activate(self, window):
        return subprocess.run(["xdotool", "windowactivate", window], env=self.env,
                              capture_output=True).returncode == 0

    def service(self, name):
        return next((p for n, p in self.s.children if n == name and p.poll() is None), None)

    def launch(self, name):
        """Brings the app to the front, starting it if it does not run; gives
        its process. Starting may raise OSError."""
        with self.lock:
            if name == "phone":
                # The resident service shows its window when the app is started.
                service = self.service("phone")
                win = service and self.window(service.pid)
                if win:
                    self.activate(win)
                else:
                    self.s.start(self.argv("phone"), "open-phone", append=True)
                return service
            p = self.procs.get(name)
            if p and p.poll() is None:
                win = self.window(p.pid)
                # Without a window it is still starting: that comes up in front by itself.
                if win:
                    self.activate(win)
                return p
            env = self.installer_env if name == "installer" else None
            p = self.s.start(self.argv(name), f"open-{name}", append=True, env=env)
            self.procs[name] = p
            return p

    def home(self):
        launcher = self.service("launcher")
        win = launcher and self.window(launcher.pid)
        return bool(win) and self.activate(win)

    def front(self):
        """The name of the app in front, "home" or None."""
        r = subprocess.run(["xdotool", "getactivewindow", "getwindowpid"], env=self.env,
                           capture_output=True, text=True)
        try:
            pid = int(r.stdout.strip())
        except ValueError:
            return None
        for name in ("launcher", "phone"):
            service = self.service(name)
            if service and service.pid == pid:
                return "home" if name == "launcher" else name
        return next((n for n, p in self.procs.items() if p.pid == pid), None)

    def wait_window(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            p = self.service(name) if name in ("phone", "launcher") else self.procs.get(name)
            if p and self.window(p.pid):
                return True
            time.sleep(0.1)
        return False
