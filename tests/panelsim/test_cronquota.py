#!/usr/bin/python3
"""The cron command and the disk quota request end to end: qvclient -f
against the panel simulator, cron with scripted Lua stubs.

QVCLIENT names the binary (default build/bin/qvclient). Runs as root.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from luastubs import raises, returns  # noqa: E402
from test_commands import CommandCase  # noqa: E402


class CronQuotaCase(CommandCase):
    functions = ["cron.update"]

    def error_packet(self, cmd, data):
        mark, task = self.command(cmd, data)
        packet = self.reply(cmd, task, mark)["json"]
        self.assertIs(packet["success"], False)
        self.assertTrue(packet["detail"].endswith(" (command: %s, taskId: %d)" % (cmd, task)), packet)
        return packet

    def nothing_else_since(self, mark, expected):
        """Sends a probe command; asserts only `expected` and the probe's reply came since mark."""
        m2, t2 = self.command("QV.cron.update", {"account": "probe", "suspended": False})
        self.reply("QV.cron.update", t2, m2)
        self.assertEqual([p["cmd"] for p in self.sim.packets(start=mark)], expected + ["QV.cron.update.status"])


class Cron(CronQuotaCase):
    def test_arguments_as_lua_sees_them(self):
        tab = [{"minute": "*/5", "command": "php cron.php"}]
        rows = [
            ({"account": "c1", "crontab": tab, "suspended": False, "mailto": "a@b.test"},
             ["c1", "a@b.test", tab, False], tab),
            ({"account": "c1", "crontab": tab, "suspended": True, "mailto": ""}, ["c1", None, tab, True], tab),
            ({"account": "c1", "crontab": tab, "suspended": True}, ["c1", None, tab, True], tab),
            ({"account": "c1", "suspended": False, "mailto": "m"}, ["c1", "m", None, False], None),
            ({"account": "c\u00e91", "crontab": "raw text", "suspended": False}, ["c\u00e91", None, "raw text", False],
             "raw text"),
        ]
        for data, args, cronjobs in rows:
            with self.subTest(data=data):
                self.stubs.reset()
                offset = len(self.agent.log_text())
                mark, task = self.command("QV.cron.update", data)
                self.assertEqual(self.reply("QV.cron.update", task, mark)["json"],
                                 {"cronjobs": cronjobs, "account": data["account"], "status": True})
                self.assertEqual(self.stubs.calls(), [{"fn": "cron.update", "n": 4, "args": args}])
                self.agent.wait_log(r"QV\.cron\.update\(%s\) OK\n" % data["account"], after=offset)

    def test_lua_failures_keep_cronjobs_and_account(self):
        rows = [
            (returns(False, "crontab: bad minute"), "crontab: bad minute", r"ERROR: crontab: bad minute\n"),
            (raises("no such user"), "no such user", r"Lua ERROR: .*no such user"),
        ]
        for behaviour, msg, line in rows:
            with self.subTest(behaviour=behaviour):
                self.stubs.script("cron.update", behaviour)
                offset = len(self.agent.log_text())
                mark, task = self.command("QV.cron.update", {"account": "c2", "crontab": [], "suspended": False})
                reply = self.reply("QV.cron.update", task, mark)["json"]
                self.assertEqual(sorted(reply), ["account", "cronjobs", "msg", "status"])
                self.assertEqual((reply["account"], reply["cronjobs"], reply["status"]), ("c2", [], False))
                self.assertIn(msg, reply["msg"])
                self.agent.wait_log(r"QV\.cron\.update\(c2\) " + line, after=offset)

    def test_bad_members_give_error_packet_in_check_order(self):
        # The JSON library names the type it found: that tells which member
        # was checked first.
        rows = [
            ({"suspended": False}, "actual type is null"),
            ({"account": 5, "suspended": "false"}, "actual type is number"),
            ({"account": "c", "suspended": 1}, "actual type is number"),
            ({"account": "c", "suspended": "false", "mailto": 5}, "actual type is string"),
            ({"account": "c", "mailto": 5}, "actual type is null"),
            ({"account": "c", "suspended": True, "mailto": None}, "actual type is null"),
            ({"account": "c", "suspended": True, "mailto": 5}, "actual type is number"),
            (["c", True], "cannot use operator[]"),
            (None, "actual type is null"),
        ]
        for data, detail in rows:
            with self.subTest(data=data):
                self.assertIn(detail, self.error_packet("QV.cron.update", data)["detail"])
        self.assertEqual(self.stubs.calls(), [])


