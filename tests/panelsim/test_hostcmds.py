#!/usr/bin/python3
"""Account, FTP/POP/IMAP/SMTP server, mail, mail quota and DKIM commands end
to end: qvclient -f against the panel simulator with scripted Lua stubs.

QVCLIENT names the binary (default build/bin/qvclient). Runs as root.
"""

import ctypes
import os
import pwd
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from luastubs import nothing, raises, returns  # noqa: E402
from test_commands import CommandCase  # noqa: E402

def _has_account(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


HOST_FUNCTIONS = [
    "web.addAccount", "web.updateAccount", "web.deleteAccount",
    "ftp.add", "ftp.update", "ftp.del", "ftp.configure", "ftp.updateSSL",
    "popimap.configure", "popimap.updateSSL", "popimap.addMailbox", "popimap.editMailbox",
    "popimap.deleteMailbox", "popimap.editlock",
    "smtp.configure", "smtp.updateSSL", "smtp.fixAliases", "smtp.addMailbox", "smtp.editMailbox",
    "smtp.deleteMailbox", "smtp.editlock", "smtp.updateDomain",
    "dkim.addDomain", "dkim.deleteDomain",
]


class HostCommandCase(CommandCase):
    functions = HOST_FUNCTIONS

    def error_packet(self, cmd, data):
        mark, task = self.command(cmd, data)
        packet = self.reply(cmd, task, mark)["json"]
        self.assertIs(packet["success"], False)
        self.assertTrue(packet["detail"].endswith(" (command: %s, taskId: %d)" % (cmd, task)), packet)
        return packet

    def only_reply_is_the_next(self, mark):
        """Sends a command with a reply; asserts nothing else came since mark."""
        m2, t2 = self.command("QV.ftp.configure", {"server": "probe"})
        self.reply("QV.ftp.configure", t2, m2)
        self.assertEqual([p["cmd"] for p in self.sim.packets(start=mark)], ["QV.ftp.configure.status"])


class Accounts(HostCommandCase):
    COMMANDS = [
        ("QV.web.addAccount", "web.addAccount", "Not adding account '%s' (forbidden action: %s)"),
        ("QV.web.updateAccount", "web.updateAccount", "Not updating account '%s' (forbidden action: %s)"),
        ("QV.web.deleteAccount", "web.deleteAccount", "Not deleting account '%s' (forbidden action: %s)"),
        ("QV.ftp.add", "ftp.add", "Not adding account '%s' (forbidden action: %s)"),
        ("QV.ftp.update", "ftp.update", "Not updating account '%s' (forbidden action: %s)"),
        ("QV.ftp.del", "ftp.del", "Not deleting account '%s' (forbidden action: %s)"),
    ]

    def test_forbidden_names_are_refused_before_lua(self):
        for cmd, _, refusal in self.COMMANDS:
            for name, why in [("", "not one plain path component"), ("root", "reserved name"),
                              ("wheel", "reserved name")]:
                with self.subTest(cmd=cmd, name=name):
                    offset = len(self.agent.log_text())
                    mark, task = self.command(cmd, {"name": name, "password": "x"})
                    text = refusal % (name, why)
                    self.assertEqual(self.reply(cmd, task, mark)["json"],
                                     {"name": name, "status": False, "msg": text})
                    self.agent.wait_log(r"WARNING.*" + re.escape(text), after=offset)
        self.assertEqual(self.stubs.calls(), [])

    def test_names_holding_nul_or_line_breaks_are_refused_before_lua(self):
        # "root\0" passed the comparison with "root" and reached Lua whole.
        for cmd, _, refusal in self.COMMANDS:
            for name, shown in [("root\x00", "root\\x00"), ("u1\n", "u1\\x0a"), ("u1\r", "u1\\x0d")]:
                with self.subTest(cmd=cmd, name=name):
                    mark, task = self.command(cmd, {"name": name, "password": "x"})
                    self.assertEqual(self.reply(cmd, task, mark)["json"],
                                     {"name": name, "status": False,
                                      "msg": refusal % (shown, "not one plain path component")})
        self.assertEqual(self.stubs.calls(), [])

    def test_system_accounts_and_names_that_are_no_path_component_are_refused_before_lua(self):
        # Root by another name, the host's own accounts, and names the
        # scripts would take for options or paths.
        alias = "qvtoor%d" % os.getpid()
        subprocess.run(["userdel", "-f", alias], capture_output=True)
        subprocess.run(["useradd", "-o", "-u", "0", "-g", "0", "-M", "-d", "/nonexistent", "-s",
                        "/usr/sbin/nologin", alias], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", "-f", alias], capture_output=True)
        # The refusal says why (it said "forbidden action" alone).
        plain = "not one plain path component"
        names = [(alias, "uid 0"), ("daemon", "uid 1 is outside UID_MIN-UID_MAX"),
                 ("nobody", "uid 65534 is outside UID_MIN-UID_MAX"), ("bin", "uid 2 is outside UID_MIN-UID_MAX"),
                 ("-r", plain), (" root", plain), ("u 1", plain), ("u\t1", plain), ("a/b", plain), ("..", plain),
                 (".", plain), ("$(id)", plain), ("hc9a;id", plain)]
        if _has_account("mysql"):
            names.append(("mysql", "is outside UID_MIN-UID_MAX"))
        for cmd, _, refusal in self.COMMANDS:
            for name, why in names:
                with self.subTest(cmd=cmd, name=name):
                    mark, task = self.command(cmd, {"name": name})
                    reply = self.reply(cmd, task, mark)["json"]
                    self.assertEqual((reply["name"], reply["status"]), (name, False))
                    shown = name.replace("\t", "\\x09")
                    self.assertTrue(reply["msg"].startswith((refusal % (shown, ""))[:-1]), reply)
                    self.assertIn(why, reply["msg"])
        self.assertEqual(self.stubs.calls(), [])

    def test_names_close_to_forbidden_reach_lua(self):
        for cmd, fn, _ in self.COMMANDS:
            for name in ["Root", "wheel2", "new-customer"]:
                with self.subTest(cmd=cmd, name=name):
                    self.stubs.reset()
                    mark, task = self.command(cmd, {"name": name})
                    self.assertEqual(self.reply(cmd, task, mark)["json"], {"name": name, "status": True})
                    self.assertEqual(len(self.stubs.calls(fn)), 1)

    def test_arguments_as_lua_sees_them(self):
        full = {"name": "u1", "quota": 5, "shell": "/bin/sh", "password": "p", "lac": {"a": 1}, "x": 2}
        rows = [
            ("QV.web.addAccount", {"name": "u1"}, "web.addAccount", 5, ["u1", None, None, None, None]),
            ("QV.web.addAccount", full, "web.addAccount", 5, ["u1", 5, "/bin/sh", "p", {"a": 1}]),
            ("QV.web.updateAccount", full, "web.updateAccount", 2, ["u1", full]),
            ("QV.web.deleteAccount", {"name": "u1"}, "web.deleteAccount", 2, ["u1", {"name": "u1"}]),
            ("QV.ftp.add", full, "ftp.add", 1, [full]),
            ("QV.ftp.update", {"name": "u1"}, "ftp.update", 1, [{"name": "u1"}]),
            ("QV.ftp.del", {"name": "u1"}, "ftp.del", 1, [{"name": "u1"}]),
        ]
        for cmd, data, fn, n, args in rows:
            with self.subTest(cmd=cmd, data=data):
                self.stubs.reset()
                offset = len(self.agent.log_text())
                mark, task = self.command(cmd, data)
                self.assertEqual(self.reply(cmd, task, mark)["json"], {"name": "u1", "status": True})
                self.assertEqual(self.stubs.calls(), [{"fn": fn, "n": n, "args": args}])
                self.agent.wait_log(r"QV\.%s\(u1\) OK\n" % fn.replace(".", r"\."), after=offset)

    def test_home_only_after_add_account_success(self):
        rows = [
            ("QV.web.addAccount", "web.addAccount", returns(True, "/home/u1"),
             {"name": "u1", "status": True, "home": "/home/u1"}),
            ("QV.web.addAccount", "web.addAccount", returns(True, 7), {"name": "u1", "status": True}),
            ("QV.web.addAccount", "web.addAccount", returns(False, "/home/u1"),
             {"name": "u1", "status": False, "msg": "/home/u1"}),
            ("QV.web.addAccount", "web.addAccount", raises("quota tool missing"), None),
            ("QV.ftp.add", "ftp.add", returns(True, "/home/u1"), {"name": "u1", "status": True}),
        ]
        for cmd, fn, behaviour, expected in rows:
            with self.subTest(cmd=cmd, behaviour=behaviour):
                self.stubs.script(fn, behaviour)
                mark, task = self.command(cmd, {"name": "u1"})
                reply = self.reply(cmd, task, mark)["json"]
                if expected is None:
                    self.assertEqual(sorted(reply), ["msg", "name", "status"])
                    self.assertIn("quota tool missing", reply["msg"])
                else:
                    self.assertEqual(reply, expected)

    def test_missing_or_numeric_name_gives_error_packet(self):
        for cmd, _, _ in self.COMMANDS:
            for data in [{}, {"name": 3}, ["u1"]]:
                with self.subTest(cmd=cmd, data=data):
                    self.error_packet(cmd, data)
        self.assertEqual(self.stubs.calls(), [])

    def test_passwords_stay_out_of_the_debug_log(self):
        self.stubs.script("web.addAccount", nothing())
        secret = "pw-c41e07"
        packet = self.error_packet("QV.web.addAccount", {"name": "u9", "password": secret})
        self.assertNotIn(secret, str(packet))
        self.agent.wait_log(r"command: QV\.web\.addAccount")
        log = self.agent.log_text()
        self.assertIn("u9", log)
        self.assertNotIn(secret, log)


class ServerCommands(HostCommandCase):
    def test_configure_replies(self):
        rows = [
            ("QV.ftp.configure", "ftp.configure", returns(True), {"server": "s", "revision": 3, "x": 1},
             {"server": "s", "status": True}),
            ("QV.popimap.configure", "popimap.configure", returns(True), {"server": "s", "revision": 3},
             {"server": "s", "status": True, "revision": 3}),
            ("QV.popimap.configure", "popimap.configure", returns(True), {"server": "s"},
             {"server": "s", "status": True}),
            ("QV.smtp.configure", "smtp.configure", returns(True), {"revision": {"r": 1}},
             {"server": None, "status": True, "revision": {"r": 1}}),
            ("QV.smtp.configure", "smtp.configure", returns(False, "bad"), {"server": "s", "revision": 3},
             {"server": "s", "status": False, "msg": "bad"}),
            ("QV.popimap.configure", "popimap.configure", returns(False), {"server": "s", "revision": 3},
             {"server": "s", "status": False}),
        ]
        for cmd, fn, behaviour, data, expected in rows:
            with self.subTest(cmd=cmd, data=data, behaviour=behaviour):
                self.stubs.reset()
                self.stubs.script(fn, behaviour)
                mark, task = self.command(cmd, data)
                self.assertEqual(self.reply(cmd, task, mark)["json"], expected)
                self.assertEqual([(c["fn"], c["args"]) for c in self.stubs.calls()], [(fn, [data])])

    def test_smtp_lua_error_leaves_out_revision(self):
        self.stubs.script("smtp.configure", raises("postconf failed"))
        mark, task = self.command("QV.smtp.configure", {"server": "s", "revision": 3})
        reply = self.reply("QV.smtp.configure", task, mark)["json"]
        self.assertEqual(sorted(reply), ["msg", "server", "status"])
        self.assertIn("postconf failed", reply["msg"])

    def test_reply_holding_bytes_that_are_not_utf8_keeps_its_status(self):
        # The strict dump used to throw here, and the caller got a generic 400.
        self.stubs.script("smtp.configure", returns(False, b"disk \xff full"))
        offset = len(self.agent.log_text())
        mark, task = self.command("QV.smtp.configure", {"server": "s"})
        reply = self.reply("QV.smtp.configure", task, mark)["json"]
        self.assertEqual(reply, {"status": False, "msg": "disk \ufffd full", "server": "s"})
        self.agent.wait_log(r"Data of 'QV\.smtp\.configure\.status' held bytes that are not UTF-8", after=offset)

    def test_update_commands_send_nothing(self):
        self.stubs.script("smtp.fixAliases", raises("aliases broken"))
        self.stubs.script("popimap.updateSSL", returns(False, "no cert"))
        offset = len(self.agent.log_text())
        mark = self.sim.mark()
        for cmd in ["QV.ftp.updateSSL", "QV.popimap.updateSSL", "QV.smtp.updateSSL", "QV.smtp.fixAliases"]:
            self.command(cmd, {"cert": "c"})
        self.agent.wait_log(r"QV\.ftp\.updateSSL\(\) OK\n", after=offset)
        self.agent.wait_log(r"QV\.popimap\.updateSSL\(\) ERROR: no cert\n", after=offset)
        self.agent.wait_log(r"QV\.smtp\.updateSSL\(\) OK\n", after=offset)
        self.agent.wait_log(r"QV\.smtp\.fixAliases\(\) Lua ERROR: .*aliases broken", after=offset)
        self.agent.wait_log(r"QV\.smtp\.fixAliases\(\) LUA Stacktrace: ", after=offset)
        self.only_reply_is_the_next(mark)

    def test_lua_returning_nothing_gives_error_packet(self):
        for cmd, fn in [("QV.ftp.configure", "ftp.configure"), ("QV.smtp.fixAliases", "smtp.fixAliases")]:
            with self.subTest(cmd=cmd):
                self.stubs.script(fn, nothing())
                packet = self.error_packet(cmd, {"server": "proftpd"})
                if cmd == "QV.ftp.configure":
                    self.assertEqual(packet.get("server"), "proftpd")


class Mail(HostCommandCase):
    def test_smtp_then_popimap_with_server_set(self):
        data = {"name": "info", "domain": "d.test", "server": "exim", "quota": 5}
        rows = [("QV.mail.add", "addMailbox"), ("QV.mail.edit", "editMailbox"),
                ("QV.mail.delete", "deleteMailbox")]
        for cmd, fn in rows:
            with self.subTest(cmd=cmd):
                self.stubs.reset()
                offset = len(self.agent.log_text())
                mark, task = self.command(cmd, data)
                self.assertEqual(self.reply(cmd, task, mark)["json"],
                                 {"name": "info", "domain": "d.test", "status": True})
                self.assertEqual(self.stubs.calls(), [
                    {"fn": "smtp." + fn, "n": 2, "args": [None, dict(data, server="postfix")]},
                    {"fn": "popimap." + fn, "n": 2, "args": [None, dict(data, server="dovecot")]},
                ])
                self.agent.wait_log(r"QV\.smtp\.%s\(info@d\.test\) OK\n" % fn, after=offset)
                self.agent.wait_log(r"QV\.popimap\.%s\(info@d\.test\) OK\n" % fn, after=offset)

    def test_editlock_passes_payload_alone(self):
        data = {"name": "info", "domain": "d.test"}
        mark, task = self.command("QV.mail.editlock", data)
        self.assertEqual(self.reply("QV.mail.editlock", task, mark)["json"], {"subscription": None, "status": True})
        self.assertEqual([(c["fn"], c["n"], c["args"]) for c in self.stubs.calls()], [
            ("smtp.editlock", 1, [dict(data, server="postfix")]),
            ("popimap.editlock", 1, [dict(data, server="dovecot")]),
        ])

    def test_smtp_failure_leaves_popimap_alone(self):
        for what, behaviour in [("false", returns(False, "no such domain")), ("error", raises("no such domain"))]:
            with self.subTest(what):
                self.stubs.reset()
                self.stubs.script("smtp.addMailbox", behaviour)
                mark, task = self.command("QV.mail.add", {"name": "a", "domain": "d"})
                reply = self.reply("QV.mail.add", task, mark)["json"]
                self.assertEqual(sorted(reply), ["domain", "msg", "name", "status"])
                self.assertIs(reply["status"], False)
                self.assertIn("no such domain", reply["msg"])
                self.assertEqual([c["fn"] for c in self.stubs.calls()], ["smtp.addMailbox"])

    def test_popimap_false_without_message(self):
        self.stubs.script("popimap.deleteMailbox", returns(False))
        offset = len(self.agent.log_text())
        mark, task = self.command("QV.mail.delete", {"name": "a", "domain": "d"})
        self.assertEqual(self.reply("QV.mail.delete", task, mark)["json"],
                         {"name": "a", "domain": "d", "status": False})
        self.agent.wait_log(r"QV\.popimap\.deleteMailbox\(a@d\) ERROR\n", after=offset)

    def test_update_domain_sends_nothing(self):
        self.stubs.script("smtp.updateDomain", returns(False, "x"))
        offset = len(self.agent.log_text())
        mark = self.sim.mark()
        self.command("QV.mail.updateDomain", {"domain": "d", "server": "other"})
        self.agent.wait_log(r"QV\.mail\.updateDomain\(\) ERROR: x\n", after=offset)
        self.assertEqual(self.stubs.calls()[0]["args"], [{"domain": "d", "server": "postfix"}])
        self.only_reply_is_the_next(mark)

    def test_bad_name_or_domain_gives_error_packet_with_both(self):
        for cmd in ["QV.mail.add", "QV.mail.editlock"]:
            for data in [{"name": "a", "domain": 5}, {"domain": "d"}]:
                with self.subTest(cmd=cmd, data=data):
                    packet = self.error_packet(cmd, data)
                    self.assertEqual(packet.get("name"), data.get("name"))
                    self.assertEqual(packet.get("domain"), data.get("domain"))
                    self.assertIn("name", packet)
                    self.assertIn("domain", packet)
        self.assertEqual(self.stubs.calls(), [])


def _private_var_mail():
    """Puts this process (and the agent it starts) in a mount namespace of its
    own with an empty tmpfs over /var/mail. False when that is not possible."""
    libc = ctypes.CDLL(None, use_errno=True)
    CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x00020000, 0x4000, 0x40000
    if not os.path.isdir("/var/mail"):
        return False
    if libc.unshare(CLONE_NEWNS) != 0:
        return False
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return False
    return libc.mount(b"qvtest-mail", b"/var/mail", b"tmpfs", 0, b"mode=0755") == 0


class MailQuota(HostCommandCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not _private_var_mail():
            msg = "cannot mount a private /var/mail (needs root and mount namespaces)"
            if os.environ.get("CI") == "true":
                raise AssertionError(msg)
            raise unittest.SkipTest(msg)

    def maildirsize(self, contract, folder, content):
        os.makedirs("/var/mail/%s/%s" % (contract, folder), exist_ok=True)
        with open("/var/mail/%s/%s/maildirsize" % (contract, folder), "wb") as f:
            f.write(content)

    def test_report(self):
        self.maildirsize("c", "f", b"0S\n100 2\n  50   1 \n7\t1\n-3 -1\n9x 1")
        self.maildirsize("c", "empty", b"")
        with open("/var/mail/maildirsize", "wb") as f:
            f.write(b"0S\n1 1\n")
        offset = len(self.agent.log_text())
        mark = self.sim.mark()
        self.sim.send(op="send", cmd="mailquota.request", task=77, data=[
            {"contract": "c", "folder": "f"}, {"contract": "c", "folder": "../f"},
            {"contract": "c", "folder": "missing"}, {"contract": "c", "folder": "empty"},
            {"contract": "..", "folder": "."}])
        packet = self.sim.wait_packet("mailquota.report", start=mark)
        self.assertEqual(packet["json"], [{"contract": "c", "count": 3, "folder": "f", "size": 156}])
        self.assertFalse(packet.get("task"))
        self.agent.wait_log(r"ERR.*mailquota\.request: refusing contract 'c' folder '\.\./f'", after=offset)

    def test_nothing_sent_when_empty(self):
        mark = self.sim.mark()
        self.sim.send(op="send", cmd="mailquota.request", task=78, data=[{"contract": "c", "folder": "nope"}])
        self.sim.send(op="send", cmd="mailquota.request", task=79, data=[])
        m2, t2 = self.command("QV.ftp.configure", {"server": "probe"})
        self.reply("QV.ftp.configure", t2, m2)
        self.assertEqual([p["cmd"] for p in self.sim.packets(start=mark)], ["QV.ftp.configure.status"])

    def test_unreadable_line_leaves_out_that_folder_only(self):
        # One customer's line used to drop every customer's report.
        self.maildirsize("c", "bad", b"0S\nx 1\n")
        self.maildirsize("c", "good", b"0S\n1 1\n")
        offset = len(self.agent.log_text())
        mark = self.sim.mark()
        self.sim.send(op="send", cmd="mailquota.request", task=80,
                      data=[{"contract": "c", "folder": "good"}, {"contract": "c", "folder": "bad"}])
        packet = self.sim.wait_packet("mailquota.report", start=mark)
        self.assertEqual(packet["json"], [{"contract": "c", "count": 1, "folder": "good", "size": 1}])
        self.agent.wait_log(r"WARNING.*mailquota\.request: /var/mail/c/bad/maildirsize holds a line that cannot be "
                            r"read \(stoll\), left out", after=offset)


class Dkim(HostCommandCase):
    def test_calls_and_no_packet(self):
        key = "-----BEGIN KEY-----\nAB\0CD\n-----END KEY-----"
        rows = [
            ({"dkim": True, "domain": "d.test", "key": key, "selector": "s1"}, returns(True),
             "dkim.addDomain", ["d.test", key, "s1"], r"QV\.dkim\.addDomain\(d\.test\) OK\n"),
            ({"dkim": True, "domain": "d.test", "key": key, "selector": "s1"}, returns(False, "no"),
             "dkim.addDomain", ["d.test", key, "s1"], r"QV\.dkim\.addDomain\(d\.test\) ERROR: no\n"),
            ({"domain": "d.test", "key": 5}, returns(True), "dkim.deleteDomain", ["d.test"],
             r"QV\.dkim\.deleteDomain\(d\.test\) OK\n"),
            ({"dkim": False, "domain": 5}, returns(True), "dkim.deleteDomain", [""],
             r"QV\.dkim\.deleteDomain\(\) OK\n"),
            ([1, 2], raises("gone"), "dkim.deleteDomain", [""], r"QV\.dkim\.deleteDomain\(\) Lua ERROR: .*gone"),
        ]
        mark = self.sim.mark()
        for data, behaviour, fn, args, line in rows:
            with self.subTest(data=data):
                self.stubs.reset()
                self.stubs.script(fn, behaviour)
                offset = len(self.agent.log_text())
                self.command("QV.dkim.update", data)
                self.agent.wait_log(line, after=offset)
                self.assertEqual(self.stubs.calls(), [{"fn": fn, "n": len(args), "args": args}])
        self.only_reply_is_the_next(mark)

    def test_bad_members_give_error_packet_and_no_call(self):
        for data in [{"dkim": True, "domain": "d", "selector": "s"}, {"dkim": "yes", "domain": "d"},
                     {"dkim": 1}, {"dkim": True, "key": "k", "selector": 2}]:
            with self.subTest(data=data):
                self.error_packet("QV.dkim.update", data)
        self.assertEqual(self.stubs.calls(), [])

    def test_keys_stay_out_of_the_debug_log(self):
        self.stubs.script("dkim.addDomain", nothing())
        secret = "dkimkey-93be1d"
        self.error_packet("QV.dkim.update", {"dkim": True, "domain": "d7.test", "key": secret, "selector": "s"})
        self.agent.wait_log(r"command: QV\.dkim\.update")
        log = self.agent.log_text()
        self.assertIn("d7.test", log)
        self.assertNotIn(secret, log)


class ShippedLua(HostCommandCase):
    """The repository's own minimal functions: nothing done, nothing claimed."""
    functions = []

    def test_every_function_reports_failure_naming_itself(self):
        rows = [
            ("QV.web.addAccount", {"name": "u1"}, "QV.web.addAccount"),
            ("QV.ftp.del", {"name": "u1"}, "QV.ftp.del"),
            ("QV.smtp.configure", {"server": "s", "revision": 1}, "QV.smtp.configure"),
            ("QV.mail.add", {"name": "a", "domain": "d"}, "QV.smtp.addMailbox"),
        ]
        for cmd, data, fn in rows:
            with self.subTest(cmd=cmd):
                mark, task = self.command(cmd, data)
                reply = self.reply(cmd, task, mark)["json"]
                self.assertIs(reply["status"], False)
                self.assertEqual(reply["msg"], fn + ": not available on this host")
        offset = len(self.agent.log_text())
        self.command("QV.dkim.update", {"dkim": True, "domain": "d", "key": "k", "selector": "s"})
        self.agent.wait_log(r"QV\.dkim\.addDomain\(d\) ERROR: QV\.dkim\.addDomain: not available", after=offset)


if __name__ == "__main__":
    unittest.main(verbosity=2)
