#!/usr/bin/python3
"""The agent's local service socket end to end: stand-ins for the backup and
policy daemons (the QVCP test peer, run as root or as `nobody` through
runuser) connect to qvclient -f, which talks to the panel simulator.

QVCLIENT names the binary (default build/bin/qvclient). Runs as root.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from agentharness import PYTHON, WAIT, Sim  # noqa: E402
from test_agent import AgentCase  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "qvcppeer"))
from daemontest import for_other_accounts  # noqa: E402

QVCPPEER = os.path.normpath(os.path.join(HERE, "..", "qvcppeer", "qvcppeer.py"))
QVBACKUP = os.environ.get("QVBACKUP", os.path.normpath(os.path.join(HERE, "..", "..", "build", "bin", "qvbackup")))
NOBODY = 65534


class LocalPeer(Sim):
    """A daemon stand-in on the agent's local socket, as user (None: root)."""

    def __init__(self, socket_path, user=None, auto=()):
        self.events = []
        self.cond = threading.Condition()
        args = [PYTHON, for_other_accounts(QVCPPEER) if user else QVCPPEER, "--connect", "unix:" + socket_path]
        for rule in auto:
            args += ["--auto", rule]
        if user:
            args = ["runuser", "-u", user, "--"] + args
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait(lambda e: e["event"] == "connected", WAIT)

    def auth(self, service):
        self.send(op="send", cmd="auth", data={"service": service})


