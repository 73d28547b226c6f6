#!/usr/bin/env python3
"""A ModemManager with one modem, played by python3-dbusmock.

Runs on the system bus in DBUS_SYSTEM_BUS_ADDRESS (the harness's --system-bus).
The mock is dbusmock's "modemmanager" template plus its simple modem
(/org/freedesktop/ModemManager1/Modems/8), to which this file adds, through the
mock's own AddMethod/AddObject/AddProperties interface:

  Modem.Voice      ListCalls, CreateCall, DeleteCall; CallAdded, CallDeleted
  Call objects     /org/freedesktop/ModemManager1/Call/N with State, Direction,
                   Number; Start (-> 1 dialing), Accept (-> 4 active), Hangup
                   (-> 7 terminated), SendDtmf; StateChanged (old, new, reason)
  Modem.Messaging  List, Create, Delete; Added (path, received), Deleted
  Sms objects      /org/freedesktop/ModemManager1/SMS/N with State, PduType,
                   Number, Text, Timestamp; Send (-> 5 sent)

and a control interface "org.tamsel.MockModem" on the modem, which plays the
network side (every method is also callable with gdbus or from C++):

  AddCall(s number, i state, i direction) -> o    emits CallAdded
  SetCallState(o call, i state)                   emits StateChanged
  RemoveCall(o call)                              emits CallDeleted
  AddSms(s number, s text, s timestamp, u state, u pdu_type) -> o   emits Added
  SetSendError(s text)                            Send fails with it ("" = succeed)

Every method called on a mock object is logged by dbusmock; read the log with
org.freedesktop.DBus.Mock.GetMethodCalls(method) on that object.

From a shell (inside the harness, or any session with the system bus address):

  python3 tests/support/mm_mock.py serve [--no-modem] [--log FILE]
      starts the mock, prints "ready" when it answers, runs until killed
  python3 tests/support/mm_mock.py serve -- CMD ARGS...
      the same, but runs CMD while the mock is up and exits with its status
  python3 tests/support/mm_mock.py add-call NUMBER [--outgoing] [--state N]
      a new call (default: incoming, state 3 ringing); prints its path
  python3 tests/support/mm_mock.py set-state PATH N
  python3 tests/support/mm_mock.py remove-call PATH
  python3 tests/support/mm_mock.py answer       the far end picks up: every call
                                                 not yet active becomes active (4)
  python3 tests/support/mm_mock.py hangup       the far end hangs up: every call
                                                 becomes terminated (7)
  python3 tests/support/mm_mock.py calls        one "PATH STATE DIRECTION NUMBER" line per call
  python3 tests/support/mm_mock.py add-sms NUMBER TEXT [--timestamp ISO8601]
      a received SMS (state 3, deliver); prints its path
  python3 tests/support/mm_mock.py sms          one "PATH STATE PDUTYPE NUMBER TEXT" line per SMS
  python3 tests/support/mm_mock.py fail-send TEXT   (and fail-send "" to stop failing)

From Python tests:

  import mm_mock
  with mm_mock.MockModem() as mm:          # or MockModem(modem=False)
      path = mm.add_call("555")
      mm.set_state(path, 4)
      mm.method_calls(mm_mock.MODEM, "DeleteCall")

From C++ tests: tests/support/mm_mock.hpp starts `serve` and wraps the control
interface.
"""
import argparse
import os
import signal
import subprocess
import sys
import time

import dbus

BUS_NAME = "org.freedesktop.ModemManager1"
ROOT = "/org/freedesktop/ModemManager1"
MODEM = ROOT + "/Modems/8"
VOICE = BUS_NAME + ".Modem.Voice"
CALL = BUS_NAME + ".Call"
MESSAGING = BUS_NAME + ".Modem.Messaging"
SMS = BUS_NAME + ".Sms"
CONTROL = "org.tamsel.MockModem"
MOCK = "org.freedesktop.DBus.Mock"
CALL_PREFIX = ROOT + "/Call/"
SMS_PREFIX = ROOT + "/SMS/"

# Method bodies run inside the mock: dbusmock executes them with `self` (the
# object called), `args`, `objects` (path -> mock object) and `dbus` at hand,
# and returns `ret`.

_SET_CALL_STATE = """
_old = int(self.props['%(CALL)s']['State'])
_new = int(%(STATE)s)
self.UpdateProperties('%(CALL)s', {'State': dbus.Int32(_new)})
self.EmitSignal('%(CALL)s', 'StateChanged', 'iiu', [_old, _new, 0])
"""

CALL_METHODS = [
    ("Start", "", "", _SET_CALL_STATE % {"CALL": CALL, "STATE": "1"}),
    ("Accept", "", "", _SET_CALL_STATE % {"CALL": CALL, "STATE": "4"}),
    ("Hangup", "", "", _SET_CALL_STATE % {"CALL": CALL, "STATE": "7"}),
    ("SendDtmf", "s", "", ""),
]

