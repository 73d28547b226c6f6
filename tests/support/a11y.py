"""The accessibility tree of a running app, as a screen reader sees it.

For tests run under tests/harness.py with --a11y. `unnamed` is the check of
every page: no control a user can reach (focusable) or use (with an action)
may go without a name.

Every call over the accessibility bus is answered by the app's main loop, one
after another: in the device machine (emulated) each takes 10-30 ms. Walking
the tree object by object costs a few calls for every object (its children,
state, name and role); `walk` takes names, roles and states from GTK's cache
interface instead, which answers with every object GTK has registered in one
call, and asks only the showing objects that have children for them. What
GTK registers and what its answer says:

- An object is registered the first time the app hands it out (as somebody's
  child, in an event): a page nobody has looked at yet is not in the answer,
  or only its top. Asking its parent for its children registers them, and
  GTK announces each with the cache's AddAccessible signal, which this module
  listens for.
- States, names and child counts are read as the answer is made.
- An object that left the tree without being destroyed (the page a
  navigation view or a stack no longer shows, a button a stack swapped for
  another) stays registered, still names its old parent and may still say it
  is showing, with an index of 0 or -1 that may be that of the object now
  there, which may not be registered yet. So the answer tells no object's
  children; only a child count of 0 is taken from it.

The objects found are `Node`s: the name, role and interfaces as the walk read
them; state, children, actions, extents, value and text read anew from the
app at each use. Anything else a caller asks of one goes to the pyatspi
object of the same path.
"""
import atexit
import collections
import os
import subprocess
import sys
import time

import dbus.bus
import dbus.exceptions
import pyatspi
from gi.repository import Atspi, Gio, GLib

ROOT = "/org/a11y/atspi/accessible/root"
NULL = "/org/a11y/atspi/null"
ACCESSIBLE = "org.a11y.atspi.Accessible"
SHOWING = 1 << int(pyatspi.STATE_SHOWING)
DEPTH = 60

# The fields of an object in the cache's answer.
OBJECT, PARENT, INDEX, COUNT, INTERFACES, NAME, ROLE, DESCRIPTION, STATES = 0, 2, 3, 4, 5, 6, 7, 8, 9


