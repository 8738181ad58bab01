#!/usr/bin/python3
"""What a hostile local user or panel can send the agent, end to end: raw
clients on the local socket run as `nobody` (runuser), and the panel
simulator on the server link. Every case checks that the agent still answers
a normal command afterwards and, for the floods, that the worker's memory
stays under a bound.

QVCLIENT names the binary (default build/bin/qvclient). Runs as root.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from agentharness import PYTHON, WAIT  # noqa: E402
from test_agent import AgentCase  # noqa: E402
from test_services import NOBODY, LocalPeer  # noqa: E402

QVCPPEER = os.path.normpath(os.path.join(HERE, "..", "qvcppeer", "qvcppeer.py"))

# Runs as nobody: opens `count` connections to the socket, one after the
# other, and writes the packet file's bytes on each; with `read` it waits on
# each until the agent closes it or answers. Prints one JSON line:
# {"closed": n, "answered": n}.
RAW_CLIENT = r"""
import json, socket, sys, time
path, packet_file, count, read = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "read"
data = open(packet_file, "rb").read()
conns = []
closed = answered = 0
for _ in range(count):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(60)
    while True:
        try:
            s.connect(path)
            break
        except BlockingIOError:
            time.sleep(0.01)  # the listen backlog is full: the agent has not accepted yet
    s.sendall(data)
    if not read:
        conns.append(s)
        continue
    try:
        got = s.recv(65536)
    except (socket.timeout, ConnectionResetError):
        got = b""
    if got:
        answered += 1
    else:
        closed += 1
    s.close()
print(json.dumps({"closed": closed, "answered": answered}))
"""

# Sends "auth" as "cli" on s and, like the command line, waits for the
# answer: before it, every packet is another authentication request.
AUTH_CLI = r"""
s.sendall(encode({"cmd": "auth", "data": {"service": "cli"}}))
seen = b""
while b"auth_ok" not in seen:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit("closed before auth_ok")
    seen += chunk
"""

# Runs as nobody: authenticates as "cli", sends `count` "domains get" requests
# with a word of `size` bytes, then collects answers until `want` came (a
# minute at most) and then `seconds` pass without one more. Prints
# {"answers": [data, ...]}.
CLI_FLOOD = r"""
import json, os, socket, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "qvcppeer"))
from qvcppeer import decode, encode
path, count, size, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
want = int(sys.argv[5])
s = socket.socket(socket.AF_UNIX)
s.connect(path)
""" + AUTH_CLI + r"""
try:
    for i in range(count):
        s.sendall(encode({"cmd": "cli.execute", "task": i + 1,
                          "data": {"input": ["domains", "get", "d" * size], "timeout": 60}}))
except (BrokenPipeError, ConnectionResetError):
    # Closed past its refusals while requests were still going out: the
    # answers that came before count.
    pass
buf, answers = b"", []
while True:
    s.settimeout(60 if len(answers) < want else seconds)
    try:
        chunk = s.recv(65536)
    except (socket.timeout, ConnectionResetError):
        # The agent closes a connection past its refusals without reading
        # what is left of it: the answers before count.
        break
    if not chunk:
        break
    buf += chunk
    while True:
        p, used = decode(buf)
        if not p:
            break
        buf = buf[used:]
        if p["cmd"] == "cli.execute.status":
            answers.append(p.get("json"))
print(json.dumps({"answers": answers}))
"""

# Runs as one local user: opens `connections` connections, authenticates each
# as "cli", then keeps `depth` small "cli.execute help" packets waiting on
# each for `seconds`, reading only to count the answers. Prints "ready" once
# all are in, starts on a line on stdin, and at the end {"sent": n,
# "answered": n}. "stop" on stdin ends it at once, "stop N" once N answers
# have come.
HELP_FLOOD = r"""
import json, os, select, selectors, socket, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "qvcppeer"))
from qvcppeer import encode
path, connections, depth, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
conns = []
for _ in range(connections):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
""" + "\n".join("    " + line for line in AUTH_CLI.strip("\n").split("\n")) + r"""
    s.setblocking(False)
    conns.append(s)
print("ready", flush=True)
# Every flood starts at once, however long the others took to get in.
sys.stdin.readline()
packet = encode({"cmd": "cli.execute", "task": 1, "data": {"input": ["help"]}})
sel = selectors.DefaultSelector()
state = {}
for s in conns:
    sel.register(s, selectors.EVENT_READ)
    state[s] = [0, 0, b""]
sent = answered = 0
end = time.monotonic() + seconds
# "stop" on standard input ends the flood early; its end of file does not.
listening, stop_at = True, None
while time.monotonic() < end and state:
    if stop_at is not None and answered >= stop_at:
        break
    if listening and select.select([sys.stdin], [], [], 0)[0]:
        line = sys.stdin.readline()
        words = line.split()
        if words[:1] == ["stop"]:
            stop_at = int(words[1]) if len(words) > 1 else 0
        listening = line != ""
    for s, st in list(state.items()):
        try:
            while st[0] - st[1] < depth:
                s.send(packet)
                st[0] += 1
                sent += 1
        except BlockingIOError:
            pass
        except OSError:
            sel.unregister(s)
            del state[s]
    for key, _ in sel.select(0.05):
        s = key.fileobj
        st = state.get(s)
        if st is None:
            continue
        try:
            chunk = s.recv(1 << 20)
        except BlockingIOError:
            continue
        except OSError:
            chunk = b""
        if not chunk:
            sel.unregister(s)
            del state[s]
            continue
        st[2] += chunk
        # Framing only: the client must not be the bottleneck.
        while len(st[2]) >= 16:
            size = 16 + int.from_bytes(st[2][2:4], "little") + int.from_bytes(st[2][4:8], "little")
            if len(st[2]) < size:
                break
            st[2] = st[2][size:]
            st[1] += 1
            answered += 1
