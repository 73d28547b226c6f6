"""The accessibility tree of a running app, as a screen reader sees it.

For tests run under tests/harness.py with --a11y. `unnamed` is the check of
every page: no control a user can reach (focusable) or use (with an action)
may go without a name.

The objects are spoken to over the accessibility bus directly, with the
calls of pyatspi's objects that the tests use: GTK keeps no cache of its tree
for a client to read in one go, and a walk made with pyatspi, a round trip
per object and property one after the other, takes seconds in the emulated
device machine.
"""
import collections
import subprocess
import time

import pyatspi  # its constants: STATE_*, WINDOW_COORDS
from gi.repository import Atspi, Gio, GLib

ACCESSIBLE = "org.a11y.atspi.Accessible"
PROPERTIES = "org.freedesktop.DBus.Properties"
REGISTRY = ("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
NULL = "/org/a11y/atspi/null"
# A call that takes longer than this is an app that hangs: the object counts as gone.
TIMEOUT_MS = 30000

_bus = None


def bus():
    """Our own connection to the accessibility bus (the session bus tells where it is)."""
    global _bus
    if _bus is None:
        session = Gio.bus_get_sync(Gio.BusType.SESSION)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, TIMEOUT_MS,
                                    None).unpack()[0]
        _bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    return _bus


Extents = collections.namedtuple("Extents", "x y width height")


