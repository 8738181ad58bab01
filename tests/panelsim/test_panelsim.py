#!/usr/bin/python3
"""The simulator on its own: its certificates, its TLS rules and its answer to
"AUTH", checked with openssl s_client and a hand-made legacy-mode peer."""

import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qvcppeer"))
import qvcppeer  # noqa: E402
from agentharness import WAIT, Sim, simulator_certs  # noqa: E402

AUTH = qvcppeer.encode({"cmd": "AUTH", "data": {"host_id": "host-1"}})


def read_packet(sock):
    buf = b""
    while True:
        packet, _ = qvcppeer.decode(buf)
        if packet:
            return packet
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk


class PanelSimSelf(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = simulator_certs()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.certs, name)

    def sim(self, *extra, cert="server"):
        s = Sim(self.certs, *extra, cert=cert)
        self.addCleanup(s.stop)
        return s

    def client_ctx(self, cert=True, name="localhost"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(self.path("ca.pem"))
        ctx.set_alpn_protocols(["qvcp/1"])
        if cert:
            ctx.load_cert_chain(self.path("client.pem"), self.path("client.key"))
        return ctx

    def test_certificates_chain_to_the_test_ca_only(self):
        for name, ca, ok in [("server", "ca", True), ("client", "ca", True), ("elsewhere", "ca", True),
                             ("server", "other-ca", False)]:
            with self.subTest(name=name, ca=ca):
                r = subprocess.run(["openssl", "verify", "-CAfile", self.path(ca + ".pem"), self.path(name + ".pem")],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode == 0, ok, r.stdout + r.stderr)
        r = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName", "-in", self.path("elsewhere.pem")],
                           capture_output=True, text=True, check=True)
        self.assertIn("DNS:panel.elsewhere.test", r.stdout)

    def test_auth_gets_auth_ok_with_alpn_and_client_certificate(self):
        sim = self.sim()
        client = subprocess.Popen(["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % sim.port,
                                   "-verify_hostname", "localhost", "-verify_return_error",
                                   "-CAfile", self.path("ca.pem"), "-cert", self.path("client.pem"),
                                   "-key", self.path("client.key"), "-alpn", "qvcp/1"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(client.wait)
        self.addCleanup(client.kill)
        client.stdin.write(AUTH)
        client.stdin.flush()
        got = b""
        deadline = time.monotonic() + WAIT
        while qvcppeer.decode(got)[0] is None and time.monotonic() < deadline:
            ready, _, _ = select.select([client.stdout], [], [], deadline - time.monotonic())
            chunk = os.read(client.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                break
            got += chunk
        client.kill()
        out, err = client.communicate()
        packet, _ = qvcppeer.decode(got)
        self.assertIsNotNone(packet, err)
        self.assertEqual(packet["cmd"], "AUTH_OK")
        self.assertEqual(packet["json"], {"serverConfig": {"qvcp_data_port_offset": "1"}})
        connected = sim.wait(lambda e: e["event"] == "connected")
        self.assertEqual((connected["alpn"], connected["peer_cert"], connected["mode"]),
                         ("qvcp/1", "commonName=host-1", "default"))
        self.assertEqual(sim.wait_packet("AUTH")["json"], {"host_id": "host-1"})

    def test_configured_answer_and_no_answer(self):
        sim = self.sim("--auth-ok", '{"serverConfig":{"qvcp_data_port_offset":"x"}}')
        with socket.create_connection(("127.0.0.1", sim.port)) as raw:
            with self.client_ctx().wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(AUTH)
                self.assertEqual(read_packet(tls)["json"]["serverConfig"]["qvcp_data_port_offset"], "x")
                sim.send(op="auth_ok", data=None)
                sim.wait(lambda e: e["event"] == "auth_ok_set")
                tls.sendall(AUTH)
                sim.send(op="send", cmd="QV.next", data={})
                self.assertEqual(read_packet(tls)["cmd"], "QV.next")

    def test_connection_without_client_certificate_is_refused(self):
        sim = self.sim()
        with socket.create_connection(("127.0.0.1", sim.port)) as raw:
            with self.assertRaises((ssl.SSLError, OSError)):
                with self.client_ctx(cert=False).wrap_socket(raw, server_hostname="localhost") as tls:
                    tls.sendall(AUTH)
                    if read_packet(tls) is None:
                        raise OSError("closed")
        sim.wait(lambda e: e["event"] == "handshake_failed")
        self.assertEqual(sim.packets("AUTH"), [])

    def test_pause_refuses_and_resume_listens_on_the_same_port(self):
        sim = self.sim()
        sim.send(op="pause")
        sim.wait(lambda e: e["event"] == "paused")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", sim.port)).close()
        mark = sim.mark()
        sim.send(op="resume")
        self.assertEqual(sim.wait(lambda e: e["event"] == "listening", start=mark)["port"], sim.port)
        socket.create_connection(("127.0.0.1", sim.port)).close()

    def legacy_agent(self, sim):
        """Plays the agent in legacy mode: TCP client, TLS server asking for a certificate."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.path("client.pem"), self.path("client.key"))
        ctx.load_verify_locations(self.path("ca.pem"))
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.set_alpn_protocols(["qvcp/1"])
        raw = socket.create_connection(("127.0.0.1", sim.port))
        return ctx.wrap_socket(raw, server_side=True)

    def test_legacy_mode_takes_the_client_role(self):
        with self.subTest("with a certificate"):
            sim = self.sim("--legacy", "--legacy-cert", self.path("server.pem"), "--legacy-key", self.path("server.key"))
            with self.legacy_agent(sim) as tls:
                self.assertEqual(dict(x[0] for x in tls.getpeercert()["subject"])["commonName"], "localhost")
                tls.sendall(AUTH)
                self.assertEqual(read_packet(tls)["cmd"], "AUTH_OK")
            connected = sim.wait(lambda e: e["event"] == "connected")
            self.assertEqual((connected["mode"], connected["peer_cert"]), ("legacy", "commonName=host-1"))
        with self.subTest("without a certificate"):
            sim = self.sim("--legacy")
            with self.legacy_agent(sim) as tls:
                self.assertIsNone(tls.getpeercert())
        with self.subTest("an agent in the usual role meets a client hello"):
            sim = self.sim("--legacy")
            with socket.create_connection(("127.0.0.1", sim.port)) as raw:
                with self.assertRaises(ssl.SSLError):
                    self.client_ctx().wrap_socket(raw, server_hostname="localhost")


if __name__ == "__main__":
    unittest.main(verbosity=2)
