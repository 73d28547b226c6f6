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

    def service_pid(self, name):
        return next((p.pid for n, p in self.s.children if n == name and p.poll() is None), None)

    def launch(self, name):
        with self.lock:
            if name == "phone":
                # The resident service shows its window when the app is started.
                pid = self.service_pid("phone")
                win = pid and self.window(pid)
                if win:
                    return self.activate(win)
                subprocess.Popen(self.argv("phone"), env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                return True
            p = self.procs.get(name)
            if p and p.poll() is None:
                win = self.window(p.pid)
                if win:
                    return self.activate(win)
                # Still starting: its window comes up in front by itself.
                return True
            env = self.installer_env if name == "installer" else self.env
            log = open(os.path.join(self.state, name + ".log"), "w")
            p = subprocess.Popen(self.argv(name), env=env, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True)
            log.close()
            self.procs[name] = p
            self.s.children.append((name, p))
            return True

    def home(self):
        pid = self.service_pid("launcher")
        win = pid and self.window(pid)
        return bool(win) and self.activate(win)

    def front(self):
        """The name of the app in front, "home" or None."""
        r = subprocess.run(["xdotool", "getactivewindow", "getwindowpid"], env=self.env,
                           capture_output=True, text=True)
        try:
            pid = int(r.stdout.strip())
        except ValueError:
            return None
        if pid == self.service_pid("launcher"):
            return "home"
        if pid == self.service_pid("phone"):
            return "phone"
        return next((n for n, p in self.procs.items() if p.pid == pid), None)

    def wait_window(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid = self.service_pid(name) if name in ("phone", "launcher") else (
                self.procs.get(name).pid if self.procs.get(name) else None)
            if pid and self.window(pid):
                return True
            time.sleep(0.1)
        return False
