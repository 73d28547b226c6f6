"""An app as a user sees it, through the accessibility tree (run under the
harness with --a11y): find what shows, toggle switches, click rows."""
import subprocess

import pyatspi


def app(name):
    """The running application of that name on the accessibility bus, or None."""
    for candidate in pyatspi.Registry.getDesktop(0):
        if candidate is not None and candidate.name == name:
            return candidate
    return None


def find_all(root, test, limit=40):
    """Every showing object under `root` for which test(object) holds; objects
    that vanish while the tree changes are skipped."""
    found = []

    def walk(acc, depth):
        if acc is None or depth > limit:
            return
        try:
            # The application object itself never shows.
            if depth and not acc.getState().contains(pyatspi.STATE_SHOWING):
                return
            if depth and test(acc):
                found.append(acc)
            for child in acc:
                walk(child, depth + 1)
        except Exception:  # noqa: BLE001 - gone meanwhile
            pass

    walk(root, 0)
    return found


def find(root, name, role=None):
    """The first showing object named `name` (any name if None) and of that
    role name (any role if None), or None."""
    hits = find_all(root, lambda a: (name is None or a.name == name) and
                    (role is None or a.getRoleName() == role))
    return hits[0] if hits else None


def showing_text(root, text):
    """True when a showing object of the tree under `root` is named `text`."""
    return find(root, text) is not None


def actions(acc):
    try:
        found = acc.queryAction()
        return [found.getName(i) for i in range(found.nActions)]
    except NotImplementedError:
        return []


def switch(root, name):
    """The switch named `name` that a user can toggle (a switch row shows as a
    check box around the switch itself), or None."""
    hits = find_all(root, lambda a: a.name == name and a.getRoleName() == "check box" and
                    "toggle" in actions(a))
    return hits[0] if hits else None


def checked(acc):
    return acc.getState().contains(pyatspi.STATE_CHECKED)


def act(acc, action):
    """Runs the named action of the object (a switch's "toggle", ...)."""
    names = actions(acc)
    if action not in names:
        raise AssertionError(f"{acc.name!r} has no action {action!r}, only {names!r}")
    return acc.queryAction().doAction(names.index(action))


def window(title):
    """The X window id of the visible window of that title, or None."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                       capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


def click(acc, title):
    """A pointer click in the middle of the object in the window of that
    title, as a user would. (GTK knows only where things are in the window.)"""
    x, y, w, h = acc.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    subprocess.run(["xdotool", "mousemove", "--window", window(title), str(x + w // 2), str(y + h // 2),
                    "click", "1"], check=True)