class ServiceSocket(AgentCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not shutil.which("runuser"):
            raise unittest.SkipTest("runuser is not installed")

    def started(self, *sim_args, **keys):
        # The policy daemon runs as the panel's user; here that is nobody,
        # which must be in the agent's group.
        keys.setdefault("user", "nobody")
        keys.setdefault("group", "nogroup")
        sim, agent = super().started(*sim_args, **keys)
        # nobody must reach the socket inside the agent's private directory.
        os.chmod(agent.dir, 0o755)
        os.chmod(os.path.join(agent.dir, "run"), 0o755)
        sim.wait_packet("SYSINFO")
        agent.wait_log(r"Incoming QVCP|Connected to Quelvane server")
        self.socket_path = os.path.join(agent.dir, "run", "qvclient.sock")
        return sim, agent

    def peer(self, user=None, auto=()):
        p = LocalPeer(self.socket_path, user, auto)
        self.addCleanup(p.stop)
        return p

    def test_refused_auth_gets_no_reply_one_log_line_and_a_closed_connection(self):
        sim, agent = self.started()
        cases = [
            ("backup", "nobody", "service 'backup' needs to run as root user (uid=%d, pid=" % NOBODY),
            ("policy", None, "service 'policy' needs to run as user 'nobody' (uid=0, pid="),
            ("mail", None, "unknown/unsupported service 'mail' (uid=0, pid="),
            (None, "nobody", "no service name (uid=%d, pid=" % NOBODY),
        ]
        for service, user, line in cases:
            with self.subTest(service=service, user=user):
                logged = len(agent.log_text())
                p = self.peer(user)
                if service is None:
                    p.send(op="send", cmd="cli.helo", data={})
                else:
                    p.auth(service)
                agent.wait_log("QvcpServiceAuth failed: " + line.replace("(", r"\(").replace(")", r"\)"),
                               after=logged)
                # A refused connection is closed without an answer.
                p.wait(lambda e: e["event"] == "closed")
                self.assertEqual(p.packets(), [])
                self.assertEqual(agent.log_text()[logged:].count("QvcpServiceAuth failed"), 1)
                p.stop()
        self.assertEqual(sim.packets("QV.backup.connected") + sim.packets("QV.policy.connected"), [])

    def test_backup_restore_keeps_its_task_id_both_ways(self):
        sim, agent = self.started()
        backup = self.peer(auto=['backup.restore=backup.restore.status:{"job":"started"}'])
        backup.auth("backup")
        backup.wait_packet("auth_ok")
        sim.wait_packet("QV.backup.connected")
        sim.send(op="send", cmd="backup.restore", data={"archive": "a-1", "path": "/srv"}, task=77)
        relayed = backup.wait_packet("backup.restore")
        self.assertEqual((relayed["task"], relayed["json"]), (77, {"archive": "a-1", "path": "/srv"}))
        status = sim.wait_packet("backup.restore.status")
        self.assertEqual((status["task"], status["json"]), (77, {"job": "started"}))

    def test_backup_absent_answers_not_connected(self):
        sim, agent = self.started()
        sim.send(op="send", cmd="backup.restore", data={"archive": "a-1"}, task=77)
        status = sim.wait_packet("backup.restore.status")
        self.assertEqual(status["task"], 77)
        self.assertIs(status["json"]["success"], False)
        self.assertIn("Cannot send message to service backup (not connected)", status["json"]["detail"])

    def test_policy_relays_use_task_id_zero(self):
        sim, agent = self.started()
        # Not connected yet: the relay answers itself, with the request's task id.
        sim.send(op="send", cmd="policy.remove", data={}, task=9)
        status = sim.wait_packet("policy.remove.status")
        self.assertEqual(status["task"], 9)
        self.assertEqual(status["json"], {"success": False, "mail": None,
                                          "detail": "Cannot send message to service policy (not connected)"})

        policy = self.peer("nobody", auto=['policy.get=policy.get.status:{"mail":"a@example.org","on":true}'])
        policy.auth("policy")
        policy.wait_packet("auth_ok")
        sim.wait_packet("QV.policy.connected")
        mark = sim.mark()
        sim.send(op="send", cmd="policy.get", data={"mail": "a@example.org"}, task=9)
        relayed = policy.wait_packet("policy.get")
        self.assertEqual((relayed["task"], relayed["json"]), (0, {"mail": "a@example.org"}))
        status = sim.wait_packet("policy.get.status", start=mark)
        self.assertEqual((status["task"], status["json"]), (0, {"mail": "a@example.org", "on": True}))

        # A service only sends commands below its own name.
        logged = len(agent.log_text())
        policy.send(op="send", cmd="backup.status", data={}, task=5)
        policy.send(op="send", cmd="policy.status", data={"queue": 0}, task=5)
        self.assertEqual(sim.wait_packet("policy.status", start=mark)["task"], 0)
        agent.wait_log(r"QVCP command 'backup.status' not allowed for service 'policy'", after=logged)
        self.assertEqual(sim.packets("backup.status"), [])

    def test_a_refused_policy_report_comes_back_whole(self):
        # qvpolicyd keeps no copy of its reports: the refusal gives back what
        # it sent, and only a refusal is told.
        sim, agent = self.started(qvcp_server_max_held="256")
        policy = self.peer("nobody")
        policy.auth("policy")
        policy.wait_packet("auth_ok")
        sim.wait_packet("QV.policy.connected")
        mark = sim.mark()
        logged = len(agent.log_text())
        sim.send(op="pause")
        sim.send(op="close")
        sim.wait(lambda e: e["event"] == "closed", start=mark)
        agent.wait_log(r"Disconnected from Quelvane server", after=logged)
        small = {"mail": "a@example.org", "matchedLimit": "a@example.org", "blockedStatus": True}
        large = dict(small, mail="b" * 300 + "@example.org")
        start = policy.mark()
        policy.send(op="send", cmd="policy.status", data=small)
        policy.send(op="send", cmd="policy.status", data=large)
        refused = policy.wait_packet("policy.refused", start=start)
        self.assertEqual(refused["task"], 0)
        self.assertEqual(refused["json"]["cmd"], "policy.status")
        self.assertEqual(refused["json"]["data"], large)
        self.assertEqual([e for e in policy.events[start:] if e["event"] == "packet"], [refused])
        sim.send(op="resume")
        self.assertEqual(sim.wait_packet("policy.status", start=mark)["json"], small)

    def test_statuses_queued_behind_a_stalled_panel_reach_it_after_the_drop(self):
        # The panel stays connected but reads nothing; the daemon's statuses
        # queue on the link, each is taken ("relayed": the daemon forgets
        # it), and then the connection goes away. What it had not written
        # went with it.
        sim, agent = self.started(qvcp_server_max_held=str(64 << 20))
        backup = self.peer()
        backup.auth("backup")
        backup.wait_packet("auth_ok")
        sim.wait_packet("QV.backup.connected")
        first = sim.wait(lambda e: e["event"] == "connected")["conn"]
        mark = sim.mark()
        sim.send(op="stall")
        sim.wait(lambda e: e["event"] == "stalled", start=mark)
        # 19 MB, far past what the kernel's buffers take.
        tasks = list(range(100, 148)) + [51]
        start = backup.mark()
        pad = "p" * (400 << 10)
        for task in tasks[:-1]:
            backup.send(op="send", cmd="backup.backup.status", task=task, data={"running": True, "pad": pad})
        backup.send(op="send", cmd="backup.backup.status", task=51, data={"running": False, "success": True})
        backup.wait(lambda e: len(backup.packets("backup.relayed", start=start)) == len(tasks), timeout=2 * WAIT)
        self.assertEqual(backup.packets("backup.refused", start=start), [])
        logged = len(agent.log_text())
        sim.send(op="close")
        agent.wait_log(r"Disconnected from Quelvane server", after=logged)
        final = sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == "backup.backup.status" and e["task"] == 51,
                         timeout=2 * WAIT, start=mark)
        self.assertNotEqual(final["conn"], first)
        self.assertEqual(final["json"], {"running": False, "success": True})
        # Whatever the dead connection had not written came again, in order,
        # each once.
        again = [p["task"] for p in sim.packets("backup.backup.status", start=mark) if p["conn"] != first]
        self.assertGreater(len(again), 1, again)
        self.assertEqual(again, tasks[-len(again):])

    def test_replaced_backup_connection_sends_no_disconnected_notice(self):
        sim, agent = self.started()
        first = self.peer()
        first.auth("backup")
        first.wait_packet("auth_ok")
        sim.wait_packet("QV.backup.connected")
        mark = sim.mark()
        second = self.peer(auto=['backup.list=backup.list.status:{}'])
        second.auth("backup")
        second.wait_packet("auth_ok")
        agent.wait_log(r"Removing existing QvcpService connection 'backup'")
        first.wait(lambda e: e["event"] == "closed")
        sim.wait_packet("QV.backup.connected", start=mark)
        # The successor gets the relays, and the server was never told the
        # service went away.
        sim.send(op="send", cmd="backup.list", task=3)
        # Without data it arrives without data.
        self.assertEqual(second.wait_packet("backup.list")["data_len"], 0)
        self.assertEqual(sim.wait_packet("backup.list.status", start=mark)["task"], 3)
        self.assertEqual(first.packets("backup.list"), [])
        self.assertEqual(sim.packets("QV.backup.disconnected"), [])
        # Its own end is reported.
        second.send(op="close")
        sim.wait_packet("QV.backup.disconnected", start=mark)

    def test_backup_install_reports_that_it_does_nothing(self):
        sim, agent = self.started()
        sim.send(op="send", cmd="QV.backup.install", data={"revision": 5}, task=4)
        status = sim.wait_packet("QV.backup.install.status")
        self.assertEqual(status["task"], 4)
        self.assertIs(status["json"]["status"], False)
        self.assertIn("QV.backup.install", status["json"]["msg"])
        self.assertNotIn("revision", status["json"])

    def test_oversized_packet_after_auth_closes_the_connection(self):
        sim, agent = self.started(qvcp_local_max_packet="65536")
        cli = self.peer("nobody")
        cli.auth("cli")
        cli.wait_packet("auth_ok")
        logged = len(agent.log_text())
        cli.send(op="send", cmd="cli.helo", fill="x", size=70000)
        cli.wait(lambda e: e["event"] == "closed")
        agent.wait_log(r"Error while processing Qvcp Packet: Packet too large", after=logged)
        self.assertIsNone(agent.proc.poll())

    def test_auth_flood_before_authentication_closes_the_connection(self):
        sim, agent = self.started()
        flood = self.peer("nobody")
        flood.send(op="send", packets=[{"cmd": "auth", "data": {"service": "backup"}}] * 200)
        flood.wait(lambda e: e["event"] == "closed")
        agent.wait_log(r"Closing local QVCP connection \(uid=%d, pid=\d+\): more than \d+ authentication "
                       r"requests waiting" % NOBODY)
        self.assertIsNone(agent.proc.poll())

    def test_commands_in_the_same_write_as_auth_are_all_answered(self):
        # They wait for the authentication's answer and are then routed in
        # order; none is taken for a second "auth" (which closed the
        # connection for lack of a service).
        sim, agent = self.started()
        cli = self.peer("nobody")
        logged = len(agent.log_text())
        cli.send(op="send", packets=[{"cmd": "auth", "data": {"service": "cli"}}] +
                 [{"cmd": "cli.execute", "task": task, "data": {"input": ["list.test", "w%d" % task]}}
                  for task in range(1, 16)])
        cli.wait(lambda e: len(cli.packets("cli.execute.status")) == 15 or e["event"] == "closed")
        self.assertEqual(cli.packets()[0]["cmd"], "auth_ok")
        answers = cli.packets("cli.execute.status")
        self.assertEqual(len(answers), 15)
        # Each command answered once, by its own words (they run on the job
        # threads, so they may end in any order).
        words = sorted(w for a in answers for w in a["json"]["data"] if w != "list.test")
        self.assertEqual(words, sorted("w%d" % task for task in range(1, 16)), answers)
        self.assertFalse([e for e in cli.events if e["event"] == "closed"])
        self.assertNotIn("QvcpServiceAuth failed", agent.log_text()[logged:])