print(json.dumps({"sent": sent, "answered": answered, "open": len(state)}), flush=True)
"""

# Runs as one local user beside others' floods: until a line arrives on
# stdin (or `seconds` pass), connects, authenticates as "cli" and asks for
# "help" (after "cli.helo"), one connection after the other, and prints one
# JSON line per round with the seconds each step took: {"auth": s, "helo": s,
# "help": s}.
QUIET = r"""
import json, os, select, socket, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "qvcppeer"))
from qvcppeer import decode, encode
path, seconds = sys.argv[1], float(sys.argv[2])
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else None
end = time.monotonic() + seconds
def next_packet(s, buf):
    while True:
        p, used = decode(buf)
        if p:
            return p, buf[used:]
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("closed before the answer")
        buf += chunk
while time.monotonic() < end and not select.select([sys.stdin], [], [], 0)[0]:
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(60)
    s.connect(path)
    sent_at = time.monotonic()
    s.sendall(encode({"cmd": "auth", "data": {"service": "cli"}}))
    p, buf = next_packet(s, b"")
    assert p["cmd"] == "auth_ok", p
    auth = time.monotonic() - sent_at
    sent_at = time.monotonic()
    s.sendall(encode({"cmd": "cli.helo", "task": 2, "data": {}}))
    p, buf = next_packet(s, buf)
    assert p["cmd"] == "cli.helo.status", p
    helo = time.monotonic() - sent_at
    sent_at = time.monotonic()
    s.sendall(encode({"cmd": "cli.execute", "task": 1, "data": {"input": ["help"]}}))
    p, buf = next_packet(s, buf)
    assert p["cmd"] == "cli.execute.status", p
    print(json.dumps({"auth": auth, "helo": helo, "help": time.monotonic() - sent_at}), flush=True)
    s.close()
    if rounds is not None:
        rounds -= 1
        if rounds == 0:
            break
    time.sleep(0.1)
"""

# Runs as nobody: authenticates as "cli", sends `count` "list.test" requests
# whose answers repeat a word of `size` bytes, and reads nothing until a line
# arrives on stdin; then reads to the end and prints the bytes it got.
NO_READ = r"""
import json, os, socket, sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "qvcppeer"))
from qvcppeer import encode
path, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_UNIX)
s.connect(path)
""" + AUTH_CLI + r"""
try:
    for i in range(count):
        s.sendall(encode({"cmd": "cli.execute", "task": i + 1, "data": {"input": ["list.test", "w" * size]}}))
except (BrokenPipeError, ConnectionResetError):
    pass  # the agent may close it before all is sent
print("sent", flush=True)
sys.stdin.readline()
got = 0
s.settimeout(60)
while True:
    try:
        chunk = s.recv(1 << 16)
    except ConnectionResetError:
        break
    if not chunk:
        break
    got += len(chunk)
print(got, flush=True)
"""

# Opens `count` connections and sends nothing on them; prints "open" once they
# are made, then waits up to `seconds` and prints, for each connection, the
# seconds after which the agent closed it (null: still open).
HOLD = r"""
import json, select, socket, sys, time
path, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
conns, start = [], time.monotonic()
for _ in range(count):
    s = socket.socket(socket.AF_UNIX)
    while True:
        try:
            s.connect(path)
            break
        except BlockingIOError:
            time.sleep(0.01)  # the listen backlog is full: the agent has not accepted yet
    conns.append(s)
print("open", flush=True)
closed = {}
deadline = start + seconds
while len(closed) < count and time.monotonic() < deadline:
    ready, _, _ = select.select([c for c in conns if c.fileno() not in closed], [], [], 0.2)
    for c in ready:
        try:
            data = c.recv(1)
        except ConnectionResetError:
            data = b""
        if not data:
            closed[c.fileno()] = round(time.monotonic() - start, 2)
print(json.dumps([closed.get(c.fileno()) for c in conns]), flush=True)
"""

# Runs as nobody: keeps up to 32 connections open, each authenticated as
# "cli", and writes never-answered "domains get" (timeout 1e9) on them until
# `total` are sent or `seconds` pass; a connection the agent closes is
# replaced. Prints {"sent": n, "connections": n}.
FORWARD_FLOOD = r"""
import json, os, socket, sys, time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "qvcppeer"))
from qvcppeer import encode
path, total, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
end = time.monotonic() + seconds
sent = made = task = 0
held = []
def auth(s):
    s.sendall(encode({"cmd": "auth", "data": {"service": "cli"}}))
    seen = b""
    while b"auth_ok" not in seen:
        chunk = s.recv(4096)
        if not chunk:
            return False
        seen += chunk
    s.setblocking(False)
    return True
while sent < total and time.monotonic() < end:
    if len(held) >= 32:
        held.pop(0).close()
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(60)
    try:
        s.connect(path)
        if not auth(s):
            continue
    except OSError:
        time.sleep(0.05)  # refused for now
        continue
    made += 1
    held.append(s)
    try:
        while sent < total and time.monotonic() < end:
            task += 1
            s.sendall(encode({"cmd": "cli.execute", "task": task,
                              "data": {"input": ["domains", "get", "d%d" % task], "timeout": 1e9}}))
            sent += 1
            try:
                while s.recv(65536):
                    pass
            except BlockingIOError:
                pass
    except OSError:
        pass  # closed by the agent, or its buffer is full: the next one
