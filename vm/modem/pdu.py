"""SMS transfer PDUs as a GSM modem stores and sends them (3GPP TS 23.040):
SMS-DELIVER made for received messages, SMS-SUBMIT read from the host's
AT+CMGS, and the default 7-bit alphabet with its extension table (TS 23.038)."""
import datetime

# The default alphabet; its position is the septet. ESC (0x1B) leads into EXTENSION.
BASIC = ("@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\x1bÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
         "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà")
EXTENSION = {0x0A: "\f", 0x14: "^", 0x28: "{", 0x29: "}", 0x2F: "\\", 0x3C: "[", 0x3D: "~",
             0x3E: "]", 0x40: "|", 0x65: "€"}
ESC = 0x1B
_TO_BASIC = {c: i for i, c in enumerate(BASIC) if i != ESC}
_TO_EXTENSION = {c: i for i, c in EXTENSION.items()}

DCS_GSM7 = 0x00
DCS_UCS2 = 0x08


class PduError(ValueError):
    pass


def gsm7_septets(text):
    """The septets of `text` in the default alphabet, or None when a character has none."""
    out = []
    for c in text:
        if c in _TO_BASIC:
            out.append(_TO_BASIC[c])
        elif c in _TO_EXTENSION:
            out += [ESC, _TO_EXTENSION[c]]
        else:
            return None
    return out


def gsm7_text(septets):
    out = []
    escaped = False
    for s in septets:
        if escaped:
            # An unknown extension reads as its basic character (TS 23.038).
            out.append(EXTENSION.get(s, BASIC[s] if s != ESC else " "))
            escaped = False
        elif s == ESC:
            escaped = True
        else:
            out.append(BASIC[s])
    return "".join(out)


def pack_septets(septets, fill_bits=0):
    """Septets packed low bit first, after `fill_bits` zero bits."""
    value, bits, out = 0, fill_bits, bytearray()
    for s in septets:
        value |= (s & 0x7F) << bits
        bits += 7
        while bits >= 8:
            out.append(value & 0xFF)
            value >>= 8
            bits -= 8
    if bits:
        out.append(value & 0xFF)
    return bytes(out)


def unpack_septets(data, count, fill_bits=0):
    value = int.from_bytes(data, "little")
    if fill_bits + 7 * count > 8 * len(data):
        raise PduError("user data shorter than its length")
    return [(value >> (fill_bits + 7 * i)) & 0x7F for i in range(count)]


def _semi_octets(digits):
    """Digits as swapped semi-octets, an odd count padded with F."""
    if len(digits) % 2:
        digits += "F"
    return bytes(int(digits[i + 1] + digits[i], 16) for i in range(0, len(digits), 2))


def _digits(data, count):
    text = "".join(f"{b & 0x0F:X}{b >> 4:X}" for b in data)[:count]
    return text.replace("A", "*").replace("B", "#").replace("C", "a").replace("D", "b").replace("E", "c")


def encode_address(number):
    """TP address field: digit count, type of number, digits (TS 23.040 9.1.2.5)."""
    international = number.startswith("+")
    digits = number[1:] if international else number
    table = str.maketrans("*#abc", "ABCDE")
    if not digits or any(c not in "0123456789*#abc" for c in digits):
        raise PduError(f"not a phone number: {number!r}")
    return bytes([len(digits), 0x91 if international else 0x81]) + _semi_octets(digits.translate(table))


