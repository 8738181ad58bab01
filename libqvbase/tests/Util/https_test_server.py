#!/usr/bin/python3
"""HTTPS peer for the HTTP client tests.

usage: https_test_server.py CERT KEY
Listens on 127.0.0.1, port 0; prints "port N" once it accepts connections.
Stops on SIGTERM.

  /echo            any method: JSON {method, path, headers, body}
  /redirect/N      302 to /redirect/N-1; /redirect/0 answers "done"
  /setcookie       sets sess=abc and redirects to /echo
  /twocookies      two Set-Cookie headers, a=1 and b=2
  /links           a Link header with rel next and last
  /status/N        answers with status N
  /stall           reads the request and never answers
  /stalled         the number of requests held by /stall
  /posts           JSON list of the bodies POSTed to /report so far
  /report          POST: records the body, answers 201 (or /report?status=N)
"""
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

cert, key = sys.argv[1:3]
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
reports = []
stalled = [0]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        url = urlparse(self.path)
        data = self.body()
        parts = url.path.split("/")
        if url.path == "/echo":
            doc = {"method": self.command, "path": self.path,
                   "headers": {k.lower(): v for k, v in self.headers.items()},
                   "body": data.decode("latin-1")}
            self.answer(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])
        elif parts[1:2] == ["redirect"]:
            n = int(parts[2])
            if n == 0:
                self.answer(200, b"done")
            else:
                self.answer(302, b"", [("Location", "/redirect/%d" % (n - 1))])
        elif url.path == "/setcookie":
            self.answer(302, b"", [("Set-Cookie", "sess=abc; Path=/"), ("Location", "/echo")])
        elif url.path == "/twocookies":
            self.answer(200, b"ok", [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")])
        elif url.path == "/links":
            self.answer(200, b"", [("Link", '</page/2>; rel="next", </page/9>; rel="last"')])
        elif parts[1:2] == ["status"]:
            self.answer(int(parts[2]), b"status body")
        elif url.path == "/stall":
            with lock:
                stalled[0] += 1
            time.sleep(600)
        elif url.path == "/stalled":
            with lock:
                n = stalled[0]
            self.answer(200, str(n).encode())
        elif url.path == "/posts":
            with lock:
                doc = list(reports)
            self.answer(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])
        elif url.path == "/report":
            status = int(parse_qs(url.query).get("status", ["201"])[0])
            with lock:
                reports.append({"type": self.headers.get("Content-Type"), "body": data.decode()})
            self.answer(status, b"")
        else:
            self.answer(404, b"not found")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = self.socket.accept()
        return ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


server = Server(("127.0.0.1", 0), Handler)
signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
