#!/usr/bin/python3
"""Hostile clients against the HTTP server embedded in qvhttptest, written from
RFC 9112 and RFC 6455 with raw sockets: pipelining, clients that never read,
a directory swapped for a link while files are served.
Usage: hostile_checks.py CHECK PORT [SERVER_PID | STATIC_DIR]. Prints one line
per check and "all ok" at the end; exits non-zero on the first failure."""

import base64
import ctypes
import os
import queue
import socket
import struct
import sys
import threading
import time

CHECK = sys.argv[1]
PORT = int(sys.argv[2])
ARG = sys.argv[3] if len(sys.argv) > 3 else ""
MASK = b"\x37\xfa\x21\x3d"
# How long a read waits for what is bound to come: room for a loaded machine.
WAIT = 60


def check(name, cond, detail=""):
    if not cond:
        print("FAIL %s %s" % (name, detail), flush=True)
        sys.exit(1)
    print("ok %s" % name, flush=True)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def peak_rss_kib(pid, seconds):
    """The largest VmRSS seen over seconds, sampled every 50 ms."""
    peak, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        peak = max(peak, rss_kib(pid))
        time.sleep(0.05)
    return peak


class Reader:
    """Reads HTTP/1.1 answers (Content-Length or chunked) and websocket frames
    from one socket."""

    def __init__(self, sock, pending=b""):
        self.sock, self.buf = sock, bytearray(pending)

    def _fill(self):
        piece = self.sock.recv(1 << 20)
        if not piece:
            raise EOFError
        self.buf += piece

    def _need(self, n):
        while len(self.buf) < n:
            self._fill()

    def _take(self, n):
        self._need(n)
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def _line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                return self._take(i + 2)[:-2]
            self._fill()

    def answer(self):
        """(status, headers with lower-case names, body)."""
        status = int(self._line().split(b" ")[1])
        headers = {}
        while True:
            line = self._line()
            if not line:
                break
            name, value = line.split(b":", 1)
            headers[name.strip().lower().decode()] = value.strip().decode()
        if headers.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(self._line(), 16)
                body += self._take(size)
                self._take(2)
                if size == 0:
                    return status, headers, body
        return status, headers, self._take(int(headers.get("content-length", "0")))

    def frame(self):
        """(opcode, payload) of the next server frame."""
        self._need(2)
        n, pos = self.buf[1] & 0x7F, 2
        if n == 126:
            self._need(4)
            n, pos = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, pos = struct.unpack("!Q", self.buf[2:10])[0], 10
        raw = self._take(pos + n)
        return raw[0] & 0x0F, raw[pos:]

    def at_eof(self):
        try:
            self._fill()
        except (EOFError, ConnectionResetError):
            return not self.buf
        return False


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def send_in_background(sock, data):
    """Sends data from a thread (a server that stops reading must not block
    the reader); join() the returned thread. Its .error holds what ended it."""
    def run():
        try:
            sock.sendall(data)
        except OSError as e:
            t.error = e
    t = threading.Thread(target=run, daemon=True)
    t.error = None
    t.start()
    return t


def ws_connect():
    s = connect()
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
    return s, Reader(s, rest)