SMS_METHODS = [
    ("Send", "", "", f"""
_modem = objects['{MODEM}']
if getattr(_modem, 'send_error', ''):
    raise dbus.exceptions.DBusException(_modem.send_error,
                                        name='org.freedesktop.ModemManager1.Error.Core.Failed')
self.UpdateProperties('{SMS}', {{'State': dbus.UInt32(5)}})
"""),
]

def _new_object(counter, prefix, interface, props, methods):
    """Code that adds the next numbered object, leaving `_modem` and `_path`."""
    return f"""
_modem = objects['{MODEM}']
_n = getattr(_modem, '{counter}', 1)
setattr(_modem, '{counter}', _n + 1)
_path = '{prefix}%d' % _n
_modem.AddObject(_path, '{interface}', {{{props}}}, {methods!r})
ret = dbus.ObjectPath(_path)
"""


_NEW_CALL = _new_object("next_call", CALL_PREFIX, CALL, """
    'State': dbus.Int32(_state), 'StateReason': dbus.Int32(0),
    'Direction': dbus.Int32(_direction), 'Number': dbus.String(_number),
    'Multiparty': dbus.Boolean(False), 'AudioPort': dbus.String(''),
""", CALL_METHODS) + f"_modem.EmitSignal('{VOICE}', 'CallAdded', 'o', [dbus.ObjectPath(_path)])\n"

_NEW_SMS = _new_object("next_sms", SMS_PREFIX, SMS, """
    'State': dbus.UInt32(_state), 'PduType': dbus.UInt32(_pdu),
    'Number': dbus.String(_number), 'Text': dbus.String(_text),
    'Timestamp': dbus.String(_timestamp), 'Storage': dbus.UInt32(0),
""", SMS_METHODS)


def _list(prefix):
    # Numbered objects in creation order.
    return (f"ret = [dbus.ObjectPath(p) for p in sorted("
            f"(k for k in objects if k.startswith('{prefix}')), key=lambda k: int(k.rsplit('/', 1)[1]))]")


def _remove(prefix, interface, signal_name):
    return f"""
_path = str(args[0])
if _path.startswith('{prefix}') and _path in objects:
    objects['{MODEM}'].RemoveObject(_path)
    objects['{MODEM}'].EmitSignal('{interface}', '{signal_name}', 'o', [dbus.ObjectPath(_path)])
else:
    raise dbus.exceptions.DBusException('no such object ' + _path,
                                        name='org.freedesktop.ModemManager1.Error.Core.NotFound')
"""


VOICE_METHODS = [
    ("ListCalls", "", "ao", _list(CALL_PREFIX)),
    ("CreateCall", "a{sv}", "o",
     "_number = str(args[0].get('number', ''))\n_state = 0\n_direction = 2\n" + _NEW_CALL),
    ("DeleteCall", "o", "", _remove(CALL_PREFIX, VOICE, "CallDeleted")),
]

MESSAGING_METHODS = [
    ("List", "", "ao", _list(SMS_PREFIX)),
    ("Create", "a{sv}", "o",
     "_number = str(args[0].get('number', ''))\n_text = str(args[0].get('text', ''))\n"
     "_timestamp = ''\n_state = 0\n_pdu = 2\n" + _NEW_SMS +
     f"_modem.EmitSignal('{MESSAGING}', 'Added', 'ob', [dbus.ObjectPath(_path), False])\n"),
    ("Delete", "o", "", _remove(SMS_PREFIX, MESSAGING, "Deleted")),
]

CONTROL_METHODS = [
    ("AddCall", "sii", "o",
     "_number = str(args[0])\n_state = int(args[1])\n_direction = int(args[2])\n" + _NEW_CALL),
    ("SetCallState", "oi", "",
     "self = objects[str(args[0])]\n" + _SET_CALL_STATE % {"CALL": CALL, "STATE": "args[1]"}),
    ("RemoveCall", "o", "", _remove(CALL_PREFIX, VOICE, "CallDeleted")),
    ("AddSms", "sssuu", "o",
     "_number = str(args[0])\n_text = str(args[1])\n_timestamp = str(args[2])\n"
     "_state = int(args[3])\n_pdu = int(args[4])\n" + _NEW_SMS +
     f"_modem.EmitSignal('{MESSAGING}', 'Added', 'ob', [dbus.ObjectPath(_path), True])\n"),
    ("SetSendError", "s", "", "self.send_error = str(args[0])"),
]


def system_bus():
    return dbus.SystemBus()


def _interface(path, interface):
    return dbus.Interface(system_bus().get_object(BUS_NAME, path), interface)


def _wait_for_name(proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"dbusmock exited with status {proc.returncode}")
        try:
            if system_bus().name_has_owner(BUS_NAME):
                return
        except dbus.exceptions.DBusException:
            pass
        time.sleep(0.05)
    raise RuntimeError("dbusmock did not take its bus name")


def set_up_modem():
    """Adds the modem with its voice, messaging and control interfaces."""
    _interface(ROOT, MOCK).AddSimpleModem()
    modem = _interface(MODEM, MOCK)
    modem.AddMethods(VOICE, VOICE_METHODS)
    modem.AddProperties(MESSAGING, {"Messages": dbus.Array([], signature="o"),
                                    "SupportedStorages": dbus.Array([], signature="u"),
                                    "DefaultStorage": dbus.UInt32(0)})
    modem.AddMethods(MESSAGING, MESSAGING_METHODS)
    modem.AddMethods(CONTROL, CONTROL_METHODS)


