#!/usr/bin/python3
"""Live streams, process lists and systemd units end to end: qvclient -f
against the panel simulator.

For the unit commands the agent runs in a mount namespace of its own, where a
private bus with a mocked systemd manager (tests/../SystemdManagerMock.py)
lies over /run/dbus and journal files made by systemd-journal-remote over
/var/log: the agent keeps none of the environment that could point it
elsewhere.

QVCLIENT names the binary (default build/bin/qvclient). Runs as root.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from agentharness import PYTHON, REPO, WAIT, TimeoutError_, qvclient_path  # noqa: E402
from test_agent import AgentCase  # noqa: E402

MOCK = os.path.join(REPO, "qvclient", "tests", "common", "systemd", "SystemdManagerMock.py")
JREMOTE = "/lib/systemd/systemd-journal-remote"


def aggregate_user():
    with open("/proc/stat") as f:
        fields = f.readline().split()
    return int(fields[1]) if fields[0] == "cpu" else 0


def ps_pids():
    out = subprocess.run(["ps", "-e", "-o", "pid="], capture_output=True, text=True, check=True).stdout
    return {int(x) for x in out.split()}


class Streams(AgentCase):
    def setUp(self):
        self.sim_, self.agent_ = self.started()
        self.sim_.wait_packet("SYSINFO")
        self.sync_task = 1000

    def sync(self):
        """The index of the events after the agent's answer to a command sent
        now. Commands are handled in the order they arrive, and the answer
        goes out behind whatever the agent sent before: a packet found from
        there on was sent after the commands sent so far were handled."""
        sim = self.sim_
        self.sync_task += 1
        mark = sim.mark()
        sim.send(op="send", cmd="proclist.user.get", data={"username": 5}, task=self.sync_task)
        answer = sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == "proclist.user.get.status"
                          and e["task"] == self.sync_task, 300, mark)
        with sim.cond:
            return next(i for i in range(mark, len(sim.events)) if sim.events[i] is answer) + 1

    def ticks(self, cmd):
        """True when the stream cmd sends after the commands so far were handled."""
        try:
            self.sim_.wait_packet(cmd, 300, self.sync())
            return True
        except TimeoutError_:
            return False

    def quiet(self, cmd, seconds=1.2):
        """True when no packet cmd comes for `seconds` after the commands so
        far were handled (a slow host only makes this check weaker)."""
        try:
            self.sim_.wait_packet(cmd, seconds, self.sync())
            return False
        except TimeoutError_:
            return True

    def test_stats_live_raw_first_then_increases_one_stream(self):
        sim = self.sim_
        before = aggregate_user()
        mark = sim.mark()
        sim.send(op="send", cmd="STATS.live.enable", data={"extra": "first"}, task=1)
        sim.send(op="send", cmd="STATS.live.enable", data={"extra": "second"}, task=2)
        first = sim.wait_packet("STATS.live", start=mark)
        second = sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == "STATS.live" and e is not first,
                          start=mark)
        self.assertEqual(first["task"], 0)
        self.assertEqual(first["json"]["extra"], "first")
        self.assertEqual(second["json"]["extra"], "first")
        raw = first["json"]["stats"]["cpu_user"]
        self.assertGreaterEqual(raw, before)
        self.assertLess(second["json"]["stats"]["cpu_user"], raw)

        sim.send(op="send", cmd="STATS.live.disable", task=3)
        self.assertTrue(self.ticks("STATS.live"))
        sim.send(op="send", cmd="STATS.live.disable", task=4)
        self.assertTrue(self.quiet("STATS.live"))
        sim.send(op="send", cmd="STATS.live.disable", task=5)
        # None of them answers.
        self.assertEqual([e for e in sim.packets(start=mark) if e["cmd"].startswith("STATS.live.")], [])

    def test_one_customers_huge_command_lines_stay_bounded(self):
        """A customer's many processes with huge argument lists: command lines
        are cut to 4 KiB, the live list at its bound with "truncated", at most
        16 streams run and 4 of one user, and the agent goes on answering."""
        sim = self.sim_
        count = 300
        # sleep takes the leading zeros as part of its number.
        huge = "0" * (127 * 1024) + "300"
        sleepers = []

        def stop():
            for p in sleepers:
                p.kill()
            for p in sleepers:
                p.wait()
        self.addCleanup(stop)
        for _ in range(count):
            sleepers.append(subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                              "sleep", huge], stdin=subprocess.DEVNULL))
        pids = {p.pid for p in sleepers}
        deadline = time.monotonic() + 300
        waiting = set(pids)
        while waiting:
            self.assertLess(time.monotonic(), deadline, "children did not exec")
            for pid in list(waiting):
                # The new name shows a moment before the new arguments: wait for both.
                with open("/proc/%d/comm" % pid) as f, open("/proc/%d/cmdline" % pid, "rb") as g:
                    if f.read() == "sleep\n" and g.read(6) == b"sleep\0":
                        waiting.discard(pid)
            time.sleep(0.05)  # polling /proc for the exec, not synchronising

        mark = sim.mark()
        sim.send(op="send", cmd="proclist.user.get", data={"username": "nobody"}, task=20)
        answer = sim.wait(lambda e: e["event"] == "packet" and e["task"] == 20, 300, mark)
        self.assertIs(answer["json"]["success"], True)
        self.assertNotIn("truncated", answer["json"])
        self.assertLess(answer["data_len"], 4 * 1024 * 1024)
        mine = [e for e in answer["json"]["data"] if e["pid"] in pids]
        self.assertEqual(len(mine), count)
        self.assertEqual({len(e["cmdline"]) for e in mine}, {4096})

        # The live list of the same processes is cut at its smaller bound.
        mark = sim.mark()
        sim.send(op="send", cmd="proclist.live.enable", data={"username": "nobody"}, task=30)
        push = sim.wait_packet("proclist.live", 300, mark)
        self.assertIs(push["json"]["truncated"], True)
        self.assertLessEqual(push["data_len"], 1024 * 1024)
        self.assertGreater(len(push["json"]["proclist"]), 100)

        # Four streams of one user run, the fifth is refused; other users
        # still get theirs, up to sixteen in all.
        def refused_with(task, user, text):
            mark = sim.mark()
            sim.send(op="send", cmd="proclist.live.enable", data={"username": user}, task=task)
            refused = sim.wait(lambda e: e["event"] == "packet" and e["task"] == task, 300, mark)
            self.assertEqual(refused["cmd"], "proclist.live.enable.status")
            self.assertIs(refused["json"]["success"], False)
            self.assertIn(text, refused["json"]["detail"])
        for task in range(31, 34):
            sim.send(op="send", cmd="proclist.live.enable", data={"username": "nobody"}, task=task)
        refused_with(34, "nobody", "Too many live process lists of one user (at most 4)")
        for task in range(35, 47):
            user = ("games", "man", "lp")[(task - 35) // 4]
            sim.send(op="send", cmd="proclist.live.enable", data={"username": user}, task=task)
        refused_with(47, "mail", "Too many live process lists (at most 16)")

        # Queued and direct commands are still answered meanwhile.
        mark = sim.mark()
        sim.send(op="send", cmd="proclist.user.get", data={"username": "root"}, task=48)
        sim.send(op="send", cmd="proclist.live.enable", data={"username": 5}, task=49)
        for task in (48, 49):
            sim.wait(lambda e: e["event"] == "packet" and e["task"] == task, 300, mark)
        for task in range(30, 47):
            sim.send(op="send", cmd="proclist.live.disable", task=task)
        self.assertTrue(self.quiet("proclist.live"))

    def test_process_list_and_its_stream(self):
        sim = self.sim_
        before = ps_pids()
        mark = sim.mark()
        sim.send(op="send", cmd="proclist.get", task=7)
        answer = sim.wait_packet("proclist.get.status", start=mark)
        after = ps_pids()
        self.assertEqual(answer["task"], 7)
        self.assertIs(answer["json"]["success"], True)
        listed = [e["pid"] for e in answer["json"]["data"]]
        self.assertEqual(len(listed), len(set(listed)))
        self.assertEqual(before & after - set(listed), set())
        worker = self.agent_.workers()[0]
        entry = next(e for e in answer["json"]["data"] if e["pid"] == worker)
        self.assertEqual((entry["ruser"], entry["cmd"]), ("root", "qvclient"))

        mark = sim.mark()
        sim.send(op="send", cmd="proclist.user.get", data={"username": 5}, task=8)
        refused = sim.wait_packet("proclist.user.get.status", start=mark)
        self.assertIs(refused["json"]["success"], False)
        self.assertIn("username missing or not a string", refused["json"]["detail"])

        sim.send(op="send", cmd="proclist.live.enable", data={"username": "root"}, task=9)
        push = sim.wait_packet("proclist.live", start=mark)
        self.assertEqual(push["json"]["username"], "root")
        self.assertIn(worker, [e["pid"] for e in push["json"]["proclist"]])
        sim.send(op="send", cmd="proclist.live.disable", task=10)
        self.assertTrue(self.ticks("proclist.live"))
        sim.send(op="send", cmd="proclist.live.disable", task=9)
        self.assertTrue(self.quiet("proclist.live"))


def journal_entry(usec, fields):
    out = b"__REALTIME_TIMESTAMP=%d\n" % usec
    for name, value in fields:
        if b"\n" in value or any(c >= 0x80 for c in value):
            out += name + b"\n" + struct.pack("<Q", len(value)) + value + b"\n"
        else:
            out += name + b"=" + value + b"\n"
    return out + b"\n"


class Units(AgentCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        missing = [p for p in ("dbus-daemon", "busctl", "unshare", JREMOTE) if not shutil.which(p)]
        if subprocess.run([PYTHON, "-c", "import dbusmock"], capture_output=True).returncode != 0:
            missing.append("python3-dbusmock")
        if missing:
            if os.environ.get("CI") == "true":
                raise AssertionError("missing: " + ", ".join(missing))
            raise unittest.SkipTest("missing: " + ", ".join(missing))

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvunits-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.busdir = os.path.join(self.tmp, "dbus")
        os.makedirs(self.busdir)
        self.address = "unix:path=" + os.path.join(self.busdir, "system_bus_socket")
        with open(os.path.join(self.tmp, "bus.conf"), "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><listen>%s</listen><auth>EXTERNAL</auth>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' % self.address)
        self.procs = []
        self.addCleanup(self.stop_bus)
        self.start_bus()

        log = os.path.join(self.tmp, "log")
        os.makedirs(os.path.join(log, "journal"))
        unit = b"qtest-agent.service"
        text = (journal_entry(1700000000999999, [(b"_SYSTEMD_UNIT", unit), (b"MESSAGE", b"hello 1")])
                + journal_entry(1700000001500000, [(b"_SYSTEMD_UNIT", b"init.scope"), (b"_PID", b"1"),
                                                   (b"UNIT", unit), (b"MESSAGE", b"Started it.")])
                + journal_entry(1700000004000000, [(b"_SYSTEMD_UNIT", unit), (b"MESSAGE", b"bad \xff byte")])
                # a local user's line naming the unit (logger --journald) is not the unit's
                + journal_entry(1700000005000000, [(b"_PID", b"4242"), (b"_UID", b"1000"), (b"UNIT", unit),
                                                   (b"MESSAGE", b"forged")]))
        subprocess.run([JREMOTE, "--split-mode=none", "--output=" + os.path.join(log, "journal", "test.journal"),
                        "-"], input=text, check=True, capture_output=True)

        self.sim_ = self.sim()
        self.agent_ = self.agent(self.sim_)
        # The agent in its own mount namespace: the bus over /run/dbus, the
        # journal files over /var/log.
        script = ('mkdir -p /run/dbus && mount --bind "$0" /run/dbus && mount --bind "$1" /var/log && '
                  'shift && exec "$@"')
        out = open(os.path.join(self.agent_.dir, "stdout"), "w")
        self.addCleanup(out.close)
        self.agent_.out = open(os.devnull, "w")
        self.agent_.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", script, self.busdir, log,
             qvclient_path(), "-f", "-c", self.agent_.conf], stdout=out, stderr=subprocess.STDOUT)
        try:
            self.sim_.wait_packet("SYSINFO")
        except TimeoutError_:
            with open(os.path.join(self.agent_.dir, "stdout"), errors="replace") as f:
                raise AssertionError("agent did not come up: " + f.read()[-2000:] + self.agent_.log_text()[-2000:])
        self.agent_.wait_log(r"Connected to dBus!")
        self.task = 100

    def start_bus(self):
        daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + os.path.join(self.tmp, "bus.conf"),
                                   "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.procs.append(daemon)
        daemon.stdout.readline()
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        mock = subprocess.Popen([PYTHON, "-m", "dbusmock", "--system", "-t", MOCK, "-l",
                                 os.path.join(self.tmp, "mock.log")], stdout=subprocess.PIPE, text=True, env=env)
        self.procs.append(mock)
        self.assertEqual(mock.stdout.readline().strip(), "READY")
        for unit in ("nginx.service", "dbus.socket"):
            self.busctl("AddMockUnit", "s", unit)

    def stop_bus(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
            p.wait(WAIT)
            p.stdout.close()
        self.procs = []

    def busctl(self, method, signature, *args):
        subprocess.run(["busctl", "--address=" + self.address, "call", "org.freedesktop.systemd1",
                        "/org/freedesktop/systemd1", "org.freedesktop.DBus.Mock", method, signature, *args],
                       check=True, capture_output=True)

    def ask(self, cmd, data):
        self.task += 1
        mark = self.sim_.mark()
        self.sim_.send(op="send", cmd=cmd, data=data, task=self.task)
        answer = self.sim_.wait(lambda e: e["event"] == "packet" and e["cmd"] == cmd + ".status"
                                and e["task"] == self.task, 60, mark)
        return answer["json"]

    def change(self, start):
        return self.sim_.wait_packet("systemd.unit.status.change", 60, start)["json"]

    def test_units_through_the_agent(self):
        self.assertEqual(self.ask("systemd.unit.status.request", {"service": "nginx"}),
                         {"success": True, "data": {"name": "nginx.service", "status": "inactive"}})
        self.assertEqual(self.ask("systemd.unit.status.request", {"service": "cron.timer"}),
                         {"success": True, "data": {"name": "cron.timer.service", "status": "invalid"}})
        self.assertEqual(self.ask("systemd.unit.control", {"service": "nginx", "action": "restart"}),
                         {"success": True, "data": {"name": "nginx", "action": "restart"}})
        refused = self.ask("systemd.unit.control", {"service": "nginx", "action": "Start"})
        self.assertIs(refused["success"], False)
        self.assertIn("Invalid action", refused["detail"])
        with open(os.path.join(self.tmp, "mock.log")) as f:
            self.assertIn('RestartUnit "nginx.service" "replace"', f.read())

        mark = self.sim_.mark()
        self.sim_.send(op="send", cmd="systemd.unit.status.monitor", data={"services": ["nginx", 5]}, task=1)
        self.assertEqual(self.change(mark), {"name": "nginx", "status": "active"})
        mark = self.sim_.mark()
        self.busctl("SetUnitState", "ss", "nginx.service", "failed")
        self.assertEqual(self.change(mark), {"name": "nginx", "status": "failed"})

        # The bus goes away and comes back.
        self.stop_bus()
        self.agent_.wait_log(r"dBus disconnected")
        self.assertEqual(self.ask("systemd.unit.status.request", {"service": "nginx"}),
                         {"success": False, "data": {"name": "nginx.service"}, "detail": "dBus not connected!"})
        offset = len(self.agent_.log_text())
        self.start_bus()
        self.agent_.wait_log(r"Connected to dBus!", after=offset)
        self.assertEqual(self.ask("systemd.unit.status.request", {"service": "nginx"}),
                         {"success": True, "data": {"name": "nginx.service", "status": "inactive"}})

    def test_journal_through_the_agent(self):
        bad = "2023-11-14 22:13:24 bad \ufffd byte"
        self.assertEqual(self.ask("systemd.unit.log.get", {"service": "qtest-agent", "lines": 10}),
                         {"success": True, "data": ["2023-11-14 22:13:20 hello 1",
                                                    "2023-11-14 22:13:21 Started it.", bad]})
        self.assertEqual(self.ask("systemd.unit.log.get", {"service": "qtest-agent", "lines": 1}),
                         {"success": True, "data": [bad]})
        self.assertEqual(self.ask("systemd.unit.log.get", {"service": "qtest-agent", "lines": 0}),
                         {"success": True, "data": []})
        berlin = self.ask("systemd.unit.log.get", {"service": "qtest-agent", "lines": 3,
                                                    "timezone": "Europe/Berlin"})
        self.assertEqual(berlin["data"][0], "2023-11-14 23:13:20 hello 1")
        for lines in (-1, 2.5):
            refused = self.ask("systemd.unit.log.get", {"service": "qtest-agent", "lines": lines})
            self.assertIs(refused["success"], False)
            self.assertIn("Malformed payload", refused["detail"])
        refused = self.ask("systemd.unit.log.get", {"service": "qtest-agent", "lines": 10001})
        self.assertIs(refused["success"], False)
        self.assertIn("Too many lines requested: at most 10000.", refused["detail"])


if __name__ == "__main__":
    unittest.main()
