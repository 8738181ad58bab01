#!/usr/bin/python3
"""The DNS commands end to end: qvclient -f against the panel simulator.

The Lua path of "QV.dns.update" and "QV.dns.configure" run against scripted
Lua stubs. Subdomain updates go to a private named: the agent always sends
them to 127.0.0.1 port 53, so the whole test (simulator, agent, named, dig)
runs in a network namespace of its own, entered by re-running this script
under unshare -n.

QVCLIENT names the binary (default build/bin/qvclient). Runs as root.
"""

import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentharness import PYTHON, WAIT  # noqa: E402
from luastubs import raises, returns  # noqa: E402
from test_commands import CommandCase  # noqa: E402

NETNS_MARK = "QV_DNS_TEST_NETNS"
KEY_NAME = "Quelvane"
SECRET_B64 = "c2VjcmV0c2VjcmV0c2VjcmV0"


def bring_loopback_up():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        ifr = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, ifr)[:18])[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14s", b"lo", flags | 1, b""))  # SIOCSIFFLAGS, IFF_UP
    finally:
        s.close()


class Named:
    """named on 127.0.0.1:53 of this namespace, zone dns.test updatable with the key."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qvnamed-")
        d = self.dir
        with open(os.path.join(d, "named.conf"), "w") as f:
            f.write("""options {
  directory "%(d)s"; pid-file "%(d)s/named.pid"; session-keyfile "%(d)s/session.key";
  managed-keys-directory "%(d)s"; listen-on port 53 { 127.0.0.1; }; listen-on-v6 { none; };
  recursion no; allow-query { any; }; dnssec-validation no; notify no; check-integrity no;
};
controls { };
key "%(k)s" { algorithm hmac-md5; secret "%(s)s"; };
zone "dns.test" { type primary; file "%(d)s/dns.test.db"; allow-update { key "%(k)s"; }; };
""" % {"d": d, "k": KEY_NAME, "s": SECRET_B64})
        with open(os.path.join(d, "dns.test.db"), "w") as f:
            f.write("$TTL 300\n@ IN SOA ns1 hostmaster 1 3600 600 86400 300\n  IN NS ns1\nns1 IN A 127.0.0.1\n")
        self.log = open(os.path.join(d, "named.log"), "w")
        self.proc = subprocess.Popen(["named", "-g", "-4", "-n", "1", "-c", os.path.join(d, "named.conf")],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT
        while "ns1.dns.test." not in self.dig("dns.test", "SOA"):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("named did not start")
            time.sleep(0.05)  # polling the server until it answers

    def dig(self, name, rtype, *opts):
        r = subprocess.run(["dig", "+time=1", "+tries=1", *(opts or ("+short",)), "-p", "53", "@127.0.0.1",
                            name, rtype], capture_output=True, text=True)
        return r.stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(WAIT)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class DnsCase(CommandCase):
    functions = ["dns.update", "dns.configure"]

    def error_packet(self, cmd, data):
        mark, task = self.command(cmd, data)
        packet = self.reply(cmd, task, mark)["json"]
        self.assertIs(packet["success"], False)
        return packet


class LuaPath(DnsCase):
    def test_update_through_lua_echoes_server_id_and_logpos(self):
        payload = {"server": "ns-a", "id": 7, "logposMax": {"file": 3}, "zone": "z.test", "records": [1]}
        rows = [
            (payload, returns(True), {"server": "ns-a", "id": 7, "logposMax": {"file": 3}, "status": True}),
            (dict(payload, cmd="zone"), returns(False, "zone file broken"),
             {"server": "ns-a", "id": 7, "logposMax": {"file": 3}, "status": False, "msg": "zone file broken"}),
            # Members the request lacks stay out of the reply.
            ({"zone": "z.test"}, returns(True), {"status": True}),
        ]
        for data, behaviour, expected in rows:
            with self.subTest(data=data):
                self.stubs.reset()
                self.stubs.script("dns.update", behaviour)
                offset = len(self.agent.log_text())
                mark, task = self.command("QV.dns.update", data)
                self.assertEqual(self.reply("QV.dns.update", task, mark)["json"], expected)
                self.assertEqual(self.stubs.calls(), [{"fn": "dns.update", "n": 1, "args": [data]}])
                self.agent.wait_log(r"QV\.dns\.update\(\) (OK|ERROR)", after=offset)

    def test_configure_reports_dnssec_policy_only_on_success(self):
        data = {"server": "ns-a", "revision": 4, "enableDnssecPolicy": False}
        rows = [
            (data, returns(True), {"server": "ns-a", "status": True, "revision": 4, "enableDnssecPolicy": True}),
            ({"enableDnssecPolicy": None}, returns(True), {"server": None, "status": True, "enableDnssecPolicy": True}),
            ({"server": "ns-a"}, returns(True), {"server": "ns-a", "status": True}),
            (data, returns(False, "rndc failed"), {"server": "ns-a", "status": False, "msg": "rndc failed"}),
            (data, returns(False), {"server": "ns-a", "status": False}),
        ]
        for payload, behaviour, expected in rows:
            with self.subTest(payload=payload, behaviour=behaviour):
                self.stubs.script("dns.configure", behaviour)
                mark, task = self.command("QV.dns.configure", payload)
                self.assertEqual(self.reply("QV.dns.configure", task, mark)["json"], expected)
        self.stubs.script("dns.configure", raises("named.conf unreadable"))
        mark, task = self.command("QV.dns.configure", data)
        reply = self.reply("QV.dns.configure", task, mark)["json"]
        self.assertEqual(sorted(reply), ["msg", "server", "status"])
        self.assertIn("named.conf unreadable", reply["msg"])

    def test_malformed_requests_give_the_error_packet_without_lua(self):
        for cmd, data in [("QV.dns.update", {"cmd": 5}), ("QV.dns.update", {"cmd": None}),
                          ("QV.dns.configure", ["s"]), ("QV.dns.configure", "s")]:
            with self.subTest(cmd=cmd, data=data):
                self.error_packet(cmd, data)
        self.assertEqual(self.stubs.calls(), [])


class ShippedLua(DnsCase):
    """The repository's own minimal functions: nothing done, nothing claimed."""
    functions = []

    def test_both_functions_report_failure_naming_themselves(self):
        for cmd, data in [("QV.dns.update", {"server": "s"}), ("QV.dns.configure", {"server": "s"})]:
            with self.subTest(cmd=cmd):
                mark, task = self.command(cmd, data)
                reply = self.reply(cmd, task, mark)["json"]
                self.assertIs(reply["status"], False)
                self.assertEqual(reply["msg"], cmd + ": not available on this host")


@unittest.skipUnless(os.environ.get(NETNS_MARK) == "1", "needs a private network namespace (unshare -n)")
class SubdomainUpdate(DnsCase):
    functions = []

    def setUp(self):
        self.named = Named()
        self.addCleanup(self.named.stop)
        super().setUp()

    def update(self, host, **members):
        data = {"cmd": "updateSubdomain", "server": "ns-a", "id": 11, "key": SECRET_B64, "zone": "dns.test",
                "host": host}
        data.update(members)
        mark, task = self.command("QV.dns.update", data)
        return self.reply("QV.dns.update", task, mark)["json"]

    def test_replies_and_records(self):
        ok = {"server": "ns-a", "id": 11, "status": True}
        self.assertEqual(self.update("www", data={"a": ["192.0.2.1", {"data": "192.0.2.2", "ttl": 60}]}), ok)
        self.assertEqual(sorted(self.named.dig("www.dns.test", "A").split()), ["192.0.2.1", "192.0.2.2"])

        self.assertEqual(self.update("www", data={}),
                         {"server": "ns-a", "id": 11, "status": False,
                          "detail": "At least one record must be updated!"})

        wrong = self.update("www", key="d3Jvbmd3cm9uZ3dyb25n", data={"a": "192.0.2.9"})
        self.assertEqual(sorted(wrong), ["detail", "id", "server", "status"])
        self.assertIs(wrong["status"], False)
        self.assertTrue(wrong["detail"].startswith("res_nsendsigned() query returned an error: "), wrong)

        self.assertEqual(self.update("www"), ok)
        self.assertIn("status: NXDOMAIN", self.named.dig("www.dns.test", "A", "+noall", "+comments"))
        self.assertEqual(self.stubs.calls(), [])

    def test_bad_member_gives_error_packet_and_sends_nothing(self):
        packet = self.error_packet("QV.dns.update", {"cmd": "updateSubdomain", "key": SECRET_B64,
                                                     "zone": "dns.test", "host": "bad",
                                                     "data": {"a": "192.0.2.3", "mx": [{"data": "m"}]}})
        self.assertIn("QVCP exception (JSON)", packet["detail"])
        self.assertEqual(self.named.dig("bad.dns.test", "A"), "")

    def test_secret_stays_out_of_the_debug_log(self):
        self.assertIs(self.update("log", data={"a": "192.0.2.4"})["status"], True)
        self.assertIs(self.update("log", key="c2VjcmV0c2VjcmV0d3Jvbmc=", data={"a": "192.0.2.5"})["status"], False)
        # The error path logs the request's data.
        self.error_packet("QV.dns.update", {"cmd": "updateSubdomain", "key": SECRET_B64, "host": "log-zoneless"})
        self.agent.wait_log(r'"host": "log-zoneless"')
        log = self.agent.log_text()
        for secret in (SECRET_B64, "c2VjcmV0c2VjcmV0d3Jvbmc", "secretsecretsecret"):
            self.assertNotIn(secret, log)


def main():
    if os.environ.get(NETNS_MARK) is None and os.geteuid() == 0 and shutil.which("unshare"):
        os.environ[NETNS_MARK] = "1"
        os.execvp("unshare", ["unshare", "-n", PYTHON, os.path.abspath(__file__), *sys.argv[1:]])
    if os.environ.get(NETNS_MARK) == "1":
        bring_loopback_up()
    elif os.environ.get("CI") == "true":
        raise SystemExit("the subdomain tests need root and unshare")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
