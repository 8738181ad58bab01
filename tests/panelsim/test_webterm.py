#!/usr/bin/python3
"""Webspace exec and the web terminal end to end: qvclient -f against the
panel simulator, whose own endpoint takes the data connections and checks
their headers and streams.

QVCLIENT names the agent binary, QVEXEC_STANDIN the compiled stand-in for the
terminal program started as qvexec. Runs as root.
"""

import binascii
import hashlib
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agentharness  # noqa: E402
from agentharness import certs_for_agent_tests, Agent, Sim  # noqa: E402
from test_files import make_user  # noqa: E402

# The terminal program's stand-in on a pseudo terminal: an interactive shell.
TERMINAL_STANDIN = """#!/bin/sh
exec /bin/sh -i
"""


class WebspaceCase(unittest.TestCase):
    terminal_program = False

    @classmethod
    def setUpClass(cls):
        cls.certs = certs_for_agent_tests(programs=("openssl", "useradd"))
        # A customer account: system accounts such as nobody are refused.
        cls.customer = "qvws%d" % os.getpid()
        make_user(cls.customer, "/nonexistent")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["userdel", cls.customer], capture_output=True)
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        self.start_agent()

    def start_agent(self, terminal="all"):
        self.sim = Sim(self.certs, data=True)
        self.addCleanup(self.sim.stop)
        self.agent = Agent(self.certs, self.sim.port, terminal=terminal)
        self.addCleanup(self.agent.cleanup)
        libexec = os.path.join(self.agent.dir, "libexec")
        os.makedirs(libexec)
        self.qvterm = os.path.join(libexec, "qvterm")
        if self.terminal_program:
            with open(self.qvterm, "w") as f:
                f.write(TERMINAL_STANDIN)
            os.chmod(self.qvterm, 0o755)
        else:
            standin = os.environ.get("QVEXEC_STANDIN")
            if not standin or not os.access(standin, os.X_OK):
                raise unittest.SkipTest("no qvexec stand-in (QVEXEC_STANDIN)")
            os.symlink(standin, self.qvterm)
        self.agent.start()
        self.sim.wait_packet("SYSINFO")


