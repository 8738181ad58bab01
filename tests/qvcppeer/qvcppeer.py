#!/usr/bin/python3
"""A small, independent QVCP peer for tests.

It listens or connects over a UNIX socket or TCP (optionally TLS), reports
every packet it receives and every connection change as one JSON line on
standard output, and takes commands as JSON lines on standard input.

Wire form of a packet (all numbers little-endian):
  byte 0     flags: bit 0 response, bit 1 stream, bit 2 final, bits 3-5 version
  byte 1     reserved (0)
  bytes 2-3  command length
  bytes 4-7  data length
  bytes 8-11 task id
  byte 12    bit 0 compressed, bits 1-4 format (0 binary, 1 json)
  bytes 13-15 reserved (0)
followed by the command bytes and the data bytes.

Addresses: unix:/path, unix:@abstract, tcp:host:port (port 0 picks one).

Events (stdout):
  {"event":"listening","address":...}
  {"event":"connected","conn":N}
  {"event":"packet","conn":N,"header":hex,"version":..,"final":..,"stream":..,
   "response":..,"task":..,"format":..,"compressed":..,"cmd":..,"data_len":..,
   "data_sha256":..,"json":parsed (json format, when it parses),
   "data":text-or-null and "data_hex":hex (both only up to 4096 bytes)}
  {"event":"sent","conn":N,"bytes":N}
  {"event":"closed","conn":N}
  {"event":"error","message":...}

Commands (stdin), "conn" defaults to the newest open connection:
  {"op":"send", packet fields...}       one packet in one write
  {"op":"send","packets":[{...},...]}   several packets in one write
    packet fields: cmd, data (JSON value), text (raw text), fill+size
    (size bytes of fill), task, format, compressed, final, stream, response,
    version; "first":N writes only the first N bytes and keeps the rest
  {"op":"rest"}       writes what "first" kept back
  {"op":"raw","hex":...}
  {"op":"close"}      closes the connection
  {"op":"stall"}      stops reading the connection (its peer's output backs up)
  {"op":"quit"}

--auto CMD=REPLY[:JSON] answers every packet named CMD with a packet REPLY
carrying the JSON data (default {}) and the request's task id.
"""

import argparse
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading

HEADER = struct.Struct("<BBHIIB3s")

out_lock = threading.Lock()