class StateSet:
    def __init__(self, words):
        self.words = words

    def contains(self, state):
        state = int(state)
        return bool(self.words[state // 32] >> (state % 32) & 1) if state // 32 < len(self.words) else False


class _Interface:
    """One of an object's interfaces (Action, Component, Value, Text, EditableText)."""

    def __init__(self, node, name):
        self.node, self.name = node, "org.a11y.atspi." + name

    def call(self, method, args=None):
        return self.node.call(self.name, method, args)

    def get(self, prop):
        return self.node.get(self.name, prop)


class Action(_Interface):
    @property
    def nActions(self):
        return self.get("NActions")

    def getName(self, i):
        return self.call("GetName", GLib.Variant("(i)", (i,)))[0]

    def doAction(self, i):
        return self.call("DoAction", GLib.Variant("(i)", (i,)))[0]


class Component(_Interface):
    def getExtents(self, coords):
        return Extents(*self.call("GetExtents", GLib.Variant("(u)", (int(coords),)))[0])


class Value(_Interface):
    minimumValue = property(lambda self: self.get("MinimumValue"))
    maximumValue = property(lambda self: self.get("MaximumValue"))

    @property
    def currentValue(self):
        return self.get("CurrentValue")

    @currentValue.setter
    def currentValue(self, value):
        self.node.call(PROPERTIES, "Set", GLib.Variant("(ssv)", (self.name, "CurrentValue",
                                                                  GLib.Variant("d", value))))


class Text(_Interface):
    @property
    def characterCount(self):
        return self.get("CharacterCount")

    def getText(self, start, end):
        return self.call("GetText", GLib.Variant("(ii)", (start, end)))[0]


class EditableText(Text):
    def setTextContents(self, text):
        return self.call("SetTextContents", GLib.Variant("(s)", (text,)))[0]


def role_name(role):
    """A role's name as pyatspi tells it (the toolkit's own GetRoleName differs)."""
    try:
        return Atspi.role_get_name(Atspi.Role(role))
    except ValueError:
        return "unknown"


class Node:
    """An object of an app's accessibility tree, spoken to over the bus as
    pyatspi would, one call at a time. One found by a walk tells its name and
    role as they were then (a role never changes); its state is always read
    anew. Calls on an object that is gone raise GLib.Error."""

    def __init__(self, bus_name, path, name=None, role=None):
        self.bus_name, self.path = bus_name, path
        self._name, self._role = name, role
        self.walk_state = None

    def __eq__(self, other):
        return isinstance(other, Node) and (self.bus_name, self.path) == (other.bus_name, other.path)

    def __hash__(self):
        return hash((self.bus_name, self.path))

    def __repr__(self):
        return f"<{self._role or 'object'} {self._name!r} {self.path}>"

    def call(self, interface, method, args=None):
        return bus().call_sync(self.bus_name, self.path, interface, method, args, None,
                               Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()

    def get(self, interface, prop):
        return self.call(PROPERTIES, "Get", GLib.Variant("(ss)", (interface, prop)))[0]

    @property
    def name(self):
        return self._name if self._name is not None else self.get(ACCESSIBLE, "Name")

    @property
    def description(self):
        return self.get(ACCESSIBLE, "Description")

    @property
    def childCount(self):
        return self.get(ACCESSIBLE, "ChildCount")

    @property
    def parent(self):
        bus_name, path = self.get(ACCESSIBLE, "Parent")
        return None if path == NULL or not bus_name else Node(bus_name, path)

    def getRoleName(self):
        if self._role is None:
            self._role = role_name(self.call(ACCESSIBLE, "GetRole")[0])
        return self._role

    def getState(self):
        return StateSet(self.call(ACCESSIBLE, "GetState")[0])

    def children(self):
        return [Node(b, p) for b, p in self.call(ACCESSIBLE, "GetChildren")[0]]

    def __iter__(self):
        return iter(self.children())

    def __len__(self):
        return self.childCount

    def getChildAtIndex(self, i):
        return self.children()[i]

    def _query(self, cls, name):
        if "org.a11y.atspi." + name not in self.call(ACCESSIBLE, "GetInterfaces")[0]:
            raise NotImplementedError(f"{self!r} has no {name}")
        return cls(self, name)

    def queryAction(self):
        return self._query(Action, "Action")

    def queryComponent(self):
        return self._query(Component, "Component")

    def queryValue(self):
        return self._query(Value, "Value")

    def queryText(self):
        return self._query(Text, "Text")

    def queryEditableText(self):
        return self._query(EditableText, "EditableText")


def _apps():
    try:
        listed = Node(*REGISTRY).call(ACCESSIBLE, "GetChildren")[0]
    except GLib.Error:
        return []
    found = []
    for bus_name, path in listed:
        try:
            found.append(Node(bus_name, path, name=Node(bus_name, path).get(ACCESSIBLE, "Name")))
        except GLib.Error:  # an app that just quit
            continue
    return found


def app(name, timeout=30.0):
    """The accessible application called `name` (the program's name)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for a in _apps():
            if a.name == name:
                return a
        time.sleep(0.05)
    raise AssertionError(f"{name} did not show up in the accessibility tree")


SHOWING = int(pyatspi.STATE_SHOWING)


def _tree(root, roles=False, depth=60):
    """Every showing object under `root` in depth-first order, with its name
    (and, with `roles`, its role) as read now. A round trip to the app is dear
    (under emulation several milliseconds), so the calls are not made one
    after the other: every object's state and properties, and the children of
    every showing one, are asked for as soon as it is known, and the answers
    taken as they come. A subtree that is not showing is not entered."""
    connection = bus()
    context = GLib.MainContext.new()
    found = []  # (index path from root, Node)
    pending = 0

    def ask(node, interface, method, args, then):
        nonlocal pending
        pending += 1

        def answered(c, result, _):
            nonlocal pending
            pending -= 1
            try:
                value = c.call_finish(result).unpack()
            except GLib.Error:  # gone while the tree changes
                value = None
            then(value)

        connection.call(node.bus_name, node.path, interface, method, args, None, Gio.DBusCallFlags.NONE,
                        TIMEOUT_MS, None, answered, None)

    def children(node, key):
        def got(value):
            if value is not None and len(key) < depth:
                for i, (bus_name, path) in enumerate(value[0]):
                    visit(Node(bus_name, path), key + (i,))
        ask(node, ACCESSIBLE, "GetChildren", None, got)

    def visit(node, key):
        parts = {}
        wanted = 3 if roles else 2

        def part(what):
            def got(value):
                parts[what] = value
                if len(parts) < wanted or None in parts.values():
                    return
                if not parts["state"][0][0] >> SHOWING & 1:
                    return
                props = parts["props"][0]
                node._name = props.get("Name", "")
                node.walk_state = StateSet(parts["state"][0])
                if roles:
                    node._role = role_name(parts["role"][0])
                found.append((key, node))
                if props.get("ChildCount", 0) > 0:
                    children(node, key)
            return got

        ask(node, ACCESSIBLE, "GetState", None, part("state"))
        ask(node, PROPERTIES, "GetAll", GLib.Variant("(s)", (ACCESSIBLE,)), part("props"))
        if roles:
            ask(node, ACCESSIBLE, "GetRole", None, part("role"))

    context.push_thread_default()
    try:
        children(root, ())
        while pending:
            context.iteration(True)
    finally:
        context.pop_thread_default()
    found.sort(key=lambda kn: kn[0])
    return [node for _, node in found]


def _actions(acc):
    try:
        return acc.queryAction().nActions
    except (NotImplementedError, Exception):
        return 0


def walk(root, roles=True):
    """Every showing object under `root`, depth first."""
    return _tree(root, roles=roles)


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
            focusable = acc.walk_state.contains(pyatspi.STATE_FOCUSABLE)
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
    # A role is asked for only where the name fits, unless any name does.
    for acc in _tree(root, roles=callable(name) and role is not None):
        try:
            named = name(acc.name or "") if callable(name) else acc.name == name
            if named and (role is None or acc.getRoleName() == role):
                return acc
        except Exception:  # gone since the walk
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
        except Exception:  # gone since the walk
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
    for acc in _tree(root):
        try:
            if acc.name == name and acc.getRoleName() == "check box" and "toggle" in actions(acc):
                return acc
        except GLib.Error:  # gone since the walk
            continue
    return None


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
