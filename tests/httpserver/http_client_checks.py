#!/usr/bin/python3
"""Checks the embedded HTTP server with Python's http.client, an HTTP/1.1
client written independently of ours. Usage: http_client_checks.py PORT.
Prints one line per check and exits non-zero on the first failure."""

import gzip
import http.client
import json
import sys

PORT = int(sys.argv[1])


def connection():
    return http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)  # room for a loaded machine


def request(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    return resp, data


def check(name, cond, detail=""):
    if not cond:
        print("FAIL %s %s" % (name, detail))
        sys.exit(1)
    print("ok %s" % name)


def still_open(conn):
    """The connection answers another request without reconnecting."""
    sock = conn.sock
    resp, _ = request(conn, "GET", "/hello")
    return resp.status == 200 and conn.sock is sock and sock is not None


# JSON and form handlers on one keep-alive connection.
c = connection()
resp, data = request(c, "POST", "/echo/json", json.dumps({"a": [1, "ä"]}), {"Content-Type": "application/json"})
check("json echo", resp.status == 200 and json.loads(data) == {"a": [1, "ä"]}, data)
check("json type", resp.getheader("Content-Type") == "application/json")
resp, data = request(c, "POST", "/echo/form", "a=1&b=x+y%26", {"Content-Type": "application/x-www-form-urlencoded"})
check("form echo", resp.status == 200 and json.loads(data) == {"a": "1", "b": "x y&"}, data)
check("kept open after handlers", still_open(c))

# The JSON handler refuses a form body; a body without length is refused.
resp, data = request(c, "POST", "/echo/json", "a=1", {"Content-Type": "application/x-www-form-urlencoded"})
check("415", resp.status == 415, resp.status)
c = connection()
c.putrequest("POST", "/echo/form")
c.putheader("Content-Type", "application/x-www-form-urlencoded")
c.endheaders()
resp = c.getresponse()
resp.read()
check("411", resp.status == 411, resp.status)

# The 404 problem document, byte for byte.
c = connection()
resp, data = request(c, "GET", "/nowhere", headers={"Accept": "application/json"})
check("404 problem+json", resp.status == 404 and resp.getheader("Content-Type") == "application/problem+json")
expected = b'{"detail":"The requested resource couldn\'t be found.","status":404,"success":false,"title":"Not found"}\n'
check("404 body", data == expected, data)
check("404 keeps the connection", still_open(c))

# Each exception type: status, and whether the connection stays open.
for kind, status, stays in [("http", 403, True), ("input", 400, False), ("notavailable", 503, True),
                            ("notfound", 404, True), ("exists", 409, True), ("db", 500, True),
                            ("std", 500, False), ("other", 500, False)]:
    c = connection()
    resp, data = request(c, "GET", "/throw/" + kind, headers={"Accept": "application/json"})
    check("throw %s status" % kind, resp.status == status, resp.status)
    body = json.loads(data)
    check("throw %s body" % kind, body["status"] == status and body["success"] is False, data)
    if kind == "input":
        check("input details", body["detail"] == {"field": "name"}, data)
    if kind in ("notfound", "notavailable", "db", "std"):
        check("%s hides its message" % kind, b"gone" not in data and b"down" not in data and b"failure" not in data)
    if stays:
        check("throw %s keeps the connection" % kind, still_open(c))
    else:
        check("throw %s closes" % kind, resp.getheader("Connection") == "close" and resp.will_close)

# A queued stream arrives whole.
c = connection()
resp, data = request(c, "GET", "/stream")
check("chunked stream", resp.status == 200 and data == b"one\ntwo\nthree\n" and resp.chunked, data)
# A stream of pieces asked for with gzip: whatever coding it comes in, it
# decodes to the pieces in order.
c = connection()
resp, data = request(c, "GET", "/stream/5", headers={"Accept-Encoding": "gzip"})
if resp.getheader("Content-Encoding") == "gzip":
    data = gzip.decompress(data)
expected = b"".join((("piece %d " % i).ljust(199, "x") + "\n").encode() for i in range(5))
check("gzip-accepting stream decodes", resp.status == 200 and data == expected, data[:80])
print("all ok")
