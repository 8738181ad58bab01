#!/usr/bin/python3
"""File-manager transfers end to end: qvclient -f against the panel
simulator, whose own endpoint takes the data connections, for a customer u1
whose home <tmp>/u1 sits beside another customer's <tmp>/u10.

QVCLIENT names the agent binary. Runs as root.
"""

import binascii
import fcntl
import hashlib
import json
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentharness import WAIT, certs_for_agent_tests, Agent, Sim  # noqa: E402


def make_user(name, home):
    subprocess.run(["userdel", name], capture_output=True)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        # useradd gives up at once while another one holds the password files.
        if subprocess.run(["useradd", "-M", "-U", "-d", home, "-s", "/bin/sh", "-p", "*", name],
                          capture_output=True).returncode == 0:
            return pwd.getpwnam(name)
        time.sleep(0.02)
    raise AssertionError("useradd failed")


# Exchanges argv[1] and argv[2] (renameat2 RENAME_EXCHANGE) until killed.
SWAPPER = """
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = (p.encode() for p in sys.argv[1:3])
while True:
    libc.renameat2(-100, a, -100, b, 2)
"""


class FileTransfers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the file commands switch users: root only")
        cls.certs = certs_for_agent_tests(programs=("openssl", "useradd"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="qvfiles-"))
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.home = os.path.join(self.dir, "u1")
        self.other = os.path.join(self.dir, "u10")
        self.user = "qvfu%d" % os.getpid()
        pw = make_user(self.user, self.home)
        self.addCleanup(subprocess.run, ["userdel", self.user], capture_output=True)
        self.uid, self.gid = pw.pw_uid, pw.pw_gid
        for d in (self.home, self.other):
            os.mkdir(d, 0o755)
        os.chown(self.home, self.uid, self.gid)
        self.sim = Sim(self.certs, data=True)
        self.addCleanup(self.sim.stop)
        self.agent = Agent(self.certs, self.sim.port)
        self.addCleanup(self.agent.cleanup)
        self.agent.start()
        self.sim.wait_packet("SYSINFO")
        self.task = 500

    def customer_file(self, name, content, mode=0o644):
        path = os.path.join(self.home, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        os.chown(path, self.uid, self.gid)
        return path

    def send(self, cmd, random, **data):
        self.task += 1
        data.update(random=random, username=self.user, basePath=self.home)
        mark = self.sim.mark()
        self.sim.send(op="send", cmd=cmd, data=data, task=self.task)
        return self.task, mark

    def status(self, cmd, task, mark):
        return self.sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == cmd + ".status"
                             and e["task"] == task, start=mark)

    def test_download_sends_the_files_bytes(self):
        content = bytes((i * 7) & 0xFF for i in range(300000))
        path = self.customer_file("d.bin", content, 0o640)
        self.sim.expect_data(self.task + 1, 77, kind="download", path=path)
        task, mark = self.send("QV.files.download", 77, path="d.bin")
        done = self.sim.data_result(task, 77, start=mark)
        self.assertEqual(done["problems"], [])
        self.assertEqual(done["bytes"], len(content))
        self.assertEqual(done["sha256"], hashlib.sha256(content).hexdigest())

    def test_stream_starts_at_a_line_after_the_offset(self):
        lines = b"".join(b"line %03d of the log\n" % i for i in range(40))
        path = self.customer_file("access.log", lines)
        # The last 100 bytes begin inside a line: the stream starts after it.
        tail = lines[-100:]
        expected = tail[tail.index(b"\n") + 1:]
        self.sim.expect_data(self.task + 1, 78, kind="follow", path=path, chunks=True, close_after=len(expected))
        task, mark = self.send("QV.files.stream", 78, path="access.log", offset=100)
        done = self.sim.data_result(task, 78, start=mark)
        self.assertEqual(done["problems"], [])
        self.assertEqual(done["head"], binascii.hexlify(expected).decode())

        # Offset 0: only what is appended afterwards.
        self.sim.expect_data(self.task + 1, 79, kind="follow", path=path, chunks=True, close_after=6)
        task, mark = self.send("QV.files.stream", 79, path="access.log", offset=0)
        self.sim.data_header(task, 79, start=mark)
        with open(path, "ab") as f:
            f.write(b"added\n")
        done = self.sim.data_result(task, 79, start=mark)
        self.assertEqual(done["head"], binascii.hexlify(b"added\n").decode())

    def test_upload_lands_owned_by_the_customer(self):
        size = 1 << 20
        dest = os.path.join(self.home, "up", "new.bin")
        self.sim.expect_data(self.task + 1, 80, kind="upload", upload={"size": size},
                             expect={"name": dest, "size": size})
        task, mark = self.send("QV.files.upload", 80, path="up/new.bin", tmpPath=self.home, size=size)
        done = self.sim.data_result(task, 80, start=mark)
        self.assertEqual(done["problems"], [])
        self.sim.wait_status("QV.files.upload.status", task,
                             {"httpStatus": 200, "random": 80, "success": True}, start=mark)
        st = os.stat(dest)
        self.assertEqual(st.st_size, size)
        self.assertEqual((st.st_uid, st.st_gid), (self.uid, self.gid))
        self.assertEqual(os.stat(os.path.dirname(dest)).st_uid, self.uid)
        self.assertEqual([n for n in os.listdir(self.home) if n.startswith("upload_")], [])

    def test_empty_upload_truncates_keeps_mode_and_answers_at_once(self):
        path = self.customer_file("keep.txt", b"old content", 0o640)
        task, mark = self.send("QV.files.upload", 81, path="keep.txt", tmpPath=self.home, size=0)
        self.sim.wait_status("QV.files.upload.status", task,
                             {"httpStatus": 200, "random": 81, "success": True}, start=mark)
        st = os.stat(path)
        self.assertEqual(st.st_size, 0)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)

    def test_empty_upload_of_a_new_file_is_0644_and_never_follows_a_link(self):
        task, mark = self.send("QV.files.upload", 82, path="fresh.txt", tmpPath=self.home, size=0)
        self.sim.wait_status("QV.files.upload.status", task,
                             {"httpStatus": 200, "random": 82, "success": True}, start=mark)
        st = os.stat(os.path.join(self.home, "fresh.txt"))
        self.assertEqual((st.st_size, stat.S_IMODE(st.st_mode), st.st_uid), (0, 0o644, self.uid))

        # The customer's link to a file of someone else's: neither emptied
        # nor given the link target's mode.
        target = os.path.join(self.other, "passwd")
        with open(target, "w") as f:
            f.write("keep")
        os.chmod(target, 0o4755)
        os.symlink(target, os.path.join(self.home, "link"))
        task, mark = self.send("QV.files.upload", 83, path="link", tmpPath=self.home, size=0)
        self.sim.wait_status("QV.files.upload.status", task,
                             {"detail": "Unexpected error occured", "httpStatus": 500, "random": 83,
                              "success": False}, start=mark)
        st = os.stat(target)
        self.assertEqual((st.st_size, stat.S_IMODE(st.st_mode)), (4, 0o4755))

    def test_a_fifo_swapped_into_a_copy_never_stops_a_worker(self):
        """A customer exchanging the copy's source with a FIFO, over and over,
        gets failures, never a job thread parked in open: afterwards another
        customer's command is answered at once."""
        source = self.customer_file("source", b"data")
        fifo = os.path.join(self.home, "fifo")
        os.mkfifo(fifo)
        os.chown(fifo, self.uid, self.gid)
        # Whatever a fault left waiting in an open of the FIFO goes on.
        for name in (source, fifo):
            self.addCleanup(self.unblock_fifo, name)
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, source, fifo])
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.kill)

        # More copies than the job queue has threads, round after round.
        started = time.monotonic()
        copies, rounds = 0, 0
        while rounds < 3 or time.monotonic() - started < 3:
            rounds += 1
            sent = []
            for _ in range(12):
                copies += 1
                sent.append(self.send("QV.files.cp", 0, **{"from": "source", "to": "copy%d" % copies}))
            for task, mark in sent:
                e = self.status("QV.files.cp", task, mark)
                self.assertIn(e["data"], ('{"success":true}',
                                          '{"detail":"failed to move path","httpStatus":500,"success":false}',
                                          '{"detail":"Cannot copy a FIFO","httpStatus":400,"success":false}'))
        swapper.kill()
        swapper.wait()

        other_user = "qvfo%d" % os.getpid()
        pw = make_user(other_user, self.other)
        self.addCleanup(subprocess.run, ["userdel", other_user], capture_output=True)
        os.chown(self.other, pw.pw_uid, pw.pw_gid)
        self.task += 1
        mark = self.sim.mark()
        self.sim.send(op="send", cmd="QV.files.get", task=self.task,
                      data={"username": other_user, "basePath": self.other, "path": "", "only": ["."]})
        e = self.status("QV.files.get", self.task, mark)
        self.assertIn('"success":true', e["data"])

    def test_a_leased_file_never_stops_a_worker(self):
        """A write lease the customer holds on their own file would keep every
        open of it waiting for the lease-break time: downloads of it, more than
        the job queue has threads, fail at once, and another customer's command
        is answered at once."""
        path = self.customer_file("leased", b"data")
        holder = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        self.addCleanup(os.close, holder)
        # The break notice comes to this process: it must not end it.
        old = signal.signal(signal.SIGIO, signal.SIG_IGN)
        self.addCleanup(signal.signal, signal.SIGIO, old)
        fcntl.fcntl(holder, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        self.addCleanup(fcntl.fcntl, holder, fcntl.F_SETLEASE, fcntl.F_UNLCK)

        started = time.monotonic()
        sent = [self.send("QV.files.download", 40 + i, path="leased") for i in range(12)]
        for i, (task, mark) in enumerate(sent):
            e = self.status("QV.files.download", task, mark)
            self.assertEqual(json.loads(e["data"]), {"detail": "Unexpected error occured", "httpStatus": 500,
                                                     "random": 40 + i, "success": False})
        other_user = "qvfl%d" % os.getpid()
        pw = make_user(other_user, self.other)
        self.addCleanup(subprocess.run, ["userdel", other_user], capture_output=True)
        os.chown(self.other, pw.pw_uid, pw.pw_gid)
        self.task += 1
        mark = self.sim.mark()
        self.sim.send(op="send", cmd="QV.files.get", task=self.task,
                      data={"username": other_user, "basePath": self.other, "path": "", "only": ["."]})
        self.assertIn('"success":true', self.status("QV.files.get", self.task, mark)["data"])
        # Below the lease-break time, which the faulty agent waited for each.
        with open("/proc/sys/fs/lease-break-time") as f:
            self.assertLess(time.monotonic() - started, int(f.read()))

    @staticmethod
    def unblock_fifo(path):
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass

    def test_requests_outside_the_base_touch_nothing(self):
        with open(os.path.join(self.other, "x"), "w") as f:
            f.write("secret")
        os.symlink(self.other, os.path.join(self.home, "out"))
        cases = [
            ("QV.files.download", {"path": "../u10/x"}, "Given path escapes base path", 400),
            ("QV.files.download", {"path": "out/x"}, "Given path escapes base path", 400),
            ("QV.files.download", {"path": "missing"}, "File or directory not found", 404),
            ("QV.files.download", {"path": ""}, "trying to download something that is not a file", 400),
            ("QV.files.upload", {"path": "f", "tmpPath": self.other, "size": 5}, "Given path escapes base path",
             400),
            ("QV.files.upload", {"path": "f", "tmpPath": self.home + "/none", "size": 5},
             "File or directory not found", 404),
            ("QV.files.upload", {"path": "../u10/x", "tmpPath": self.home, "size": 0},
             "Given path escapes base path", 400),
            ("QV.files.upload", {"path": "out/x", "tmpPath": self.home, "size": 0},
             "Given path escapes base path", 400),
        ]
        for cmd, extra, detail, code in cases:
            with self.subTest(cmd=cmd, extra=extra):
                task, mark = self.send(cmd, 90, **extra)
                self.sim.wait_status(cmd + ".status", task,
                                     {"detail": detail, "httpStatus": code, "random": 90, "success": False},
                                     start=mark)
        with open(os.path.join(self.other, "x")) as f:
            self.assertEqual(f.read(), "secret")
        self.assertEqual(sorted(os.listdir(self.other)), ["x"])
        self.assertEqual(sorted(os.listdir(self.home)), ["out"])

        # A stream needs its offset: no random in that answer.
        task, mark = self.send("QV.files.stream", 91, path="x")
        self.sim.wait_status("QV.files.stream.status", task,
                             {"detail": "Internal error", "httpStatus": 500, "success": False}, start=mark)


if __name__ == "__main__":
    unittest.main()
