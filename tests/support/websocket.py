"""The little of RFC 6455 that the demo and its tests speak: the opening
handshake on either side and single-frame messages over a blocking socket."""
import base64
import hashlib
import os
import socket
import struct

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, BINARY, CLOSE, PING, PONG = 0x1, 0x2, 0x8, 0x9, 0xA
# A peer that announces a bigger frame is not one of ours.
MAX_FRAME = 64 << 20


class Closed(Exception):
    """The peer closed the connection or broke the protocol."""


def accept_key(key):
    return base64.b64encode(hashlib.sha1(key.encode("ascii") + GUID).digest()).decode("ascii")


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise Closed("connection closed")
        data += chunk
    return bytes(data)


class Connection:
    """One side of a websocket. Clients mask what they send, servers do not."""

    def __init__(self, sock, client):
        self.sock = sock
        self.client = client

    def send(self, payload, opcode=None):
        if opcode is None:
            opcode = TEXT if isinstance(payload, str) else BINARY
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        n = len(payload)
        head = bytearray([0x80 | opcode])
        mask_bit = 0x80 if self.client else 0
        if n < 126:
            head.append(mask_bit | n)
        elif n < 1 << 16:
            head.append(mask_bit | 126)
            head += struct.pack(">H", n)
        else:
            head.append(mask_bit | 127)
            head += struct.pack(">Q", n)
        if self.client:
            mask = os.urandom(4)
            head += mask
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes(head) + payload)

    def frame(self):
        """(fin, opcode, payload) of the next frame."""
        b0, b1 = read_exact(self.sock, 2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", read_exact(self.sock, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", read_exact(self.sock, 8))[0]
        if n > MAX_FRAME:
            raise Closed("frame too large")
        mask = read_exact(self.sock, 4) if b1 & 0x80 else None
        payload = read_exact(self.sock, n)
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def receive(self):
        """The next whole data message (bytes for binary, str for text);
        answers pings on the way and raises Closed at a close frame."""
        parts, kind = [], None
        while True:
            fin, opcode, payload = self.frame()
            if opcode == PING:
                self.send(payload, PONG)
                continue
            if opcode == PONG:
                continue
            if opcode == CLOSE:
                try:
                    self.send(payload[:2], CLOSE)
                except OSError:
                    pass
                raise Closed("closed by the peer")
            if opcode in (TEXT, BINARY):
                kind, parts = opcode, [payload]
            elif opcode == 0 and kind is not None:
                parts.append(payload)
            else:
                raise Closed("unexpected frame")
            if sum(len(p) for p in parts) > MAX_FRAME:
                raise Closed("message too large")
            if fin:
                data = b"".join(parts)
                return data.decode("utf-8", "replace") if kind == TEXT else data

    def close(self):
        try:
            self.send(b"\x03\xe8", CLOSE)
        except OSError:
            pass
        self.sock.close()


def connect(host, port, path, timeout=30):
    """A client connection to ws://host:port/path."""
    sock = socket.create_connection((host, port), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode("ascii")
    sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode("ascii"))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise Closed("no handshake answer")
        head += chunk
        if len(head) > 65536:
            raise Closed("handshake answer too long")
    status, _, rest = head.partition(b"\r\n")
    if b" 101 " not in status + b" " or accept_key(key).encode() not in rest:
        raise Closed("handshake refused: " + status.decode("latin-1"))
    # The timeout was for the handshake; a quiet peer is not a dead one.
    sock.settimeout(None)
    return Connection(sock, client=True)


def server_handshake(handler):
    """Answers the upgrade request of an http.server handler; gives the
    server side of the connection, or None when the request was no upgrade."""
    key = handler.headers.get("Sec-WebSocket-Key")
    if handler.headers.get("Upgrade", "").lower() != "websocket" or not key:
        return None
    handler.send_response(101, "Switching Protocols")
    handler.send_header("Upgrade", "websocket")
    handler.send_header("Connection", "Upgrade")
    handler.send_header("Sec-WebSocket-Accept", accept_key(key))
    # noVNC asks for "binary"; a server must pick one of the offered protocols.
    offered = [p.strip() for p in handler.headers.get("Sec-WebSocket-Protocol", "").split(",")]
    if "binary" in offered:
        handler.send_header("Sec-WebSocket-Protocol", "binary")
    handler.end_headers()
    handler.wfile.flush()
    sock = handler.connection
    sock.settimeout(None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return Connection(sock, client=False)