def start(modem=True, log=None):
    """Starts the mock; returns its process once it answers."""
    out = open(log or os.devnull, "ab")
    proc = subprocess.Popen([sys.executable, "-m", "dbusmock", "--system", "--template", "modemmanager"],
                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    out.close()
    try:
        _wait_for_name(proc)
        if modem:
            set_up_modem()
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return proc


class Control:
    """The control calls of a running mock."""

    def control(self):
        return _interface(MODEM, CONTROL)

    def add_call(self, number, state=3, direction=1):
        return str(self.control().AddCall(number, dbus.Int32(state), dbus.Int32(direction)))

    def set_state(self, path, state):
        self.control().SetCallState(dbus.ObjectPath(path), dbus.Int32(state))

    def remove_call(self, path):
        self.control().RemoveCall(dbus.ObjectPath(path))

    def add_sms(self, number, text, timestamp=None, state=3, pdu_type=1):
        if timestamp is None:
            timestamp = time.strftime("%Y-%m-%dT%H:%M:%S%z")
            timestamp = timestamp[:-2] + ":" + timestamp[-2:]
        return str(self.control().AddSms(number, text, timestamp, dbus.UInt32(state), dbus.UInt32(pdu_type)))

    def fail_send(self, text):
        self.control().SetSendError(text)

    def calls(self):
        return list_objects(CALL)

    def messages(self):
        return list_objects(SMS)

    def method_calls(self, path, method):
        """Arguments of every logged call of `method` on the object at `path`."""
        return [list(args) for _, args in _interface(path, MOCK).GetMethodCalls(method)]


class MockModem(Control):
    """A mock of its own, as a context manager."""

    def __init__(self, modem=True, log=None):
        self.proc = start(modem, log)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def list_objects(interface):
    """(path, properties) of every call (CALL) or SMS (SMS), in creation order."""
    paths = [str(p) for p in _interface(MODEM, VOICE if interface == CALL else MESSAGING)
             .get_dbus_method("ListCalls" if interface == CALL else "List")()]
    out = []
    for p in paths:
        props = dbus.Interface(system_bus().get_object(BUS_NAME, p),
                               "org.freedesktop.DBus.Properties").GetAll(interface)
        out.append((p, props))
    return out


def _serve(args):
    proc = start(not args.no_modem, args.log)

    def stop(*_):
        proc.terminate()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.command:
        command = args.command[1:] if args.command[0] == "--" else args.command
        status = subprocess.call(command)
        stop()
        proc.wait()
        return status
    print("ready", flush=True)
    proc.wait()
    return 0


def main():
    ap = argparse.ArgumentParser(description="ModemManager mock on the system bus")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("serve")
    p.add_argument("--no-modem", action="store_true")
    p.add_argument("--log")
    p.add_argument("command", nargs=argparse.REMAINDER)
    p = sub.add_parser("add-call")
    p.add_argument("number")
    p.add_argument("--outgoing", action="store_true")
    p.add_argument("--state", type=int)
    p = sub.add_parser("set-state")
    p.add_argument("path")
    p.add_argument("state", type=int)
    p = sub.add_parser("remove-call")
    p.add_argument("path")
    sub.add_parser("answer")
    sub.add_parser("hangup")
    sub.add_parser("calls")
    p = sub.add_parser("add-sms")
    p.add_argument("number")
    p.add_argument("text")
    p.add_argument("--timestamp")
    sub.add_parser("sms")
    p = sub.add_parser("fail-send")
    p.add_argument("text")
    args = ap.parse_args()

    if args.cmd == "serve":
        return _serve(args)

    # The other commands talk to a mock that is already running.
    mm = Control()
    if args.cmd == "add-call":
        state = args.state if args.state is not None else (1 if args.outgoing else 3)
        print(mm.add_call(args.number, state, 2 if args.outgoing else 1))
    elif args.cmd == "set-state":
        mm.set_state(args.path, args.state)
    elif args.cmd == "remove-call":
        mm.remove_call(args.path)
    elif args.cmd in ("answer", "hangup"):
        for path, props in mm.calls():
            state = int(props["State"])
            if args.cmd == "answer" and state not in (4, 5, 7):
                mm.set_state(path, 4)
            elif args.cmd == "hangup" and state != 7:
                mm.set_state(path, 7)
    elif args.cmd == "calls":
        for path, props in mm.calls():
            print(path, int(props["State"]), int(props.get("Direction", 0)), props.get("Number", ""))
    elif args.cmd == "add-sms":
        print(mm.add_sms(args.number, args.text, args.timestamp))
    elif args.cmd == "sms":
        for path, props in mm.messages():
            print(path, int(props["State"]), int(props["PduType"]), props["Number"], props["Text"])
    elif args.cmd == "fail-send":
        mm.fail_send(args.text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
