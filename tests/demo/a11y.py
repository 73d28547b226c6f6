#!/usr/bin/env python3
"""One look at the session's accessibility tree, in a process of its own (the
library keeps its list of applications up to date only in a process that runs
its main loop, and a stuck app must not stop the caller):

  a11y.py find APP ROLE NAME     the first showing object of that role and name
  a11y.py match APP ROLE REGEX   the same, its name matching the expression
  a11y.py dump                   every showing object, indented

find and match print JSON: the object's extents in window coordinates, its
window's extents, the app's process id and whether it is sensitive; or null.
"""
import json
import re
import sys

import pyatspi


def app(name):
    for a in pyatspi.Registry.getDesktop(0):
        try:
            if a is not None and a.name == name:
                return a
        except Exception:
            pass
    return None


def walk(acc, depth, visit):
    if acc is None or depth > 40:
        return None
    try:
        if depth and not acc.getState().contains(pyatspi.STATE_SHOWING):
            return None
        found = visit(acc, depth)
        if found is not None:
            return found
        for child in acc:
            found = walk(child, depth + 1, visit)
            if found is not None:
                return found
    except Exception:  # objects vanish while the tree changes
        return None
    return None


def extents(acc):
    e = acc.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    return [e.x, e.y, e.width, e.height]


def main():
    op = sys.argv[1]
    if op == "dump":
        lines = []
        for a in pyatspi.Registry.getDesktop(0):
            walk(a, 0, lambda acc, d: lines.append("  " * d + f"{acc.getRoleName()} {acc.name!r}"))
        print("\n".join(lines))
        return
    app_name, role, name = sys.argv[2:5]
    matches = (lambda n: re.fullmatch(name, n or "")) if op == "match" else (lambda n: n == name)
    found = walk(app(app_name), 0, lambda acc, d: acc if (
        matches(acc.name) and (role == "*" or acc.getRoleName() == role)) else None)
    if found is None:
        print("null")
        return
    frame = found
    while frame.parent is not None and frame.parent.getRoleName() != "application":
        frame = frame.parent
    print(json.dumps({"extents": extents(found), "frame": extents(frame), "name": found.name,
                      "pid": found.get_process_id(),
                      "sensitive": found.getState().contains(pyatspi.STATE_SENSITIVE)}))


if __name__ == "__main__":
    main()