def decode_address(data, at):
    """(number, next offset) of the TP address at `at`."""
    if at + 2 > len(data):
        raise PduError("address cut short")
    count, kind = data[at], data[at + 1]
    size = (count + 1) // 2
    body = data[at + 2:at + 2 + size]
    if len(body) < size:
        raise PduError("address cut short")
    if (kind & 0x70) == 0x50:  # alphanumeric: septets, count is in semi-octets
        number = gsm7_text(unpack_septets(body, count * 4 // 7))
    else:
        number = ("+" if (kind & 0x70) == 0x10 else "") + _digits(body, count)
    return number, at + 2 + size


def encode_timestamp(when):
    """TP-SCTS: year to second as swapped semi-octets, then the zone in quarter hours."""
    offset = when.utcoffset() or datetime.timedelta()
    quarters = int(offset.total_seconds() // 900)
    fields = f"{when.year % 100:02}{when.month:02}{when.day:02}{when.hour:02}{when.minute:02}{when.second:02}"
    zone = _semi_octets(f"{abs(quarters):02}")[0] | (0x08 if quarters < 0 else 0)
    return _semi_octets(fields) + bytes([zone])


def decode_timestamp(data):
    if len(data) < 7:
        raise PduError("time stamp cut short")
    # Each octet holds its tens in the low nibble; the zone's sign is bit 3.
    d = [(b & 0x0F) * 10 + (b >> 4) for b in data[:6]]
    zone = (data[6] & 0x07) * 10 + (data[6] >> 4)
    quarters = -zone if data[6] & 0x08 else zone
    return datetime.datetime(2000 + d[0], d[1], d[2], d[3], d[4], d[5],
                             tzinfo=datetime.timezone(datetime.timedelta(minutes=15 * quarters)))


def user_data(text, header=b""):
    """(DCS, UDL, UD) for `text`: the default alphabet when it covers the
    text, else UCS2; `header` is a user data header without its length octet."""
    udh = bytes([len(header)]) + header if header else b""
    septets = gsm7_septets(text)
    if septets is not None:
        fill = (7 - len(udh) * 8 % 7) % 7
        head_septets = (len(udh) * 8 + fill) // 7
        body = pack_septets(septets, fill)
        if udh:
            # The header's own bits end where the fill bits start.
            body = udh + body
        return DCS_GSM7, head_septets + len(septets), body
    body = text.encode("utf-16-be")
    return DCS_UCS2, len(udh) + len(body), udh + body


def read_user_data(dcs, udl, ud, has_header):
    """(text, header) of a TP-UD field."""
    header = b""
    skip = 0
    if has_header:
        if not ud:
            raise PduError("user data header missing")
        skip = ud[0] + 1
        header = ud[1:skip]
        if len(header) != ud[0]:
            raise PduError("user data header cut short")
    group = dcs >> 4
    if group in (0x0, 0x1, 0x2, 0x3, 0xF) or (group & 0xC) == 0x4:
        alphabet = (dcs >> 2) & 0x03 if group != 0xF else (dcs >> 2) & 0x01
    elif group in (0xC, 0xD):
        alphabet = 0
    elif group == 0xE:
        alphabet = 2
    else:
        alphabet = 1
    if alphabet == 0:
        fill = (7 - skip * 8 % 7) % 7
        head_septets = (skip * 8 + fill) // 7
        if udl < head_septets:
            raise PduError("user data length shorter than its header")
        septets = unpack_septets(ud[skip:], udl - head_septets, fill)
        return gsm7_text(septets), header
    body = ud[skip:udl]
    if len(ud) < udl:
        raise PduError("user data shorter than its length")
    if alphabet == 2:
        return body.decode("utf-16-be", errors="replace"), header
    return body.decode("latin-1"), header


def deliver(number, text, when, header=b""):
    """An SMS-DELIVER TPDU (no service centre field) for a received message."""
    dcs, udl, ud = user_data(text, header)
    first = 0x04 | (0x40 if header else 0)  # no more messages to send; UDHI
    return bytes([first]) + encode_address(number) + bytes([0x00, dcs]) + encode_timestamp(when) + \
        bytes([udl]) + ud


def deliver_parts(number, text, when, reference):
    """SMS-DELIVER TPDUs for `text`, split with concatenation headers when one does not hold it."""
    septets = gsm7_septets(text)
    single = 160 if septets is not None else 70
    if (len(septets) if septets is not None else len(text)) <= single:
        return [deliver(number, text, when)]
    chunk = 153 if septets is not None else 67
    parts, current, size = [], "", 0
    for c in text:
        cost = len(gsm7_septets(c)) if septets is not None else len(c.encode("utf-16-be")) // 2
        if size + cost > chunk:
            parts.append(current)
            current, size = "", 0
        current += c
        size += cost
    parts.append(current)
    return [deliver(number, part, when, bytes([0x00, 0x03, reference & 0xFF, len(parts), i + 1]))
            for i, part in enumerate(parts)]


class Message:
    """An SMS-DELIVER or SMS-SUBMIT TPDU, read: `kind` is "deliver" or
    "submit", `number` the sender or the addressee, `when` the service
    centre's time stamp of a delivered one, `reference` the TP-MR of a
    submitted one."""

    def __init__(self, kind, number, text, header=b"", dcs=0, when=None, reference=None):
        self.kind, self.number, self.text, self.header = kind, number, text, header
        self.dcs, self.when, self.reference = dcs, when, reference

    def __repr__(self):
        return f"Message({self.kind!r}, {self.number!r}, {self.text!r})"


def smsc_field(number):
    """The service centre field that leads a PDU on the line: its length in
    octets, then the address without a digit count (TS 24.011 8.2.5.1)."""
    address = encode_address(number)[1:]
    return bytes([len(address)]) + address


def with_smsc(data):
    """The TPDU of a PDU that starts with its service centre field."""
    if not data or 1 + data[0] > len(data):
        raise PduError("service centre field cut short")
    return data[1 + data[0]:]


def decode(tpdu):
    """Reads an SMS-DELIVER or SMS-SUBMIT TPDU (without the service centre field)."""
    try:
        first = tpdu[0]
        kind = {0: "deliver", 1: "submit"}.get(first & 0x03)
        if kind is None:
            raise PduError(f"neither SMS-DELIVER nor SMS-SUBMIT (first octet {first:02X})")
        at, reference, when = 1, None, None
        if kind == "submit":
            reference, at = tpdu[1], 2
        number, at = decode_address(tpdu, at)
        dcs = tpdu[at + 1]
        at += 2
        if kind == "deliver":
            when = decode_timestamp(tpdu[at:at + 7])
            at += 7
        else:
            at += {0: 0, 2: 1, 1: 7, 3: 7}[(first >> 3) & 0x03]  # validity period
        udl = tpdu[at]
        text, header = read_user_data(dcs, udl, tpdu[at + 1:], bool(first & 0x40))
    except IndexError as e:
        raise PduError("PDU cut short") from e
    return Message(kind, number, text, header, dcs, when, reference)


def concatenation(header):
    """(reference, count, sequence) of a concatenation element in a user data header, or None."""
    at = 0
    while at + 2 <= len(header):
        iei, size = header[at], header[at + 1]
        value = header[at + 2:at + 2 + size]
        if iei == 0x00 and size == 3 and len(value) == 3:
            return value[0], value[1], value[2]
        if iei == 0x08 and size == 4 and len(value) == 4:
            return value[0] << 8 | value[1], value[2], value[3]
        at += 2 + size
    return None
