#!/usr/bin/python3
"""The whole chain for mail limits: the panel simulator sends "policy.*"
commands to qvclient -f (user nobody, group nogroup), which relays them to
qvpolicyd on its private socket, whose directory has that group; a postfix policy client's mails end in "policy.status" reports
that reach the panel.

QVCLIENT and QVPOLICYD name the binaries (default build/bin/...). Runs as root.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "policyd"))
from policyclient import PolicyClient, request_for  # noqa: E402
from agentharness import WAIT  # noqa: E402
from test_agent import AgentCase  # noqa: E402

REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
QVPOLICYD = os.environ.get("QVPOLICYD", os.path.join(REPO, "build", "bin", "qvpolicyd"))


class PolicyChain(AgentCase):
    def setUp(self):
        if not os.path.exists(QVPOLICYD):
            raise unittest.SkipTest("qvpolicyd is not built")
        self.dir = tempfile.mkdtemp(prefix="qvpolicychain-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        db = os.path.join(self.dir, "db")
        os.mkdir(db)
        shutil.chown(db, "nobody", "nogroup")

    def policyd(self, agent_socket):
        conf = os.path.join(self.dir, "qvpolicyd.conf")
        self.log = os.path.join(self.dir, "qvpolicyd.log")
        self.policy_sock = os.path.join(self.dir, "policy.sock")
        settings = {
            "pid_file": os.path.join(self.dir, "qvpolicyd.pid"),
            "log_file": self.log,
            "log_level": "debug",
            "user": "nobody",
            "db_name": os.path.join(self.dir, "db", "qvpolicyd.db"),
            "qvcp_local": "socket:" + agent_socket,
            "sock_addr": "socket:" + self.policy_sock,
            "lookup_sock_addr": "socket:" + os.path.join(self.dir, "lookup.sock"),
        }
        with open(conf, "w") as f:
            f.writelines("%s = %s\n" % kv for kv in settings.items())
        with open(os.path.join(self.dir, "console.out"), "w") as out:
            proc = subprocess.Popen([QVPOLICYD, "-d", "-f", conf], stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and (proc.send_signal(signal.SIGTERM), proc.wait(WAIT)))
        return proc

    def test_panel_sets_limits_and_hears_of_blocked_users(self):
        # The policy daemon runs as the panel's user; here that is nobody,
        # with its own group, the group of the agent's private directory
        # (qvpolicyd's default).
        sim, agent = self.started(user="nobody", group="nogroup")
        os.chmod(agent.dir, 0o755)
        os.chmod(os.path.join(agent.dir, "run"), 0o755)
        sim.wait_packet("SYSINFO")
        self.policyd(os.path.join(agent.dir, "run", "private", "qvclient.sock"))

        # Until qvpolicyd has said "auth", the agent answers for it.
        limits = {"mail": "*@example.test", "interval1": 60, "limit1": 1}
        deadline = time.monotonic() + WAIT
        while True:
            mark = sim.mark()
            sim.send(op="send", cmd="policy.set", data=limits, task=41)
            reply = sim.wait_packet("policy.set.status", start=mark)
            if reply["json"].get("success") or time.monotonic() > deadline:
                break
            time.sleep(0.2)  # the daemon's first connection is still on its way
        self.assertEqual(reply["json"], {"mail": "*@example.test", "success": True})

        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        self.assertEqual(client.ask(request_for("alice@example.test")), "action=DUNNO\n\n")
        mark = sim.mark()
        self.assertEqual(client.ask(request_for("bob@example.test")),
                         "action=REJECT You have reached the configured limit of 1 mails per 60 minutes "
                         "(bob@example.test)\n\n")
        report = sim.wait_packet("policy.status", start=mark)
        self.assertEqual(report["json"], {"mail": "bob@example.test", "matchedLimit": "*@example.test",
                                          "blockedStatus": True, "message": "Limit reached -> reject mail"})

        mark = sim.mark()
        sim.send(op="send", cmd="policy.get", data={"mail": "*@example.test"}, task=42)
        got = sim.wait_packet("policy.get.status", start=mark)["json"]
        self.assertEqual(got["data"][0]["sum"], 1)
        self.assertIs(got["success"], True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
