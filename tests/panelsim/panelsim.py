#!/usr/bin/python3
"""A small panel server for driving the agent end to end.

Two sub-commands:

  panelsim.py certs DIR [--server-name NAME] [--host-id ID]
      makes a throw-away CA and, signed by it, a server certificate for NAME
      (default localhost) and a host (client) certificate, with the openssl
      command-line tool:
        DIR/ca.pem DIR/ca.key DIR/server.pem DIR/server.key
        DIR/client.pem DIR/client.key
        DIR/elsewhere.pem DIR/elsewhere.key   (a server certificate for
        another name, panel.elsewhere.test)
      A second CA, DIR/other-ca.pem, signs nothing we trust: it is there to
      be trusted instead, when a test wants a chain that does not verify.

  panelsim.py serve --listen tcp:HOST:PORT --cert C --key K --ca CA [...]
      a TLS server that offers ALPN "qvcp/1", asks for a client certificate
      signed by CA (the connection is refused without one), answers every
      "AUTH" with "AUTH_OK" and otherwise behaves like the QVCP test peer:
      events as JSON lines on stdout, commands as JSON lines on stdin
      (see tests/qvcppeer/qvcppeer.py for both). Extra here:
        events   {"event":"connected","conn":N,"alpn":..,"peer_cert":subject|null,
                  "mode":"default"|"legacy"}
                 {"event":"handshake_failed","mode":..,"message":..}
                 {"event":"auth_ok","conn":N}          (answer to "AUTH" sent)
                 {"event":"paused"} / {"event":"listening",...} again on resume
        commands {"op":"pause"}    stop listening (connects are refused)
                 {"op":"resume"}   listen again on the same port
                 {"op":"auth_ok","data":{...}|null} change the "AUTH" answer
                                   (null: do not answer)
      --auth-ok JSON    the "AUTH_OK" data (default: a server configuration
                        with data-port offset "1"); "none" answers nothing
      --legacy          take the TLS client role on accepted connections (the
                        old agents' mode); the agent is then the TLS server
      --legacy-cert C --legacy-key K
                        the certificate shown to the agent in legacy mode
                        (none given: the simulator shows no certificate)
      --data            also serve the agent's data connections (dataconn.py)
                        with TLS on the control port + "qvcp_data_port_offset"
                        of the AUTH_OK data (the "listening" event then
                        carries "data_port"); its commands ("data_expect", ...)
                        and events ("data_header", "data_done", ...) go through
                        stdin and stdout like the others
      --data-abstract PID
                        serve them, plain, on the abstract UNIX name
                        "qvclient-internal-transfer-PID" (or later with
                        {"op":"data_listen_abstract","pid":PID})
"""

import argparse
import json
import os
import random
import socket
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qvcppeer"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvcppeer  # noqa: E402
from qvcppeer import emit, encode  # noqa: E402
import dataconn  # noqa: E402

ALPN = "qvcp/1"
DEFAULT_AUTH_OK = {"serverConfig": {"qvcp_data_port_offset": "1"}}


# --- test certificates --------------------------------------------------------

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _make_ca(directory, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "2", "-subj", "/CN=" + subject, "-keyout", name + ".key", "-out", name + ".pem",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)


def _make_leaf(directory, name, cn, ext, ca="ca"):
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-subj", "/CN=" + cn, "-keyout", name + ".key", "-out", name + ".csr", cwd=directory)
    with open(os.path.join(directory, name + ".ext"), "w") as f:
        f.write(ext)
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem",
             cwd=directory)
    os.unlink(os.path.join(directory, name + ".csr"))
    os.unlink(os.path.join(directory, name + ".ext"))


def make_certs(directory, server_name="localhost", host_id="host-1"):
    """Writes the test CA, a server and a client certificate into directory."""
    os.makedirs(directory, exist_ok=True)
    _make_ca(directory, "ca", "panelsim test CA")
    _make_ca(directory, "other-ca", "panelsim untrusted CA")
    san = "IP:" + server_name if server_name.replace(".", "").isdigit() else "DNS:" + server_name
    _make_leaf(directory, "server", server_name,
               "subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n" % san)
    _make_leaf(directory, "client", host_id, "extendedKeyUsage=clientAuth,serverAuth\n")
    _make_leaf(directory, "elsewhere", "panel.elsewhere.test",
               "subjectAltName=DNS:panel.elsewhere.test\nextendedKeyUsage=serverAuth\n")
    for key in ("ca.key", "other-ca.key", "server.key", "client.key", "elsewhere.key"):
        os.chmod(os.path.join(directory, key), 0o600)


# --- the server -------------------------------------------------------------------