def app(name, timeout=30.0):
    """The accessible application called `name` (the program's name)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for a in pyatspi.Registry.getDesktop(0):
            if a is not None and a.name == name:
                return a
        time.sleep(0.05)
    raise AssertionError(f"{name} did not show up in the accessibility tree")


class _Bus:
    """This process's own connection to the accessibility bus, beside
    pyatspi's: the cache's signals it listens for are dispatched only when a
    walk asks (in a main context of its own), so pyatspi's objects see no
    event they would not have seen."""
    _bus = None

    @classmethod
    def connect(cls):
        if cls._bus is None:
            cls._bus = cls()
        return cls._bus

    def __init__(self):
        address = os.environ.get("AT_SPI_BUS_ADDRESS")
        if not address:
            session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
            address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                        None, GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1,
                                        None).unpack()[0]
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        # The cache's answer is read with dbus-python, which makes it into
        # Python values in C: GLib's unpacking of it, in Python, took longer
        # in the device machine than the app took to make it.
        self.fast = dbus.bus.BusConnection(address)
        self.context = GLib.MainContext.new()
        self.added = {}  # app's bus name -> {path: object}, as announced
        self.context.push_thread_default()
        try:
            self.connection.signal_subscribe(None, "org.a11y.atspi.Cache", "AddAccessible", None, None,
                                             Gio.DBusSignalFlags.NONE, self._announced)
        finally:
            self.context.pop_thread_default()

    def _announced(self, _connection, sender, _path, _interface, _signal, parameters):
        item = parameters.unpack()[0]
        self.added.setdefault(sender, {})[item[OBJECT][1]] = item

    def announced(self, bus):
        """What the app announced since the last time asked."""
        while self.context.iteration(False):
            pass
        return self.added.pop(bus, {})

    def items(self, bus):
        """Every object the app has registered, as the cache answers: [] when
        the app is gone or has no cache yet."""
        try:
            return self.fast.call_blocking(bus, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                                           "GetItems", "", ())
        except dbus.exceptions.DBusException:
            return []

    def children(self, bus, paths):
        """The children of each of `paths` ({path: [child]}), asked for all at
        once: the app answers them one after another, but the trips there and
        back overlap. An object gone meanwhile has none."""
        found = {}

        def answered(connection, result, path):
            try:
                found[path] = [str(child) for _, child in connection.call_finish(result).unpack()[0]]
            except GLib.Error:
                found[path] = []
        self.context.push_thread_default()
        try:
            for path in paths:
                self.connection.call(bus, path, ACCESSIBLE, "GetChildren", None, None,
                                     Gio.DBusCallFlags.NONE, -1, None, answered, path)
        finally:
            self.context.pop_thread_default()
        while len(found) < len(paths):
            self.context.iteration(True)
        return found

    def call(self, bus, path, interface, method, args=None):
        return self.connection.call_sync(bus, path, interface, method, args, None,
                                         Gio.DBusCallFlags.NONE, -1, None).unpack()

    def read(self, bus, path, interface, name):
        return self.call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (interface, name)))[0]

    def set(self, bus, path, interface, name, value):
        self.call(bus, path, "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", (interface, name, value)))


def _bits(states):
    return states[0] | states[1] << 32


class _Tree:
    """One reading of an app's tree: what the cache answered, and the
    children of the objects a walk went through."""

    def __init__(self, bus, app_object):
        self.bus = _Bus.connect()
        self.name = bus
        self.app = app_object  # the pyatspi application, or a function that gives it
        self.bus.announced(bus)  # older news than the answer
        answer = self.bus.items(bus)
        self.items = {}
        self.children = {}  # object -> its children, as a walk settled them
        self.parents = {}
        self._take(answer)

    def application(self):
        if callable(self.app):
            self.app = self.app()
        return self.app

    def _take(self, answer):
        for item in answer:
            path = str(item[OBJECT][1])
            if path not in self.items:
                self.items[path] = item

    def _ask(self, paths):
        """Settles the children of `paths`: none where the cache's answer
        counts none, else as the app lists them now."""
        asked = [p for p in paths if p == ROOT or p not in self.items or self.items[p][COUNT] != 0]
        found = dict.fromkeys(paths, [])
        found.update(self.bus.children(self.name, asked) if asked else {})
        for path, children in found.items():
            self.children[path] = children
            for child in children:
                self.parents[child] = path

    def fill(self, paths):
        """Takes in the objects that asking for children registered: from
        their announcements, else from a new answer."""
        self._take(self.bus.announced(self.name).values())
        if any(p not in self.items for p in paths):
            self._take(self.bus.items(self.name))

    def showing(self, path):
        item = self.items.get(path)
        return item is not None and bool(_bits(item[STATES]) & SHOWING)

    def settle(self, top):
        """Settles the children of every showing object under `top`, a level
        at a time, so that the objects each level registers are read in one go."""
        level, seen = [top], {top}
        for _ in range(DEPTH + 1):
            below, unknown = [], []
            self._ask(level)
            for path in level:
                for child in self.children[path]:
                    if child in seen:
                        continue
                    seen.add(child)
                    if child not in self.items:
                        unknown.append(child)
                    elif self.showing(child):
                        below.append(child)
            if unknown:
                self.fill(unknown)
                below += [c for c in unknown if self.showing(c)]
            if not below:
                return
            level = below

    def walk(self, path, depth=0):
        if depth > DEPTH:
            return
        for child in self.children.get(path, ()):
            if self.showing(child):
                yield Node(self, child)
                yield from self.walk(child, depth + 1)


def _tree_of(root):
    """A new reading of the tree `root` is in, and the path of `root`."""
    if isinstance(root, Node):
        return _Tree(root._tree.name, root._tree.app), root.path
    if root.path == ROOT:
        return _Tree(root.app.bus_name, root), root.path
    return _Tree(root.app.bus_name, root.get_application), root.path


def walk(root):
    """Every showing object under `root`, depth first.

    TAMSEL_A11Y_WALK=object walks object by object instead; =check does
    both, an object walk before and after each walk: where those two agree
    (the tree held still) and the walk does not, it fails with the
    difference. TAMSEL_A11Y_CHECK_LOG names a file that then gets a line
    for each process: how many walks were checked and how many of those
    the tree held still for."""
    how = os.environ.get("TAMSEL_A11Y_WALK")
    if how == "object":
        yield from object_walk(root)
    elif how == "check":
        yield from _checked_walk(root)
    else:
        yield from _walk(root)


def _walk(root):
    if root is None:  # an app not there (yet)
        return
    tree, path = _tree_of(root)
    tree.settle(path)
    yield from tree.walk(path)


def _seen(objects):
    return [(acc.path, acc.name, acc.getRoleName()) for acc in objects]


_checks = collections.Counter()


def _checked_walk(root):
    if not _checks:
        atexit.register(_log_checks)
    try:
        before = _seen(object_walk(root))
        found = list(_walk(root))
        after = _seen(object_walk(root))
    except GLib.Error:  # an object went while it was read
        before, found, after = None, list(_walk(root)), ()
    _checks["walks"] += 1
    if before == after:
        _checks["still"] += 1
        seen = _seen(found)
        if seen != before:
            lost = [s for s in before if s not in seen]
            extra = [s for s in seen if s not in before]
            raise AssertionError(f"the walk read {len(seen)} objects where the object walk read "
                                 f"{len(before)}: missing {lost[:10]}, more {extra[:10]}"
                                 + ("" if lost or extra else ", in another order"))
    yield from found


def _log_checks():
    log = os.environ.get("TAMSEL_A11Y_CHECK_LOG")
    if log:
        with open(log, "a") as f:
            f.write(f"{os.path.basename(sys.argv[0])}: {_checks['walks']} walks checked, "
                    f"{_checks['still']} while the tree held still, all the same\n")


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


def object_walk(root, depth=0):
    """`walk` object by object, as a screen reader without the cache reads
    the tree: what `walk` is checked against."""
    if depth > DEPTH:
        return
    for child in _children(root):
        if _showing(child):
            yield child
            yield from object_walk(child, depth + 1)


class _Extents(tuple):
    x = property(lambda self: self[0])
    y = property(lambda self: self[1])
    width = property(lambda self: self[2])
    height = property(lambda self: self[3])


class _Interface:
    """One of a Node's interfaces, read from the app at each use."""
    NAME = None

    def __init__(self, node):
        self._node = node

    def _call(self, method, signature=None, *args):
        n = self._node
        return n._tree.bus.call(n._tree.name, n.path, self.NAME, method,
                                GLib.Variant(signature, args) if signature else None)

    def _get(self, name):
        n = self._node
        return n._tree.bus.read(n._tree.name, n.path, self.NAME, name)