class WebspaceExec(WebspaceCase):
    def request(self, task, random, cmd, **extra):
        data = {"random": random, "cmd": cmd, "args": ["a1", "a 2"], "cwd": "/srv/www",
                "username": self.customer, "rhost": "198.51.100.9", "ruser": "panel-admin"}
        data.update(extra)
        mark = self.sim.mark()
        self.sim.send(op="send", cmd="QV.webspace.exec", data=data, task=task)
        return mark

    def test_output_of_five_mib_reaches_a_slow_reader_whole(self):
        size = 5 * 1024 * 1024
        self.sim.expect_data(71, 7001, kind="exec", rate=2 * 1024 * 1024)
        self.request(71, 7001, "head -c %d /dev/zero | tr '\\0' x" % size)
        header = self.sim.data_header(71, 7001)
        self.assertEqual(header["problems"], [])
        self.assertEqual(header["description"], {"content-type": "text/plain"})
        done = self.sim.data_result(71, 7001, timeout=60)
        self.assertEqual(done["problems"], [])
        self.assertEqual(done["bytes"], size)
        self.assertEqual(done["sha256"], hashlib.sha256(b"x" * size).hexdigest())
        # A run that ended well says goodbye on its TLS session.
        self.assertEqual(done["end"], "close_notify")
        directory = os.path.dirname(self.qvterm)
        with open(os.path.join(directory, "started.argv0"), "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [os.path.join(directory, "qvexec").encode()])
        with open(os.path.join(directory, "started.env"), "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1],
                             [b"QV_USER=" + self.customer.encode(), b"QV_RHOST=198.51.100.9",
                              b"QV_RUSER=panel-admin",
                              b"QV_PAM=qvexec", b"QV_CWD=/srv/www"])

    def test_missing_ruser_root_and_system_accounts_get_the_internal_error_reply(self):
        rows = ((81, {"ruser": None}), (82, {"username": "root"}), (83, {"username": "daemon"}),
                (84, {"username": "nobody"}), (85, {"username": "-r"}))
        for task, extra in rows:
            with self.subTest(extra=extra):
                data = {"random": 1, "cmd": "id", "args": [], "cwd": "/", "username": self.customer, "rhost": "h",
                        "ruser": "u"}
                data.update(extra)
                data = {k: v for k, v in data.items() if v is not None}
                mark = self.sim.mark()
                self.sim.send(op="send", cmd="QV.webspace.exec", data=data, task=task)
                self.sim.wait_status("QV.webspace.exec.status", task,
                                     {"success": False, "detail": "Internal error", "httpStatus": 500},
                                     start=mark)


class WebTerminal(WebspaceCase):
    terminal_program = True

    def output(self, task, random, text, start, timeout=agentharness.WAIT):
        """Waits until the terminal's output since start holds text. The
        simulator's wait re-reads events from start, so the bytes are
        gathered afresh on each pass."""
        def arrived(_):
            seen = b"".join(binascii.unhexlify(e["hex"]) for e in self.sim.events[start:]
                            if e["event"] == "data_chunk" and e["task"] == task and e["random"] == random)
            return text.encode() in seen
        self.sim.wait(arrived, timeout, start)

    def test_shell_answers_resizes_and_exits(self):
        self.sim.expect_data(91, 9001, kind="terminal", chunks=True)
        self.sim.send(op="send", cmd="webterm.start", task=91,
                      data={"action": "shell", "random": 9001, "remoteIp": "203.0.113.5", "readOnly": False})
        header = self.sim.data_header(91, 9001)
        self.assertEqual(header["problems"], [])
        self.assertIsNone(header["description"])
        mark = self.sim.mark()
        self.sim.send(op="data_send", task=91, random=9001, text="echo $((40+2))x\n")
        self.output(91, 9001, "42x", mark)

        self.sim.send(op="send", cmd="webterm.resize", task=91, data={"random": 9001, "cols": 65616, "lines": 24})
        # The resize travels on the control link and the input on the data
        # connection: nothing orders the two, so ask again until it shows.
        mark = self.sim.mark()
        deadline = time.monotonic() + agentharness.WAIT
        while True:
            self.sim.send(op="data_send", task=91, random=9001, text="stty size\n")
            try:
                self.output(91, 9001, "24 80", mark, timeout=2)
                break
            except agentharness.TimeoutError_:
                if time.monotonic() > deadline:
                    raise

        offset = len(self.agent.log_text())
        self.sim.send(op="send", cmd="webterm.resize", task=92, data={"random": 9001, "cols": 80, "lines": 24})
        self.agent.wait_log("Can't find terminal connection for resize event!", after=offset)

        self.sim.send(op="data_send", task=91, random=9001, text="exit\n")
        self.sim.data_result(91, 9001)
        self.agent.wait_log("Terminal exited with return code: 0")
        self.agent.wait_log("Closing transfer connection")


class WebTerminalAccess(WebspaceCase):
    """The terminal setting against the user asked for: a customer account,
    root, a system account (nobody) and none."""
    terminal_program = True

    def setUp(self):
        pass

    def test_each_setting_serves_or_refuses_each_user(self):
        served = {
            "root": {"root"},
            "users": {self.customer},
            "all": {"root", self.customer, "nobody", None},
            '""': set(),
        }
        task = 200
        for terminal, users in served.items():
            self.start_agent(terminal)
            for user in ("root", self.customer, "nobody", None):
                task += 1
                with self.subTest(terminal=terminal, user=user):
                    data = {"action": "shell", "random": task, "remoteIp": "203.0.113.5"}
                    if user is not None:
                        data["user"] = user
                    mark = self.sim.mark()
                    if user in users:
                        self.sim.expect_data(task, task, kind="terminal")
                        self.sim.send(op="send", cmd="webterm.start", task=task, data=data)
                        self.assertEqual(self.sim.data_header(task, task, start=mark)["problems"], [])
                    else:
                        self.sim.send(op="send", cmd="webterm.start", task=task, data=data)
                        reply = self.sim.wait(lambda e: e["event"] == "packet" and e["task"] == task
                                              and e["cmd"] == "webterm.start.status", start=mark)
                        detail = reply["json"]["detail"]
                        self.assertIn("Terminal not allowed by server configuration", detail)
            self.agent.cleanup()
            self.sim.stop()


if __name__ == "__main__":
    unittest.main()
