#!/usr/bin/env python3
"""The suite's own GSM modem: the far end of the device machine's USB serial
adapter, answering a host (ModemManager) with the AT commands of
3GPP TS 27.007 and 27.005, and playing the network for the tests: a call
rings, the far end answers or hangs up, an SMS arrives.

`Modem` is the protocol alone (bytes in, bytes out, no I/O); `Simulator` runs
one on a serial line in a thread of its own and logs every command line.

    python3 vm/modem/at_modem.py serve [--port PATH] [--control SOCKET] [--log FILE]
    python3 vm/modem/at_modem.py ring NUMBER | answer | hangup | sms NUMBER TEXT | log
"""
import argparse
import datetime
import os
import re
import select
import socket
import sys
import termios
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pdu  # noqa: E402

PORT = "/dev/virtio-ports/org.tamsel.modem"
CONTROL = "/run/tamsel-modem.sock"

MANUFACTURER = "Tamsel"
MODEL = "Simulated modem"
REVISION = "1.0"
IMEI = "490154203237518"
IMSI = "001010123456789"
ICCID = "89001012012341234012"
OWN_NUMBER = "+15550100"
SMSC = "+15550001"
OPERATOR = ("Tamsel Net", "Tamsel", "00101")
STORE_SIZE = 20
RING_EVERY = 2.0  # seconds between RING codes of a call that rings

# +CLCC call states
ACTIVE, HELD, DIALING, ALERTING, INCOMING, WAITING = range(6)
# 27.005 message states
REC_UNREAD, REC_READ, STO_UNSENT, STO_SENT = range(4)
STATE_NAMES = ["REC UNREAD", "REC READ", "STO UNSENT", "STO SENT"]


class AtError(Exception):
    """A command failed: +CME ERROR (or +CMS ERROR for SMS) with this code."""

    def __init__(self, code=4, sms=False):
        super().__init__(code)
        self.code, self.sms = code, sms


CME_TEXT = {3: "operation not allowed", 4: "operation not supported", 21: "invalid index",
            30: "no network service", 100: "unknown"}


class Call:
    def __init__(self, ident, outgoing, state, number):
        self.id, self.outgoing, self.state, self.number = ident, outgoing, state, number
        self.next_ring = 0.0
        self.rings = 0


class Stored:
    def __init__(self, state, tpdu, number, text, when):
        self.state, self.tpdu, self.number, self.text, self.when = state, tpdu, number, text, when


def _args(text):
    """The comma-separated arguments of a set command, quotes removed."""
    out, current, quoted, was_quoted = [], "", False, False
    for c in text:
        if c == '"':
            quoted = not quoted
            was_quoted = True
        elif c == "," and not quoted:
            out.append(current if was_quoted else current.strip())
            current, was_quoted = "", False
        else:
            current += c
    out.append(current if was_quoted else current.strip())
    return out


def _int(text, default=None):
    try:
        return int(text)
    except (TypeError, ValueError):
        if default is None:
            raise AtError(4) from None
        return default


def split_commands(body):
    """The commands of one line after its "AT": (name, kind, argument) with
    kind "exec", "read" ("?"), "test" ("=?") or "set" ("=...")."""
    out, i = [], 0
    while i < len(body):
        c = body[i].upper()
        if c in " ;":
            i += 1
            continue
        if c in "+^$%*#!":
            m = re.match(r"[+^$%*#!][A-Za-z0-9_]+", body[i:])
            if not m:
                raise AtError(4)
            name = m.group().upper()
            i += len(name)
            # The argument runs to the next ";" outside quotes.
            j, quoted = i, False
            while j < len(body) and (quoted or body[j] != ";"):
                quoted ^= body[j] == '"'
                j += 1
            rest = body[i:j]
            i = j + 1
            if rest.startswith("=?"):
                out.append((name, "test", rest[2:]))
            elif rest.startswith("="):
                out.append((name, "set", rest[1:]))
            elif rest.startswith("?"):
                out.append((name, "read", rest[1:]))
            else:
                out.append((name, "exec", rest))
        elif c == "D":
            out.append(("D", "exec", body[i + 1:]))
            break
        elif c == "&":
            m = re.match(r"&[A-Za-z]\d*", body[i:])
            if not m:
                raise AtError(4)
            out.append((m.group()[:2].upper(), "exec", m.group()[2:]))
            i += len(m.group())
        elif c == "S":
            m = re.match(r"[Ss](\d+)(=\d*|\?)?", body[i:])
            if not m:
                raise AtError(4)
            out.append(("S" + m.group(1), "read" if m.group(2) == "?" else "set", (m.group(2) or "=")[1:]))
            i += len(m.group())
        elif c.isalpha():
            m = re.match(r"[A-Za-z]\d*", body[i:])
            out.append((m.group()[0].upper(), "exec", m.group()[1:]))
            i += len(m.group())
        else:
            raise AtError(4)
    return out