def outgoing_port_range():
    """The ports the kernel gives outgoing connections (ip_local_port_range)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


class PanelSim(qvcppeer.Peer):
    def __init__(self, args):
        args.auto = []
        args.tls = True
        args.alpn = [ALPN]
        super().__init__(args)
        if args.auth_ok == "none":
            self.auth_ok = None
        else:
            self.auth_ok = json.loads(args.auth_ok) if args.auth_ok else DEFAULT_AUTH_OK
        self.server = None
        self.address = None
        self.data = dataconn.Endpoint(emit) if (args.data or args.data_abstract is not None) else None
        self.data_port = None

    def make_tls(self):
        a = self.args
        if a.legacy:
            # We connect the TLS way round: the agent must show a certificate
            # we trust, and we show ours only when given one.
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.load_verify_locations(a.ca)
            if a.legacy_cert:
                ctx.load_cert_chain(a.legacy_cert, a.legacy_key)
        else:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(a.cert, a.key)
            ctx.load_verify_locations(a.ca)
            ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.set_alpn_protocols([ALPN])
        return ctx

    def add(self, sock):
        mode = "legacy" if self.args.legacy else "default"
        try:
            sock = self.tls.wrap_socket(sock, server_side=not self.args.legacy)
        except (OSError, ssl.SSLError) as e:
            emit(event="handshake_failed", mode=mode, message=str(e))
            sock.close()
            return
        cert = sock.getpeercert()
        subject = None
        if cert:
            subject = ",".join("%s=%s" % rdn[0] for rdn in cert.get("subject", ()))
        with self.lock:
            conn = qvcppeer.Conn(self, sock, len(self.conns) + 1)
            self.conns.append(conn)
        emit(event="connected", conn=conn.number, alpn=sock.selected_alpn_protocol(),
             peer_cert=subject, mode=mode)
        conn.reader()

    def auto_reply(self, conn, packet):
        if packet["cmd"] == "AUTH" and self.auth_ok is not None:
            conn.write(encode({"cmd": "AUTH_OK", "data": self.auth_ok}))
            emit(event="auth_ok", conn=conn.number)

    def data_offset(self):
        config = (self.auth_ok or {}).get("serverConfig") or {}
        return int(config.get("qvcp_data_port_offset", "1"))

    def bind_pair(self, family, addr):
        """The control socket and, with --data, the data socket at its port +
        offset. With no port asked for, both are drawn outside the kernel's
        range for outgoing connections, where no client's socket holds one;
        a pair another listener holds is given back and another drawn."""
        if not self.args.data or self.data_port is not None or addr[1] != 0:
            return self._bind(family, addr, with_data=self.args.data and self.data_port is None)
        offset = self.data_offset()
        low, high = outgoing_port_range()
        ports = [p for p in range(1024, 65536 - max(offset, 0))
                 if not low <= p <= high and not low <= p + offset <= high and 1024 <= p + offset <= 65535]
        for port in random.sample(ports, min(len(ports), 2000)):
            try:
                return self._bind(family, (addr[0], port) + tuple(addr[2:]), with_data=True)
            except OSError:
                continue
        raise SystemExit("no free port pair for the data connections")

    def _bind(self, family, addr, with_data):
        server = socket.socket(family, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            server.bind(addr)
            if not with_data:
                return server, None
            host, port = server.getsockname()[:2]
            data = socket.socket(family, socket.SOCK_STREAM)
            data.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                data.bind((host, port + self.data_offset()))
            except OSError:
                data.close()
                raise
            return server, data
        except OSError:
            server.close()
            raise

    def listen(self):
        family, addr = self.sockaddr(self.address or self.args.listen)
        server, data = self.bind_pair(family, addr)
        server.listen(16)
        host, port = server.getsockname()[:2]
        self.address = "tcp:%s:%d" % (host if family == socket.AF_INET else "[%s]" % host, port)
        self.server = server
        if data is not None:
            a = self.args
            self.data_port = self.data.listen_tls(host, 0, a.cert, a.key, a.ca, server=data)
        extra = {"data_port": self.data_port} if self.data_port else {}
        emit(event="listening", address=self.address, port=port, **extra)
        threading.Thread(target=self.accept_loop, args=(server,), daemon=True).start()

    def start(self):
        if self.args.data_abstract is not None:
            self.data.listen_abstract(pid=self.args.data_abstract)
        self.listen()

    def handle(self, cmd):
        op = cmd.get("op")
        if (op or "").startswith("data_"):
            if self.data is None:
                self.data = dataconn.Endpoint(emit)
            if not self.data.handle(cmd):
                emit(event="error", message="unknown op: %s" % op)
        elif op == "pause":
            # shutdown() wakes the accept thread; close() alone would not.
            try:
                self.server.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.server.close()
            emit(event="paused")
        elif op == "resume":
            self.listen()
        elif op == "auth_ok":
            self.auth_ok = cmd.get("data")
            emit(event="auth_ok_set")
        else:
            super().handle(cmd)


def main():
    p = argparse.ArgumentParser(description="panel server simulator")
    sub = p.add_subparsers(dest="what", required=True)
    c = sub.add_parser("certs", help="make a test CA and certificates")
    c.add_argument("dir")
    c.add_argument("--server-name", default="localhost")
    c.add_argument("--host-id", default="host-1")
    s = sub.add_parser("serve", help="run the simulator")
    s.add_argument("--listen", default="tcp:127.0.0.1:0", metavar="tcp:HOST:PORT")
    s.add_argument("--cert", required=True)
    s.add_argument("--key", required=True)
    s.add_argument("--ca", required=True)
    s.add_argument("--auth-ok", metavar="JSON|none")
    s.add_argument("--legacy", action="store_true")
    s.add_argument("--legacy-cert")
    s.add_argument("--legacy-key")
    s.add_argument("--data", action="store_true")
    s.add_argument("--data-abstract", type=int, metavar="PID")
    args = p.parse_args()
    if args.what == "certs":
        make_certs(args.dir, args.server_name, args.host_id)
        return
    args.connect = None
    PanelSim(args).run()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
