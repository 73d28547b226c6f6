"""The accessibility tree of a running app, as a screen reader sees it.

For tests run under tests/harness.py with --a11y. `unnamed` is the check of
every page: no control a user can reach (focusable) or use (with an action)
may go without a name.
"""
import subprocess
import time

import pyatspi


def app(name, timeout=30.0):
    """The accessible application called `name` (the program's name)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for a in pyatspi.Registry.getDesktop(0):
            if a is not None and a.name == name:
                return a
        time.sleep(0.05)
    raise AssertionError(f"{name} did not show up in the accessibility tree")


def _children(acc):
    try:
        return [c for c in acc if c is not None]
    except Exception:  # objects can vanish while the tree changes
        return []


def _showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def _actions(acc):
    try:
        return acc.queryAction().nActions
    except (NotImplementedError, Exception):
        return 0


def walk(root, depth=0):
    """Every showing object under `root`, depth first."""
    if depth > 60:
        return
    for child in _children(root):
        if _showing(child):
            yield child
            yield from walk(child, depth + 1)


# Containers that take the focus only to scroll or to hold it for what is
# inside (a dialog's sheet); GTK gives them a generic role, which cannot be
# named.
CONTAINERS = {"scroll pane", "panel"}
# GTK lists a label's clipboard actions on every label, also an empty one
# that nobody can select; a label is a control only when it takes the focus.
TEXT = {"label"}


def unnamed(root):
    """A line for every showing object that can take the focus or be acted
    on and has no name: its role and the names of the objects around it."""
    bad = []
    for acc in walk(root):
        try:
            focusable = acc.getState().contains(pyatspi.STATE_FOCUSABLE)
            name = (acc.name or "").strip()
            role = acc.getRoleName()
        except Exception:
            continue
        acts = role not in TEXT and _actions(acc)
        if name or role in CONTAINERS or not (focusable or acts):
            continue
        where = []
        parent = acc.parent
        while parent is not None and len(where) < 4:
            if parent.name:
                where.append(parent.name)
            parent = parent.parent
        bad.append(f"{role} in {' / '.join(where) or 'the window'}")
    return bad


def find(root, name, role=None):
    """The first showing object named `name` (and of `role`, a role name), or
    None. `name` may also be a function that tells whether a name is the one."""
    for acc in walk(root):
        try:
            named = name(acc.name or "") if callable(name) else acc.name == name
            if named and (role is None or acc.getRoleName() == role):
                return acc
        except Exception:
            continue
    return None


def showing(root, name, role=None):
    return find(root, name, role) is not None


def press(root, name, role=None):
    """Does the first action of the showing object `name`, as a screen reader
    user would; false when there is none."""
    acc = find(root, name, role)
    if acc is None:
        return False
    try:
        action = acc.queryAction()
    except NotImplementedError:
        return False
    return action.nActions > 0 and action.doAction(0)


def focused(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_FOCUSED)
    except Exception:
        return False


def key(*keys):
    """Types keys (xdotool names) into the window that has the input focus."""
    subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)


def focus_window(title):
    """Gives the X input focus to the window called `title` (there is no
    window manager to do it)."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True).stdout.split()
        if found:
            subprocess.run(["xdotool", "windowfocus", "--sync", found[0]], check=True)
            return
        time.sleep(0.05)
    raise AssertionError(f"no window {title}")


def tab_to(acc, limit=40):
    """Presses Tab until `acc` has the focus, as a keyboard user gets there.
    GTK offers no focus request over the accessibility bus."""
    for _ in range(limit):
        if focused(acc):
            return
        key("Tab")
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and not focused(acc):
            time.sleep(0.02)
    if not focused(acc):
        raise AssertionError(f"Tab never reached {acc.name}")


def find_all(root, test):
    """Every showing object under `root` for which test(object) holds."""
    found = []
    for acc in walk(root):
        try:
            if test(acc):
                found.append(acc)
        except Exception:
            continue
    return found


def actions(acc):
    try:
        found = acc.queryAction()
        return [found.getName(i) for i in range(found.nActions)]
    except Exception:
        return []


def act(acc, action):
    """Runs the named action of the object (a switch's "toggle", a button's "click")."""
    names = actions(acc)
    if action not in names:
        raise AssertionError(f"{acc.name!r} has no action {action!r}, only {names!r}")
    return acc.queryAction().doAction(names.index(action))


def switch(root, name):
    """The switch named `name` that a user can toggle (a switch row shows as a
    check box around the switch itself), or None."""
    hits = find_all(root, lambda a: a.name == name and a.getRoleName() == "check box" and
                    "toggle" in actions(a))
    return hits[0] if hits else None


def checked(acc):
    return acc.getState().contains(pyatspi.STATE_CHECKED)


def window(title):
    """The X window id of the visible window of that title, or None."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                           capture_output=True, text=True).stdout.split()
    return found[0] if found else None


def click(acc, title):
    """A pointer click in the middle of the object in the window of that
    title, as a user would. (GTK knows only where things are in the window.)"""
    x, y, w, h = acc.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    subprocess.run(["xdotool", "mousemove", "--window", window(title), str(x + w // 2), str(y + h // 2),
                    "click", "1"], check=True)


def sensitive(acc):
    """Whether the user can use it (GTK's "sensitive")."""
    return acc.getState().contains(pyatspi.STATE_SENSITIVE)


def pressed(acc):
    """Whether a toggle button is down (GTK tells it as "pressed", not "checked")."""
    return acc.getState().contains(pyatspi.STATE_PRESSED)