def _setting(attr, name, top=1, more=""):
    """The handler of a command that sets, reads and tests one small number
    (0 to `top`) kept in the modem's `attr`."""
    def handler(self, kind, arg):
        if kind == "set":
            self._flag(attr, arg, top)
        elif kind == "read":
            self._info(f"{name}: {int(getattr(self, attr))}{more}")
        elif kind == "test":
            self._info(f"{name}: ({'0,1' if top == 1 else f'0-{top}'})")
    return handler


class Modem:
    """The modem's side of the line: `feed` takes what the host sent, `write`
    (given) takes what the modem answers. The network side is played by
    `ring`, `far_answer`, `far_hangup` and `receive_sms`. Callers hold `lock`
    around anything that reads the state while the line runs."""

    def __init__(self, write, now=time.monotonic):
        self.write = write
        self.now = now
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.commands = []  # every command line, and every PDU or text after a prompt
        self.buf = b""
        self.prompt = None  # ("pdu", length) or ("text", number) while an SMS is typed
        self.echo, self.verbose, self.cmee = True, True, 0
        self.cmgf, self.charset = 0, "IRA"
        self.cnmi = [0, 0, 0, 0, 0]
        self.clip = self.crc = self.ccwa = False
        self.creg = {"+CREG": 0, "+CGREG": 0}
        self.cops_format = 0
        self.cfun = 1
        self.registers = {0: 0, 3: 13, 4: 10, 5: 8, 7: 60}
        self.calls = []
        self.dtmf = ""
        self.sent = []  # a pdu.Message for every SMS part sent
        self.storages = {"SM": {}, "ME": {}}
        self.mem = ["SM", "SM", "SM"]
        self.reference = 0
        self.concat_reference = 0
        self.last_line = ""

    # --- output

    def _info(self, text):
        self.write((f"\r\n{text}\r\n" if self.verbose else f"{text}\r\n").encode())

    def _final(self, code):
        words = {"OK": 0, "CONNECT": 1, "RING": 2, "NO CARRIER": 3, "ERROR": 4, "NO DIALTONE": 6,
                 "BUSY": 7, "NO ANSWER": 8}
        if self.verbose:
            self.write(f"\r\n{code}\r\n".encode())
        else:
            self.write(f"{words.get(code, 4)}\r".encode())

    def _unsolicited(self, text):
        self.write(f"\r\n{text}\r\n".encode())

    def _error(self, e):
        if e.sms:
            self._final(f"+CMS ERROR: {e.code}")
        elif self.cmee == 1:
            self._final(f"+CME ERROR: {e.code}")
        elif self.cmee == 2:
            self._final(f"+CME ERROR: {CME_TEXT.get(e.code, 'unknown')}")
        else:
            self._final("ERROR")

    def _note(self, entry):
        self.commands.append(entry)
        self.changed.notify_all()

    # --- input

    def feed(self, data):
        with self.lock:
            for byte in data:
                self._byte(byte)

    def _byte(self, byte):
        if self.prompt:
            if byte in (0x1A, 0x1B):
                body, self.buf = self.buf.decode(errors="replace"), b""
                kind, arg = self.prompt
                self.prompt = None
                self._note(("PDU " if kind == "pdu" else "TEXT ") + body)
                if byte == 0x1B:
                    self._final("OK")
                else:
                    self._send_sms(kind, arg, body)
            elif len(self.buf) < 4096:
                if self.echo:
                    self.write(bytes([byte]))
                self.buf += bytes([byte])
            return
        if self.echo:
            self.write(bytes([byte]))
        if byte == self.registers[3]:
            line, self.buf = self.buf.decode(errors="replace").strip(), b""
            self._line(line)
        elif byte in (8, 127):
            self.buf = self.buf[:-1]
        elif byte != self.registers[4] and len(self.buf) < 4096:
            self.buf += bytes([byte])

    def _line(self, line):
        if line.upper() == "A/":
            line = self.last_line
        if not line[:2].upper() == "AT":
            return  # not a command: a modem stays quiet
        self.last_line = line
        self._note(line)
        try:
            commands = split_commands(line[2:])
        except AtError as e:
            self._error(e)
            return
        for name, kind, arg in commands:
            try:
                result = self._command(name, kind, arg)
            except AtError as e:
                self._error(e)
                return
            if result == "prompt":
                self.write(b"\r\n> ")
                return
            if result is not None:  # a final code of its own (dialling)
                self._final(result)
                return
        self._final("OK")

    # --- commands

    def _command(self, name, kind, arg):
        handler = getattr(self, "_cmd_" + re.sub(r"\W", "_", name.lstrip("+")).lower(), None)
        if handler is None:
            raise AtError(4)
        return handler(kind, arg)

    def _identity(value):
        def handler(self, kind, _arg):
            if kind == "exec":
                self._info(value)
            elif kind != "test":
                raise AtError(4)
        return handler

    _cmd_cgmi = _cmd_gmi = _identity(MANUFACTURER)
    _cmd_cgmm = _cmd_gmm = _identity(MODEL)
    _cmd_cgmr = _cmd_gmr = _identity(REVISION)
    _cmd_cgsn = _cmd_gsn = _identity(IMEI)
    _cmd_cimi = _identity(IMSI)
    del _identity

    def _cmd_i(self, _kind, _arg):
        self._info(f"{MANUFACTURER}\r\n{MODEL}\r\nRevision: {REVISION}")

    def _cmd_gcap(self, _kind, _arg):
        self._info("+GCAP: +CGSM")

    def _flag(self, attr, arg, top=1):
        value = _int(arg or "0")
        if not 0 <= value <= top:
            raise AtError(4)
        setattr(self, attr, value)

    def _cmd_e(self, _kind, arg):
        self._flag("echo", arg)

    def _cmd_v(self, _kind, arg):
        self._flag("verbose", arg)

    def _cmd_q(self, _kind, arg):
        if _int(arg or "0") != 0:
            raise AtError(4)

    def _cmd_z(self, _kind, _arg):
        self.echo, self.verbose, self.cmee = True, True, 0

    _cmd__f = _cmd_z

    def _cmd_x(self, _kind, _arg):
        pass

    _cmd__c = _cmd__d = _cmd_x

    def _s_register(self, number, kind, arg):
        if kind == "read":
            self._info(f"{self.registers.get(number, 0):03}")
        else:
            self.registers[number] = _int(arg)

    def __getattr__(self, name):
        m = re.fullmatch(r"_cmd_s(\d+)", name)
        if m:
            return lambda kind, arg: self._s_register(int(m.group(1)), kind, arg)
        raise AttributeError(name)

    _cmd_cmee = _setting("cmee", "+CMEE", top=2)

    def _cmd_cscs(self, kind, arg):
        if kind == "test":
            self._info('+CSCS: ("IRA","GSM","UCS2")')
        elif kind == "read":
            self._info(f'+CSCS: "{self.charset}"')
        elif kind == "set":
            charset = _args(arg)[0].upper()
            if charset not in ("IRA", "GSM", "UCS2"):
                raise AtError(4)
            self.charset = charset

    def _text(self, text):
        """A text field in the chosen character set (hex of UTF-16 for UCS2)."""
        return text.encode("utf-16-be").hex().upper() if self.charset == "UCS2" else text

    def _cmd_cpin(self, kind, _arg):
        if kind == "read":
            self._info("+CPIN: READY")
        elif kind == "set":
            raise AtError(3)  # no PIN is asked for

    def _cmd_clck(self, kind, arg):
        if kind == "test":
            self._info('+CLCK: ("SC","FD","PN")')
        elif kind == "set":
            args = _args(arg)
            if len(args) > 1 and args[1] == "2":
                self._info("+CLCK: 0")
            elif len(args) > 1:
                raise AtError(3)
        else:
            raise AtError(4)

    def _cmd_cfun(self, kind, arg):
        if kind == "read":
            self._info(f"+CFUN: {self.cfun}")
        elif kind == "test":
            self._info("+CFUN: (0,1,4),(0)")
        elif kind == "set":
            level = _int(_args(arg)[0])
            if level not in (0, 1, 4):
                raise AtError(4)
            self.cfun = level
            if level != 1:
                self._drop_calls()
            self._registration_changed()

    def _cmd_cnum(self, kind, _arg):
        if kind == "exec":
            # Numbers stay plain whatever +CSCS says, as modems send them.
            self._info(f'+CNUM: "","{OWN_NUMBER}",145')

    def _cmd_ccid(self, kind, _arg):
        if kind == "exec" or kind == "read":
            self._info(f"+CCID: {ICCID}")

    _cmd_iccid = _cmd_ccid

    def _cmd_crsm(self, kind, arg):
        if kind != "set":
            raise AtError(4)
        args = _args(arg)
        command, file = _int(args[0]), _int(args[1] if len(args) > 1 else "0")
        if command == 176 and file == 0x2FE2:  # EF ICCID, swapped digits
            swapped = "".join(ICCID[i + 1] + ICCID[i] for i in range(0, len(ICCID), 2))
            self._info(f'+CRSM: 144,0,"{swapped}"')
        elif command == 176 and file == 0x6FAD:  # EF AD: two digits of MNC
            self._info('+CRSM: 144,0,"00000002"')
        elif command == 176 and file == 0x6F46:  # EF SPN
            name = OPERATOR[1].encode().hex().upper().ljust(32, "F")
            self._info(f'+CRSM: 144,0,"00{name}"')
        else:
            self._info("+CRSM: 106,130")  # file not found

    def _registered(self):
        return 1 if self.cfun == 1 else 0

    def _registration(self, name, mode, read=True):
        """+CREG and its kin: "<n>," when read, the state, and where we are for n=2."""
        stat = self._registered()
        fields = [str(mode)] if read else []
        fields.append(str(stat))
        if mode == 2 and stat:
            fields += ['"1A2B"', '"00C3D4E5"', "2"]  # UTRAN
        return f"{name}: {','.join(fields)}"

    def _registration_changed(self):
        for name, mode in self.creg.items():
            if mode:
                self._unsolicited(self._registration(name, mode, read=False))

    def _creg(self, name, kind, arg):
        if kind == "test":
            self._info(f"{name}: (0-2)")
        elif kind == "set":
            mode = _int(_args(arg)[0] or "0")
            if not 0 <= mode <= 2:
                raise AtError(4)
            self.creg[name] = mode
        elif kind == "read":
            self._info(self._registration(name, self.creg[name]))
        else:
            raise AtError(4)

    def _cmd_creg(self, kind, arg):
        self._creg("+CREG", kind, arg)

    def _cmd_cgreg(self, kind, arg):
        self._creg("+CGREG", kind, arg)

    def _cmd_ws46(self, kind, arg):
        # GSM and UTRAN: a 3G modem, whose calls use the circuit-switched domain.
        if kind == "test":
            self._info("+WS46: (12,22,25)")
        elif kind == "read":
            self._info("+WS46: 25")
        elif kind == "set" and _int(arg) not in (12, 22, 25):
            raise AtError(4)

    def _cmd_cops(self, kind, arg):
        if kind == "test":
            self._info(f'+COPS: (2,"{self._text(OPERATOR[0])}","{self._text(OPERATOR[1])}","{OPERATOR[2]}",2),,(0-4),(0-2)')
        elif kind == "read":
            if not self._registered():
                self._info("+COPS: 0")
            else:
                value = OPERATOR[self.cops_format] if self.cops_format < 2 else OPERATOR[2]
                text = value if self.cops_format == 2 else self._text(value)
                self._info(f'+COPS: 0,{self.cops_format},"{text}",2')
        elif kind == "set":
            args = _args(arg)
            mode = _int(args[0] or "0")
            if mode == 3:
                self.cops_format = _int(args[1] if len(args) > 1 else "0")
                if self.cops_format not in (0, 1, 2):
                    raise AtError(4)
            elif mode not in (0, 1, 4):
                raise AtError(4)

    def _cmd_csq(self, kind, _arg):
        if kind == "test":
            self._info("+CSQ: (0-31,99),(0-7,99)")
        else:
            self._info(f"+CSQ: {20 if self._registered() else 99},99")

    def _cmd_cgatt(self, kind, _arg):
        if kind == "read":
            self._info(f"+CGATT: {self._registered()}")
        elif kind == "test":
            self._info("+CGATT: (0,1)")

    def _cmd_cgdcont(self, kind, _arg):
        if kind == "test":
            self._info('+CGDCONT: (1-8),"IP",,,(0),(0)\r\n+CGDCONT: (1-8),"IPV6",,,(0),(0)\r\n'
                       '+CGDCONT: (1-8),"IPV4V6",,,(0),(0)')

    def _cmd_cgact(self, kind, _arg):
        if kind == "test":
            self._info("+CGACT: (0,1)")

    # --- voice

    _cmd_clip = _setting("clip", "+CLIP", more=",1")  # ",1": the network gives the number
    _cmd_crc = _setting("crc", "+CRC")

    def _cmd_ccwa(self, kind, arg):
        if kind == "set":
            self.ccwa = _int(_args(arg)[0] or "0") == 1
        elif kind == "read":
            self._info(f"+CCWA: {int(self.ccwa)}")
        elif kind == "test":
            self._info("+CCWA: (0,1)")

    def _cmd_cvhu(self, kind, arg):
        if kind == "test":
            self._info("+CVHU: (0,1)")
        elif kind == "read":
            self._info("+CVHU: 0")

    def _cmd_clcc(self, kind, _arg):
        if kind == "test":
            return
        lines = [f'+CLCC: {c.id},{0 if c.outgoing else 1},{c.state},0,0,"{c.number}",'
                 f'{145 if c.number.startswith("+") else 129}' for c in self.calls]
        if lines:
            self._info("\r\n".join(lines))

    def _cmd_d(self, _kind, arg):
        number = arg.strip()
        if not number.endswith(";"):
            return "NO CARRIER"  # data calls go nowhere here
        number = number[:-1].strip().strip('"')
        if self._registered() == 0:
            return "NO CARRIER"
        if not re.fullmatch(r"\+?[0-9*#]+", number) or self.calls:
            raise AtError(3)
        self.calls.append(Call(self._free_id(), True, DIALING, number))
        self.changed.notify_all()
        return "OK"

    def _cmd_a(self, _kind, _arg):
        ringing = [c for c in self.calls if c.state in (INCOMING, WAITING)]
        if not ringing:
            return "NO CARRIER"
        ringing[0].state = ACTIVE
        self.changed.notify_all()
        return "OK"

    # No +CHLD: a modem without call hold and multiparty, so that
    # ModemManager hangs up with +CHUP rather than releasing one call by index.

    def _cmd_h(self, _kind, _arg):
        self.calls = []
        self.changed.notify_all()

    def _cmd_chup(self, kind, _arg):
        if kind == "exec":
            self._cmd_h(kind, _arg)

    def _cmd_vts(self, kind, arg):
        if kind == "test":
            self._info("+VTS: (0-9,#,*,A-D),(0-255)")
            return
        if kind != "set":
            raise AtError(4)
        if not any(c.state == ACTIVE for c in self.calls):
            raise AtError(3)
        tones = arg.strip().strip("{}").split(",")[0].strip('"')
        if not re.fullmatch(r"[0-9*#A-Da-d]+", tones):
            raise AtError(4)
        self.dtmf += tones.upper()
        self.changed.notify_all()

    def _cmd_vtd(self, kind, _arg):
        if kind == "read":
            self._info("+VTD: 1")
        elif kind == "test":
            self._info("+VTD: (0-255)")

    def _free_id(self):
        used = {c.id for c in self.calls}
        return next(i for i in range(1, 8) if i not in used)

    def _drop_calls(self):
        had = bool(self.calls)
        self.calls = []
        self.changed.notify_all()
        return had

    # --- SMS

    def _cmd_csms(self, kind, _arg):
        if kind == "test":
            self._info("+CSMS: (0)")
        elif kind == "read":
            self._info("+CSMS: 0,1,1,1")
        elif kind == "set":
            self._info("+CSMS: 1,1,1")

    _cmd_cmgf = _setting("cmgf", "+CMGF")

    def _cmd_csca(self, kind, _arg):
        if kind == "read":
            self._info(f'+CSCA: "{self._text(SMSC)}",145')

    def _cmd_csmp(self, kind, _arg):
        if kind == "read":
            self._info("+CSMP: 17,167,0,0")

    def _cmd_csdh(self, kind, _arg):
        if kind == "read":
            self._info("+CSDH: 0")

    def _usage(self):
        return ",".join(f'"{m}",{len(self.storages[m])},{STORE_SIZE}' for m in self.mem)

    def _cmd_cpms(self, kind, arg):
        if kind == "test":
            self._info('+CPMS: ("SM","ME"),("SM","ME"),("SM","ME")')
        elif kind == "read":
            self._info(f"+CPMS: {self._usage()}")
        elif kind == "set":
            names = [a.upper() for a in _args(arg)]
            if not 1 <= len(names) <= 3 or any(n and n not in self.storages for n in names):
                raise AtError(302, sms=True)
            for i, n in enumerate(names):
                if n:
                    self.mem[i] = n
            used = ",".join(f"{len(self.storages[m])},{STORE_SIZE}" for m in self.mem)
            self._info(f"+CPMS: {used}")
        else:
            raise AtError(4)

    def _cmd_cnmi(self, kind, arg):
        if kind == "test":
            self._info("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)")
        elif kind == "read":
            self._info("+CNMI: " + ",".join(map(str, self.cnmi)))
        elif kind == "set":
            values = [_int(a, 0) for a in _args(arg)]
            for i, v in enumerate(values[:5]):
                self.cnmi[i] = v

    def _cmd_cnma(self, _kind, _arg):
        pass

    def _pdu_hex(self, tpdu):
        # On the line a PDU leads with the service centre; <length> counts only the TPDU.
        return (pdu.smsc_field(SMSC) + tpdu).hex().upper()

    def _scts(self, when):
        quarters = int((when.utcoffset() or datetime.timedelta()).total_seconds() // 900)
        return when.strftime("%y/%m/%d,%H:%M:%S") + f"{quarters:+03d}"

    def _listing(self, index, stored):
        if self.cmgf == 0:
            return f"+CMGL: {index},{stored.state},,{len(stored.tpdu)}\r\n{self._pdu_hex(stored.tpdu)}"
        return (f'+CMGL: {index},"{STATE_NAMES[stored.state]}","{self._text(stored.number)}",,'
                f'"{self._scts(stored.when)}"\r\n{self._text(stored.text)}')

    def _cmd_cmgl(self, kind, arg):
        if kind == "test":
            self._info("+CMGL: (0-4)" if self.cmgf == 0 else
                       '+CMGL: ("REC UNREAD","REC READ","STO UNSENT","STO SENT","ALL")')
            return
        wanted = (arg.strip() if kind == "set" else "") or ("4" if self.cmgf == 0 else "ALL")
        wanted = wanted.strip('"').upper()
        if self.cmgf == 0:
            if wanted not in ("0", "1", "2", "3", "4"):
                raise AtError(304, sms=True)
            states = range(4) if wanted == "4" else [int(wanted)]
        else:
            if wanted not in STATE_NAMES + ["ALL"]:
                raise AtError(305, sms=True)
            states = range(4) if wanted == "ALL" else [STATE_NAMES.index(wanted)]
        store = self.storages[self.mem[0]]
        lines = []
        for index in sorted(store):
            stored = store[index]
            if stored.state in states:
                lines.append(self._listing(index, stored))
                if stored.state == REC_UNREAD:
                    stored.state = REC_READ
        if lines:
            self._info("\r\n".join(lines))

    def _cmd_cmgr(self, kind, arg):
        if kind == "test":
            return
        if kind != "set":
            raise AtError(304 if self.cmgf == 0 else 305, sms=True)
        index = _int(arg.strip(), -1)
        stored = self.storages[self.mem[0]].get(index)
        if stored is None:
            raise AtError(321, sms=True)
        if self.cmgf == 0:
            self._info(f"+CMGR: {stored.state},,{len(stored.tpdu)}\r\n{self._pdu_hex(stored.tpdu)}")
        else:
            self._info(f'+CMGR: "{STATE_NAMES[stored.state]}","{self._text(stored.number)}",,'
                       f'"{self._scts(stored.when)}"\r\n{self._text(stored.text)}')
        if stored.state == REC_UNREAD:
            stored.state = REC_READ

    def _cmd_cmgd(self, kind, arg):
        if kind == "test":
            self._info(f"+CMGD: ({','.join(map(str, sorted(self.storages[self.mem[0]])))}),(0-4)")
            return
        if kind != "set":
            raise AtError(304, sms=True)
        args = _args(arg)
        index, flag = _int(args[0], -1), _int(args[1] if len(args) > 1 else "0", 0)
        store = self.storages[self.mem[0]]
        if flag == 0:
            if index not in store:
                raise AtError(321, sms=True)
            del store[index]
        else:
            # 1: read ones, 2: and sent, 3: and unsent, 4: all
            doomed = {1: {REC_READ}, 2: {REC_READ, STO_SENT}, 3: {REC_READ, STO_SENT, STO_UNSENT},
                      4: set(range(4))}.get(flag)
            if doomed is None:
                raise AtError(304, sms=True)
            for i in [i for i, s in store.items() if s.state in doomed]:
                del store[i]
        self.changed.notify_all()

    def _cmd_cmgs(self, kind, arg):
        if kind == "test":
            return
        if kind != "set":
            raise AtError(304 if self.cmgf == 0 else 305, sms=True)
        if self.cmgf == 0:
            length = _int(arg.strip(), -1)
            if not 7 <= length <= 164:
                raise AtError(304, sms=True)
            self.prompt = ("pdu", length)
        else:
            number = _args(arg)[0]
            if self.charset == "UCS2":
                number = bytes.fromhex(number).decode("utf-16-be", errors="replace")
            self.prompt = ("text", number)
        return "prompt"

    def _send_sms(self, kind, arg, body):
        if self._registered() == 0:
            self._final("+CMS ERROR: 331")  # no network service
            return
        if kind == "pdu":
            try:
                data = bytes.fromhex(body.strip())
                tpdu = pdu.with_smsc(data)
                if len(tpdu) != arg:
                    raise pdu.PduError(f"length {arg} given, {len(tpdu)} sent")
                message = pdu.decode(tpdu)
                if message.kind != "submit":
                    raise pdu.PduError("not an SMS-SUBMIT")
            except (ValueError, pdu.PduError) as e:
                self._note(f"BAD PDU {e}")
                self._final("+CMS ERROR: 304")
                return
        else:
            text = body
            if self.charset == "UCS2":
                try:
                    text = bytes.fromhex(text.strip()).decode("utf-16-be")
                except ValueError:
                    self._final("+CMS ERROR: 305")
                    return
            message = pdu.Message("submit", arg, text)
        self.reference = (self.reference + 1) % 256
        self.sent.append(message)
        self.changed.notify_all()
        self._info(f"+CMGS: {self.reference}")
        self._final("OK")

    # --- the network side

    def ring(self, number, late_clip=False):
        """A call comes in from `number` (empty: withheld). With `late_clip`
        the caller's number follows only the second RING, as some networks
        and modems have it."""
        with self.lock:
            state = WAITING if self.calls else INCOMING
            call = Call(self._free_id(), False, state, number)
            call.rings = -1 if late_clip else 0
            self.calls.append(call)
            self.changed.notify_all()
            self._ring(call)
            return call.id

    def _ring(self, call):
        clip = f'"{call.number}",{145 if call.number.startswith("+") else 129},,,,0' if call.number \
            else '"",128,,,,1'
        if call.state == WAITING:
            if self.ccwa:
                self._unsolicited(f"+CCWA: {clip.rsplit(',,,,', 1)[0]},1")
        else:
            self._unsolicited("+CRING: VOICE" if self.crc else "RING")
            if self.clip and call.rings >= 0:
                self._unsolicited(f"+CLIP: {clip}")
            call.rings += 1
        call.next_ring = self.now() + RING_EVERY

    def tick(self):
        """Repeats RING for a call that still rings; the line runner calls it."""
        with self.lock:
            now = self.now()
            for call in self.calls:
                if call.state == INCOMING and now >= call.next_ring:
                    self._ring(call)

    def far_alerting(self):
        """The far end of a dialled call rings."""
        return self._set_outgoing(DIALING, ALERTING)

    def far_answer(self):
        """The far end of a dialled call picks up."""
        return self._set_outgoing((DIALING, ALERTING), ACTIVE)

    def _set_outgoing(self, old, new):
        with self.lock:
            old = old if isinstance(old, tuple) else (old,)
            calls = [c for c in self.calls if c.outgoing and c.state in old]
            for c in calls:
                c.state = new
            self.changed.notify_all()
            return bool(calls)

    def far_hangup(self):
        """The other party ends every call (a caller gives up, a callee hangs up)."""
        with self.lock:
            if self._drop_calls():
                self._unsolicited("NO CARRIER")

    def receive_sms(self, number, text, when=None):
        """An SMS arrives: stored in the receiving memory and announced with
        +CMTI (one part after another when it needs several). Returns the indices."""
        with self.lock:
            when = when or datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
            self.concat_reference = (self.concat_reference + 1) % 256
            mem = self.mem[2]
            store = self.storages[mem]
            indices = []
            for tpdu in pdu.deliver_parts(number, text, when, self.concat_reference):
                if self.cnmi[1] == 2:
                    self._unsolicited(f"+CMT: ,{len(tpdu)}\r\n{self._pdu_hex(tpdu)}")
                    continue
                index = next((i for i in range(STORE_SIZE) if i not in store), None)
                if index is None:
                    raise AtError(322, sms=True)  # memory full
                store[index] = Stored(REC_UNREAD, tpdu, number, text, when)
                indices.append(index)
                if self.cnmi[1] in (1, 3):
                    self._unsolicited(f'+CMTI: "{mem}",{index}')
            self.changed.notify_all()
            return indices

    def stored(self):
        with self.lock:
            return {m: sorted(s) for m, s in self.storages.items()}

    def wait(self, predicate, timeout=30, what="the modem"):
        """Waits until predicate() (called under the lock) holds and returns its value."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out waiting for {what}; commands: {self.commands[-40:]!r}")
                self.changed.wait(min(left, 0.5))


class Simulator:
    """A `Modem` on a serial line (a tty, a pty or a virtio port), served by a
    thread of its own; every command line also goes to `log` when given."""

    def __init__(self, port=PORT, log=None):
        self.fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
        if os.isatty(self.fd):
            tty.setraw(self.fd, termios.TCSANOW)
        self.log = open(log, "a", buffering=1) if log else None
        self.modem = Modem(self._write)
        self._logged = 0
        self._stop = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _write(self, data):
        while data:
            data = data[os.write(self.fd, data):]

    def _run(self):
        while True:
            ready, _, _ = select.select([self.fd, self._stop[0]], [], [], 0.25)
            if self._stop[0] in ready:
                return
            if self.fd in ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:  # the far side of a pty went away
                    data = b""
                if not data:
                    time.sleep(0.1)
                    continue
                self.modem.feed(data)
            self.modem.tick()
            self._flush_log()

    def _flush_log(self):
        if not self.log:
            return
        with self.modem.lock:
            fresh = self.modem.commands[self._logged:]
            self._logged = len(self.modem.commands)
        for entry in fresh:
            self.log.write(f"{time.strftime('%H:%M:%S')} {entry}\n")

    def close(self):
        os.write(self._stop[1], b"x")
        self.thread.join()
        self._flush_log()
        os.close(self.fd)
        for fd in self._stop:
            os.close(fd)
        if self.log:
            self.log.close()

    # Shorthands for tests
    def __getattr__(self, name):
        return getattr(self.modem, name)

    def commands(self):
        with self.modem.lock:
            return list(self.modem.commands)

    def wait_command(self, test, timeout=60, after=0):
        """Waits for a command line from index `after` on for which test(line) holds; returns it."""
        def found():
            return next((c for c in self.modem.commands[after:] if test(c)), None)
        return self.modem.wait(found, timeout, what="a command")

    def mark(self):
        with self.modem.lock:
            return len(self.modem.commands)


# --- the control socket: one line in, one line out

def control(sim, line):
    words = line.split(" ", 2)
    verb = words[0]
    if verb == "ring" and len(words) >= 2:
        sim.ring(words[1])
    elif verb == "answer":
        sim.far_answer()
    elif verb == "hangup":
        sim.far_hangup()
    elif verb == "sms" and len(words) == 3:
        sim.receive_sms(words[1], words[2].replace("\\n", "\n"))
    elif verb == "log":
        return "\n".join(sim.commands())
    else:
        return "error: usage: ring NUMBER | answer | hangup | sms NUMBER TEXT | log"
    return "ok"


class ControlServer:
    """The control socket at `path` for a running simulator, answered in a
    thread of its own until `close`: what `ask` (and `./dev modem` in the
    machine) sends."""

    def __init__(self, sim, path=CONTROL):
        self.sim, self.path = sim, path
        if os.path.exists(path):
            os.unlink(path)
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(path)
        self.server.listen()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:  # closed
                return
            with conn:
                line = conn.makefile().readline().rstrip("\n")
                try:
                    answer = control(self.sim, line)
                except AtError as e:
                    answer = f"error: {e.code}"
                except pdu.PduError as e:  # a number no SMS can carry
                    answer = f"error: {e}"
                conn.sendall((answer + "\n").encode())

    def close(self):
        self.server.shutdown(socket.SHUT_RDWR)
        self.server.close()
        self.thread.join()
        os.unlink(self.path)


def serve(args):
    ControlServer(Simulator(args.port, args.log), args.control)
    print("ready", flush=True)
    threading.Event().wait()


def ask(path, line):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        s.sendall((line + "\n").encode())
        return s.makefile().read()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--control", default=CONTROL, help="the control socket")
    sub = ap.add_subparsers(dest="verb", required=True)
    s = sub.add_parser("serve", parents=[common])
    s.add_argument("--port", default=PORT)
    s.add_argument("--log")
    sub.add_parser("ring", parents=[common]).add_argument("number")
    sub.add_parser("answer", parents=[common])
    sub.add_parser("hangup", parents=[common])
    p = sub.add_parser("sms", parents=[common])
    p.add_argument("number")
    p.add_argument("text")
    sub.add_parser("log", parents=[common])
    args = ap.parse_args()
    if args.verb == "serve":
        serve(args)
        return 0
    line = " ".join([args.verb] + [getattr(args, k) for k in ("number", "text") if hasattr(args, k)])
    answer = ask(args.control, line)
    sys.stdout.write(answer)
    return 1 if not answer or answer.startswith("error") else 0


if __name__ == "__main__":
    sys.exit(main())
