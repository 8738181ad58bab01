#!/usr/bin/python3
"""The agent end to end: qvclient -f against the panel simulator.

QVCLIENT names the binary (default build/bin/qvclient). Runs as root, like
the agent itself.
"""

import grp
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qvcppeer"))
import qvcppeer  # noqa: E402
from daemontest import for_other_accounts  # noqa: E402
from agentharness import WAIT, certs_for_agent_tests, Agent, Sim, qvclient_path  # noqa: E402

AUTH_JSON = '{"host_id":"host-1","revision_int":30300000000,"version":"3.3.0","versionextra":"18139"}'


def log_time(line):
    """Seconds of the time stamp on one log line ("[pid] [Y-m-d H:M:S.us] ...")."""
    m = re.search(r"\[\d+\] \[(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)\.(\d+)\]", line)
    h, mi, s, us = (int(x) for x in m.groups()[3:])
    return h * 3600 + mi * 60 + s + us / 1e6


class AgentCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = certs_for_agent_tests()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def sim(self, *extra, cert="server"):
        s = Sim(self.certs, *extra, cert=cert)
        self.addCleanup(s.stop)
        return s

    def agent(self, sim, **keys):
        a = Agent(self.certs, sim.port if sim else 1, **keys)
        self.addCleanup(a.cleanup)
        return a

    def started(self, *sim_args, **keys):
        sim = self.sim(*sim_args)
        agent = self.agent(sim, **keys)
        agent.start()
        return sim, agent


