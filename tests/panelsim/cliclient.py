#!/usr/bin/python3
"""A stand-in for the command-line client: authenticates on the agent's local
socket as "cli", sends one "cli.execute" and prints the "cli.execute.status"
data as one JSON line.

  cliclient.py [--task N] [--timeout S] [--lang L] [--helo] [--leave] SOCKET -- WORD...

--helo      greets first and prints the greeting's answer as a JSON line
--leave     after sending the command prints {"sent": true}, waits for a line
            on stdin, closes the connection without reading the answer and
            prints {"left": true}
Exit status 0 when an answer arrived, 3 when the agent closed the connection
or sent nothing within the wait.
"""

import argparse
import json
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qvcppeer"))
from qvcppeer import decode, encode  # noqa: E402


class Local:
    def __init__(self, path, wait):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(wait)
        self.sock.connect(path)
        self.buf = b""

    def send(self, **spec):
        self.sock.sendall(encode(spec))

    def next(self):
        while True:
            packet, used = decode(self.buf)
            if packet:
                self.buf = self.buf[used:]
                return packet
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("agent closed the connection")
            self.buf += chunk


def main():
    p = argparse.ArgumentParser()
    p.add_argument("socket")
    p.add_argument("--task", type=int, default=1)
    p.add_argument("--timeout", type=float)
    p.add_argument("--lang")
    p.add_argument("--wait", type=float, default=60)
    p.add_argument("--helo", action="store_true")
    p.add_argument("--leave", action="store_true")
    p.add_argument("words", nargs="*")
    args = p.parse_args()

    local = Local(args.socket, args.wait)
    try:
        local.send(cmd="auth", data={"service": "cli"})
        if local.next()["cmd"] != "auth_ok":
            return 3
        if args.helo:
            local.send(cmd="cli.helo", task=args.task + 1000)
            answer = local.next()
            print(json.dumps({"cmd": answer["cmd"], "task": answer["task"], "data": answer.get("json")}))
        payload = {"input": args.words}
        if args.timeout is not None:
            payload["timeout"] = args.timeout
        if args.lang:
            payload["lang"] = args.lang
        local.send(cmd="cli.execute", task=args.task, data=payload)
        if args.leave:
            print(json.dumps({"sent": True}), flush=True)
            sys.stdin.readline()
            local.sock.close()
            print(json.dumps({"left": True}), flush=True)
            return 0
        answer = local.next()
        print(json.dumps({"cmd": answer["cmd"], "task": answer["task"], "data": answer.get("json")}))
        return 0
    except (EOFError, socket.timeout) as e:
        print(json.dumps({"error": str(e)}))
        return 3
    finally:
        local.sock.close()


if __name__ == "__main__":
    sys.exit(main())
