#!/usr/bin/python3
"""Lua-backed host commands end to end: qvclient -f against the panel
simulator, with the system's Lua functions replaced by scripted stubs.

QVCLIENT names the binary (default build/bin/qvclient). Runs as root.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentharness import PYTHON, certs_for_agent_tests, Agent, Sim  # noqa: E402
from luastubs import LuaStubs, lua_value, nothing, raises, returns, sleeps, waits_for  # noqa: E402

WEB_FUNCTIONS = ["web.configureVHost", "web.disableVhostConfig", "web.configure", "web.deleteTls",
                 "web.updatePasswd", "web.addValidation", "web.delValidation", "web.updateSysconfig"]


class CommandCase(unittest.TestCase):
    functions = WEB_FUNCTIONS

    @classmethod
    def setUpClass(cls):
        cls.certs = certs_for_agent_tests()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvstubs-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.stubs = LuaStubs(self.tmp, self.functions)
        self.sim = Sim(self.certs)
        self.addCleanup(self.sim.stop)
        self.agent = Agent(self.certs, self.sim.port, lib=self.stubs.lib)
        self.addCleanup(self.agent.cleanup)
        self.agent.start()
        self.sim.wait_packet("SYSINFO")
        self.task = 1000

    def command(self, cmd, data, task=None):
        """Sends one command; returns (mark, task id)."""
        if task is None:
            self.task += 1
            task = self.task
        mark = self.sim.mark()
        self.sim.send(op="send", cmd=cmd, data=data, task=task)
        return mark, task

    def reply(self, cmd, task, mark):
        return self.sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == cmd + ".status"
                             and e["task"] == task, start=mark)

    def log_after(self, offset):
        return self.agent.log_text()[offset:]


class Frame(CommandCase):
    def test_vhost_config_result_table(self):
        sim, agent, stubs = self.sim, self.agent, self.stubs
        rows = [
            ("true", returns(True), {"name": "a", "server": None, "status": True, "updatestatus": None},
             [r"QV\.web\.configureVHost\(a\) OK$"]),
            ("true plus a string", returns(True, "ignored"),
             {"name": "a", "server": None, "status": True, "updatestatus": None},
             [r"QV\.web\.configureVHost\(a\) OK$"]),
            ("false", returns(False), {"name": "a", "server": None, "status": False, "updatestatus": None},
             [r"QV\.web\.configureVHost\(a\) ERROR$"]),
            ("false, 3", returns(False, 3),
             {"name": "a", "server": None, "status": False, "updatestatus": None},
             [r"QV\.web\.configureVHost\(a\) ERROR$"]),
            ("false, message", returns(False, "disk full"),
             {"name": "a", "server": None, "status": False, "updatestatus": None, "msg": "disk full"},
             [r"QV\.web\.configureVHost\(a\) ERROR: disk full$"]),
            ("error", raises("boom"), None,
             [r"QV\.web\.configureVHost\(a\) Lua ERROR: .*boom", r"QV\.web\.configureVHost\(a\) LUA Stacktrace: "]),
        ]
        for what, behaviour, expected, lines in rows:
            with self.subTest(what):
                stubs.reset()
                stubs.script("web.configureVHost", behaviour)
                offset = len(agent.log_text())
                mark, task = self.command("QV.web.vhostConfig", {"name": "a"}, task=5)
                packet = self.reply("QV.web.vhostConfig", 5, mark)
                if expected is not None:
                    self.assertEqual(packet["json"], expected)
                    self.assertEqual(packet["data"], json.dumps(expected, sort_keys=True, separators=(",", ":")))
                else:
                    self.assertIs(packet["json"]["status"], False)
                    self.assertIn("boom", packet["json"]["msg"])
                    self.assertEqual(sorted(packet["json"]), ["msg", "name", "server", "status", "updatestatus"])
                for line in lines:
                    agent.wait_log(line.replace("$", r"\n"), after=offset)
                self.assertEqual(stubs.calls("web.configureVHost"),
                                 [{"fn": "web.configureVHost", "n": 1, "args": [{"name": "a"}]}])

        for what, behaviour in [("nothing", nothing()), ("a string first", returns("x", True))]:
            with self.subTest(what):
                stubs.script("web.configureVHost", behaviour)
                mark, _ = self.command("QV.web.vhostConfig", {"name": "a"}, task=5)
                packet = self.reply("QV.web.vhostConfig", 5, mark)
                self.assertIs(packet["json"]["success"], False)
                detail = packet["json"]["detail"]
                self.assertTrue(detail.startswith("QVCP exception (JSON): "), detail)
                self.assertTrue(detail.endswith(" (command: QV.web.vhostConfig, taskId: 5)"), detail)
                self.assertNotIn("status", packet["json"])

    def test_twenty_slow_commands_each_answer_with_their_own_task_id(self):
        self.stubs.script("web.configure", sleeps(1, True))
        mark = self.sim.mark()
        for i in range(20):
            self.sim.send(op="send", cmd="QV.web.configure", data={"server": "s%d" % i}, task=200 + i)
        replies = {}
        for i in range(20):
            p = self.reply("QV.web.configure", 200 + i, mark)
            replies[p["task"]] = p["json"]
        self.assertEqual(replies, {200 + i: {"server": "s%d" % i, "status": True} for i in range(20)})
        self.assertEqual(len(self.sim.packets("QV.web.configure.status", start=mark)), 20)

    def test_local_command_line_does_not_wait_behind_the_panels_queue(self):
        # 200 slow jobs of the panel keep the ten job threads busy for 10 s.
        self.stubs.script("web.configure", sleeps(0.5, True))
        mark = self.sim.mark()
        for i in range(200):
            self.sim.send(op="send", cmd="QV.web.configure", data={"server": "s%d" % i}, task=300 + i)
        self.stubs.wait_calls("web.configure")
        sock = os.path.join(self.agent.dir, "run", "qvclient.sock")
        out = subprocess.run([PYTHON, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cliclient.py"),
                              "--wait", "60", sock, "--", "test", "alive"],
                             capture_output=True, text=True, timeout=90)
        done = len(self.sim.packets("QV.web.configure.status", start=mark))
        self.assertIn("successfully executed: test alive", out.stdout, out.stderr)
        # Its authentication is a job too: it took a turn beside the panel's
        # instead of waiting until all 200 had been taken (190 or more done).
        self.assertLess(done, 100)

    def test_reply_made_while_link_down_arrives_after_next_auth_ok(self):
        sim, agent, stubs = self.sim, self.agent, self.stubs
        gate = os.path.join(self.tmp, "gate")
        stubs.script("web.updateSysconfig", waits_for(gate, True))
        mark, task = self.command("QV.web.updateSysconfig", {"cfgversion": 7})
        stubs.wait_calls("web.updateSysconfig")
        offset = len(agent.log_text())
        sim.send(op="pause")
        sim.send(op="close")
        sim.wait(lambda e: e["event"] == "closed", start=mark)
        open(gate, "w").close()
        agent.wait_log(r"QV\.web\.updateSysconfig\(\) OK", after=offset)
        agent.wait_log(r"Disconnected from Quelvane server", after=offset)
        down = sim.mark()
        sim.send(op="resume")
        auth_ok = sim.wait(lambda e: e["event"] == "auth_ok", start=down)
        packet = self.reply("QV.web.updateSysconfig", task, down)
        self.assertGreater(sim.events.index(packet), sim.events.index(auth_ok))
        self.assertEqual(packet["json"], {"cfgversion": 7, "status": True})
        self.assertEqual(len(sim.packets("QV.web.updateSysconfig.status")), 1)

    def test_secrets_stay_out_of_the_debug_log(self):
        self.stubs.script("web.updatePasswd", nothing())
        secret = "pw-7f3a9c"
        mark, task = self.command("QV.web.updatePasswd", {"user": "u1", "password": secret,
                                                          "privateKey": "key-51b2"})
        packet = self.reply("QV.web.updatePasswd", task, mark)
        self.assertIs(packet["json"]["success"], False)
        self.stubs.wait_calls("web.updatePasswd")
        self.agent.wait_log(r"command: QV\.web\.updatePasswd")
        log = self.agent.log_text()
        self.assertIn('"user": "u1"', log)
        self.assertNotIn(secret, log)
        self.assertNotIn("key-51b2", log)


    def test_children_of_execute_and_popen_hold_no_descriptor_of_the_worker(self):
        # A script's child that kept the worker's channel took the log
        # descriptors handed over on it and wrote into the agent's log.
        listing = "for f in /proc/$$/fd/*; do echo ${f##*/} $(readlink $f); done"
        by_execute = os.path.join(self.tmp, "execute")
        by_popen = os.path.join(self.tmp, "popen")
        self.stubs.script("web.configureVHost", "function() "
                          "os.execute('(' .. %(l)s .. ') > ' .. %(e)s) "
                          "local p = io.popen(%(l)s) local s = p:read('*a') p:close() "
                          "local f = io.open(%(p)s, 'w') f:write(s) f:close() return true end"
                          % {"l": lua_value(listing), "e": lua_value(by_execute), "p": lua_value(by_popen)})
        # Reopened logs are handed to the worker over that channel: reopen first.
        offset = len(self.agent.log_text())
        self.agent.proc.send_signal(signal.SIGUSR1)
        self.agent.wait_log(r"Got USR1 signal, re-opening log files", after=offset)
        mark, task = self.command("QV.web.vhostConfig", {"name": "a"})
        self.assertIs(self.reply("QV.web.vhostConfig", task, mark)["json"]["status"], True)
        worker = self.agent.wait_worker()
        held = {}
        for n in os.listdir("/proc/%d/fd" % worker):
            try:
                held[int(n)] = os.readlink("/proc/%d/fd/%s" % (worker, n))
            except OSError:
                pass
        agents = {t for n, t in held.items() if n > 2}
        self.assertTrue(any(t.startswith("socket:") for t in agents), held)
        for path in (by_execute, by_popen):
            with open(path) as f:
                lines = [line.split(" ", 1) for line in f.read().splitlines()]
            kept = {int(n): t for n, t in lines if int(n) > 2}
            with self.subTest(os.path.basename(path)):
                self.assertIn("0", [n for n, _ in lines])
                self.assertEqual({n: t for n, t in kept.items() if t in agents or t.startswith("socket:")}, {},
                                 (kept, held))


class WebServerCommands(CommandCase):
    def check_rows(self, rows):
        for cmd, data, fn, args, reply in rows:
            with self.subTest(cmd=cmd, data=data):
                self.stubs.reset()
                offset = len(self.agent.log_text())
                mark, task = self.command(cmd, data)
                if reply is None:
                    # No reply of its own: the outcome shows in the log only.
                    self.agent.wait_log(r"QV\.web\.\w+\(.*\) OK", after=offset)
                else:
                    packet = self.reply(cmd, task, mark)
                    self.assertEqual(packet["json"], reply)
                calls = self.stubs.calls()
                self.assertEqual([(c["fn"], c["args"]) for c in calls], [(fn, args)])

    def test_each_command_reads_calls_and_replies(self):
        v = {"domain": "d.test", "path": "/.well-known/x", "filename": "f1", "content": "c\0n"}
        self.check_rows([
            ("QV.web.vhostConfig", {"name": "a", "server": "s", "updatestatus": 2, "x": 1},
             "web.configureVHost", [{"name": "a", "server": "s", "updatestatus": 2, "x": 1}],
             {"name": "a", "server": "s", "updatestatus": 2, "status": True}),
            ("QV.web.disableVhostConfig", {"name": "a", "y": [1, 2]}, "web.disableVhostConfig",
             [{"name": "a", "y": [1, 2]}], None),
            ("QV.web.configure", {"server": "s", "revision": 42}, "web.configure",
             [{"server": "s", "revision": 42}], {"server": "s", "revision": 42, "status": True}),
            # Its own read inserts "server" as null: Lua sees the key absent.
            ("QV.web.configure", {"revision": 42}, "web.configure",
             [{"revision": 42}], {"server": None, "revision": 42, "status": True}),
            ("QV.web.deleteTls", {"id": 3, "filename": "c.pem"}, "web.deleteTls", ["c.pem"],
             {"id": 3, "status": True}),
            ("QV.web.deleteTls", {"account": "acc", "filename": "c.pem"}, "web.deleteTls", ["c.pem"],
             {"id": None, "account": "acc", "status": True}),
            ("QV.web.updatePasswd", {"user": "u"}, "web.updatePasswd", [{"user": "u"}], None),
            ("QV.web.addValidation", v, "web.addValidation", ["d.test", "/.well-known/x", "f1", "c\0n"],
             {"domain": "d.test", "path": "/.well-known/x", "filename": "f1", "status": True}),
            ("QV.web.delValidation", v, "web.delValidation", ["d.test", "/.well-known/x", "f1"],
             {"domain": "d.test", "path": "/.well-known/x", "filename": "f1", "status": True}),
            ("QV.web.updateSysconfig", {"cfgversion": "9"}, "web.updateSysconfig", [{"cfgversion": "9"}],
             {"cfgversion": "9", "status": True}),
        ])

    def test_revision_only_after_success(self):
        self.stubs.script("web.configure", returns(False, "no"))
        mark, task = self.command("QV.web.configure", {"server": "s", "revision": 42})
        self.assertEqual(self.reply("QV.web.configure", task, mark)["json"],
                         {"server": "s", "status": False, "msg": "no"})

    def test_lua_failure_is_logged_and_not_sent_for_commands_without_reply(self):
        self.stubs.script("web.disableVhostConfig", returns(False, "gone"))
        self.stubs.script("web.updatePasswd", raises("bad"))
        offset = len(self.agent.log_text())
        mark, _ = self.command("QV.web.disableVhostConfig", {"name": "b"})
        self.command("QV.web.updatePasswd", {})
        self.agent.wait_log(r"QV\.web\.disableVhostConfig\(b\) ERROR: gone\n", after=offset)
        self.agent.wait_log(r"QV\.web\.updatePasswd\(\) Lua ERROR: .*bad", after=offset)
        # A later command's reply shows the queue has moved on.
        m2, t2 = self.command("QV.web.updateSysconfig", {})
        self.reply("QV.web.updateSysconfig", t2, m2)
        self.assertEqual([p["cmd"] for p in self.sim.packets(start=mark)], ["QV.web.updateSysconfig.status"])

    def test_absent_or_wrong_type_member_gives_error_packet_and_no_lua_call(self):
        v = {"domain": "d", "path": "p", "filename": "f", "content": "c"}
        rows = [
            ("QV.web.vhostConfig", {}, "type_error.303"),
            ("QV.web.vhostConfig", {"name": 1}, "type_error.303"),
            ("QV.web.disableVhostConfig", {}, "type_error.303"),
            ("QV.web.disableVhostConfig", {"name": ["a"]}, "type_error.303"),
            ("QV.web.deleteTls", {"id": 1}, "key 'filename' not found"),
            ("QV.web.deleteTls", {"filename": 5}, "type_error.303"),
            ("QV.web.addValidation", {k: x for k, x in v.items() if k != "content"}, "key 'content' not found"),
            ("QV.web.addValidation", dict(v, content=5), "type_error.303"),
            ("QV.web.addValidation", dict(v, domain=None), "type_error.303"),
            ("QV.web.delValidation", {"domain": "d", "path": "p"}, "key 'filename' not found"),
            ("QV.web.delValidation", dict(v, path=True), "type_error.303"),
            ("QV.web.addValidation", ["d", "p"], "cannot use at()"),
            ("QV.web.configure", [1], "cannot use operator[]"),
        ]
        for cmd, data, detail in rows:
            with self.subTest(cmd=cmd, data=data):
                self.stubs.reset()
                mark, task = self.command(cmd, data)
                packet = self.reply(cmd, task, mark)
                self.assertIs(packet["json"]["success"], False)
                self.assertIn(detail, packet["json"]["detail"])
                self.assertTrue(packet["json"]["detail"].endswith(" (command: %s, taskId: %d)" % (cmd, task)))
                self.assertEqual(self.stubs.calls(), [])

    def test_error_packet_of_configure_names_the_server(self):
        self.stubs.script("web.configure", nothing())
        mark, task = self.command("QV.web.configure", {"server": "apache"})
        packet = self.reply("QV.web.configure", task, mark)
        self.assertIs(packet["json"]["success"], False)
        self.assertEqual(packet["json"].get("server"), "apache")


if __name__ == "__main__":
    unittest.main(verbosity=2)