class ServerLink(AgentCase):
    def test_auth_bytes_sysinfo_and_answers(self):
        sim, agent = self.started(terminal="none")
        auth = sim.wait_packet("AUTH")
        data = AUTH_JSON.encode()
        self.assertEqual(auth["header"] + auth["cmd"].encode().hex() + auth["data_hex"],
                         "0c000400" + struct.pack("<I", len(data)).hex() + "00000000" + "02000000"
                         + b"AUTH".hex() + data.hex())
        connected = sim.wait(lambda e: e["event"] == "connected")
        # The agent offers its ALPN list as the TLS client too.
        self.assertEqual(connected["alpn"], "qvcp/1")
        self.assertEqual(connected["peer_cert"], "commonName=host-1")

        sysinfo = sim.wait_packet("SYSINFO")
        self.assertIsInstance(sysinfo["json"], dict)
        self.assertEqual(sysinfo["json"]["terminal"], "none")

        # "AUTH_OK" is a command like any other and may come again.
        mark = sim.mark()
        sim.send(op="send", cmd="AUTH_OK", data={}, task=5)
        again = sim.wait_packet("SYSINFO", start=mark)
        self.assertEqual(again["json"], sysinfo["json"])

        # A failing handler answers "<command>.status" with the request's task
        # id; an unknown command is dropped without an answer and the link
        # goes on.
        # Settings without the member do nothing and answer nothing.
        mark = sim.mark()
        sim.send(op="send", cmd="QV.no.such.command", data={}, task=8)
        sim.send(op="send", cmd="QV.panel.settings", data={}, task=6)
        sim.send(op="send", cmd="QV.panel.settings", data={"crashReportEnabled": "yes"}, task=7)
        reply = sim.wait_packet("QV.panel.settings.status", start=mark)
        self.assertEqual(reply["task"], 7)
        self.assertIs(reply["json"]["success"], False)
        self.assertIn("type must be boolean", reply["json"]["detail"])
        self.assertEqual([p["cmd"] for p in sim.packets(start=mark)], ["QV.panel.settings.status"])
        agent.wait_log(r"Error while processing Qvcp Packet: Command not found: QV\.no\.such\.command")

    def test_bad_data_port_offset_keeps_link_unauthenticated(self):
        sim, agent = self.started("--auth-ok", "none")
        sim.wait_packet("AUTH")
        too_far = str(65636 - sim.port)
        cases = [
            (too_far, "Invalid port 65636 for QVCP data socket"),
            ("abc", "stoi"),
            (1, "type must be string"),
        ]
        for offset, detail in cases:
            with self.subTest(offset=offset):
                mark = sim.mark()
                sim.send(op="send", cmd="AUTH_OK", data={"serverConfig": {"qvcp_data_port_offset": offset}})
                status = sim.wait_packet("AUTH_OK.status", start=mark)
                self.assertIs(status["json"]["success"], False)
                self.assertIn(detail, status["json"]["detail"])
        self.assertEqual(sim.packets("SYSINFO"), [])
        # The panel's bad value is refused at ERR: EMERG reaches every
        # terminal through syslog.
        line = agent.wait_log(r".*Invalid qvcp_data_port_offset 'abc': stoi.*").group(0)
        self.assertIn("[ERR]", line)
        self.assertNotIn("Uncaught exception", agent.log_text())
        # A good answer later still authenticates the same link.
        sim.send(op="send", cmd="AUTH_OK", data={"serverConfig": {"qvcp_data_port_offset": "1"}})
        self.assertEqual(sim.wait_packet("SYSINFO")["json"]["terminal"], "all")

    def test_dropped_link_reconnects_with_backoff(self):
        sim, agent = self.started()
        sim.wait_packet("SYSINFO")
        mark = sim.mark()
        logged = len(agent.log_text())
        sim.send(op="pause")
        sim.wait(lambda e: e["event"] == "paused", start=mark)
        sim.send(op="close")
        sim.wait(lambda e: e["event"] == "closed", start=mark)
        agent.wait_log(r"Disconnected from Quelvane server", after=logged)
        first = agent.wait_log(r".*reconnecting in 1 seconds.*", after=logged).group(0)
        second = agent.wait_log(r".*reconnecting in 2 seconds.*", after=logged).group(0)
        # The second refusal came only after the first delay had run out.
        self.assertGreaterEqual(log_time(second) - log_time(first), 0.9)
        sim.send(op="resume")
        sim.wait_packet("AUTH", start=mark)
        sim.wait_packet("SYSINFO", start=mark)
        self.assertIsNone(agent.proc.poll())

    def test_service_notice_held_while_link_down_follows_next_auth_ok(self):
        sim, agent = self.started()
        sim.wait_packet("SYSINFO")
        mark = sim.mark()
        logged = len(agent.log_text())
        sim.send(op="pause")
        sim.send(op="close")
        sim.wait(lambda e: e["event"] == "closed", start=mark)
        # Until the agent has seen the link end, a notice goes out on it and
        # is lost with it (the list after the next "SYSINFO" still has it).
        agent.wait_log(r"Disconnected from Quelvane server", after=logged)
        with socket.socket(socket.AF_UNIX) as local:
            local.connect(os.path.join(agent.dir, "run", "qvclient.sock"))
            local.sendall(qvcppeer.encode({"cmd": "auth", "data": {"service": "backup"}}))
            local.settimeout(WAIT)
            try:
                buf = local.recv(65536)
            except socket.timeout:
                buf = b""
            answer, _ = qvcppeer.decode(buf)
            self.assertIsNotNone(answer)
            self.assertEqual(answer["cmd"], "auth_ok")
            self.assertEqual(sim.packets("QV.backup.connected"), [])
            sim.send(op="resume")
            sim.wait_packet("SYSINFO", start=mark)
            # Once from the notice list after "SYSINFO", once flushed from the held queue.
            first = sim.wait_packet("QV.backup.connected", start=mark)
            sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == "QV.backup.connected" and e is not first,
                     start=mark)
            order = [e["cmd"] for e in sim.packets(start=mark)]
            self.assertLess(order.index("SYSINFO"), order.index("QV.backup.connected"))

    def test_server_certificate_for_another_name_is_refused(self):
        sim = self.sim(cert="elsewhere")
        agent = self.agent(sim)
        agent.start()
        first = sim.wait(lambda e: e["event"] in ("handshake_failed", "closed"))
        sim.wait(lambda e: e["event"] in ("handshake_failed", "closed") and e is not first)
        # The agent itself refused: it sent the alert and logged the failed check.
        self.assertIn("BAD_CERTIFICATE", first.get("message", ""))
        agent.wait_log(r"certificate verify failed")
        self.assertEqual(sim.packets("AUTH"), [])
        self.assertNotIn("QVCP authentication successful", agent.log_text())
        self.assertIsNone(agent.proc.poll())

    def test_legacy_mode_with_and_without_peer_certificate(self):
        certs = self.certs
        with self.subTest("with a certificate"):
            sim, agent = self.started("--legacy", "--legacy-cert", os.path.join(certs, "server.pem"),
                                      "--legacy-key", os.path.join(certs, "server.key"))
            auth = sim.wait_packet("AUTH")
            connected = [e for e in sim.events if e["event"] == "connected" and e["conn"] == auth["conn"]][0]
            self.assertEqual(connected["mode"], "legacy")
            self.assertEqual(connected["peer_cert"], "commonName=host-1")
            self.assertEqual(connected["alpn"], "qvcp/1")
            sim.wait_packet("SYSINFO")
            self.assertIn("Trying to connect in legacy mode...", agent.log_text())
        with self.subTest("without a certificate"):
            sim, agent = self.started("--legacy")
            agent.wait_log(r"Trying to connect in legacy mode\.\.\.")
            agent.wait_log(r"Switching back to default mode\.\.\.")
            self.assertEqual(sim.packets("AUTH"), [])
            self.assertIsNone(agent.proc.poll())


