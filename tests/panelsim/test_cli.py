#!/usr/bin/python3
"""The command-line client's commands end to end: a client stand-in on the
agent's local socket, run as root and as nobody, and the panel simulator on
the server link.

QVCLIENT names the binary (default build/bin/qvclient). Runs as root, like
the agent itself; the unprivileged cases use runuser.
"""

import json
import os
import pwd
import grp
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentharness import certs_for_agent_tests, PYTHON, WAIT, Agent, Sim  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
QVCPPEER = os.path.join(HERE, "..", "qvcppeer", "qvcppeer.py")

HELP = ("Quelvane Commands:\n"
        "domains \t a series of commands to manage your domains\n"
        "list.test \t prints back a list of received command parameters\n"
        "notify <msg> \t Notifies all connected web clients with <message>\n"
        "table.test \t prints a sample table\n"
        "test \t prints back the input params as a single line string\n")

USERS = ("root", "nobody")


class CliCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = certs_for_agent_tests(("openssl", "runuser"))
        # The client stand-in where nobody can read it.
        cls.tools = tempfile.mkdtemp(prefix="qvcli-")
        os.chmod(cls.tools, 0o755)
        os.makedirs(os.path.join(cls.tools, "panelsim"))
        os.makedirs(os.path.join(cls.tools, "qvcppeer"))
        shutil.copy(os.path.join(HERE, "cliclient.py"), os.path.join(cls.tools, "panelsim"))
        shutil.copy(QVCPPEER, os.path.join(cls.tools, "qvcppeer"))
        for d in ("panelsim", "qvcppeer"):
            os.chmod(os.path.join(cls.tools, d), 0o755)

        cls.sim = Sim(cls.certs)
        cls.agent = Agent(cls.certs, cls.sim.port, terminal="none")
        for d in (cls.agent.dir, os.path.join(cls.agent.dir, "run")):
            os.chmod(d, 0o755)
        cls.agent.start()
        cls.sim.wait_packet("SYSINFO")
        cls.socket = os.path.join(cls.agent.dir, "run", "qvclient.sock")

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "agent"):
            cls.agent.cleanup()
            cls.sim.stop()
        shutil.rmtree(cls.certs, ignore_errors=True)
        shutil.rmtree(getattr(cls, "tools", ""), ignore_errors=True)

    def client(self, user, *words, **opts):
        """Starts the stand-in as user; returns the process."""
        argv = [PYTHON, os.path.join(self.tools, "panelsim", "cliclient.py")]
        for k, v in opts.items():
            argv += ["--" + k] if v is True else ["--" + k, str(v)]
        argv += [self.socket, "--", *words]
        if user != "root":
            argv = ["runuser", "-u", user, "--"] + argv
        return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def run_client(self, user, *words, **opts):
        proc = self.client(user, *words, **opts)
        out, err = proc.communicate("", timeout=2 * WAIT)
        self.assertEqual(proc.returncode, 0, out + err)
        return [json.loads(line) for line in out.splitlines()]

    def answer(self, user, *words, **opts):
        lines = self.run_client(user, *words, **opts)
        self.assertEqual(lines[-1]["cmd"], "cli.execute.status")
        self.assertEqual(lines[-1]["task"], 0)
        return lines[-1]["data"]

    def assertAgentAlive(self):
        self.assertIsNone(self.agent.proc.poll())
        self.assertTrue(self.agent.workers())
        self.assertEqual(self.answer("root", "test", "alive")["data"], "successfully executed: test alive")


class LocalCommands(CliCase):
    def test_help_text_and_greeting_for_every_user(self):
        for user in USERS:
            with self.subTest(user=user):
                helo, status = self.run_client(user, "help", helo=True, task=5)
                self.assertEqual(helo, {"cmd": "cli.helo.status", "task": 1005,
                                        "data": {"type": "server", "version": "3.3.0"}})
                self.assertEqual(status["data"], {"success": True, "data": HELP})

    def test_privileged_commands_refused_to_other_users(self):
        mark = self.sim.mark()
        for cmd in ("onboarding", "notify"):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.answer("nobody", cmd, "hello"), {
                    "success": False,
                    "detail": "Request '%s' not allowed for unprivileged users!" % cmd})
        self.assertEqual(self.answer("root", "notify", "hello"), {"success": True, "data": "notified all clients!"})
        notice = self.sim.wait_packet("cli.notify", start=mark)
        self.assertEqual(notice["json"]["data"], {"msg": "hello"})
        self.assertEqual(notice["json"]["username"], "root")
        self.assertEqual([p["cmd"] for p in self.sim.packets(start=mark) if p["cmd"].startswith("cli.")],
                         ["cli.notify"])


