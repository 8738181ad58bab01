#!/usr/bin/python3
"""The panel server's end of the agent's data connections, for tests.

Written from the wire format, not from the agent's code. Each data
connection starts with the agent's header:

    byte 0       0x01
    bytes 1-4    task id   (unsigned, big-endian)
    bytes 5-8    random    (unsigned, big-endian)
    bytes 9-12   N         (unsigned, big-endian)
    N bytes      JSON description, compact, keys sorted, UTF-8

then raw bytes: the agent's payload ended by its close (download, follow,
dump, exec), the server's bytes (upload), or both ways (terminal).

Listeners
  TLS on a TCP port (ALPN "qvcp/1", a client certificate signed by the CA
  is required; the simulator uses its control port + "qvcp_data_port_offset")
  and/or plain on the abstract UNIX name "\\0qvclient-internal-transfer-<pid>".

Use inside the panel simulator (panelsim.py serve --data / --data-abstract PID,
agentharness.Sim(..., data=True)) or on its own:

  dataconn.py serve [--tls-listen HOST:PORT --cert C --key K --ca CA]
                    [--abstract PID | --unix-name NAME] [--expect JSON ...]

(--expect takes the members of a "data_expect" command, for callers that
cannot write to its standard input.)

Both take JSON commands on stdin and write JSON events on stdout, one a line.

Commands
  {"op":"data_expect","task":T,"random":R, ...}   announce a request. Keys:
      kind     "download" | "follow" | "upload" | "dump" | "exec" | "terminal"
               download/upload: description {group,mode,mtime,name,size,user};
               follow: the same without size; exec: {"content-type":"text/plain"};
               dump and terminal: null.
      path     file whose os.stat/pwd/grp the description must match (download:
               the file sent, follow: the followed file; name "" for download,
               path for follow). Read when the header arrives.
      expect   an object whose members override/add expected description
               members (upload: {"name":dest,"size":N,"mode":..,"user":..,..};
               members not given are not checked there), or "description":
               the exact expected JSON value.
      upload   {"hex":..} | {"fill":"x","size":N} | {"file":path}: bytes sent
               to the agent, exactly that many (size alone: pseudo-random bytes)
      upload_early  true: send them on accept, before the header has arrived
               (the next accepted connection is taken as this one's)
      rate     read at most this many bytes per second
      stall    true: read nothing after the header until "data_resume"
      write    {"hex":..}|{"fill":..,"size":..}: sent right after the header
               (a download must ignore it)
      close_after  N: close our end after N payload bytes (0: right after
               the header)
      save     path: the payload is written there as it arrives
      chunks   true: every payload chunk is also reported as a "data_chunk"
  {"op":"data_resume","task":T,"random":R}      end a stall
  {"op":"data_send","task":T,"random":R,"hex":..|"text":..|"fill":..,"size":..}
                                                 bytes to the agent (terminal)
  {"op":"data_close","task":T,"random":R}       close our end now
  {"op":"data_listen_abstract","pid":P}         listen on the abstract name

Events
  {"event":"data_listening","transport":"tls","port":N} / {...,"transport":"unix","name":..}
  {"event":"data_connected","dconn":N,"transport":..,"alpn":..,"peer_cert":..,
   "peer_uid":..}
  {"event":"data_header","dconn":N,"task":T,"random":R,"header_hex":13 bytes,
   "description":value,"description_text":..,"problems":[..]}
  {"event":"data_chunk","dconn":N,"task":..,"random":..,"hex":..}
  {"event":"data_done","dconn":N,"task":T,"random":R,"kind":..,"transport":..,
   "bytes":payload count,"sha256":..,"head":first 4096 payload bytes as hex,
   "end":"eof" (plain close) | "close_notify" (TLS closed with its alert) |
          "cut" (TLS ended without the alert) | "reset" | "closed_by_us",
   "sent":bytes we sent,"problems":[..]}    problems empty: all checks held
  A connection that never sent a whole header ends with task/random null
  and a problem saying so.

Python API (what the simulator and agentharness use): Endpoint(emit) with
listen_tls(host, port, cert, key, ca) -> port, listen_abstract(pid) -> name,
handle(cmd) -> bool (True when the command was one of ours), close().
"""

import grp
import hashlib
import json
import os
import pwd
import socket
import ssl
import struct
import sys
import threading
import time

ALPN = "qvcp/1"
HEADER = struct.Struct(">BIII")
FILE_KEYS = ("group", "mode", "mtime", "name", "size", "user")