class CronNames(CronQuotaCase):
    def test_names_the_account_commands_refuse_never_reach_lua(self):
        plain = "not one plain path component"
        rows = [("", "", plain), ("root", "root", "reserved name"), ("wheel", "wheel", "reserved name"),
                ("root\x00", "root\\x00", plain), ("c1\n", "c1\\x0a", plain), ("../../etc", "../../etc", plain),
                ("c1/x", "c1/x", plain), ("..", "..", plain), ("$(id)", "$(id)", plain),
                ("hc9a;id", "hc9a;id", plain), ("`id`", "`id`", plain)]
        for name, shown, why in rows:
            with self.subTest(name=name):
                offset = len(self.agent.log_text())
                mark, task = self.command("QV.cron.update", {"account": name, "crontab": [], "suspended": False})
                text = "Not updating cron jobs of account '%s' (forbidden action: %s)" % (shown, why)
                self.assertEqual(self.reply("QV.cron.update", task, mark)["json"],
                                 {"cronjobs": [], "account": name, "status": False, "msg": text})
                self.agent.wait_log(r"WARNING.*" + re.escape(text), after=offset)
        self.assertEqual(self.stubs.calls(), [])


class CronAccountsAndFields(CronQuotaCase):
    def test_system_accounts_and_root_by_another_name_never_reach_lua(self):
        alias = "qvctoor%d" % os.getpid()
        subprocess.run(["userdel", "-f", alias], capture_output=True)
        subprocess.run(["useradd", "-o", "-u", "0", "-g", "0", "-M", "-d", "/nonexistent", "-s",
                        "/usr/sbin/nologin", alias], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", "-f", alias], capture_output=True)
        plain = "not one plain path component"
        for name, why in [(alias, "uid 0"), ("daemon", "uid 1 is outside"), ("nobody", "uid 65534 is outside"),
                          ("-r", plain), ("c 1", plain), (" c1", plain)]:
            with self.subTest(name=name):
                mark, task = self.command("QV.cron.update", {"account": name, "crontab": [], "suspended": False})
                reply = self.reply("QV.cron.update", task, mark)["json"]
                self.assertEqual((reply["account"], reply["status"]), (name, False))
                self.assertTrue(reply["msg"].startswith(
                    "Not updating cron jobs of account '%s' (forbidden action: %s" % (name, why)), reply)
        self.assertEqual(self.stubs.calls(), [])

    def test_line_breaks_and_nul_in_any_field_never_reach_lua(self):
        # Each would start a crontab line of its own: a job the customer
        # did not ask for, or a MAILTO to anyone.
        rows = [
            {"mailto": "a@b.test\n* * * * * id"},
            {"mailto": "a@b.test\r"},
            {"crontab": [{"minute": "*", "command": "true\n* * * * * id"}]},
            {"crontab": [{"minute": "*\r", "command": "true"}]},
            {"crontab": [{"minute": "*", "command": "true\u0000x"}]},
            {"crontab": {"jobs": [[{"env": {"K\nX": "v"}}]]}},
            {"crontab": "* * * * * true\n* * * * * id"},
        ]
        for extra in rows:
            with self.subTest(extra=extra):
                data = {"account": "c1", "crontab": [], "suspended": False}
                data.update(extra)
                mark, task = self.command("QV.cron.update", data)
                reply = self.reply("QV.cron.update", task, mark)["json"]
                self.assertEqual((reply["status"], reply["msg"]),
                                 (False, "Not updating cron jobs of account 'c1' (a field holds a line break or NUL)"))
        self.assertEqual(self.stubs.calls(), [])


class CronOptionsAndBlanks(CronQuotaCase):
    def test_option_like_mailto_and_blanks_in_fields_never_reach_lua(self):
        # A mailto a mailer takes for an option, and a blank that shifts the
        # fields of a crontab line (a minute that carries its own command).
        mailto = "mailto starts with '-' or holds a blank"
        rows = [
            ({"mailto": "-oQ/tmp/x"}, mailto),
            ({"mailto": "-"}, mailto),
            ({"mailto": "a@b.test -oQ/tmp"}, mailto),
            ({"mailto": "a@b.test\t-x"}, mailto),
            ({"crontab": [{"minute": "* * * * * id #", "command": "true"}]}, "crontab field 'minute' holds a blank"),
            ({"crontab": [{"hour": ["1", "2 3"], "command": "true"}]}, "crontab field 'hour' holds a blank"),
            ({"crontab": [{"env": {"K": "a\tb"}, "command": "true"}]}, "crontab field 'K' holds a blank"),
            ({"crontab": [{"my field": "1", "command": "true"}]}, "crontab field 'my field' holds a blank"),
        ]
        for extra, why in rows:
            with self.subTest(extra=extra):
                data = {"account": "c1", "crontab": [], "suspended": False}
                data.update(extra)
                offset = len(self.agent.log_text())
                mark, task = self.command("QV.cron.update", data)
                text = "Not updating cron jobs of account 'c1' (%s)" % why
                self.assertEqual(self.reply("QV.cron.update", task, mark)["json"],
                                 {"cronjobs": data["crontab"], "account": "c1", "status": False, "msg": text})
                self.agent.wait_log(r"WARNING.*" + re.escape(text), after=offset)
        self.assertEqual(self.stubs.calls(), [])
        # A command keeps its blanks, a raw line too.
        for crontab in [[{"minute": "*/5", "command": "php -q cron.php --all"}], "* * * * * true"]:
            self.stubs.reset()
            mark, task = self.command("QV.cron.update", {"account": "c1", "crontab": crontab, "suspended": False,
                                                         "mailto": "a@b.test,c@d.test"})
            self.assertEqual(self.reply("QV.cron.update", task, mark)["json"]["status"], True)
            self.assertEqual(len(self.stubs.calls()), 1)


class ShippedCron(CronQuotaCase):
    functions = []

    def test_reports_failure_naming_itself(self):
        mark, task = self.command("QV.cron.update", {"account": "c", "suspended": False})
        self.assertEqual(self.reply("QV.cron.update", task, mark)["json"],
                         {"account": "c", "cronjobs": None, "status": False,
                          "msg": "QV.cron.update: not available on this host"})


class Quota(CronQuotaCase):
    """This kernel has no quota support: every entry fails for real, which is
    what these cases need; what a successful entry reports is covered by the
    unit tests with a stand-in kernel."""

    def test_no_report_when_nothing_succeeds(self):
        d = tempfile.mkdtemp(prefix="qvquota-")
        self.addCleanup(os.rmdir, d)
        f = d + "/file"
        open(f, "w").close()
        self.addCleanup(os.unlink, f)
        offset = len(self.agent.log_text())
        mark = self.sim.mark()
        self.sim.send(op="send", cmd="quota.request", task=71, data=[])
        self.sim.send(op="send", cmd="quota.request", task=72, data=None)
        self.sim.send(op="send", cmd="quota.request", task=73, data=[
            {"group": "root", "path": f, "quota": 10},
            {"group": "root", "path": d + "/missing"},
            {"group": "qv-no-such-group", "path": d}])
        self.agent.wait_log(r"WARNING.*quota\.request without array payload", after=offset)
        self.agent.wait_log(r"ERR.*Quota operation for root at %s failed: Not a directory: %s\n" % (f, f),
                            after=offset)
        self.agent.wait_log(r"Quota operation for root at %s/missing failed: Could not stat %s/missing\n" % (d, d),
                            after=offset)
        self.agent.wait_log(r"Quota operation for qv-no-such-group at %s failed: group not found\n" % d,
                            after=offset)
        self.nothing_else_since(mark, [])

    def test_bad_entry_gives_error_packet_and_no_report(self):
        mark = self.sim.mark()
        # Paths that do not exist: nothing reaches the kernel.
        for data in [[{"group": "root", "path": "/nonexistent/q1"}, {"group": 5, "path": "/nonexistent/q2"}],
                     [{"group": "root", "path": "/nonexistent/q3", "quota": "10"}]]:
            with self.subTest(data=data):
                self.error_packet("quota.request", data)
        self.assertEqual([p["cmd"] for p in self.sim.packets(start=mark)],
                         ["quota.request.status", "quota.request.status"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