print(json.dumps({"sent": sent, "connections": made}))
"""

# Runs as nobody: makes the System V segment keyed on the pid file's
# directory (project 4661, as the agent does) with mode 0644, writes a pid of
# its choice into it and stays attached until a line arrives on stdin.
PLANT = r"""
import ctypes, sys
directory, victim = sys.argv[1], int(sys.argv[2])
libc = ctypes.CDLL(None, use_errno=True)
libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
segment = libc.shmget(libc.ftok(directory.encode(), 4661), 280, 0o1000 | 0o644)
address = libc.shmat(segment, None, 0)
if segment == -1 or address in (None, ctypes.c_void_p(-1).value):
    sys.exit("planting failed: errno %d" % ctypes.get_errno())
ctypes.c_uint32.from_address(address).value = victim
print("planted", flush=True)
sys.stdin.readline()
"""


def packet(cmd, text, task=0):
    sys.path.insert(0, os.path.dirname(QVCPPEER))
    import qvcppeer
    return qvcppeer.encode({"cmd": cmd, "text": text, "task": task})


def vmrss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Bounds(AgentCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not shutil.which("runuser"):
            raise unittest.SkipTest("runuser is not installed")
        # Scripts nobody may read and run.
        cls.tools = tempfile.mkdtemp(prefix="qvbounds-")
        os.chmod(cls.tools, 0o755)
        for name in ("panelsim", "qvcppeer"):
            os.makedirs(os.path.join(cls.tools, name))
            os.chmod(os.path.join(cls.tools, name), 0o755)
        shutil.copy(os.path.join(HERE, "cliclient.py"), os.path.join(cls.tools, "panelsim"))
        shutil.copy(QVCPPEER, os.path.join(cls.tools, "qvcppeer"))
        cls.raw_script = os.path.join(cls.tools, "raw.py")
        with open(cls.raw_script, "w") as f:
            f.write(RAW_CLIENT)
        cls.plant_script = os.path.join(cls.tools, "plant.py")
        with open(cls.plant_script, "w") as f:
            f.write(PLANT)
        cls.hold_script = os.path.join(cls.tools, "hold.py")
        with open(cls.hold_script, "w") as f:
            f.write(HOLD)
        cls.noread_script = os.path.join(cls.tools, "noread.py")
        with open(cls.noread_script, "w") as f:
            f.write(NO_READ)
        cls.forward_flood_script = os.path.join(cls.tools, "forwardflood.py")
        with open(cls.forward_flood_script, "w") as f:
            f.write(FORWARD_FLOOD)
        cls.help_flood_script = os.path.join(cls.tools, "helpflood.py")
        with open(cls.help_flood_script, "w") as f:
            f.write(HELP_FLOOD)
        cls.quiet_script = os.path.join(cls.tools, "quiet.py")
        with open(cls.quiet_script, "w") as f:
            f.write(QUIET)
        cls.flood_script = os.path.join(cls.tools, "cliflood.py")
        with open(cls.flood_script, "w") as f:
            f.write(CLI_FLOOD)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tools, ignore_errors=True)
        super().tearDownClass()

    def started(self, *sim_args, **keys):
        # The product's user is the service account, which shares root's
        # reserve and exemptions: the attacker here, nobody, must be another.
        keys.setdefault("user", "daemon")
        return self.ready(*super().started(*sim_args, **keys))

    def ready(self, sim, agent):
        # nobody must reach the socket inside the agent's private directory.
        os.chmod(agent.dir, 0o755)
        os.chmod(os.path.join(agent.dir, "run"), 0o755)
        sim.wait_packet("SYSINFO")
        self.socket_path = os.path.join(agent.dir, "run", "qvclient.sock")
        return sim, agent

    def peer(self, user=None, auto=()):
        p = LocalPeer(self.socket_path, user, auto)
        self.addCleanup(p.stop)
        return p

    @staticmethod
    def tell_flood(flood, line):
        """Its last line; a flood already ended has closed its end."""
        try:
            flood.stdin.write(line + "\n")
            flood.stdin.close()
        except BrokenPipeError:
            pass

    def help_floods(self, seconds):
        # Eight users, each with 32 connections and 128 small "help" packets
        # waiting on each, all started at once; "stop" on a flood's standard
        # input ends it early.
        floods = []
        for user in ("nobody", "bin", "sys", "games", "man", "lp", "mail", "news"):
            flood = subprocess.Popen(["runuser", "-u", user, "--", PYTHON, self.help_flood_script,
                                      self.socket_path, "32", "128", str(seconds)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(flood.kill)
            floods.append(flood)
        for flood in floods:
            self.assertEqual(flood.stdout.readline().strip(), "ready")
        for flood in floods:
            flood.stdin.write("go\n")
            flood.stdin.flush()
        return floods

    def packet_file(self, data):
        fd, path = tempfile.mkstemp(dir=self.tools)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        self.addCleanup(os.unlink, path)
        return path

    def raw(self, data, count=1, read=True, user="nobody"):
        args = [PYTHON, self.raw_script, self.socket_path, self.packet_file(data), str(count),
                "read" if read else "keep"]
        if user:
            args = ["runuser", "-u", user, "--"] + args
        out = subprocess.run(args, capture_output=True, text=True, timeout=2 * WAIT)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def cli(self, *words, user=None, task=1, wait=WAIT):
        args = [PYTHON, os.path.join(self.tools, "panelsim", "cliclient.py"), "--task", str(task),
                "--wait", str(wait), self.socket_path, "--", *words]
        if user:
            args = ["runuser", "-u", user, "--"] + args
        out = subprocess.run(args, capture_output=True, text=True, timeout=wait + 10)
        return json.loads(out.stdout.splitlines()[-1])

    def wait_count(self, agent, text, count, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while agent.log_text().count(text) < count:
            self.assertLess(time.monotonic(), deadline, agent.log_text()[-3000:])
            time.sleep(0.05)  # polling a file the agent appends to

    def assert_answers(self, agent, worker):
        """The same worker still answers a command of its own."""
        self.assertEqual(agent.workers(), [worker])
        answer = self.cli("test", "still", "here")
        self.assertEqual(answer["data"], {"success": True, "data": "successfully executed: test still here"})

    def test_deep_json_on_both_links_gets_an_error_and_no_crash(self):
        sim, agent = self.started()
        worker = agent.wait_worker()
        # 16 of these made the supervisor give up; each one ended the worker.
        deep = '{"service":' + "[" * 32700 + "]" * 32700 + "}"
        self.assertEqual(self.raw(packet("auth", deep), count=16), {"closed": 16, "answered": 0})
        # Refusals of one kind by one user are logged once per interval.
        self.wait_count(agent, "QvcpServiceAuth failed: JSON nested deeper than 200 levels at byte 211 "
                        "(uid=%d, pid=" % NOBODY, 1)
        mark = sim.mark()
        sim.send(op="send", cmd="QV.panel.settings", text="[" * 40000 + "]" * 40000, task=3)
        status = sim.wait_packet("QV.panel.settings.status", start=mark)
        self.assertEqual(status["task"], 3)
        self.assertIn("JSON nested deeper than 200 levels at byte 201", status["json"]["detail"])
        self.assert_answers(agent, worker)

    def test_held_packets_are_bounded_while_the_link_is_down(self):
        # A local user may hold an eighth of the bound: 192 KiB.
        sim, agent = self.started(qvcp_server_max_held="1572864")
        worker = agent.wait_worker()
        mark = sim.mark()
        sim.send(op="pause")
        sim.send(op="close")
        sim.wait(lambda e: e["event"] == "closed", start=mark)
        agent.wait_log(r"Disconnected from Quelvane server")
        before = vmrss_kb(worker)
        logged = len(agent.log_text())
        out = subprocess.run(["runuser", "-u", "nobody", "--", PYTHON, self.flood_script, self.socket_path,
                              "12", "60000", "2", "9"], capture_output=True, text=True, timeout=2 * WAIT)
        answers = json.loads(out.stdout)["answers"]
        # Three fit in the user's 192 KiB; the others are refused at once and
        # not held.
        self.assertEqual(len(answers), 9, answers)
        for a in answers:
            self.assertEqual(a, {"success": False, "detail": "Unable to reach Quelvane Server"})
        self.assertEqual(agent.log_text()[logged:].count("(share 196608, all users 786432)"), 1)
        self.assertLess(vmrss_kb(worker) - before, 40 * 1024)
        sim.send(op="resume")
        sim.wait_packet("SYSINFO", start=mark)
        sim.wait(lambda e: len(sim.packets("cli.domains.get", start=mark)) == 3, start=mark)
        self.assert_answers(agent, worker)

    def test_flood_of_never_answered_forwards_leaves_the_panel_answered(self):
        sim, agent = self.started()
        worker = agent.wait_worker()
        mark = sim.mark()
        logged = len(agent.log_text())
        flood = subprocess.Popen(["runuser", "-u", "nobody", "--", PYTHON, self.forward_flood_script,
                                  self.socket_path, "40000", "20"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(flood.kill)
        # The panel's direct commands are answered while it runs (it took the
        # panel 19 s and 52 s to get an answer before).
        waits, task = [], 100
        while flood.poll() is None:
            task += 1
            sent_at = time.monotonic()
            sim.send(op="send", cmd="QV.panel.settings", data={"crashReportEnabled": "yes"}, task=task)
            sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == "QV.panel.settings.status"
                     and e["task"] == task, start=mark, timeout=60)
            waits.append(time.monotonic() - sent_at)
        got = json.loads(flood.stdout.read())
        self.assertGreater(got["sent"], 1000, got)
        self.assertGreater(len(waits), 3, waits)
        # The fault was tens of seconds (19 s and 52 s); a loaded host alone
        # takes a few.
        self.assertLess(max(waits), 15.0, sorted(waits)[-5:])
        # However it reconnects, the user has at most 64 commands waiting on
        # the panel at once, and none of them is answered here.
        self.assertLessEqual(len(sim.packets("cli.domains.get", start=mark)), 64)
        # The refused ones closed their connections, logged by count.
        self.assertIn("commands refused", agent.log_text()[logged:])
        self.assert_answers(agent, worker)

    def test_commands_pipelined_behind_auth_past_the_held_bound_are_all_answered(self):
        # Root pipelined "auth" and 70 commands in one write on the private
        # socket: past the 64 held behind the login the connection was closed
        # without an answer. Now the rest wait unread for the login's answer.
        sim, agent = self.started()
        sys.path.insert(0, os.path.dirname(QVCPPEER))
        from qvcppeer import decode, encode
        s = socket.socket(socket.AF_UNIX)
        self.addCleanup(s.close)
        s.settimeout(60)
        s.connect(os.path.join(agent.dir, "run", "private", "qvclient.sock"))
        burst = encode({"cmd": "auth", "data": {"service": "cli"}})
        for task in range(1, 71):
            burst += encode({"cmd": "cli.execute", "task": task, "data": {"input": ["test", str(task)]}})
        s.sendall(burst)
        buf, answers = b"", []
        while len(answers) < 70:
            chunk = s.recv(65536)
            self.assertTrue(chunk, "closed after %d answers" % len(answers))
            buf += chunk
            while True:
                p, used = decode(buf)
                if not p:
                    break
                buf = buf[used:]
                if p["cmd"] == "cli.execute.status":
                    answers.append(p["json"]["data"])
        # Commands run on the job threads: the answers come in any order.
        self.assertEqual(sorted(answers), sorted("successfully executed: test %d" % task for task in range(1, 71)))
        self.assertNotIn("packets waiting for the authentication", agent.log_text())

    def private_auth_wait(self, agent, then_help=False):
        """Seconds from root's "auth" on the private socket to its "auth_ok";
        with then_help, also from a "cli.execute help" after it to its answer."""
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qvcppeer"))
        from qvcppeer import decode, encode
        s = socket.socket(socket.AF_UNIX)

        def next_packet(buf):
            while True:
                p, used = decode(buf)
                if p:
                    return p, buf[used:]
                chunk = s.recv(65536)
                self.assertTrue(chunk, "closed before the answer")
                buf += chunk

        try:
            s.settimeout(60)
            s.connect(os.path.join(agent.dir, "run", "private", "qvclient.sock"))
            sent_at = time.monotonic()
            s.sendall(encode({"cmd": "auth", "data": {"service": "cli"}}))
            p, buf = next_packet(b"")
            self.assertEqual(p["cmd"], "auth_ok")
            auth = time.monotonic() - sent_at
            if not then_help:
                return auth
            sent_at = time.monotonic()
            s.sendall(encode({"cmd": "cli.execute", "task": 1, "data": {"input": ["help"]}}))
            p, buf = next_packet(buf)
            self.assertEqual(p["cmd"], "cli.execute.status")
            return auth, time.monotonic() - sent_at
        finally:
            s.close()

    def test_command_floods_of_local_users_leave_roots_way_in_and_the_panel_answered(self):
        # Eight local users each keep many small "cli.execute help" packets
        # waiting on each of their 32 connections. They shared the loop
        # thread that also served root's private socket and the panel's link
        # (which read, framed and admitted every one of them, walking every
        # connection for each) and the job lane of root's "auth": root waited
        # 1.2-4.1 s to get in.
        sim, agent = self.started()
        worker = agent.wait_worker()
        mark = sim.mark()
        floods = self.help_floods(20)
        auth_waits, help_waits, panel_waits, task = [], [], [], 100
        flooding = lambda: all(f.poll() is None for f in floods)
        while flooding() and len(auth_waits) < 10:
            auth, helped = self.private_auth_wait(agent, then_help=True)
            task += 1
            sent_at = time.monotonic()
            sim.send(op="send", cmd="QV.panel.settings", data={"crashReportEnabled": "yes"}, task=task)
            sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == "QV.panel.settings.status"
                     and e["task"] == task, start=mark, timeout=60)
            panel = time.monotonic() - sent_at
            # Only what was answered while every flood still ran counts.
            if not flooding():
                break
            auth_waits.append(auth)
            help_waits.append(helped)
            panel_waits.append(panel)
        # Once root's turns are counted, each flood goes on only until it has
        # its part of the answers counted below (8 x 126 > 1000), not for
        # the rest of its time.
        for f in floods:
            self.tell_flood(f, "stop 126")
        results = []
        for f in floods:
            # Through the buffered pipe: its "ready" line was read from it,
            # and the result may already sit behind it.
            f.wait(timeout=60)
            out, err = f.stdout.read(), f.stderr.read()
            f.stdout.close()
            f.stderr.close()
            self.assertTrue(out.strip(), "a flood printed nothing: %r" % err[-2000:])
            results.append(json.loads(out))
        self.assertGreaterEqual(len(auth_waits), 3, "the floods ended before root got in: %r %r %r %r\n%s"
                                % (results, auth_waits, help_waits, panel_waits, agent.log_text()[-3000:]))
        self.assertGreater(sum(r["answered"] for r in results), 1000, results)
        # The median, so that one slow turn of a loaded host is no failure;
        # the fault took seconds (here the floods ended first), the aim is
        # under 0.1 s, and root's way in took 5 ms at a load of 24.
        median = lambda waits: sorted(waits)[len(waits) // 2]
        self.assertLess(median(auth_waits), 0.25, sorted(auth_waits))
        self.assertLess(median(help_waits), 0.5, sorted(help_waits))
        # The panel's link shared the loop thread that read the floods: its
        # answers took 0.8-1.8 s (1 ms on a loop of its own, two busy cores).
        self.assertLess(median(panel_waits), 0.25, sorted(panel_waits))
        self.assert_answers(agent, worker)

    def test_help_floods_of_local_users_leave_another_users_help_answered(self):
        # Eight users flood small "cli.execute help" packets on the public
        # socket, which all local users share: another user waited up to
        # 2.9 s to log in and 13.2 s for "help", and the floods filled the
        # memory budget all users share, so that its connections were closed.
        # The floods run until the quiet user has had its rounds, however
        # slow a loaded host makes them.
        sim, agent = self.started()
        worker = agent.wait_worker()
        logged = len(agent.log_text())
        floods = self.help_floods(600)
        quiet = subprocess.Popen(["runuser", "-u", "uucp", "--", PYTHON, self.quiet_script, self.socket_path,
                                  "300", "5"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(quiet.kill)
        rounds = []
        flooding = lambda: all(f.poll() is None for f in floods)
        while True:
            line = quiet.stdout.readline()
            if not line:
                break
            # Only what was answered while every flood still ran counts.
            if flooding():
                rounds.append(json.loads(line))
        still_flooding = flooding()
        quiet.wait(timeout=120)
        err = quiet.stderr.read()
        quiet.stdin.close()
        quiet.stdout.close()
        quiet.stderr.close()
        said = [line for line in agent.log_text()[logged:].splitlines() if "(uid=10," in line]
        self.assertEqual(quiet.returncode, 0, (err[-2000:], said[-20:]))
        results = []
        for f in floods:
            self.tell_flood(f, "stop")
            f.wait(timeout=120)
            out = f.stdout.read()
            f.stdout.close()
            f.stderr.close()
            results.append(json.loads(out))
        self.assertTrue(still_flooding, results)
        self.assertGreater(sum(r["answered"] for r in results), 1000, results)
        self.assertEqual(len(rounds), 5, (rounds, results))
        auths = sorted(r["auth"] for r in rounds)
        helos = sorted(r["helo"] for r in rounds)
        helps = sorted(r["help"] for r in rounds)
        print("quiet user: auth %r, helo %r, help %r" % (auths, helos, helps), file=sys.stderr)
        # The aim is a second at most. Each user's share of a turn of the
        # loop keeps the turns short: medians 20-80 ms, and 0.07-0.6 s on two
        # cores beside five busy loops (with every user's packets read in
        # each turn: 0.6-0.9 s, and 3-5.6 s on those two cores). The bounds
        # leave a loaded host room.
        median = lambda waits: waits[len(waits) // 2]
        for step, waits in (("login", auths), ("cli.helo", helos), ("help", helps)):
            self.assertLess(median(waits), 1.5, (step, waits))
        self.assertLess(max(auths + helos + helps), 15.0, (auths, helos, helps))
        closed = [line for line in agent.log_text()[logged:].splitlines()
                  if "memory budget" in line and "(uid=10," in line]
        self.assertEqual(closed, [])
        self.assert_answers(agent, worker)

    def test_oversized_packet_from_the_panel_drops_the_link_once(self):
        sim, agent = self.started(qvcp_server_max_packet="1048576")
        worker = agent.wait_worker()
        mark = sim.mark()
        logged = len(agent.log_text())
        # A header that announces 0xFFFFFFF0 bytes, and the first of them.
        sim.send(op="raw", hex="0c000800f0ffffff00000000020000004e4f2e53554348" + "00" * 4096)
        agent.wait_log(r"Error while processing Qvcp Packet: Packet too large \(command 8 bytes, data "
                       r"4294967280 bytes\)", after=logged)
        sim.wait_packet("SYSINFO", start=mark)
        self.assertEqual(agent.log_text()[logged:].count("Packet too large"), 1)
        # The largest allowed packet still passes.
        sim.send(op="send", cmd="QV.panel.settings", text=json.dumps({"crashReportEnabled": "yes", "pad": "x" * 1048000}), task=4)
        sim.wait_packet("QV.panel.settings.status", start=mark)
        self.assert_answers(agent, worker)

    def test_malformed_payload_leaves_no_secret_in_the_log(self):
        sim, agent = self.started()
        worker = agent.wait_worker()
        # The secret's dash: no random temporary name in the log holds it.
        broken = ['{"name":"u3","password":"P-WA777', '{"password":"P-WA; 777\x01"}']
        mark = sim.mark()
        for task, text in enumerate(broken, 1):
            sim.send(op="send", cmd="QV.panel.settings", text=text, task=task)
            status = sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == "QV.panel.settings.status"
                              and e["task"] == task, start=mark)
            self.assertIn("parse error at line 1, column ", status["json"]["detail"])
            self.assertNotIn("P-WA", status["json"]["detail"])
        self.raw(packet("auth", broken[0]))
        self.wait_count(agent, "parse error at line 1, column ", 5)
        self.assertNotIn("P-WA", agent.log_text())
        self.assert_answers(agent, worker)

    def test_refusal_flood_closes_each_connection_and_is_logged_by_count(self):
        sim, agent = self.started()
        worker = agent.wait_worker()
        logged = len(agent.log_text())
        got = self.raw(packet("auth", json.dumps({"service": "backup"})), count=300)
        # Each refused connection is closed; none is answered.
        self.assertEqual(got, {"closed": 300, "answered": 0})
        # One line per 10 s of refusals (the flood takes about one).
        refusals = agent.log_text()[logged:].count("QvcpServiceAuth failed")
        self.assertIn(refusals, (1, 2), agent.log_text()[logged:][:2000])
        # Read at accept: the peer's own id, not that of a socket already gone.
        self.assertIn("needs to run as root user (uid=%d, pid=" % NOBODY, agent.log_text()[logged:])
        self.assertNotIn("4294967295", agent.log_text()[logged:])
        self.assert_answers(agent, worker)

    def test_flood_of_bad_first_packets_is_closed_and_leaves_the_log_alone(self):
        # Malformed authentication packets and headers each logged a line,
        # some at ERR or EMERG with a backtrace (1.3-2.0 MB/s from one user),
        # and a binary "auth" was never answered nor closed.
        def wire(cmd, data, version=1, fmt=1, declared=None):
            cmd, data = cmd.encode(), data.encode()
            size = len(data) if declared is None else declared
            return (bytes([4 | version << 3, 0]) + len(cmd).to_bytes(2, "little") + size.to_bytes(4, "little")
                    + bytes(4) + bytes([fmt << 1, 0, 0, 0]) + cmd + data)
        sim, agent = self.started()
        worker = agent.wait_worker()
        logged = len(agent.log_text())
        cases = [
            ("binary auth", wire("auth", '{"service":"cli"}', fmt=0)),
            ("no JSON", wire("auth", "{not json")),
            ("ill-typed", wire("auth", '{"service":5}')),
            ("bad version", wire("auth", "{}", version=2)),
            ("too large", wire("auth", "", declared=1 << 20)),
        ]
        for name, data in cases:
            with self.subTest(name):
                self.assertEqual(self.raw(data, count=200), {"closed": 200, "answered": 0})
        text = agent.log_text()[logged:]
        own = [line for line in text.splitlines() if "uid=%d" % NOBODY in line and "[DEBUG]" not in line]
        # A few lines per kind and interval, each with the count it stands for.
        self.assertLess(len(own), 20, "\n".join(own[:40]))
        self.assertNotIn("[ERR]", text, text[:3000])
        self.assertNotIn("[EMERG]", text, text[:3000])
        self.assertNotIn("Uncaught", text)
        self.assert_answers(agent, worker)

    def test_task_ids_of_one_user_do_not_capture_another_users_answer(self):
        sim, agent = self.started()
        worker = agent.wait_worker()
        tool = os.path.join(self.tools, "panelsim", "cliclient.py")
        procs = {}
        mark = sim.mark()
        for user in ("nobody", "root"):
            # Nobody's command stays unanswered for as long as the test runs.
            argv = [PYTHON, tool, "--task", "1", "--timeout", "600", "--wait", "600", self.socket_path, "--",
                    "domains", "list"]
            if user != "root":
                argv = ["runuser", "-u", user, "--"] + argv
            procs[user] = subprocess.Popen(argv, text=True,
                                           stdout=subprocess.PIPE if user == "root" else subprocess.DEVNULL)
            self.addCleanup(procs[user].kill)
            sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == "cli.domains.get"
                     and e["json"]["username"] == user, start=mark)
        forwarded = {p["json"]["username"]: p["task"] for p in sim.packets("cli.domains.get", start=mark)}
        self.assertNotEqual(forwarded["root"], forwarded["nobody"])
        logged = len(agent.log_text())
        sim.send(op="send", cmd="cli.domains.get.status", task=forwarded["root"], data={"success": True, "n": 0})
        out, _ = procs["root"].communicate(timeout=2 * WAIT)
        self.assertEqual(json.loads(out)["data"], {"success": True, "data": {"success": True, "n": 0}})
        # An answer nobody waits for is another user's data: DEBUG at most.
        sim.send(op="send", cmd="cli.domains.get.status", task=1, data={"success": True, "secret": "s3"})
        line = agent.wait_log(r".*TaskId for async cli answer not found.*", after=logged).group(0)
        self.assertIn("[DEBUG]", line)
        self.assertIsNone(procs["nobody"].poll())
        self.assert_answers(agent, worker)

    def test_answers_a_client_never_reads_are_bounded(self):
        sim, agent = self.started()
        worker = agent.wait_worker()
        before = vmrss_kb(worker)
        logged = len(agent.log_text())
        proc = subprocess.Popen(["runuser", "-u", "nobody", "--", PYTHON, self.noread_script, self.socket_path,
                                 "700", "60000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        self.assertEqual(proc.stdout.readline().strip(), "sent")
        # Commands wait for their user's turn on the job threads: the
        # answers left unread or the commands waiting behind them reach
        # their bound first, whichever it is closes the connection.
        agent.wait_log(r"Closing connection \(uid:%d\): more than 33554432 bytes of output waiting for "
                       r"the peer|Closing local QVCP connection \(uid=%d, pid=\d+\): a packet of \d+ bytes "
                       r"would pass the memory budget" % (NOBODY, NOBODY), after=logged)
        # 42 MB of answers were asked for; at most 32 MiB are ever held.
        self.assertLess(vmrss_kb(worker) - before, 48 * 1024)
        out, _ = proc.communicate("\n", timeout=2 * WAIT)
        self.assertLess(int(out.split()[-1]), 40 << 20)
        self.assertLessEqual(agent.log_text()[logged:].count("bytes of output waiting"), 1)
        self.assert_answers(agent, worker)

    def hold(self, user, count, seconds):
        argv = [PYTHON, self.hold_script, self.socket_path, str(count), str(seconds)]
        if user != "root":
            argv = ["runuser", "-u", user, "--"] + argv
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        self.assertEqual(proc.stdout.readline().strip(), "open")
        return proc

    def started_with_descriptors(self, limit):
        """The agent under a hard descriptor limit it cannot raise."""
        sim = self.sim()
        agent = self.agent(sim, user="daemon")  # not the attacker: see started()
        agent.start(nofile=limit)
        return self.ready(sim, agent)

    def test_unauthenticated_connections_are_capped_per_user_and_timed_out(self):
        sim, agent = self.started_with_descriptors(1024)
        worker = agent.wait_worker()
        logged = len(agent.log_text())
        flood = self.hold("nobody", 100, WAIT)
        # Meanwhile root's command line and the panel are served.
        self.assert_answers(agent, worker)
        mark = sim.mark()
        sim.send(op="send", cmd="QV.panel.settings", data={"crashReportEnabled": "yes"}, task=9)
        sim.wait_packet("QV.panel.settings.status", start=mark)
        closed = json.loads(flood.communicate(timeout=2 * WAIT)[0])
        self.assertNotIn(None, closed)
        # No connection that waited for the 5 s deadline ends before it.
        at_once = [t for t in closed if t < 5]
        later = [t for t in closed if t >= 5]
        self.assertEqual(len(later), 32, closed)
        self.assertEqual(len(at_once), 68, closed)
        # 5 s deadline, and at most 5 s of lingering for a silent peer: far
        # below the hold's minute, which is what an unbounded wait would show.
        self.assertLess(max(later), 30)
        text = agent.log_text()[logged:]
        self.assertEqual(text.count("Refusing local QVCP connection (uid=%d, pid=" % NOBODY), 1)
        self.assertEqual(text.count("not authenticated within 5 s"), 1)
        self.assert_answers(agent, worker)

    def test_local_connections_leave_descriptors_for_the_server_link(self):
        sim, agent = self.started_with_descriptors(1024)
        worker = agent.wait_worker()
        logged = len(agent.log_text())
        flood = self.hold("root", 1000, 8)
        agent.wait_log(r"Refusing local QVCP connection \(uid=0, pid=\d+\): descriptors are kept for the "
                       r"server link", after=logged)
        descriptors = len(os.listdir("/proc/%d/fd" % worker))
        self.assertLessEqual(descriptors, 1024 - 128)
        # The link is dropped and made again while the flood holds its share.
        mark = sim.mark()
        sim.send(op="close")
        sim.wait_packet("SYSINFO", start=mark)
        self.assertNotIn("Too many open files", agent.log_text()[logged:])
        flood.communicate(timeout=2 * WAIT)
        self.assert_answers(agent, worker)

    def test_planted_segment_steers_neither_status_stop_nor_start(self):
        sim = self.sim()
        agent = self.agent(sim, user="nobody", group="nogroup")
        run_dir = os.path.join(agent.dir, "run")
        os.chmod(agent.dir, 0o755)
        os.chmod(run_dir, 0o755)
        victim = subprocess.Popen(["sleep", "60"])
        self.addCleanup(victim.kill)
        plant = subprocess.Popen(["runuser", "-u", "nobody", "--", PYTHON, self.plant_script, run_dir,
                                  str(victim.pid)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(plant.kill)
        self.assertEqual(plant.stdout.readline().strip(), "planted")
        foreign = "not made by this daemon (owner uid %d, creator uid %d, mode 0644)" % (NOBODY, NOBODY)

        status = agent.run("-s")
        self.assertEqual(status.returncode, 71, status.stdout + status.stderr)
        self.assertIn(foreign, status.stderr)
        self.assertNotIn(str(victim.pid), status.stdout)
        stop = agent.run("-k", "stop")
        self.assertEqual(stop.returncode, 71, stop.stdout + stop.stderr)
        self.assertIsNone(victim.poll())

        # The agent starts all the same and removes the planted segment.
        agent.start()
        self.ready(sim, agent)
        agent.wait_log(r"Removing a shared memory segment not made by us \(owner uid %d" % NOBODY)
        status = agent.run("-s")
        self.assertEqual((status.returncode, status.stdout.strip().splitlines()[-1]),
                         (0, "Process ID: %d" % agent.proc.pid))
        self.assert_answers(agent, agent.wait_worker())
        plant.communicate("\n", timeout=WAIT)
        self.assertIsNone(victim.poll())

    def test_numbers_no_integer_holds_get_an_invalid_argument_reply(self):
        sim, agent = self.started()
        worker = agent.wait_worker()
        requests = [
            ("webterm.start", {"action": "shell", "random": 1e300, "remoteIp": "127.0.0.1"}),
            ("QV.webspace.exec", {"random": 1e300, "cmd": "true", "args": [], "cwd": "/", "username": "nobody",
                                  "rhost": "127.0.0.1", "ruser": "u"}),
        ]
        for task, (cmd, data) in enumerate(requests, 60):
            with self.subTest(cmd=cmd):
                mark = sim.mark()
                sim.send(op="send", cmd=cmd, data=data, task=task)
                status = sim.wait_packet(cmd + ".status", start=mark)
                self.assertEqual(status["task"], task)
                self.assertIn("Number out of range for '", status["json"]["detail"])
        self.assert_answers(agent, worker)

    def test_invalid_byte_settings_are_refused_when_the_configuration_is_read(self):
        for key, value in [("qvcp_local_max_packet", "lots"), ("qvcp_local_max_packet", "0"),
                           ("qvcp_server_max_packet", "4294967296"), ("qvcp_server_max_held", "-1")]:
            with self.subTest(key=key, value=value):
                agent = self.agent(None, **{key: value})
                # The worker used to refuse it later, with exit 68.
                out = agent.run("-s")
                self.assertEqual(out.returncode, 64, out.stdout + out.stderr)
                self.assertIn("Invalid %s: '%s' (a number of bytes from 1 to 4294967295)" % (key, value),
                              out.stdout + out.stderr)

    def test_missing_system_bus_is_an_error_once(self):
        sim, agent = self.started()
        line = agent.wait_log(r".*Failed to connect to dBus.*").group(0)
        if "Connected to dBus!" in agent.log_text():
            self.skipTest("this machine has a system bus")
        self.assertIn("[ERR]", line)
        # The retries come after 0.5, 1 and 2 s: each one at DEBUG.
        self.wait_count(agent, "Failed to connect to dBus", 3)
        text = agent.log_text()
        self.assertEqual(text.count("[ERR] Failed to connect to dBus"), 1)
        self.assertEqual(text.count("[DEBUG] Failed to connect to dBus"), text.count("Failed to connect to dBus") - 1)


if __name__ == "__main__":
    unittest.main()
