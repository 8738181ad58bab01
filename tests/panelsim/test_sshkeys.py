#!/usr/bin/python3
"""SSH key commands end to end: qvclient -f against the panel simulator adds
a key for a customer, and a private sshd lets that key in with its options.

QVCLIENT names the binary (default build/bin/qvclient). Runs as root.
"""

import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentharness import WAIT, certs_for_agent_tests  # noqa: E402
from test_commands import CommandCase  # noqa: E402

SSHD = "/usr/sbin/sshd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SshKeys(CommandCase):
    functions = []

    @classmethod
    def setUpClass(cls):
        cls.certs = certs_for_agent_tests(programs=("openssl", "ssh", "ssh-keygen", "useradd", SSHD))

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="qvsshkeys-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.home = os.path.join(self.dir, "home")
        self.user = "qvalice%d" % os.getpid()
        subprocess.run(["userdel", self.user], capture_output=True)
        deadline = time.monotonic() + WAIT
        while True:
            # useradd gives up at once while another one holds the password files.
            if subprocess.run(["useradd", "-M", "-U", "-d", self.home, "-s", "/bin/sh", "-p", "*", self.user],
                              capture_output=True).returncode == 0:
                break
            if time.monotonic() > deadline:
                self.fail("useradd failed")
            time.sleep(0.02)
        self.addCleanup(subprocess.run, ["userdel", self.user], capture_output=True)
        pw = pwd.getpwnam(self.user)
        self.uid, self.gid = pw.pw_uid, pw.pw_gid
        os.mkdir(self.home, 0o755)
        os.chown(self.home, self.uid, self.gid)
        self.port = self.start_sshd()

    def start_sshd(self):
        os.makedirs("/run/sshd", exist_ok=True)
        hostkey = os.path.join(self.dir, "hostkey")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostkey], check=True)
        port = free_port()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\n"
                    "AuthorizedKeysFile .ssh/authorized_keys\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\n"
                    % (port, hostkey, os.path.join(self.dir, "sshd.pid")))
        log_path = os.path.join(self.dir, "sshd.log")
        log = open(log_path, "w")
        sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stderr=log)
        log.close()

        def stop():
            sshd.terminate()
            sshd.wait(WAIT)
        self.addCleanup(stop)
        def log_text():
            with open(log_path) as f:
                return f.read()
        deadline = time.monotonic() + WAIT
        while "Server listening on" not in log_text():
            if sshd.poll() is not None or time.monotonic() > deadline:
                self.fail("sshd did not start: " + log_text())
            time.sleep(0.05)
        return port

    def ssh(self, key):
        return subprocess.run(
            ["ssh", "-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=" + os.path.join(self.dir, "known_hosts"),
             "-p", str(self.port), "%s@127.0.0.1" % self.user, "id"],
            capture_output=True, text=True, timeout=60)

    def call(self, cmd, data):
        mark, task = self.command(cmd, data)
        return self.reply(cmd, task, mark)["json"]

    def test_added_key_logs_in_with_its_options(self):
        key = os.path.join(self.dir, "k")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "me@desk", "-f", key], check=True)
        with open(key + ".pub") as f:
            public = f.read().strip()
        options = {"command": "echo forced", "from": ["127.0.0.1"], "no-pty": True}
        self.assertEqual(self.call("QV.ssh.key.add", {"path": self.home, "user": self.user,
                                                       "new": {"key": public, "comment": "laptop",
                                                               "options": options}}),
                         {"success": True})

        ssh_dir = os.stat(os.path.join(self.home, ".ssh"))
        self.assertEqual((ssh_dir.st_uid, ssh_dir.st_gid, stat.S_IMODE(ssh_dir.st_mode)), (self.uid, self.gid, 0o700))
        key_file = os.stat(os.path.join(self.home, ".ssh", "authorized_keys"))
        self.assertEqual((key_file.st_uid, stat.S_IMODE(key_file.st_mode)), (self.uid, 0o600))

        login = self.ssh(key)
        self.assertEqual(login.stdout, "forced\n", login.stderr)

        listed = self.call("QV.ssh.key.list", {"path": self.home, "user": self.user})
        self.assertTrue(listed["success"])
        self.assertEqual(len(listed["data"]), 1)
        entry = listed["data"][0]
        self.assertEqual((entry["comment"], entry["key"], entry["options"]), ("laptop", public, options))

        # Without the entry sshd lets the key in no more.
        self.assertEqual(self.call("QV.ssh.key.del", {"path": self.home, "user": self.user,
                                                       "ident": entry["identifier"]}),
                         {"success": True})
        login = self.ssh(key)
        self.assertNotEqual(login.returncode, 0)
        self.assertIn("Permission denied", login.stderr)

    def keypair(self, name):
        key = os.path.join(self.dir, name)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", key], check=True)
        with open(key + ".pub") as f:
            return key, f.read().strip()

    def test_quoted_values_reach_sshd_as_written_and_survive_an_edit(self):
        # sshd knows only \" as an escape inside quotes: a backslash is itself.
        key, public = self.keypair("k")
        options = {"command": "X='a\\b'; printf '%s %s\\n' ${#X} \"$X\""}
        base = {"path": self.home, "user": self.user}
        self.assertEqual(self.call("QV.ssh.key.add", dict(base, new={"key": public, "options": options})),
                         {"success": True})
        login = self.ssh(key)
        self.assertEqual(login.stdout, "3 a\\b\n", login.stderr)
        for comment in ("first edit", "second edit"):
            entry = self.call("QV.ssh.key.list", base)["data"][0]
            self.assertEqual(entry["options"], options)
            new = {"key": entry["key"], "comment": comment, "options": entry["options"]}
            self.assertEqual(self.call("QV.ssh.key.edit", dict(base, new=new, ident=entry["identifier"])),
                             {"success": True})
            login = self.ssh(key)
            self.assertEqual(login.stdout, "3 a\\b\n", login.stderr)

    def test_option_name_with_a_blank_does_not_let_another_key_in(self):
        victim, victim_public = self.keypair("victim")
        attacker, attacker_public = self.keypair("attacker")
        base = {"path": self.home, "user": self.user}
        self.assertEqual(self.call("QV.ssh.key.add", dict(base, new={"key": victim_public})), {"success": True})
        key_file = os.path.join(self.home, ".ssh", "authorized_keys")
        with open(key_file) as f:
            before = f.read()
        options = {"command": "echo forced", "agent-forwarding %s x" % attacker_public: True}
        reply = self.call("QV.ssh.key.add", dict(base, new={"key": victim_public, "options": options}))
        self.assertIs(reply["success"], False)
        with open(key_file) as f:
            self.assertEqual(f.read(), before)
        login = self.ssh(attacker)
        self.assertNotEqual(login.returncode, 0)
        self.assertIn("Permission denied", login.stderr)

    def test_restriction_of_another_type_stores_no_key(self):
        # Dropped without a word, it let the key in with a full shell.
        key, public = self.keypair("k")
        base = {"path": self.home, "user": self.user}
        for options in ({"command": ["echo", "forced"]}, {"command": {"run": "echo forced"}}, {"restrict": 1}):
            with self.subTest(options=options):
                reply = self.call("QV.ssh.key.add", dict(base, new={"key": public, "options": options}))
                self.assertIs(reply["success"], False)
                self.assertIn("authorized_keys option", reply["detail"])
                self.assertEqual(self.call("QV.ssh.key.list", base), {"success": True, "data": []})
                login = self.ssh(key)
                self.assertNotEqual(login.returncode, 0)
                self.assertIn("Permission denied", login.stderr)
        self.assertEqual(self.call("QV.ssh.key.add", dict(base, new={"key": public, "options": {"command": "echo forced"}})),
                         {"success": True})
        self.assertEqual(self.ssh(key).stdout, "forced\n")

    def test_accounts_that_are_no_customers_get_no_key(self):
        # user root wrote a key into root's own key file (a root login),
        # daemon into its home. Here the homes are root's directories of the
        # test, so nothing of the host is at stake.
        _, public = self.keypair("k")
        for user, why in [("root", "uid 0"), ("daemon", "uid 1 is outside UID_MIN-UID_MAX"),
                          ("-r", "not one plain path component"), ("qv-nobody-%d" % os.getpid(), "no such account")]:
            with self.subTest(user=user):
                home = tempfile.mkdtemp(dir=self.dir)
                offset = len(self.agent.log_text())
                for cmd, extra in [("QV.ssh.key.add", {"new": {"key": public}}),
                                   ("QV.ssh.key.edit", {"new": {"key": public}, "ident": "x"}),
                                   ("QV.ssh.key.del", {"ident": "x"})]:
                    reply = self.call(cmd, dict(extra, path=home, user=user))
                    self.assertEqual((reply["success"], reply["httpStatus"]), (False, 403), reply)
                    self.assertTrue(reply["detail"].startswith("'%s' is not a customer account: %s" % (user, why)),
                                    reply)
                listed = self.call("QV.ssh.key.list", {"path": home, "user": user})
                self.assertIs(listed["success"], False)
                self.assertEqual(os.listdir(home), [])
                self.agent.wait_log(r"WARNING.*Refused request: '%s' is not a customer account" % re.escape(user),
                                    after=offset)
                self.assertNotRegex(self.agent.log_text()[offset:], r"EMERG|Uncaught")

    def test_the_key_list_answers_and_a_key_can_always_be_revoked(self):
        # After 5,000 adds every add still succeeded and the list answered
        # "Too many keys" for good: a key the panel wanted to revoke went on
        # logging in.
        key, public = self.keypair("k")
        base = {"path": self.home, "user": self.user}
        ssh_dir = os.path.join(self.home, ".ssh")
        os.mkdir(ssh_dir, 0o700)
        os.chown(ssh_dir, self.uid, self.gid)
        key_file = os.path.join(ssh_dir, "authorized_keys")
        with open(key_file, "w") as f:
            f.writelines("ssh-ed25519 AAAA%d\n" % i for i in range(5000))
        os.chown(key_file, self.uid, self.gid)
        os.chmod(key_file, 0o600)
        with open(key_file) as f:
            before = f.read()
        reply = self.call("QV.ssh.key.add", dict(base, new={"key": public}))
        self.assertEqual(reply, {"success": False, "httpStatus": 400,
                                 "detail": "Failed to add key in authorized_keys file: the key list would hold "
                                           "more than 5000 keys"})
        with open(key_file) as f:
            self.assertEqual(f.read(), before)
        self.assertNotEqual(self.ssh(key).returncode, 0)
        listed = self.call("QV.ssh.key.list", base)
        self.assertEqual((listed["success"], len(listed["data"]), "truncated" in listed), (True, 5000, False))
        # Room made, the key goes in, shows up and is revoked.
        self.assertEqual(self.call("QV.ssh.key.del", dict(base, ident=listed["data"][0]["identifier"])),
                         {"success": True})
        self.assertEqual(self.call("QV.ssh.key.add", dict(base, new={"key": public})), {"success": True})
        self.assertEqual(self.ssh(key).returncode, 0)
        listed = self.call("QV.ssh.key.list", base)
        self.assertEqual(listed["data"][-1]["key"], public)
        self.assertEqual(self.call("QV.ssh.key.del", dict(base, ident=listed["data"][-1]["identifier"])),
                         {"success": True})
        login = self.ssh(key)
        self.assertNotEqual(login.returncode, 0)
        self.assertIn("Permission denied", login.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