class _Action(_Interface):
    NAME = "org.a11y.atspi.Action"
    nActions = property(lambda self: self._get("NActions"))

    def getName(self, i):
        return self._call("GetName", "(i)", i)[0]

    def getDescription(self, i):
        return self._call("GetDescription", "(i)", i)[0]

    def getKeyBinding(self, i):
        return self._call("GetKeyBinding", "(i)", i)[0]

    def doAction(self, i):
        return self._call("DoAction", "(i)", i)[0]


class _Component(_Interface):
    NAME = "org.a11y.atspi.Component"

    def getExtents(self, coords):
        return _Extents(self._call("GetExtents", "(u)", int(coords))[0])

    def getPosition(self, coords):
        return self._call("GetPosition", "(u)", int(coords))

    def getSize(self):
        return self._call("GetSize")


class _Value(_Interface):
    NAME = "org.a11y.atspi.Value"
    minimumValue = property(lambda self: self._get("MinimumValue"))
    maximumValue = property(lambda self: self._get("MaximumValue"))
    minimumIncrement = property(lambda self: self._get("MinimumIncrement"))

    @property
    def currentValue(self):
        return self._get("CurrentValue")

    @currentValue.setter
    def currentValue(self, value):
        n = self._node
        n._tree.bus.set(n._tree.name, n.path, self.NAME, "CurrentValue", GLib.Variant("d", float(value)))


class _Text(_Interface):
    NAME = "org.a11y.atspi.Text"
    characterCount = property(lambda self: self._get("CharacterCount"))
    caretOffset = property(lambda self: self._get("CaretOffset"))

    def getText(self, start, end):
        return self._call("GetText", "(ii)", start, end)[0]


class _EditableText(_Text):
    NAME = "org.a11y.atspi.EditableText"

    def setTextContents(self, text):
        return self._call("SetTextContents", "(s)", text)[0]