def canonical(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def payload_bytes(spec):
    """Bytes described by {"hex"}, {"text"}, {"fill","size"}, {"file"} or {"size"}."""
    if spec is None:
        return b""
    if "hex" in spec:
        return bytes.fromhex(spec["hex"])
    if "text" in spec:
        return spec["text"].encode()
    if "file" in spec:
        with open(spec["file"], "rb") as f:
            return f.read()
    size = spec["size"]
    if "fill" in spec:
        return (spec["fill"].encode() * size)[:size]
    # Deterministic, not compressible, not all one byte.
    out = bytearray()
    block = hashlib.sha256(b"upload").digest()
    while len(out) < size:
        out += block
        block = hashlib.sha256(block).digest()
    return bytes(out[:size])


def file_description(path, kind):
    st = os.stat(path)
    d = {
        "group": grp.getgrgid(st.st_gid).gr_name,
        "mode": st.st_mode,
        "mtime": int(st.st_mtime),
        "name": "" if kind == "download" else path,
        "user": pwd.getpwuid(st.st_uid).pw_name,
    }
    if kind != "follow":
        d["size"] = st.st_size
    return d


class _Conn:
    def __init__(self, endpoint, sock, number, transport):
        self.endpoint = endpoint
        self.sock = sock
        self.number = number
        self.transport = transport
        self.task = None
        self.random = None
        self.expect = {}
        self.problems = []
        # A download's "size" from its header; the stream must match it.
        self.announced = None
        self.sent = 0
        self.resume = threading.Event()
        self.closed_by_us = False
        self.write_lock = threading.Lock()

    def write(self, data):
        with self.write_lock:
            self.sock.sendall(data)
            self.sent += len(data)

    def close_ours(self):
        self.closed_by_us = True
        self.resume.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Endpoint:
    def __init__(self, emit):
        self.emit = emit
        self.lock = threading.Lock()
        self.expected = {}          # (task, random) -> expectation
        self.early = []             # expectations waiting for the next connection
        self.conns = {}             # (task, random) -> _Conn
        self.count = 0
        self.listeners = []
        self.tls = None

    # --- listeners -------------------------------------------------------------

    def tls_context(self, cert, key, ca):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.load_verify_locations(ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.set_alpn_protocols([ALPN])
        # Session tickets are written during reads; one that meets a closed
        # connection hides how the agent ended its stream.
        ctx.num_tickets = 0
        # Python ignores a missing close alert by default; here it matters.
        ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
        return ctx

    def listen_tls(self, host, port, cert, key, ca, server=None):
        """Listens on host:port (or takes an already bound socket); returns the port."""
        self.tls = self.tls_context(cert, key, ca)
        if server is None:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            server = socket.socket(family, socket.SOCK_STREAM)
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.bind((host, port))
        server.listen(64)
        port = server.getsockname()[1]
        self._serve(server, "tls")
        self.emit(event="data_listening", transport="tls", port=port)
        return port

    def listen_abstract(self, pid=None, name=None):
        name = name or "qvclient-internal-transfer-%d" % pid
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind("\0" + name)
        server.listen(64)
        self._serve(server, "unix")
        self.emit(event="data_listening", transport="unix", name=name)
        return name

    def _serve(self, server, transport):
        self.listeners.append(server)

        def loop():
            while True:
                try:
                    sock, _ = server.accept()
                except OSError:
                    return
                threading.Thread(target=self._run, args=(sock, transport), daemon=True).start()

        threading.Thread(target=loop, daemon=True).start()

    def close(self):
        for s in self.listeners:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self.listeners = []

    # --- commands --------------------------------------------------------------

    def _find(self, cmd):
        with self.lock:
            conn = self.conns.get((cmd["task"], cmd["random"]))
        if conn is None:
            raise LookupError("no data connection for task %s random %s" % (cmd["task"], cmd["random"]))
        return conn

    def handle(self, cmd):
        op = cmd.get("op")
        if op == "data_expect":
            with self.lock:
                self.expected[(cmd["task"], cmd["random"])] = cmd
                if cmd.get("upload_early"):
                    self.early.append(cmd)
            self.emit(event="data_expected", task=cmd["task"], random=cmd["random"])
        elif op == "data_resume":
            self._find(cmd).resume.set()
        elif op == "data_send":
            conn = self._find(cmd)
            conn.write(payload_bytes(cmd))
        elif op == "data_close":
            self._find(cmd).close_ours()
        elif op == "data_listen_abstract":
            self.listen_abstract(pid=cmd.get("pid"), name=cmd.get("name"))
        else:
            return False
        return True

    # --- one connection ----------------------------------------------------------

    def _recv_exact(self, conn, n):
        buf = b""
        while len(buf) < n:
            chunk = conn.sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def _run(self, sock, transport):
        with self.lock:
            self.count += 1
            number = self.count
        info = {"alpn": None, "peer_cert": None, "peer_uid": None}
        if transport == "tls":
            try:
                # Ragged EOFs must show: a cut stream is not a clean end.
                sock = self.tls.wrap_socket(sock, server_side=True, suppress_ragged_eofs=False)
            except (OSError, ssl.SSLError) as e:
                self.emit(event="data_handshake_failed", dconn=number, message=str(e))
                sock.close()
                return
            info["alpn"] = sock.selected_alpn_protocol()
            cert = sock.getpeercert()
            if cert:
                info["peer_cert"] = ",".join("%s=%s" % rdn[0] for rdn in cert.get("subject", ()))
        else:
            creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            info["peer_uid"] = struct.unpack("3i", creds)[1]
        conn = _Conn(self, sock, number, transport)
        self.emit(event="data_connected", dconn=number, transport=transport, **info)
        # The agent, as TLS client, need not offer ALPN; what it offers must fit.
        if transport == "tls" and info["alpn"] not in (None, ALPN):
            conn.problems.append("ALPN %r instead of %r" % (info["alpn"], ALPN))
        try:
            self._converse(conn)
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _converse(self, conn):
        early = None
        with self.lock:
            if self.early:
                early = self.early.pop(0)
        if early is not None:
            conn.write(payload_bytes(early["upload"]))

        try:
            head = self._recv_exact(conn, HEADER.size)
        except (OSError, ssl.SSLError) as e:
            head = None
            conn.problems.append("reading the header: %s" % e)
        if head is None:
            conn.problems.append("connection ended before a whole header")
            return self._done(conn, 0, hashlib.sha256(), b"", "eof")
        marker, task, random, length = HEADER.unpack(head)
        conn.task, conn.random = task, random
        if marker != 1:
            conn.problems.append("marker byte %d, not 1" % marker)
        with self.lock:
            expect = self.expected.get((task, random))
            self.conns[(task, random)] = conn
        if expect is None:
            conn.problems.append("no request with task %d and random %d" % (task, random))
            expect = {}
        elif early is not None and early is not expect:
            conn.problems.append("the upload sent early was for task %d random %d" % (early["task"], early["random"]))
        conn.expect = expect
        text = self._recv_exact(conn, length) if length else b""
        description = None
        if text is None:
            conn.problems.append("connection ended inside the description")
            text = b""
        else:
            description = self._check_description(conn, text)
        self.emit(event="data_header", dconn=conn.number, task=task, random=random, header_hex=head.hex(),
                  description=description, description_text=text.decode(errors="replace"),
                  problems=list(conn.problems))

        kind = expect.get("kind")
        if expect.get("upload") is not None and early is None:
            conn.write(payload_bytes(expect["upload"]))
        if expect.get("write") is not None:
            conn.write(payload_bytes(expect["write"]))
        return self._payload(conn, kind)

    def _check_description(self, conn, text):
        try:
            value = json.loads(text.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            conn.problems.append("description is no JSON: %s" % e)
            return None
        if canonical(value).encode() != text:
            conn.problems.append("description not compact/sorted: %r" % text)
        expect = conn.expect
        kind = expect.get("kind")
        if "description" in expect:
            wanted = expect["description"]
        elif kind in ("dump", "terminal"):
            wanted = None
        elif kind == "exec":
            wanted = {"content-type": "text/plain"}
        elif kind in ("download", "follow", "upload"):
            wanted = file_description(expect["path"], kind) if expect.get("path") else {}
            wanted.update(expect.get("expect", {}))
            keys = [k for k in FILE_KEYS if kind != "follow" or k != "size"]
            if not isinstance(value, dict) or sorted(value) != sorted(keys):
                conn.problems.append("description members %s, not %s"
                                     % (sorted(value) if isinstance(value, dict) else value, keys))
                return value
            for k, v in wanted.items():
                if value.get(k) != v:
                    conn.problems.append("description %s: %r, not %r" % (k, value.get(k), v))
            # 33188.0 equals 33188 in Python: the type is checked apart.
            for k in ("mode", "mtime", "size"):
                if k in value and (not isinstance(value[k], int) or isinstance(value[k], bool)):
                    conn.problems.append("description %s: %r is no integer" % (k, value[k]))
            if kind == "download" and isinstance(value.get("size"), int):
                conn.announced = value["size"]
            return value
        else:
            return value
        if value != wanted:
            conn.problems.append("description %r, not %r" % (value, wanted))
        return value

    def _payload(self, conn, kind):
        expect = conn.expect
        digest = hashlib.sha256()
        count = 0
        head = bytearray()
        rate = expect.get("rate")
        close_after = expect.get("close_after")
        save = open(expect["save"], "wb") if expect.get("save") else None
        end = "eof"
        started = time.monotonic()
        if expect.get("stall"):
            conn.resume.wait()
        try:
            while True:
                if close_after is not None and count >= close_after:
                    conn.close_ours()
                if conn.closed_by_us:
                    end = "closed_by_us"
                    break
                want = 65536
                if rate:
                    want = max(1, min(4096, rate // 10))
                    ahead = count / rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)  # the slow reader itself, not synchronisation
                if close_after is not None:
                    want = max(1, min(want, close_after - count))
                try:
                    chunk = conn.sock.recv(want)
                except ssl.SSLEOFError:
                    end = "cut"
                    break
                except ConnectionResetError:
                    end = "reset"
                    break
                except ssl.SSLError as e:
                    if conn.closed_by_us:
                        end = "closed_by_us"
                    elif getattr(e, "reason", None) == "UNEXPECTED_EOF_WHILE_READING":
                        end = "cut"
                    else:
                        end = "error: %s" % e
                    break
                except OSError as e:
                    end = "closed_by_us" if conn.closed_by_us else "error: %s" % e
                    break
                if not chunk:
                    if conn.closed_by_us:
                        end = "closed_by_us"
                    elif conn.transport == "tls":
                        end = "close_notify"
                    break
                if kind == "upload":
                    conn.problems.append("%d bytes from the agent after the header of an upload" % len(chunk))
                count += len(chunk)
                digest.update(chunk)
                if len(head) < 4096:
                    head += chunk[: 4096 - len(head)]
                if save:
                    save.write(chunk)
                if expect.get("chunks"):
                    self.emit(event="data_chunk", dconn=conn.number, task=conn.task, random=conn.random,
                              hex=chunk.hex())
        finally:
            if save:
                save.close()
        return self._done(conn, count, digest, bytes(head), end)

    def _done(self, conn, count, digest, head, end):
        announced = conn.announced
        if announced is not None and count != announced:
            conn.problems.append("%d bytes streamed, the header announced %d" % (count, announced))
        # Without suppressed ragged EOFs, a TLS end without the alert raises
        # SSLEOFError ("cut"); a recv() of b"" means the alert came.
        self.emit(event="data_done", dconn=conn.number, task=conn.task, random=conn.random,
                  kind=conn.expect.get("kind"), transport=conn.transport, bytes=count,
                  sha256=digest.hexdigest(), head=head.hex(), end=end, sent=conn.sent,
                  problems=conn.problems)


# --- standalone ---------------------------------------------------------------------

def main():
    import argparse
    # Events go out as JSON lines, like the simulator's own.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qvcppeer"))
    from qvcppeer import emit as _emit
    p = argparse.ArgumentParser(description="data-connection endpoint")
    sub = p.add_subparsers(dest="what", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--tls-listen", metavar="HOST:PORT")
    s.add_argument("--cert")
    s.add_argument("--key")
    s.add_argument("--ca")
    s.add_argument("--abstract", type=int, metavar="PID")
    s.add_argument("--unix-name")
    s.add_argument("--expect", action="append", default=[], metavar="JSON")
    args = p.parse_args()
    ep = Endpoint(_emit)
    for expect in args.expect:
        ep.handle(dict(json.loads(expect), op="data_expect"))
    if args.tls_listen:
        host, _, port = args.tls_listen.rpartition(":")
        ep.listen_tls(host.strip("[]"), int(port), args.cert, args.key, args.ca)
    if args.abstract is not None or args.unix_name:
        ep.listen_abstract(pid=args.abstract, name=args.unix_name)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            if cmd.get("op") == "quit":
                break
            if not ep.handle(cmd):
                _emit(event="error", message="unknown op: %s" % cmd.get("op"))
        except (ValueError, KeyError, LookupError, OSError, ssl.SSLError) as e:
            _emit(event="error", message=str(e))
    ep.close()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
