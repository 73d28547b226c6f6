"""The demo device's home screen: the clock and the four apps. A tap asks the
device server to bring the app to the front; the buttons' places go to
STATE/home.json for the tests and the tour, which tap them in the browser."""
import json
import os
import sys
import threading
import urllib.request

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Adw", "1")
from gi.repository import Adw, Gdk, GLib, Gtk  # noqa: E402

APPS = [("phone", "Phone", "org.tamsel.Phone"),
        ("messages", "Messages", "org.tamsel.Messages"),
        ("settings", "Settings", "org.tamsel.Settings"),
        ("installer", "Installer", "org.tamsel.Installer")]
# The apps' own icons, as the source tree ships them.
ICONS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))), "data", "icons", "scalable")

CSS = b"""
window.home { background: linear-gradient(160deg, #1c3d5a, #3a6073 55%, #16222a); color: white; }
.clock { font-size: 56px; font-weight: 300; }
.date { font-size: 15px; opacity: 0.85; }
.app-button { border-radius: 20px; padding: 4px; }
.app-button:hover { background: rgba(255,255,255,0.18); }
.app-name { font-size: 13px; }
.hint { font-size: 13px; opacity: 0.8; }
"""


class Home:
    def __init__(self, app, server, key, layout):
        self.server, self.key, self.layout = server, key, layout
        self.win = Gtk.ApplicationWindow(application=app, title="Home")
        self.win.add_css_class("home")
        self.win.set_default_size(360, 720)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6, margin_top=64)
        self.clock = Gtk.Label(css_classes=["clock"])
        self.date = Gtk.Label(css_classes=["date"])
        box.append(self.clock)
        box.append(self.date)
        grid = Gtk.Grid(column_spacing=28, row_spacing=22, halign=Gtk.Align.CENTER,
                        margin_top=96, column_homogeneous=True)
        self.buttons = {}
        for i, (name, title, icon) in enumerate(APPS):
            button = Gtk.Button(css_classes=["app-button", "flat"], halign=Gtk.Align.CENTER)
            svg = os.path.join(ICONS, icon + ".svg")
            image = Gtk.Image.new_from_file(svg) if os.path.exists(svg) else Gtk.Image(
                icon_name="application-x-executable-symbolic")
            image.set_pixel_size(72)
            button.set_child(image)
            # The server may take a moment; the home screen never waits for it.
            button.connect("clicked", lambda _b, n=name: threading.Thread(
                target=self.launch, args=(n,), daemon=True).start())
            cell = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
            cell.append(button)
            cell.append(Gtk.Label(label=title, css_classes=["app-name"]))
            grid.attach(cell, i % 2, i // 2, 1, 1)
            self.buttons[name] = button
        box.append(grid)
        hint = Gtk.Label(label="Tap an app to open it", css_classes=["hint"], vexpand=True,
                         valign=Gtk.Align.END, margin_bottom=40)
        box.append(hint)
        self.win.set_child(box)
        self.tick()
        GLib.timeout_add_seconds(1, self.tick)
        self.win.present()
        GLib.timeout_add(200, self.save_layout)

    def tick(self):
        now = GLib.DateTime.new_now_local()
        self.clock.set_label(now.format("%H:%M"))
        self.date.set_label(now.format("%A %e %B").replace("  ", " "))
        return True

    def save_layout(self):
        places = {}
        for name, button in self.buttons.items():
            ok, bounds = button.compute_bounds(self.win)
            if not ok or bounds.get_width() <= 0:
                return True  # not laid out yet
            places[name] = [bounds.get_x(), bounds.get_y(), bounds.get_width(), bounds.get_height()]
        tmp = self.layout + ".tmp"
        with open(tmp, "w") as f:
            json.dump(places, f)
        os.replace(tmp, self.layout)
        return False

    def launch(self, name):
        req = urllib.request.Request(f"{self.server}/launch", data=json.dumps({"app": name}).encode(),
                                     headers={"Content-Type": "application/json",
                                              "Cookie": f"tamsel_demo={self.key}"})
        try:
            urllib.request.urlopen(req, timeout=10).close()
        except OSError as e:
            print(f"home: {name}: {e}", file=sys.stderr)


def main():
    server, key, layout = sys.argv[1:4]
    Adw.init()
    provider = Gtk.CssProvider()
    provider.load_from_data(CSS)
    app = Gtk.Application(application_id="org.tamsel.demo.Home")
    def activate(a):
        Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), provider,
                                                  Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        a.home = Home(a, server, key, layout)
    app.connect("activate", activate)
    sys.exit(app.run([sys.argv[0]]))


if __name__ == "__main__":
    main()