class Node:
    """An object of an app's tree as a walk found it: used as pyatspi's
    objects are (name, getRoleName, getState, parent, its children by
    iteration, queryAction and the other interfaces)."""

    def __init__(self, tree, path):
        item = tree.items[path]
        self._tree = tree
        self.path = path
        self.name = str(item[NAME])
        self.description = str(item[DESCRIPTION])
        self._role = int(item[ROLE])
        self._interfaces = item[INTERFACES]
        self._real = None

    def __repr__(self):
        return f"[{self.getRoleName()} | {self.name}]"

    def __eq__(self, other):
        return isinstance(other, Node) and (other._tree.name, other.path) == (self._tree.name, self.path)

    def __hash__(self):
        return hash((self._tree.name, self.path))

    def __bool__(self):
        return True

    def _read(self, method, args=None):
        return self._tree.bus.call(self._tree.name, self.path, ACCESSIBLE, method, args)[0]

    def getRole(self):
        return Atspi.Role(self._role)

    def getRoleName(self):
        try:
            return Atspi.role_get_name(Atspi.Role(self._role))
        except ValueError:  # a role newer than this library
            return self._read("GetRoleName")

    def getState(self):
        bits = _bits(self._read("GetState"))
        return Atspi.StateSet.new([Atspi.StateType(i) for i in range(64) if bits >> i & 1])

    def getIndexInParent(self):
        return self._read("GetIndexInParent")

    @property
    def parent(self):
        tree = self._tree
        path = tree.parents.get(self.path) or str(tree.items[self.path][PARENT][1])
        if path == NULL:
            return None
        if path in tree.items and path != ROOT:
            return Node(tree, path)
        if path == ROOT:
            return tree.application()
        return None

    def _children(self):
        """The children now, read with their names and roles in two calls
        whatever their number."""
        try:
            paths = [child for _, child in self._read("GetChildren")]
        except GLib.Error:
            return []
        tree = _Tree(self._tree.name, self._tree.app)
        if any(p not in tree.items for p in paths):
            tree.fill(paths)
        tree.children[self.path] = paths
        for child in paths:
            tree.parents[child] = self.path
        return [Node(tree, p) for p in paths if p in tree.items]

    def __iter__(self):
        return iter(self._children())

    def __len__(self):
        return self.childCount

    @property
    def childCount(self):
        return self._tree.bus.read(self._tree.name, self.path, ACCESSIBLE, "ChildCount")

    def getChildAtIndex(self, i):
        children = self._children()
        return children[i] if 0 <= i < len(children) else None

    def __getitem__(self, i):
        return self._children()[i]

    def getApplication(self):
        return self._tree.application()

    def _query(self, kind):
        if kind.NAME not in self._interfaces:
            raise NotImplementedError(f"{self!r} has no {kind.NAME}")
        return kind(self)

    def queryAction(self):
        return self._query(_Action)

    def queryComponent(self):
        return self._query(_Component)

    def queryValue(self):
        return self._query(_Value)

    def queryText(self):
        return self._query(_Text)

    def queryEditableText(self):
        return self._query(_EditableText)

    def pyatspi(self):
        """The pyatspi object of this path, reached from the application down
        through the children now there."""
        if self._real is None:
            line, path = [], self.path
            while path != ROOT:
                line.append(path)
                path = self._tree.parents.get(path) or str(self._tree.items[path][PARENT][1])
                if path == NULL or len(line) > DEPTH:
                    raise LookupError(f"{self!r} is not in the tree")
            real, parent = self._tree.application(), ROOT
            for path in reversed(line):
                children = [c for _, c in self._tree.bus.call(self._tree.name, parent, ACCESSIBLE,
                                                               "GetChildren")[0]]
                if path not in children:
                    raise LookupError(f"{self!r} left the tree")
                real = real.getChildAtIndex(children.index(path))
                parent = path
            self._real = real
        return self._real

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self.pyatspi(), name)


# Containers that take the focus only to scroll or to hold it for what is
# inside (a dialog's sheet); GTK gives them a generic role, which cannot be
# named.
CONTAINERS = {"scroll pane", "panel"}
# GTK lists a label's clipboard actions on every label, also an empty one
# that nobody can select; a label is a control only when it takes the focus.
TEXT = {"label"}


def _state_of(acc):
    """The state of an object as its walk read it (a pyatspi object's, read now)."""
    if isinstance(acc, Node):
        bits = _bits(acc._tree.items[acc.path][STATES])
        return Atspi.StateSet.new([Atspi.StateType(i) for i in range(64) if bits >> i & 1])
    return acc.getState()


def _actions(acc):
    try:
        return acc.queryAction().nActions
    except (NotImplementedError, Exception):
        return 0


def unnamed(root):
    """A line for every showing object that can take the focus or be acted
    on and has no name: its role and the names of the objects around it."""
    bad = []
    for acc in walk(root):
        try:
            focusable = _state_of(acc).contains(pyatspi.STATE_FOCUSABLE)
            name = (acc.name or "").strip()
            role = acc.getRoleName()
        except Exception:
            continue
        if name or role in CONTAINERS or not (focusable or (role not in TEXT and _actions(acc))):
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