def emit(**event):
    line = json.dumps(event, sort_keys=True)
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def encode(spec):
    cmd = spec.get("cmd", "").encode()
    if "data" in spec:
        data = json.dumps(spec["data"], separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()
    elif "text" in spec:
        data = spec["text"].encode()
    elif "fill" in spec:
        data = (spec["fill"].encode() * spec["size"])[: spec["size"]]
    else:
        data = b""
    flags = (
        (1 if spec.get("response", False) else 0)
        | (2 if spec.get("stream", False) else 0)
        | (4 if spec.get("final", True) else 0)
        | ((spec.get("version", 1) & 7) << 3)
    )
    fmt = ((spec.get("format", 1) & 0xF) << 1) | (1 if spec.get("compressed", False) else 0)
    header = HEADER.pack(flags, 0, len(cmd), len(data), spec.get("task", 0), fmt, b"\0\0\0")
    return header + cmd + data


def decode(buf):
    """Returns (packet dict, bytes used) or (None, 0) when incomplete."""
    if len(buf) < HEADER.size:
        return None, 0
    flags, _, cmd_len, data_len, task, fmt, _ = HEADER.unpack_from(buf)
    total = HEADER.size + cmd_len + data_len
    if len(buf) < total:
        return None, 0
    cmd = bytes(buf[HEADER.size : HEADER.size + cmd_len])
    data = bytes(buf[HEADER.size + cmd_len : total])
    packet = {
        "header": bytes(buf[: HEADER.size]).hex(),
        "response": bool(flags & 1),
        "stream": bool(flags & 2),
        "final": bool(flags & 4),
        "version": (flags >> 3) & 7,
        "task": task,
        "compressed": bool(fmt & 1),
        "format": (fmt >> 1) & 0xF,
        "cmd": cmd.decode(errors="replace"),
        "data_len": data_len,
    }
    packet["data_sha256"] = hashlib.sha256(data).hexdigest()
    try:
        text = data.decode()
    except UnicodeDecodeError:
        text = None
    if data_len <= 4096:
        packet["data"] = text
        packet["data_hex"] = data.hex()
    if packet["format"] == 1 and text:
        try:
            packet["json"] = json.loads(text)
        except ValueError:
            pass
    return packet, total


class Conn:
    def __init__(self, peer, sock, number):
        self.peer = peer
        self.sock = sock
        self.number = number
        self.kept = b""
        self.write_lock = threading.Lock()
        self.open = True
        self.reading = threading.Event()
        self.reading.set()

    def write(self, data):
        with self.write_lock:
            self.sock.sendall(data)
        emit(event="sent", conn=self.number, bytes=len(data))

    def reader(self):
        buf = bytearray()
        try:
            while True:
                self.reading.wait()
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while True:
                    packet, used = decode(buf)
                    if packet is None:
                        break
                    del buf[:used]
                    emit(event="packet", conn=self.number, **packet)
                    self.peer.auto_reply(self, packet)
        except (OSError, ssl.SSLError) as e:
            emit(event="error", conn=self.number, message=str(e))
        self.open = False
        emit(event="closed", conn=self.number)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        # A stalled reader wakes to find the socket closed.
        self.reading.set()


class Peer:
    def __init__(self, args):
        self.args = args
        self.conns = []
        self.lock = threading.Lock()
        self.auto = {}
        for rule in args.auto:
            name, _, reply = rule.partition("=")
            reply_cmd, _, data = reply.partition(":")
            self.auto[name] = (reply_cmd, json.loads(data) if data else {})
        self.tls = self.make_tls()

    def make_tls(self):
        a = self.args
        if not a.tls:
            return None
        if a.listen:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(a.cert, a.key)
            if a.ca:
                ctx.load_verify_locations(a.ca)
                ctx.verify_mode = ssl.CERT_OPTIONAL
        else:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            if a.ca:
                ctx.load_verify_locations(a.ca)
            else:
                ctx.verify_mode = ssl.CERT_NONE
            if a.cert:
                ctx.load_cert_chain(a.cert, a.key)
        if a.alpn:
            ctx.set_alpn_protocols(a.alpn)
        return ctx

    def auto_reply(self, conn, packet):
        rule = self.auto.get(packet["cmd"])
        if rule:
            conn.write(encode({"cmd": rule[0], "data": rule[1], "task": packet["task"]}))

    @staticmethod
    def sockaddr(address):
        kind, _, rest = address.partition(":")
        if kind == "unix":
            path = "\0" + rest[1:] if rest.startswith("@") else rest
            return socket.AF_UNIX, path
        if kind == "tcp":
            host, _, port = rest.rpartition(":")
            host = host.strip("[]")
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            return family, (host, int(port))
        raise SystemExit("bad address: " + address)

    def add(self, sock):
        """Handshakes (TLS) and reads on a thread of its own."""
        try:
            if self.tls:
                sock = self.tls.wrap_socket(sock, server_side=bool(self.args.listen))
        except (OSError, ssl.SSLError) as e:
            emit(event="error", message=str(e))
            sock.close()
            return
        with self.lock:
            conn = Conn(self, sock, len(self.conns) + 1)
            self.conns.append(conn)
        emit(event="connected", conn=conn.number)
        conn.reader()

    def accept_loop(self, server):
        while True:
            try:
                sock, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=self.add, args=(sock,), daemon=True).start()

    def start(self):
        if self.args.listen:
            family, addr = self.sockaddr(self.args.listen)
            server = socket.socket(family, socket.SOCK_STREAM)
            server.bind(addr)
            server.listen(16)
            if family == socket.AF_UNIX:
                shown = self.args.listen
            else:
                host, port = server.getsockname()[:2]
                shown = "tcp:%s:%d" % (host if family == socket.AF_INET else "[%s]" % host, port)
            emit(event="listening", address=shown)
            threading.Thread(target=self.accept_loop, args=(server,), daemon=True).start()
        else:
            family, addr = self.sockaddr(self.args.connect)
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.connect(addr)
            threading.Thread(target=self.add, args=(sock,), daemon=True).start()

    def conn(self, cmd):
        with self.lock:
            if "conn" in cmd:
                return self.conns[cmd["conn"] - 1]
            for c in reversed(self.conns):
                if c.open:
                    return c
        raise LookupError("no open connection")

    def handle(self, cmd):
        """Carries out one stdin command; a subclass may add its own."""
        op = cmd.get("op")
        conn = self.conn(cmd)
        if op == "send":
            wire = b"".join(encode(p) for p in cmd.get("packets", [cmd]))
            first = cmd.get("first")
            if first is not None:
                conn.kept = wire[first:]
                wire = wire[:first]
            conn.write(wire)
        elif op == "rest":
            kept, conn.kept = conn.kept, b""
            conn.write(kept)
        elif op == "raw":
            conn.write(bytes.fromhex(cmd["hex"]))
        elif op == "close":
            conn.close()
        elif op == "stall":
            conn.reading.clear()
            emit(event="stalled", conn=conn.number)
        else:
            emit(event="error", message="unknown op: %s" % op)

    def run(self):
        self.start()
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                cmd = json.loads(line)
                if cmd.get("op") == "quit":
                    break
                self.handle(cmd)
            except (ValueError, KeyError, LookupError, OSError, ssl.SSLError) as e:
                emit(event="error", message=str(e))


def main():
    p = argparse.ArgumentParser(description="independent QVCP test peer")
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--listen", metavar="ADDR")
    g.add_argument("--connect", metavar="ADDR")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca")
    p.add_argument("--alpn", action="append", default=[])
    p.add_argument("--auto", action="append", default=[], metavar="CMD=REPLY[:JSON]")
    args = p.parse_args()
    if args.tls and args.listen and not (args.cert and args.key):
        p.error("--tls with --listen needs --cert and --key")
    Peer(args).run()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