class BackupDaemonChain(AgentCase):
    """The real backup daemon on the agent's local socket, restic underneath."""

    def test_backup_keeps_its_task_id_both_ways(self):
        for program in ("restic", "unshare"):
            if not shutil.which(program):
                self.skipTest(program + " is not installed")
        if not os.path.exists(QVBACKUP):
            self.skipTest("qvbackup is not built")
        sim, agent = self.started()
        sim.wait_packet("SYSINFO")
        agent.wait_log(r"Incoming QVCP|Connected to Quelvane server")
        work = tempfile.mkdtemp(prefix="qvbackupchain-")
        self.addCleanup(shutil.rmtree, work, True)
        for name in ("log", "files", "cache", "run"):
            os.mkdir(os.path.join(work, name))
        # Its run directory (job records, the leftovers sweep) is its own,
        # not the host's.
        os.makedirs("/run/qvbackup", exist_ok=True)
        with open(os.path.join(work, "files", "a"), "w") as f:
            f.write("alpha\n")
        # The daemon's log goes to a private /var/log.
        daemon = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" /var/log && mount --bind "$2" /run/qvbackup || exit 99; shift 2; exec "$@"', "sh",
             os.path.join(work, "log"), os.path.join(work, "run"),
             QVBACKUP, "-f", "-l", os.path.join(agent.dir, "run", "qvclient.sock"),
             "-p", os.path.join(work, "qvbackup.pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            daemon.send_signal(signal.SIGTERM)
            daemon.wait(WAIT)

        self.addCleanup(stop)
        sim.wait_packet("QV.backup.connected")
        storage = {"type": "restic", "protocol": "local", "path": os.path.join(work, "repo"),
                   "password": "chain-secret", "user": "root", "name": "daily"}
        cache = os.path.join(work, "cache")

        def statuses(kind, task):
            return [p for p in sim.packets("backup.%s.status" % kind) if p["task"] == task]

        def waited_too_long():
            logs = ""
            for name in sorted(os.listdir(os.path.join(work, "log"))):
                with open(os.path.join(work, "log", name), errors="replace") as f:
                    logs += "--- %s\n%s" % (name, f.read()[-8192:])
            self.fail("no final status within 60 s: %s\n%s" % (sim.packets(), logs))

        sim.send(op="send", cmd="backup.init", data={"cacheBaseDir": cache, "storage": storage}, task=41)
        deadline = time.monotonic() + 60
        while not [p for p in statuses("init", 41) if not p["json"]["running"]]:
            if time.monotonic() > deadline:
                waited_too_long()
            time.sleep(0.05)
        self.assertTrue(statuses("init", 41)[-1]["json"]["success"], statuses("init", 41))

        sim.send(op="send", cmd="backup.backup", task=42,
                 data={"cacheBaseDir": cache, "storage": storage,
                       "target": {"type": "files", "basepath": os.path.join(work, "files"), "paths": ["a"]}})
        deadline = time.monotonic() + 60
        while not [p for p in statuses("backup", 42) if not p["json"]["running"]]:
            if time.monotonic() > deadline:
                waited_too_long()
            time.sleep(0.05)
        got = [p["json"] for p in statuses("backup", 42)]
        self.assertEqual([j["running"] for j in got], [True, False], got)
        self.assertEqual((got[1]["success"], got[1]["detail"]), (True, "OK"), got)
        self.assertNotIn("chain-secret", json.dumps(sim.packets()))


    def test_statuses_of_a_dead_workers_jobs_all_reach_the_panel(self):
        # A worker that died left 15 job records; the next one sends their
        # final statuses behind its "auth", and each reaches the panel. A
        # record goes only once its status was out on the authenticated link.
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed")
        if not os.path.exists(QVBACKUP):
            self.skipTest("qvbackup is not built")
        sim, agent = self.started()
        sim.wait_packet("SYSINFO")
        work = tempfile.mkdtemp(prefix="qvbackupdead-")
        self.addCleanup(shutil.rmtree, work, True)
        for name, mode in (("log", 0o755), ("run", 0o755), ("run/jobs", 0o700)):
            os.mkdir(os.path.join(work, name))
            os.chmod(os.path.join(work, name), mode)
        tasks = list(range(101, 116))
        for task in tasks:
            path = os.path.join(work, "run", "jobs", "%d.json" % task)
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                json.dump({"id": task, "kinds": ["backup"], "outputs": [], "uploads": [], "stagings": []}, f)
        os.makedirs("/run/qvbackup", exist_ok=True)
        daemon = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" /var/log && mount --bind "$2" /run/qvbackup || exit 99; shift 2; exec "$@"', "sh",
             os.path.join(work, "log"), os.path.join(work, "run"),
             QVBACKUP, "-f", "-l", os.path.join(agent.dir, "run", "qvclient.sock"),
             "-p", os.path.join(work, "qvbackup.pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            daemon.send_signal(signal.SIGTERM)
            daemon.wait(WAIT)

        self.addCleanup(stop)
        sim.wait_packet("QV.backup.connected")
        deadline = time.monotonic() + WAIT
        while len(sim.packets("backup.backup.status")) < len(tasks) and time.monotonic() < deadline:
            time.sleep(0.05)
        got = sorted(p["task"] for p in sim.packets("backup.backup.status"))
        self.assertEqual(got, tasks, agent.log_text()[-4000:])
        for p in sim.packets("backup.backup.status"):
            self.assertEqual(p["json"], {"running": False, "success": False,
                                         "detail": "The backup worker running the job ended unexpectedly"})
        deadline = time.monotonic() + WAIT
        while os.listdir(os.path.join(work, "run", "jobs")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(os.listdir(os.path.join(work, "run", "jobs")), [])

    def test_statuses_finished_during_an_outage_reach_the_panel_under_a_fill(self):
        # While the panel was away, local users' forwards filled what the
        # agent holds for its link; the backup daemon's final statuses were
        # refused from then on, and the daemon forgot them. Now users get a
        # share each and root's daemons keep room of their own; and where
        # the bound has no room left all the same, the agent refuses the
        # statuses back and the daemon sends them again once the panel is
        # back.
        for program in ("restic", "unshare", "runuser"):
            if not shutil.which(program):
                self.skipTest(program + " is not installed")
        if not os.path.exists(QVBACKUP):
            self.skipTest("qvbackup is not built")
        # Five local users' floods of 60,000-byte forwards under 1 MiB, then
        # two more users' smaller ones that leave no room for a status where
        # users may fill it all (each forward is its word and 115 bytes);
        # then a bound too small for more than one status.
        floods = [[(user, 60000) for user in ("nobody", "bin", "sys", "games", "man")],
                  [("lp", 1500)], [("mail", 1)]]
        # And a worker that dies while its refused statuses wait: the next
        # one reported "ended unexpectedly" in place of how the jobs ended.
        cases = [("users' floods", 1 << 20, floods, False), ("no room left", 256, [], False),
                 ("the worker dies", 256, [], True)]
        for name, held, floods, kill in cases:
            with self.subTest(case=name):
                self.outage_under_a_fill(held, floods, kill)

    def outage_under_a_fill(self, held, users, kill_worker=False):
        """users: stages of (user, word size) floods, each stage's at once;
        kill_worker: the worker is killed once the statuses were refused."""
        from test_bounds import CLI_FLOOD
        sim, agent = self.started(user="daemon", qvcp_server_max_held=str(held))
        sim.wait_packet("SYSINFO")
        os.chmod(agent.dir, 0o755)
        os.chmod(os.path.join(agent.dir, "run"), 0o755)
        socket_path = os.path.join(agent.dir, "run", "qvclient.sock")
        work = tempfile.mkdtemp(prefix="qvbackupoutage-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        for name in ("log", "files", "cache", "run", "bin", "tools", "tools/qvcppeer"):
            os.mkdir(os.path.join(work, name))
        os.chmod(os.path.join(work, "tools"), 0o755)
        os.chmod(os.path.join(work, "tools", "qvcppeer"), 0o755)
        shutil.copy(QVCPPEER, os.path.join(work, "tools", "qvcppeer"))
        flood_script = os.path.join(work, "tools", "cliflood.py")
        with open(flood_script, "w") as f:
            f.write(CLI_FLOOD)
        os.chmod(flood_script, 0o644)
        with open(os.path.join(work, "files", "a"), "w") as f:
            f.write("alpha\n")
        # Real restic, whose backups wait for a line on a FIFO: the test
        # lets them finish while the panel is away.
        fifo = os.path.join(work, "release")
        os.mkfifo(fifo)
        gate = os.open(fifo, os.O_RDWR)
        self.addCleanup(os.close, gate)
        wrapper = os.path.join(work, "bin", "restic")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\ncase " $* " in *" backup "*) IFS= read -r line < %s;; esac\nexec %s "$@"\n'
                    % (fifo, shutil.which("restic")))
        os.chmod(wrapper, 0o755)
        os.makedirs("/run/qvbackup", exist_ok=True)
        daemon = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" /var/log && mount --bind "$2" /run/qvbackup || exit 99; shift 2; exec "$@"', "sh",
             os.path.join(work, "log"), os.path.join(work, "run"),
             QVBACKUP, "-f", "-l", socket_path, "-p", os.path.join(work, "qvbackup.pid")],
            env=dict(os.environ, PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            daemon.send_signal(signal.SIGTERM)
            daemon.wait(WAIT)

        self.addCleanup(stop)
        sim.wait_packet("QV.backup.connected")
        storage = {"type": "restic", "protocol": "local", "path": os.path.join(work, "repo"),
                   "password": "outage-secret", "user": "root", "name": "daily"}
        cache = os.path.join(work, "cache")

        def daemon_log():
            text = ""
            for name in sorted(os.listdir(os.path.join(work, "log"))):
                with open(os.path.join(work, "log", name), errors="replace") as f:
                    text += f.read()
            return text

        def final(kind, task):
            return [p["json"] for p in sim.packets("backup.%s.status" % kind)
                    if p["task"] == task and not p["json"]["running"]]

        def wait_for(what, pred, timeout=90):
            deadline = time.monotonic() + timeout
            while not pred():
                if time.monotonic() > deadline:
                    self.fail("%s: %s\n%s\n%s" % (what, sim.summary(), agent.log_text()[-4000:],
                                                  daemon_log()[-4000:]))
                time.sleep(0.05)

        sim.send(op="send", cmd="backup.init", data={"cacheBaseDir": cache, "storage": storage}, task=41)
        wait_for("repository made", lambda: final("init", 41))
        self.assertTrue(final("init", 41)[0]["success"], final("init", 41))
        tasks = [51, 52, 53]
        for task in tasks:
            sim.send(op="send", cmd="backup.backup", task=task,
                     data={"cacheBaseDir": cache, "storage": storage,
                           "target": {"type": "files", "basepath": os.path.join(work, "files"), "paths": ["a"]}})
        for task in tasks:
            wait_for("job %d running" % task,
                     lambda: [p for p in sim.packets("backup.backup.status") if p["task"] == task])
        mark = sim.mark()
        logged = len(agent.log_text())
        sim.send(op="pause")
        sim.send(op="close")
        sim.wait(lambda e: e["event"] == "closed", start=mark)
        agent.wait_log(r"Disconnected from Quelvane server", after=logged)
        answers = []
        for stage in users:
            floods = []
            for user, size in stage:
                args = ["runuser", "-u", user, "--", PYTHON, flood_script, socket_path, "64", str(size), "2", "0"]
                floods.append(subprocess.Popen(args, stdout=subprocess.PIPE, text=True))
                self.addCleanup(floods[-1].kill)
            for flood in floods:
                answers += json.loads(flood.communicate(timeout=2 * WAIT)[0])["answers"]
        if users:
            # The fill landed: many forwards found no room.
            refused = [a for a in answers if a == {"success": False, "detail": "Unable to reach Quelvane Server"}]
            self.assertGreater(len(refused), 32, answers[:3])
        done = daemon_log().count("Job finished")
        os.write(gate, b"\n" * len(tasks))
        wait_for("jobs finished during the outage",
                 lambda: daemon_log().count("Job finished") >= done + len(tasks))
        if not users:
            # Refused back, kept by the daemon.
            wait_for("refusals", lambda: "could not take the status" in daemon_log())
        if kill_worker:
            refused = set(re.findall(r"\[(\d+)\] The agent could not take the status", daemon_log()))
            with open("/proc/%d/task/%d/children" % (daemon.pid, daemon.pid)) as f:
                workers = [int(p) for p in f.read().split()]
            self.assertEqual(len(workers), 1, workers)
            os.kill(workers[0], signal.SIGKILL)
            wait_for("the next worker's kept statuses",
                     lambda: daemon_log().count("Sending the kept final status") >= len(refused))
        self.assertEqual([t for t in tasks if final("backup", t)], [])
        sim.send(op="resume")
        sim.wait_packet("SYSINFO", start=mark)
        wait_for("final statuses after the outage", lambda: all(final("backup", t) for t in tasks))
        for task in tasks:
            got = final("backup", task)
            self.assertEqual(len(got), 1, got)
            self.assertEqual((got[0]["success"], got[0]["detail"]), (True, "OK"), got)
        if users:
            # The users were held to their shares, and said so once.
            self.assertEqual(agent.log_text()[logged:].count("(share %d, all users %d)" % (held // 8, held // 2)),
                             1)
        stop()

if __name__ == "__main__":
    unittest.main()