class ForwardedCommands(CliCase):
    def test_domains_get_reaches_panel_with_caller_identity(self):
        for n, user in enumerate(USERS):
            with self.subTest(user=user):
                mark = self.sim.mark()
                task = 300 + n
                proc = self.client(user, "domains", "get", "example.org", "ignored", task=task, timeout=WAIT,
                                   lang="de")
                packet = self.sim.wait_packet("cli.domains.get", start=mark)
                # The agent forwards under an id of its own.
                self.assertNotEqual(packet["task"], 0)
                entry = pwd.getpwnam(user)
                pid = packet["json"]["pid"]
                self.assertEqual(packet["data"], json.dumps({
                    "data": {}, "groupname": grp.getgrgid(entry.pw_gid).gr_name, "lang": "de", "pid": pid,
                    "search": "example.org", "username": user}, separators=(",", ":")))
                # The pid is the client's own (runuser's child for nobody).
                self.assertIn(pid, (proc.pid, *self.children(proc.pid)))
                panel = {"success": True, "domains": [{"name": "example.org"}]}
                self.sim.send(op="send", cmd="cli.domains.get.status", task=packet["task"], data=panel)
                out, err = proc.communicate(timeout=2 * WAIT)
                self.assertEqual(proc.returncode, 0, out + err)
                self.assertEqual(json.loads(out)["data"], {"success": True, "data": panel})

    @staticmethod
    def children(pid):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                return [int(x) for x in f.read().split()]
        except OSError:
            return []

    def test_panel_failure_passes_detail(self):
        mark = self.sim.mark()
        proc = self.client("root", "domains", "list", "extra", task=310, timeout=WAIT)
        packet = self.sim.wait_packet("cli.domains.get", start=mark)
        self.assertNotIn("search", packet["json"])
        self.sim.send(op="send", cmd="cli.domains.get.status", task=packet["task"],
                      data={"success": False, "detail": "no such customer"})
        out, _ = proc.communicate(timeout=2 * WAIT)
        self.assertEqual(json.loads(out)["data"], {"success": False, "detail": "no such customer"})

    def test_onboarding_from_root_relays_panel_answer_unchanged(self):
        mark = self.sim.mark()
        proc = self.client("root", "onboarding", "a", "b", task=315, timeout=WAIT)
        packet = self.sim.wait_packet("cli.execute.onboarding", start=mark)
        self.assertNotEqual(packet["task"], 0)
        self.assertEqual(packet["json"]["data"], {"cmd": "onboarding", "params": ["onboarding", "a", "b"]})
        panel = {"success": True, "data": "welcome", "extra": 1}
        self.sim.send(op="send", cmd="cli.execute.onboarding.status", task=packet["task"], data=panel)
        out, _ = proc.communicate(timeout=2 * WAIT)
        self.assertEqual(json.loads(out)["data"], panel)

    def test_unanswered_command_times_out(self):
        mark = self.sim.mark()
        data = self.answer("nobody", "domains", "list", task=320, timeout=0.2)
        self.assertEqual(data, {"success": False, "detail": "Command timed out"})
        packet = self.sim.wait_packet("cli.domains.get", start=mark)
        self.agent.wait_log(r"CLI Task 320 timed out")
        # The panel's late answer finds nobody waiting.
        self.sim.send(op="send", cmd="cli.domains.get.status", task=packet["task"], data={"success": True})
        self.agent.wait_log(r"TaskId for async cli answer not found: ")

    def test_client_gone_before_panel_answers(self):
        for n, user in enumerate(USERS):
            with self.subTest(user=user):
                mark = self.sim.mark()
                offset = len(self.agent.log_text())
                task = 330 + n
                proc = self.client(user, "domains", "list", task=task, timeout=WAIT, leave=True)
                packet = self.sim.wait_packet("cli.domains.get", start=mark)
                out, err = proc.communicate("\n", timeout=2 * WAIT)
                self.assertEqual(out.splitlines(), ['{"sent": true}', '{"left": true}'], err)
                # A round trip of another client: by then the agent has seen
                # the first one go (its end was queued long before).
                self.assertAgentAlive()
                # The entry outlives its client (it still counts for its user):
                # the first answer ends it quietly, a second finds nothing.
                for _ in range(2):
                    self.sim.send(op="send", cmd="cli.domains.get.status", task=packet["task"],
                                  data={"success": True})
                self.agent.wait_log(r"TaskId for async cli answer not found: ", after=offset)
                self.assertEqual(self.agent.log_text()[offset:].count("TaskId for async cli answer not found: "),
                                 1)
                self.assertAgentAlive()


if __name__ == "__main__":
    unittest.main(verbosity=2)
