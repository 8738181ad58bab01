#!/usr/bin/python3
"""The data-connection endpoint on its own: a hand-made agent side connects
over TLS and over the abstract name and the endpoint's verdicts are checked,
good headers and streams as well as each kind of fault it must see."""

import hashlib
import json
import os
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentharness import Sim, simulator_certs  # noqa: E402


def header(task, random, description, raw=None):
    text = raw if raw is not None else json.dumps(description, separators=(",", ":"), sort_keys=True,
                                                  ensure_ascii=False).encode()
    return struct.pack(">BIII", 1, task, random, len(text)) + text


class DataConnEndpoint(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = simulator_certs()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        self.sim = Sim(self.certs, data=True)
        self.addCleanup(self.sim.stop)
        self.tmp = tempfile.mkdtemp(prefix="dataconn-files-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def tls(self, cert=True):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(os.path.join(self.certs, "ca.pem"))
        ctx.set_alpn_protocols(["qvcp/1"])
        if cert:
            ctx.load_cert_chain(os.path.join(self.certs, "client.pem"), os.path.join(self.certs, "client.key"))
        raw = socket.create_connection(("127.0.0.1", self.sim.data_port))
        s = ctx.wrap_socket(raw, server_hostname="localhost")
        self.addCleanup(s.close)
        return s

    def test_data_port_is_control_port_plus_offset(self):
        self.assertEqual(self.sim.data_port, self.sim.port + 1)

    def test_download_with_close_alert_is_clean(self):
        path = os.path.join(self.tmp, "f")
        with open(path, "wb") as f:
            f.write(b"x" * 5000)
        self.sim.expect_data(1, 2, kind="download", path=path)
        st = os.stat(path)
        import grp, pwd  # noqa: E401
        desc = {"group": grp.getgrgid(st.st_gid).gr_name, "mode": st.st_mode, "mtime": int(st.st_mtime),
                "name": "", "size": 5000, "user": pwd.getpwuid(st.st_uid).pw_name}
        s = self.tls()
        s.sendall(header(1, 2, desc) + b"x" * 5000)
        s.unwrap()
        r = self.sim.data_result(1, 2)
        self.assertEqual(r["problems"], [])
        self.assertEqual((r["bytes"], r["end"]), (5000, "close_notify"))
        self.assertEqual(r["sha256"], hashlib.sha256(b"x" * 5000).hexdigest())

    def test_faults_are_reported(self):
        cases = [
            # (name, expectation, bytes the agent side writes, problem fragment)
            ("null header", {"kind": "dump"}, header(3, 4, None), None),
            ("header bytes", {"kind": "dump"}, bytes.fromhex("01000000010000000200000004") + b"null", None),
            ("spaces", {"kind": "dump", "task": 5}, header(5, 6, None, raw=b"null "), "not compact"),
            ("unsorted", {"kind": "exec"}, header(7, 8, None, raw=b'{"b":1,"a":2}'), "not compact"),
            ("wrong exec", {"kind": "exec"}, header(9, 10, {"content-type": "text/html"}), "description"),
            ("unknown request", None, header(11, 12, None), "no request"),
            ("size on follow", {"kind": "follow", "expect": {}},
             header(13, 14, {"group": "g", "mode": 1, "mtime": 0, "name": "n", "size": 1, "user": "u"}),
             "members"),
            ("mode as a float", {"kind": "download", "expect": {}},
             header(15, 16, {"group": "g", "mode": 33188.0, "mtime": 0, "name": "", "size": 0, "user": "u"}),
             "no integer"),
            ("fewer bytes than the size", {"kind": "download", "expect": {}},
             header(17, 18, {"group": "g", "mode": 33188, "mtime": 0, "name": "", "size": 10, "user": "u"})
             + b"12345", "5 bytes streamed, the header announced 10"),
            ("more bytes than the size", {"kind": "download", "expect": {}},
             header(19, 20, {"group": "g", "mode": 33188, "mtime": 0, "name": "", "size": 2, "user": "u"})
             + b"12345", "5 bytes streamed, the header announced 2"),
        ]
        for name, expect, wire, problem in cases:
            with self.subTest(name):
                task, random = struct.unpack(">II", wire[1:9])
                if expect is not None:
                    expect = {k: v for k, v in expect.items() if k != "task"}
                    self.sim.expect_data(task, random, **expect)
                s = self.tls()
                s.sendall(wire)
                s.unwrap()
                r = self.sim.data_result(task, random)
                if problem is None:
                    self.assertEqual(r["problems"], [])
                else:
                    self.assertTrue(any(problem in p for p in r["problems"]), r["problems"])

    def test_cut_stream_shows(self):
        self.sim.expect_data(21, 22, kind="dump")
        s = self.tls()
        s.sendall(header(21, 22, None) + b"partial")
        # Python's close() sends no close alert: the stream is cut.
        s.close()
        r = self.sim.data_result(21, 22)
        self.assertEqual((r["bytes"], r["end"]), (7, "cut"))

    def test_upload_sends_exactly_size_bytes_and_no_bytes_may_come_back(self):
        self.sim.expect_data(31, 32, kind="upload", upload={"size": 70000}, expect={"size": 70000})
        s = self.tls()
        s.sendall(header(31, 32, {"group": "g", "mode": 0o100600, "mtime": 1, "name": "/x", "size": 70000,
                                  "user": "u"}))
        got = b""
        while len(got) < 70000:
            got += s.recv(65536)
        s.sendall(b"!")
        s.unwrap()
        r = self.sim.data_result(31, 32)
        self.assertEqual(r["sent"], 70000)
        self.assertTrue(any("after the header of an upload" in p for p in r["problems"]), r["problems"])

    def test_early_upload_comes_before_the_header(self):
        self.sim.expect_data(41, 42, kind="upload", upload={"hex": "00ff"}, upload_early=True)
        s = self.tls()
        self.assertEqual(s.recv(2), b"\x00\xff")
        s.sendall(header(41, 42, {"group": "g", "mode": 1, "mtime": 1, "name": "/x", "size": 2, "user": "u"}))
        s.unwrap()
        r = self.sim.data_result(41, 42)
        self.assertEqual((r["sent"], r["problems"]), (2, []))

    def test_close_after_ends_our_side(self):
        self.sim.expect_data(51, 52, kind="dump", close_after=10)
        s = self.tls()
        s.sendall(header(51, 52, None) + b"a" * 10)
        r = self.sim.data_result(51, 52)
        self.assertEqual((r["bytes"], r["end"]), (10, "closed_by_us"))

    def test_client_without_certificate_is_refused(self):
        s = None
        try:
            s = self.tls(cert=False)
            s.sendall(header(1, 1, None))
            s.recv(1)
        except (OSError, ssl.SSLError):
            pass
        self.sim.wait(lambda e: e["event"] == "data_handshake_failed")

    def test_abstract_name_reports_peer_uid(self):
        name = "qvclient-internal-transfer-%d" % (os.getpid() + 1000000)
        mark = self.sim.mark()
        self.sim.send(op="data_listen_abstract", name=name)
        self.sim.wait(lambda e: e["event"] == "data_listening" and e.get("name") == name, 10, mark)
        self.sim.expect_data(61, 62, kind="terminal", chunks=True)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.connect("\0" + name)
        s.sendall(header(61, 62, None) + b"hi")
        self.sim.wait(lambda e: e["event"] == "data_chunk" and e["task"] == 61)
        mark = self.sim.mark()
        self.sim.send(op="data_send", task=61, random=62, text="ls\n")
        self.assertEqual(s.recv(3), b"ls\n")
        s.close()
        r = self.sim.data_result(61, 62)
        connected = self.sim.wait(lambda e: e["event"] == "data_connected" and e["transport"] == "unix")
        self.assertEqual(connected["peer_uid"], os.geteuid())
        self.assertEqual((r["bytes"], r["end"], r["problems"]), (2, "eof", []))
        del mark


if __name__ == "__main__":
    unittest.main()