def ws_frame(opcode, payload):
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n <= 125:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    key = MASK * (n // 4 + 1)
    return head + MASK + bytes(a ^ b for a, b in zip(payload, key))


def get(path, pad=0):
    return ("GET %s HTTP/1.1\r\nHost: h\r\nX-Pad: %s\r\n\r\n" % (path, "p" * pad)).encode()


def pipeline():
    # Requests of 60 to about 1,500 bytes, so that pipelined requests straddle
    # the server's 4 KiB receive buffer at every offset; a connection answers
    # 100 requests, so larger runs use several connections at once.
    for total in (30, 100, 1000):
        sizes = [(i * 37) % 700 for i in range(total)]
        pads = [(i * 131) % 1400 for i in range(total)]
        conns = []
        for first in range(0, total, 100):
            idx = list(range(first, min(total, first + 100)))
            s = connect()
            data = b"".join(get("/size/%d" % sizes[i], pads[i]) for i in idx)
            conns.append((s, idx, send_in_background(s, data)))
        answered = 0
        for s, idx, sender in conns:
            r = Reader(s)
            for i in idx:
                status, _, body = r.answer()
                check_ok = status == 200 and body == b"a" * sizes[i]
                if not check_ok:
                    check("%d pipelined: answer %d in order" % (total, i), False, (status, len(body)))
                answered += 1
            sender.join()
            s.close()
        check("%d pipelined requests all answered in order" % total, answered == total)

    # On one connection the 100th answer ends it and says so (the client
    # then sends the rest again); the rest is never answered and the close is
    # orderly.
    s = connect()
    sender = send_in_background(s, b"".join(get("/size/%d" % (i % 50), i % 900) for i in range(1000)))
    r = Reader(s)
    for i in range(100):
        status, headers, body = r.answer()
        if status != 200 or body != b"a" * (i % 50):
            check("1000 on one connection: answer %d" % i, False, (status, body[:20]))
        said = headers.get("connection")
        if said != ("close" if i == 99 else "Keep-Alive"):
            check("1000 on one connection: answer %d says Connection: close only last" % i, False, said)
    check("1000 on one connection: 100 answers, the last saying close, then the close", r.at_eof())
    # Request 101, sent again on a new connection, is answered.
    s2 = connect()
    s2.sendall(get("/size/%d" % (100 % 50), 100))
    status, _, body = Reader(s2).answer()
    check("request 101 answered on the next connection", status == 200 and body == b"a" * (100 % 50))
    s2.close()
    sender.join()
    s.close()


def backlog_http():
    pid = int(ARG)
    before = rss_kib(pid)
    s = connect()
    count, size = 50, 9999999
    sender = send_in_background(s, b"".join(get("/size/%d" % size) for _ in range(count)))
    grown = peak_rss_kib(pid, 3) - before
    check("50 pipelined 10 MB answers unread: server grew %d KiB (bound 65536)" % grown, grown < 65536)
    r = Reader(s)
    for i in range(count):
        status, _, body = r.answer()
        if status != 200 or len(body) != size:
            check("answer %d once the client reads" % i, False, (status, len(body)))
    check("all 50 answers arrive once the client reads", True)
    sender.join()
    s.close()


def backlog_ping():
    pid = int(ARG)
    before = rss_kib(pid)
    s, r = ws_connect()
    ping = ws_frame(9, b"p" * 125)
    batch = ping * 512
    sent, limit = 0, 200 << 20
    s.settimeout(1.0)
    try:
        while sent < limit:
            s.sendall(batch)
            sent += len(batch)
    except socket.timeout:
        pass
    grown = peak_rss_kib(pid, 1) - before
    check("pings never read (%d MiB sent before the server stopped reading): grew %d KiB (bound 32768)"
          % (sent >> 20, grown), grown < 32768 and sent < limit)
    # Reading the pongs lets the server go on: a message after the pings is
    # answered behind them.
    s.settimeout(WAIT)
    stop = threading.Event()
    pongs = [0]

    def drain():
        try:
            while True:
                opcode, payload = r.frame()
                if opcode == 0xA:
                    pongs[0] += 1
                    continue
                if opcode == 0x9:
                    continue  # the server's own keep-alive check, on a slow run
                pongs.append((opcode, payload))
                return
        except (EOFError, OSError) as e:
            pongs.append(e)
        finally:
            stop.set()
    t = threading.Thread(target=drain, daemon=True)
    t.start()
    s.sendall(ws_frame(1, b'{"cmd":"/echo/after","data":1}'))
    stop.wait(WAIT)
    last = pongs[-1]
    check("the connection is served again once the client reads (%d pongs)" % pongs[0],
          isinstance(last, tuple) and last[0] == 1 and b'"cmd":"/echo/after"' in last[1], last)
    s.close()


def backlog_queued():
    pid = int(ARG)
    before = rss_kib(pid)
    s, r = ws_connect()
    # The server reads the next message only as answers drain: on a loaded
    # host the sender may wait long for it, which is not a stall.
    s.settimeout(2 * WAIT)
    count = 300
    message = ws_frame(1, b'{"cmd":"/queued/echo/big","data":"' + b"m" * 1000000 + b'"}')
    # For the same reason a minute may pass without a whole message reaching
    # the server, which then pings: the sender alone writes, so the pong goes
    # out between two messages.
    pongs = queue.Queue()

    def send_all():
        try:
            for _ in range(count):
                s.sendall(message)
                while not pongs.empty():
                    pong = pongs.get()
                    if pong is None:
                        return
                    s.sendall(pong)
            for pong in iter(pongs.get, None):
                s.sendall(pong)
        except OSError as e:
            sender.error = e
    sender = threading.Thread(target=send_all, daemon=True)
    sender.error = None
    sender.start()
    grown = peak_rss_kib(pid, 3) - before
    check("300 queued 1 MB messages unread: server grew %d KiB (bound 65536)" % grown, grown < 65536)
    answers = pings = 0
    while answers < count:
        opcode, payload = r.frame()
        if opcode == 0x9:
            pings += 1
            pongs.put(ws_frame(0xA, payload))
            continue
        if opcode != 1 or b'"cmd":"/queued/echo/big"' not in payload:
            check("answer %d (%d pings)" % (answers, pings), False, (opcode, payload[:80]))
        answers += 1
    pongs.put(None)
    sender.join()
    check("all 300 answered once the client reads", answers == count and sender.error is None)
    s.close()


def deep_json():
    # 200 KB nested 100,000 deep: refused with 400 (HTTP) and close 1007
    # (websocket), and the server goes on serving.
    deep = b"[" * 100000 + b"]" * 100000
    s = connect()
    s.sendall(b"POST /echo/json HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n" % len(deep) + deep)
    status, _, body = Reader(s).answer()
    check("HTTP body nested 100,000 deep: 400", status == 400, (status, body[:200]))
    s.close()
    s, r = ws_connect()
    s.sendall(ws_frame(1, b'{"cmd":"/echo/deep","data":' + deep + b"}"))
    opcode, payload = r.frame()
    code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
    check("websocket message nested 100,000 deep: close 1007", opcode == 8 and code == 1007, (opcode, payload))
    s.close()
    # A tree within the bound still goes through, both ways.
    ok = b'{"a":' + b"[" * 150 + b"1" + b"]" * 150 + b"}"
    s = connect()
    s.sendall(b"POST /echo/json HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n" % len(ok) + ok)
    status, _, body = Reader(s).answer()
    check("150 deep still echoed", status == 200 and body.strip() == ok, (status, body[:80]))
    s.close()
    s, r = ws_connect()
    s.sendall(ws_frame(1, b'{"cmd":"/echo/deep","data":' + b"[" * 150 + b"]" * 150 + b"}"))
    opcode, payload = r.frame()
    check("150 deep websocket message answered", opcode == 1 and b"/echo/deep" in payload, (opcode, payload[:80]))
    s.close()
    s = connect()
    s.sendall(get("/size/3"))
    status, _, body = Reader(s).answer()
    check("the server still serves", status == 200 and body == b"aaa")
    s.close()


def trickle(kind):
    # A client that reads 1 KiB every 50 ms keeps output moving, but below the
    # server's minimum progress for its write time-out (2 s here): the server
    # closes it instead of serving it for as long as it keeps reading. More
    # input waits unread on the server, so the close resets the connection at
    # once instead of first draining the kernel's buffers.
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(WAIT)
    s.connect(("127.0.0.1", PORT))
    if kind == "http":
        sender = send_in_background(s, get("/size/9999999") * 3 + get("/hello", 1000) * 100)
        answer = 3 * 9999999
    else:
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        message = ws_frame(1, b'{"cmd":"/echo/big","data":"' + b"m" * 900000 + b'"}')
        sender = send_in_background(s, message * 30)
        answer = 30 * 900000
    got, start = 0, time.monotonic()
    # Bounded by bytes, not time: without the bound the server keeps writing
    # to this client for as long as it reads.
    while got < 2000000:
        try:
            piece = s.recv(1024)
        except (ConnectionResetError, socket.timeout):
            piece = b""
        if not piece:
            break
        got += len(piece)
        time.sleep(0.05)
    check("%s trickle reader closed after %d bytes in %.1f s" % (kind, got, time.monotonic() - start),
          got < 2000000 and got < answer, got)
    s.close()
    sender.join()


def symlink_race():
    # www/sub is a directory holding f.txt; www/swap a link to ../outside,
    # whose f.txt is the secret. A thread exchanges the two names as fast as
    # it can while the client asks for /static/sub/f.txt.
    root = ARG
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    a = os.path.join(root, "www/sub").encode()
    b = os.path.join(root, "www/swap").encode()
    done = threading.Event()
    swaps = [0]

    def swapper():
        while not done.is_set():
            if libc.renameat2(at_fdcwd, a, at_fdcwd, b, rename_exchange) != 0:
                raise OSError(ctypes.get_errno(), "renameat2")
            swaps[0] += 1
    t = threading.Thread(target=swapper, daemon=True)
    t.start()
    counts = {}
    try:
        for _ in range(40):
            s = connect()
            sender = send_in_background(s, get("/static/sub/f.txt") * 100)
            r = Reader(s)
            for _ in range(100):
                status, _, body = r.answer()
                if b"SECRET" in body:
                    check("no byte from outside the root", False, body)
                counts[status] = counts.get(status, 0) + 1
            sender.join()
            s.close()
    finally:
        done.set()
        t.join()
    check("4000 answers during %d swaps, none from outside: %s" % (swaps[0], sorted(counts.items())),
          sum(counts.values()) == 4000 and counts.get(200, 0) > 0 and set(counts) <= {200, 403, 404})


CHECKS = {"pipeline": pipeline, "backlog-http": backlog_http, "backlog-ping": backlog_ping,
          "backlog-queued": backlog_queued, "symlink-race": symlink_race, "deep-json": deep_json,
          "trickle-http": lambda: trickle("http"), "trickle-ws": lambda: trickle("ws")}
CHECKS[CHECK]()
print("all ok", flush=True)
