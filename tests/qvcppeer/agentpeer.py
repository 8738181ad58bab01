"""A QVCP peer (qvcppeer.py) in the agent's place, listening on the agent's
local socket, for the tests of the programs that connect to the agent.
"""

import json
import os
import subprocess
import threading
import time

from daemontest import WAIT, for_other_accounts

HERE = os.path.dirname(os.path.abspath(__file__))
QVCPPEER = os.path.join(HERE, "qvcppeer.py")
PYTHON = "/usr/bin/python3"


class Agent:
    """The QVCP peer listening where the agent's local socket would be."""

    def __init__(self, path, user=None, auto=()):
        self.events = []
        self.cond = threading.Condition()
        # A peer that went before leaves its socket file.
        if os.path.exists(path):
            os.unlink(path)
        args = [PYTHON, for_other_accounts(QVCPPEER) if user else QVCPPEER, "--listen", "unix:" + path]
        for rule in auto:
            args += ["--auto", rule]
        if user:
            args = ["setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"] + args
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda e: e["event"] == "listening")
        if not user:
            os.chmod(path, 0o777)

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()

    def wait(self, pred, timeout=WAIT, start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events[start:]:
                    if pred(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such agent event; saw %s" % self.events)
                self.cond.wait(left)

    def packet(self, cmd, start=0, timeout=WAIT):
        return self.wait(lambda e: e["event"] == "packet" and e["cmd"] == cmd, timeout, start)

    def mark(self):
        with self.cond:
            return len(self.events)

    def ask(self, cmd, data):
        start = self.mark()
        self.send(op="send", cmd=cmd, data=data)
        return self.packet(cmd + ".status", start)["json"]

    def send(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        try:
            self.send(op="quit")
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
