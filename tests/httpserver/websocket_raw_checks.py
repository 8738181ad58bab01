#!/usr/bin/python3
"""Speaks raw RFC 6455 frames to the websocket server embedded in qvhttptest:
what a conforming client never sends, and headers cut at every byte.
Usage: websocket_raw_checks.py PORT SERVER_PID. Prints one line per check and
exits non-zero on the first failure."""

import base64
import os
import socket
import struct
import sys
import time

PORT = int(sys.argv[1])
PID = int(sys.argv[2])
MASK = b"\x9a\x12\x55\xe0"


def check(name, cond, detail=""):
    if not cond:
        print("FAIL %s %s" % (name, detail), flush=True)
        sys.exit(1)
    print("ok %s" % name, flush=True)


def frame(opcode, payload=b"", fin=True, masked=True, rsv=0, declared=None):
    """A client frame as RFC 6455 5.2 lays it out; declared replaces the
    length field, the payload sent stays as given."""
    n = len(payload) if declared is None else declared
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    bit = 0x80 if masked else 0
    if n <= 125:
        head += bytes([bit | n])
    elif n <= 0xFFFF:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not masked:
        return head + payload
    return head + MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=60)  # room for a loaded machine
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        piece = s.recv(4096)
        if not piece:
            raise RuntimeError("closed during the handshake")
        buf += piece
    head, rest = buf.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head.decode(errors="replace"))
    return s, rest


class Reader:
    def __init__(self, sock, pending=b""):
        self.sock, self.buf = sock, pending

    def _need(self, n):
        while len(self.buf) < n:
            piece = self.sock.recv(65536)
            if not piece:
                raise EOFError
            self.buf += piece

    def frame(self):
        """(raw bytes, first byte, payload) of the next server frame."""
        self._need(2)
        n, pos = self.buf[1] & 0x7F, 2
        if n == 126:
            self._need(4)
            n, pos = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, pos = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(pos + n)
        raw, self.buf = self.buf[:pos + n], self.buf[pos + n:]
        return raw, raw[0], raw[pos:]

    def closed(self):
        """True when the server ends the connection without more bytes."""
        try:
            self._need(len(self.buf) + 1)
        except (EOFError, ConnectionResetError):
            return not self.buf
        return False


def rss_kib():
    with open("/proc/%d/status" % PID) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def closes_with(name, data, want, quiet=False):
    s, rest = connect()
    r = Reader(s, rest)
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass
    raw, _, _ = r.frame()
    ok = raw.hex(" ").upper() == want and r.closed()
    if not ok or not quiet:
        check("%s closes with %s and ends the connection" % (name, want), ok, raw.hex(" "))
    s.close()


UNMASKED_TEXT = frame(1, b'{"cmd":"/echo/a"}', masked=False)
CASES = [
    ("unmasked text", UNMASKED_TEXT, "88 02 03 EA"),
    ("RSV1 set", frame(1, b"x", rsv=4), "88 02 03 EA"),
    ("opcode 3", frame(3, b"x"), "88 02 03 EA"),
    ("126-byte ping", frame(9, b"p" * 126), "88 02 03 EA"),
    ("ping without FIN", frame(9, b"p", fin=False), "88 02 03 EA"),
    ("continuation without a message", frame(0, b"x"), "88 02 03 EA"),
    ("new message inside a fragmented one", frame(1, b"a", fin=False) + frame(1, b"b"), "88 02 03 EA"),
    ("invalid UTF-8", frame(1, b"\xc3\x28"), "88 02 03 EF"),
    ("close reason not UTF-8", frame(8, b"\x03\xe8\xff"), "88 02 03 EF"),
    ("close body of one byte", frame(8, b"\x03"), "88 02 03 EA"),
    ("close code 999", frame(8, struct.pack("!H", 999)), "88 02 03 EA"),
    ("close code 1005", frame(8, struct.pack("!H", 1005)), "88 02 03 EA"),
    ("close code 5000", frame(8, struct.pack("!H", 5000)), "88 02 03 EA"),
    ("top length bit", frame(2, b"", declared=1 << 63), "88 02 03 EA"),
    ("1 MiB + 1", frame(2, b"", declared=1048577), "88 02 03 F1"),
    ("not JSON", frame(1, b"{"), "88 02 03 EF"),
    ("unknown command", frame(1, b'{"cmd":"/nope"}'), "88 02 03 F0"),
]


def main():
    for name, data, want in CASES:
        closes_with(name, data, want)

    # A declared 2^40 bytes is refused from its header: nothing is reserved.
    before = rss_kib()
    for _ in range(20):
        closes_with("2^40 declared", frame(2, b"abc", declared=1 << 40), "88 02 03 F1", quiet=True)
    grown = rss_kib() - before
    check("2^40 declared reserves nothing (grew %d KiB)" % grown, grown < 8192)

    # Every header form cut at every byte still gives one message.
    s, rest = connect()
    r = Reader(s, rest)
    for size in (10, 300, 70000):
        body = b'{"cmd":"/echo/split","data":"' + b"x" * size + b'"}'
        f = frame(1, body)
        header = len(f) - len(body)
        for i in range(header):
            s.sendall(f[i:i + 1])
            time.sleep(0.002)
        s.sendall(f[header:])
        _, first, payload = r.frame()
        check("header of %d bytes split at every byte" % header,
              first == 0x81 and b'"data":"' + b"x" * size + b'"' in payload, payload[:80])

    # A ping between two fragments is answered before the message completes.
    body = b'{"cmd":"/echo/frag","data":"two halves"}'
    s.sendall(frame(1, body[:10], fin=False) + frame(9, b"between"))
    _, first, payload = r.frame()
    check("ping between fragments answered at once", first == 0x8A and payload == b"between", payload)
    s.sendall(frame(0, body[10:]))
    _, first, payload = r.frame()
    check("fragments joined around the ping", first == 0x81 and b'"data":"two halves"' in payload, payload)

    s.sendall(frame(8, struct.pack("!H", 1000)))
    raw, _, _ = r.frame()
    check("close answered with 88 00", raw == b"\x88\x00", raw.hex(" "))
    check("close ends the connection", r.closed())
    print("all ok", flush=True)


main()