class Supervisor(AgentCase):
    def test_killed_worker_is_replaced(self):
        sim, agent = self.started()
        sim.wait_packet("SYSINFO")
        worker = agent.wait_worker()
        mark = sim.mark()
        os.kill(worker, signal.SIGKILL)
        replacement = agent.wait_worker(other_than=[worker])
        self.assertNotEqual(replacement, worker)
        sim.wait_packet("SYSINFO", start=mark)
        self.assertIsNone(agent.proc.poll())

    def test_respawn_flood_ends_with_70(self):
        sim, agent = self.started()
        killed = set()
        deadline = time.monotonic() + 60
        while agent.proc.poll() is None and time.monotonic() < deadline:
            for pid in agent.workers():
                if pid not in killed:
                    killed.add(pid)
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            time.sleep(0.01)  # polling /proc for the next worker
        self.assertEqual(agent.wait_exit(), 70)
        self.assertIn("Respawning child processes too fast", agent.log_text())

    def test_usr1_after_log_rename_moves_both_processes(self):
        sim, agent = self.started()
        sim.wait_packet("SYSINFO")
        worker = agent.wait_worker()
        os.rename(agent.log, agent.log + ".1")
        agent.proc.send_signal(signal.SIGUSR1)
        # The signal's own line still goes to the old file; what follows, to the new one.
        agent.wait_log(r"\[%d\] .*Got USR1 signal, re-opening log files" % agent.proc.pid, path=agent.log + ".1")
        agent.wait_log(r"\[%d\] " % agent.proc.pid)
        # The worker takes the new descriptor over on its own loop; drop the
        # link until one of its lines lands in the new file.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            mark = sim.mark()
            sim.send(op="close")
            sim.wait_packet("SYSINFO", start=mark)
            if re.search(r"\[%d\] .*Disconnected from Quelvane server" % worker, agent.log_text()):
                break
        agent.wait_log(r"\[%d\] .*Disconnected from Quelvane server" % worker, timeout=0)
        self.assertEqual(agent.workers(), [worker])

    def test_status_and_stop_find_the_agent_through_the_segment(self):
        sim, agent = self.started()
        sim.wait_packet("SYSINFO")
        status = agent.run("-s")
        self.assertEqual(status.returncode, 0, status.stderr)
        stop = agent.run("-k", "stop")
        self.assertEqual(stop.returncode, 0, stop.stdout + stop.stderr)
        self.assertEqual(agent.wait_exit(), 0)
        again = agent.run("-s")
        self.assertEqual(again.returncode, 71)
        self.assertIn("Service not running?", again.stderr)
        self.assertFalse(os.path.exists(os.path.join(agent.dir, "run", "qvclient.pid")))

    def test_second_start_on_a_held_pid_file_ends_with_64(self):
        # As its unit would start it beside an agent started by hand: a start
        # that is retried fails the same way, so it is the configuration's.
        sim, agent = self.started()
        sim.wait_packet("SYSINFO")
        second = subprocess.run([qvclient_path(), "-f", "-c", agent.conf], capture_output=True, text=True,
                                timeout=WAIT)
        self.assertEqual(second.returncode, 64, second.stdout + second.stderr)
        self.assertIn("pid_file = '%s': Can't lock PID file %s - already in use by PID %d"
                      % ((os.path.join(agent.dir, "run", "qvclient.pid"),) * 2 + (agent.proc.pid,)),
                      second.stdout + second.stderr)
        # The running agent keeps its pid file, its segment and its link.
        self.assertEqual(agent.run("-s").returncode, 0)
        self.assertIsNone(agent.proc.poll())

    def test_status_and_stop_lines_reach_a_pipe(self):
        sim, agent = self.started()
        sim.wait_packet("SYSINFO")
        status = agent.run("-s")
        self.assertIn("Process ID: %d" % agent.proc.pid, status.stdout)
        stop = agent.run("-k", "stop")
        self.assertIn("Stopping process with PID %d... ok." % agent.proc.pid, stop.stdout)

    def test_exit_codes(self):
        one_shot = [
            (["-h", "-x"], {}, 0, ""),
            (["-v"], {}, 0, "Quelvane Client version 3.3.0 (build 18139)"),
            (["-x"], {}, 64, "unknown option '-x'"),
            (["--bogus"], {}, 64, "unknown option '--bogus'"),
            (["-s", "-v"], {}, 64, "called with multiple commands"),
            (["-k", "restart"], {}, 64, "unknown command 'restart'"),
            (["-k", "reload"], {}, 64, "RELOAD: Not implemented..."),
            (["-s", "left-over"], {}, 64, "too many arguments"),
            (["-s"], {"log_level": "verbose"}, 64, "Invalid log_level: verbose"),
            (["-s"], {"server": "INSERT.SERVER.NAME.HERE"}, 64, "option \"server\""),
            (["-s"], {"host_id": None}, 64, "option \"host_id\""),
            (["-s"], {"sever": "x"}, 64, "sever"),
            (["-s"], {}, 71, "Service not running?"),
        ]
        for args, keys, code, text in one_shot:
            with self.subTest(args=args, keys=keys):
                agent = self.agent(None, **keys)
                r = agent.run(*args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)

        with self.subTest("diagnostics need no configuration"):
            r = subprocess.run([qvclient_path(), "-c", "/nonexistent/qvclient.conf", "--diag"],
                               capture_output=True, text=True, timeout=60)
            self.assertIn(r.returncode, (0, 75), r.stdout + r.stderr)

        if shutil.which("setpriv"):
            with self.subTest("not root"):
                agent = self.agent(None)
                r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    for_other_accounts(qvclient_path()), "-v"],
                                   capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 64, r.stdout + r.stderr)

        broken_lua = tempfile.mkdtemp(prefix="qvlua-broken-")
        self.addCleanup(shutil.rmtree, broken_lua, True)
        os.makedirs(os.path.join(broken_lua, "lua"))
        with open(os.path.join(broken_lua, "lua", "quelvane.lua"), "w") as f:
            f.write("this is not lua (\n")
        # A Lua script that fails at run time is the worker's to find.
        sim = self.sim()
        agent = self.agent(sim, lib=broken_lua)
        agent.start()
        self.assertEqual(agent.wait_exit(), 65, agent.log_text()[-2000:])

    def bad_key_path(self, name):
        if not hasattr(self, "_bad_keys"):
            self._bad_keys = tempfile.mkdtemp(prefix="qvagent-keys-")
            self.addCleanup(shutil.rmtree, self._bad_keys, True)
        return os.path.join(self._bad_keys, name)

    def bad_key(self, name, genpkey, mode=0o600, source="client.key"):
        """A key file of its own: made by openssl genpkey, or a test file copied."""
        path = self.bad_key_path(name)
        if genpkey:
            subprocess.run(["openssl", "genpkey", *genpkey, "-out", path], check=True, capture_output=True,
                           timeout=60)
        else:
            shutil.copyfile(os.path.join(self.certs, source), path)
        os.chmod(path, mode)
        return path

    def huge_ca(self):
        """The test CA set followed by filler: a file past the bound, sparse."""
        path = self.bad_key_path("huge-ca.pem")
        if not os.path.exists(path):
            shutil.copyfile(os.path.join(self.certs, "ca.pem"), path)
            os.truncate(path, 5 << 20)
        return path

    def shared_lua(self):
        """A library path whose Lua directory every account may write."""
        if not hasattr(self, "_shared_lua"):
            self._shared_lua = tempfile.mkdtemp(prefix="qvagent-lua-")
            self.addCleanup(shutil.rmtree, self._shared_lua, True)
            os.chmod(self._shared_lua, 0o755)
            os.makedirs(os.path.join(self._shared_lua, "lua"))
            with open(os.path.join(self._shared_lua, "lua", "quelvane.lua"), "w") as f:
                f.write("QV = {}\n")
            os.chmod(os.path.join(self._shared_lua, "lua"), 0o777)
        return self._shared_lua

    def lua_tree(self, below=None):
        """A library path of root's with the main script and one module."""
        lib = tempfile.mkdtemp(prefix="qvagent-lib-", dir=below)
        if below is None:
            self.addCleanup(shutil.rmtree, lib, True)
        os.chmod(lib, 0o755)
        os.makedirs(os.path.join(lib, "lua", "quelvane"))
        with open(os.path.join(lib, "lua", "quelvane.lua"), "w") as f:
            f.write("QV = {}\n")
        with open(os.path.join(lib, "lua", "quelvane", "extra.lua"), "w") as f:
            f.write("return {}\n")
        os.chmod(os.path.join(lib, "lua", "quelvane.lua"), 0o644)
        os.chmod(os.path.join(lib, "lua", "quelvane", "extra.lua"), 0o644)
        return lib

    def foreign_module(self):
        """A library whose module another account owns: its code ran as root."""
        lib = self.lua_tree()
        os.chown(os.path.join(lib, "lua", "quelvane", "extra.lua"), 65534, 65534)
        return lib

    def lib_below_open_directory(self):
        """A library in a directory every account may change."""
        top = tempfile.mkdtemp(prefix="qvagent-open-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o777)
        return self.lua_tree(top)

    def foreign_ca(self):
        path = self.bad_key_path("foreign-ca.pem")
        if not os.path.exists(path):
            shutil.copyfile(os.path.join(self.certs, "ca.pem"), path)
            os.chmod(path, 0o644)
            os.chown(path, 65534, 65534)
        return path

    def ca_below_open_directory(self):
        """The test CA set, root's, in a directory every account may change."""
        top = tempfile.mkdtemp(prefix="qvagent-openca-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o777)
        path = os.path.join(top, "ca.pem")
        shutil.copyfile(os.path.join(self.certs, "ca.pem"), path)
        os.chmod(path, 0o644)
        return path

    def test_values_the_agent_does_not_read_stay_legal(self):
        # terminal is a setting, not a program; resource_path is not read.
        agent = self.agent(None, terminal="no-such-program", resource_path="/nonexistent")
        agent.start()
        try:
            agent.wait_log(r"Connecting to ", timeout=60)
        finally:
            agent.proc.terminate()
            agent.wait_exit(60)

    def test_configuration_errors_stop_the_start_with_64(self):
        # Each stops the start before anything is created or reported, with
        # the key, the value or path and the reason.
        garbage = os.path.join(tempfile.mkdtemp(prefix="qvagent-bad-"), "garbage.pem")
        self.addCleanup(shutil.rmtree, os.path.dirname(garbage), True)
        with open(garbage, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
        open_ca = self.ca_below_open_directory()
        cases = [
            ({"qvcp_local": "tcp:127.0.0.1:1"}, "qvcp_local = 'tcp:127.0.0.1:1': not \"socket:\""),
            ({"qvcp_local": "socket:/nonexistent/q.sock"},
             "qvcp_local = '/nonexistent/q.sock': its directory '/nonexistent': No such file or directory"),
            ({"qvcp_local_mode": "9999"}, "qvcp_local_mode = '9999': not an octal file mode from 0 to 0777"),
            ({"pid_file": "/nonexistent/qvclient.pid"}, "pid_file = '/nonexistent/qvclient.pid': its directory"),
            ({"log_file": "/nonexistent/qvclient.log"}, "log_file = '/nonexistent/qvclient.log': its directory"),
            ({"lib": "/nonexistent"}, "library_path = '/nonexistent/lua/quelvane.lua': No such file"),
            ({"ssl_cert": "/nonexistent/qvclient.crt"},
             "ssl_cert = '/nonexistent/qvclient.crt': its directory '/nonexistent'"),
            ({"ssl_cert": garbage}, "ssl_cert = '%s': Error while loading certificate chain file" % garbage),
            ({"ssl_key": self.bad_key("ca.pem", None, source="ca.pem")}, "ssl_key = '%s': Error while loading "
             "private key file" % self.bad_key_path("ca.pem")),
            # The key of another certificate.
            ({"ssl_key": os.path.join(self.certs, "elsewhere.key")}, "ssl_key = '%s/elsewhere.key': Error while "
             "loading private key file" % self.certs),
            ({"ssl_ca": garbage}, "ssl_ca = '%s': No CA certificate" % garbage),
            ({"server": "panel.test:99999"}, "server = 'panel.test:99999': not a host and a port"),
            # A key beside a certificate of another type loaded without a word.
            ({"ssl_key": self.bad_key("rsa.key", ["-algorithm", "RSA"])},
             "ssl_key = '%s': Private key file '%s' does not match the certificate"
             % ((self.bad_key_path("rsa.key"),) * 2)),
            # An encrypted key prompted for its passphrase.
            ({"ssl_key": self.bad_key("secret.key", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                                     "-aes256", "-pass", "pass:secret"])},
             "ssl_key = '%s': Error while loading private key file '%s': the key is encrypted"
             % ((self.bad_key_path("secret.key"),) * 2)),
            ({"ssl_key": self.bad_key("open.key", None, 0o644)},
             "ssl_key = '%s': mode 0644: an account other than root can read it" % self.bad_key_path("open.key")),
            ({"conf_mode": 0o666}, "configuration file = '%s': mode 0666: an account other than root can change"),
            ({"lib": self.shared_lua()}, "library_path = '%s/lua': mode 0777: an account other than root can "
             "change it" % self.shared_lua()),
            ({"server": "socket:"}, "server = 'socket:': no socket path after \"socket:\""),
            ({"server": ":443"}, "server = ':443': no host name or address"),
            ({"qvcp_server_max_packet": "1"}, "qvcp_server_max_packet = '1': below 65536 bytes"),
            # Every local connection, root's too, was closed at its first packet.
            ({"qvcp_local_max_packet": "1"}, "qvcp_local_max_packet = '1': below 65536 bytes"),
            # A module, a directory above the library or the CA set that another
            # account could change was taken as it was.
            ({"lib": self.foreign_module()}, "/lua/quelvane/extra.lua': owned by uid 65534 (mode 0644), not by "
             "root"),
            ({"lib": self.lib_below_open_directory()}, "library_path = '/tmp/qvagent-open-"),
            ({"ssl_ca": self.foreign_ca()}, "ssl_ca = '%s': owned by uid 65534" % self.foreign_ca()),
            # Another account could put its own CA set in the file's place.
            ({"ssl_ca": open_ca}, "ssl_ca = '%s': mode 0777: an account other than root can change it"
             % os.path.dirname(open_ca)),
            ({"user": "no-such-qv-user"}, "user = 'no-such-qv-user': no such user"),
            ({"group": "no-such-qv-group"}, "group = 'no-such-qv-group': no such group"),
            # The daemons, running as the service account, could never enter
            # the private socket's directory.
            ({"group": "root"}, "group = 'root': the service account 'daemon' (user) is not a member of it"),
            ({"qvcp_private": "socket:"}, "qvcp_private = 'socket:': not \"socket:\" and a path"),
            # A huge CA set was parsed twice before the first contact, for minutes.
            ({"ssl_ca": self.huge_ca()}, "ssl_ca = '%s': CA file '%s' is larger than 4194304 bytes"
             % ((self.huge_ca(),) * 2)),
        ]
        for keys, text in cases:
            with self.subTest(keys=keys):
                keys = dict(keys)
                conf_mode = keys.pop("conf_mode", None)
                agent = self.agent(None, **keys)
                if conf_mode is not None:
                    os.chmod(agent.conf, conf_mode)
                    text = text % agent.conf
                r = agent.run("-f")
                self.assertNotIn("pass phrase", r.stdout + r.stderr)
                self.assertEqual(r.returncode, 64, r.stdout + r.stderr + agent.log_text()[-2000:])
                self.assertIn("Configuration error in '%s': " % agent.conf, r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)
                self.assertFalse(os.path.exists(os.path.join(agent.dir, "run", "qvclient.pid")))
                self.assertFalse(os.path.exists(agent.log))
        agent = self.agent(None, ssh_key_file_max_size="big")
        r = agent.run("-f")
        self.assertEqual(r.returncode, 64, r.stdout + r.stderr)
        self.assertIn("Invalid ssh_key_file_max_size: 'big'", r.stdout + r.stderr)
        # The detaching start, as its unit runs it, reports the same.
        agent = self.agent(None, ssl_cert=garbage)
        r = agent.run("-k", "start")
        self.assertEqual(r.returncode, 64, r.stdout + r.stderr)

    def test_pid_or_log_file_that_cannot_be_made_stops_with_64(self):
        # Past the start check, but the file cannot be made: a start that is
        # retried fails the same way, so its unit must not restart it.
        agent = self.agent(None)
        taken = os.path.join(agent.dir, "taken")
        os.mkdir(taken)
        cases = [
            ({"pid_file": taken}, "pid_file = '%s': Existing PID file %s is not a regular file" % (taken, taken)),
            ({"log_file": taken}, "log_file = '%s': Can't open log file '%s' for writing" % (taken, taken)),
        ]
        for keys, text in cases:
            with self.subTest(keys=keys):
                agent = self.agent(None, **keys)
                r = agent.run("-f")
                self.assertEqual(r.returncode, 64, r.stdout + r.stderr + agent.log_text()[-2000:])
                self.assertIn("Configuration error in '%s': %s" % (agent.conf, text),
                              r.stdout + r.stderr + agent.log_text())

    def test_private_directory_of_an_older_group(self):
        # The agent's own directory from before `group` changed (root's,
        # 0750, nothing but its socket in it) gets the new group; any other
        # directory there stops the start with what to do.
        cases = [
            ("own", 0, 0o750, ["qvclient.sock"], None),
            ("file at the socket's name", 0, 0o750, ["=qvclient.sock"], "(mode 0750, group 0) is not one only"),
            ("mode", 0, 0o755, [], "(mode 0755, group 0) is not one only root and group 'daemon' can enter: "
             "remove it (the agent makes it anew) or make it root's, group 'daemon', mode 0750"),
            ("foreign file", 0, 0o750, ["other"], "(mode 0750, group 0) is not one only root and group"),
            ("owner", 1, 0o750, [], "is not root's: remove it"),
            ("link", None, 0, [], "not a directory: remove it"),
        ]
        for name, owner, mode, files, text in cases:
            with self.subTest(name):
                agent = self.agent(None)
                private = os.path.join(agent.dir, "run", "private")
                if owner is None:
                    os.symlink(agent.dir, private)
                else:
                    os.mkdir(private)
                    for f in files:
                        # The agent's socket from its last run, or a
                        # regular file ("=") of that name.
                        if f.startswith("="):
                            open(os.path.join(private, f[1:]), "w").close()
                        else:
                            socket.socket(socket.AF_UNIX).bind(os.path.join(private, f))
                    os.chown(private, owner, 0)
                    os.chmod(private, mode)
                r = agent.run("-k", "start")
                if text is None:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr + agent.log_text()[-2000:])
                    st = os.stat(private)
                    self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777),
                                     (0, grp.getgrnam("daemon").gr_gid, 0o750))
                    agent.wait_log("QVCP private listener")
                    agent.run("-k", "stop")
                    continue
                self.assertEqual(r.returncode, 64, r.stdout + r.stderr + agent.log_text()[-2000:])
                self.assertIn("qvcp_private = 'socket:%s/qvclient.sock': '%s'" % (private, private),
                              r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
