#!/usr/bin/python3
"""qvpolicyd as a program, run as root with user nobody: its command line,
the policy-delegation service (policyclient.py, an independent client),
socketmap lookups (postfix's own postmap) and the agent link (the Python
QVCP peer listening as the agent).

QVPOLICYD names the binary (default build/bin/qvpolicyd).
"""

import ctypes
import os
import random
import re
import resource
import shutil
import signal
import socket
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from policyclient import PolicyClient, encode, request_for  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "qvcppeer"))
from agentpeer import Agent  # noqa: E402
from daemontest import IN_CI, WAIT, int_until_end, listening, need, wait_until  # noqa: E402,F401

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
QVPOLICYD = os.environ.get("QVPOLICYD", os.path.join(ROOT, "build", "bin", "qvpolicyd"))

DUNNO = "action=DUNNO\n\n"
# Set in the private network namespace that a test re-runs itself in.
NETNS_MARK = "QVPOLICYD_TEST_NETNS"
# The host's own LAN address there.
LAN = "10.77.0.1"

# Held connections stay held only while they go on talking: the daemon ends
# a policy connection without a complete request after 10 s, and a lookup
# connection it has answered and shut down after 5 s of silence (30 s at
# most). So the holders below send an empty line (a whole policy request,
# answered and then idle) at once and every second after, until their
# standard input ends; a loaded machine may take many seconds between the
# first connection and the last.
KEEP_TALKING = """
import select
def keep_talking(socks, until=None):
    last = [0.0]
    def tick():
        if time.monotonic() - last[0] < 1:
            return
        last[0] = time.monotonic()
        for s in socks:
            try:
                s.send(b"\\n")
            except OSError:
                pass
    if until is None:
        return tick
    while not select.select([until], [], [], 0.2)[0]:
        tick()
    until.read()
"""

# argv: address (a socket path, or host:port for TCP), connections, refusals
# to wait for. Opens the connections (each sends an empty line, so a TCP
# listener accepts it), prints "refused enough" once that many were closed by the
# daemon, and holds the rest until its standard input ends.
FLOOD_AND_HOLD = """
import socket, sys, time
""" + KEEP_TALKING + """
address, n, want = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
held = []
closed = set()
tick = keep_talking(held)
for i in range(n):
    if address.startswith("/"):
        s = socket.socket(socket.AF_UNIX)
        s.connect(address)
    else:
        host, port = address.rsplit(":", 1)
        s = socket.create_connection((host, int(port)))
    try:
        s.sendall(b"\\n")
    except (BrokenPipeError, ConnectionResetError):
        closed.add(i)
    s.setblocking(False)
    held.append(s)
    tick()
deadline = time.monotonic() + 60
while len(closed) < want and time.monotonic() < deadline:
    tick()
    for i, s in enumerate(held):
        try:
            if s.recv(1) == b"":
                closed.add(i)
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed.add(i)
    time.sleep(0.02)
print("refused enough" if len(closed) >= want else "refused %d" % len(closed), flush=True)
keep_talking(held, sys.stdin)
"""

# argv: lookup socket path, connections. Each connection asks one lookup
# (answered, so the daemon waits up to 30 s for its close), prints "held"
# once every answer came, and keeps them open until its standard input ends.
LOOKUPS_AND_HOLD = """
import socket, sys, time
""" + KEEP_TALKING + """
path, n = sys.argv[1], int(sys.argv[2])
held = []
for i in range(n):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(b"6:user x,")
    held.append(s)
for s in held:
    s.settimeout(60)
    assert s.recv(64) == b"9:NOTFOUND ,"
print("held", flush=True)
keep_talking(held, sys.stdin)
"""

# argv: host:port, refusals to wait for, the bytes each connection sends,
# then who:count pairs, who being a uid or an IPv4 source address. Run as
# root: opens a uid's connections with that uid as its effective one (so the
# kernel's socket table names it), a source address's from that address; a
# connection that ends without a byte of answer was refused. Prints, once
# that many were refused, who:refused for each with a refused one, and holds
# the rest open until its standard input ends.
ACCOUNTS_AND_HOLD = """
import os, socket, sys, time
""" + KEEP_TALKING + """
host, port = sys.argv[1].rsplit(":", 1)
want, payload = int(sys.argv[2]), sys.argv[3].encode()
held = []
answered_ones = []
tick = keep_talking(answered_ones)
for spec in sys.argv[4:]:
    who, n = spec.rsplit(":", 1)
    source = (who, 0) if "." in who else None
    os.seteuid(0 if source else int(who))
    for _ in range(int(n)):
        s = socket.create_connection((host, int(port)), source_address=source)
        s.sendall(payload)
        s.setblocking(False)
        held.append([who, s, False])
        answered_ones.append(s)
        tick()
    os.seteuid(0)
refused = {}
ended = []
deadline = time.monotonic() + 60
while sum(refused.values()) < want and time.monotonic() < deadline:
    tick()
    for entry in held:
        who, s, answered = entry
        if s is None:
            continue
        try:
            data = s.recv(4096)
        except BlockingIOError:
            continue
        except ConnectionResetError:
            data = b""
        if data:
            entry[2] = True
            continue
        if not answered:
            refused[who] = refused.get(who, 0) + 1
            answered_ones.remove(s)
        # Still held open: an answered lookup keeps its place while it talks.
        ended.append(s)
        entry[1] = None
    time.sleep(0.02)
print(" ".join("%s:%d" % (who, n) for who, n in sorted(refused.items())), flush=True)
keep_talking(answered_ones, sys.stdin)
"""


def unit_address_families():
    """The address families the installed unit lets the daemon use."""
    with open(os.path.join(ROOT, "etc", "systemd", "qvpolicyd.service.in")) as f:
        for line in f:
            if line.startswith("RestrictAddressFamilies="):
                return line.split("=", 1)[1].split()
    raise AssertionError("the unit restricts no address families")


def restrict_address_families(families):
    """What systemd's RestrictAddressFamilies does, for this process and what
    it runs: socket() of any other family fails with EAFNOSUPPORT."""
    numbers = {"AF_UNIX": 1, "AF_INET": 2, "AF_INET6": 10, "AF_NETLINK": 16}
    arch, nr_socket = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}[os.uname().machine]

    class Filter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                    ("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Filter))]
    load, jeq, ret = 0x20, 0x15, 0x06
    allowed = [numbers[f] for f in families]
    n = len(allowed)
    # Offsets: jumps count from the next instruction; the last two are
    # "refuse" and "allow".
    code = [(load, 0, 0, 4), (jeq, 0, 3 + n + 1, arch), (load, 0, 0, 0), (jeq, 0, 1 + n + 1, nr_socket),
            (load, 0, 0, 16)]
    code += [(jeq, n - i, 0, family) for i, family in enumerate(allowed)]
    code += [(ret, 0, 0, 0x00050000 | 97), (ret, 0, 0, 0x7FFF0000)]
    prog = (Filter * len(code))(*[Filter(*c) for c in code])
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")
    if libc.prctl(22, 2, ctypes.byref(Program(len(code), prog)), 0, 0) != 0:  # seccomp filter
        raise OSError(ctypes.get_errno(), "PR_SET_SECCOMP")


def free_port():
    """A free port below 1024: the daemon's TCP listeners take no other."""
    for _ in range(200):
        port = random.randrange(600, 1024)
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            s = socket.socket(family)
            try:
                s.bind((host, port))
            except OSError:
                break
            finally:
                s.close()
        else:
            return port
    raise AssertionError("no free port below 1024")


def readme_line(name, replacements):
    """The README's line that sets name in main.cf, with the test's paths."""
    with open(os.path.join(ROOT, "README.md")) as f:
        for line in f:
            if line.strip().startswith(name + " ="):
                line = line.strip()
                for old, new in replacements:
                    line = line.replace(old, new)
                return line
    raise AssertionError("the README names no %s line" % name)


# A private postfix in the test's mount namespace: what local mail passes
# (pickup, cleanup with its milters, qmgr); every mail is discarded.
MASTER_CF = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
proxymap  unix  -       -       n       -       -       proxymap
anvil     unix  -       -       n       -       1       anvil
postlog   unix-dgram n  -       n       -       1       postlogd
"""


def passwd_overlay(top):
    """Shell lines that show /etc through an overlay whose passwd adds the
    lines of $ACCOUNTS. A file bound over /etc/passwd comes undone whenever
    a process elsewhere renames a new passwd into /etc (useradd in a test
    beside), and its accounts vanish halfway."""
    return """
        mkdir -p {0} && mount -t tmpfs -o mode=0755 tmpfs {0}
        mkdir {0}/upper {0}/work
        {{ cat /etc/passwd; printf '%s\\n' "$ACCOUNTS"; }} > {0}/upper/passwd
        chmod 644 {0}/upper/passwd
        mount -t overlay overlay -o lowerdir=/etc,upperdir={0}/upper,workdir={0}/work /etc
    """.format(top)


def netstring(text):
    data = text.encode()
    return b"%d:%s," % (len(data), data)


class Case(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")
        top = tempfile.mkdtemp(prefix="qvpolicyd-")
        self.addCleanup(shutil.rmtree, top, True)
        self.use_dir(top)

    def use_dir(self, path):
        """All of a daemon's files below path (a test may run several in turn)."""
        os.makedirs(path, exist_ok=True)
        self.dir = path
        os.chmod(self.dir, 0o755)
        self.dbdir = os.path.join(self.dir, "db")
        os.mkdir(self.dbdir)
        shutil.chown(self.dbdir, "nobody", "nogroup")
        self.db = os.path.join(self.dbdir, "qvpolicyd.db")
        self.policy_sock = os.path.join(self.dir, "policy.sock")
        self.lookup_sock = os.path.join(self.dir, "lookup.sock")
        self.agent_sock = os.path.join(self.dir, "agent.sock")
        self.log = os.path.join(self.dir, "qvpolicyd.log")
        # The worker writes the local submission table; postfix reads it as the submitter.
        submit = os.path.join(self.dir, "submit")
        os.mkdir(submit)
        shutil.chown(submit, "nobody", "nogroup")
        self.submit_map = os.path.join(submit, "qvpolicyd.atlimit")
        self.milter_sock = os.path.join(self.dir, "milter.sock")

    def conf(self, **changes):
        settings = {
            "pid_file": os.path.join(self.dir, "qvpolicyd.pid"),
            "log_file": self.log,
            "log_level": "debug",
            "user": "nobody",
            "group": "nogroup",
            "db_name": self.db,
            "qvcp_local": "socket:" + self.agent_sock,
            "sock_addr": "socket:" + self.policy_sock,
            "lookup_sock_addr": "socket:" + self.lookup_sock,
            "local_submit_map": self.submit_map,
            "milter_sock_addr": "socket:" + self.milter_sock,
        }
        settings.update(changes)
        path = os.path.join(self.dir, "qvpolicyd.conf")
        with open(path, "w") as f:
            for k, v in settings.items():
                f.write("%s = %s\n" % (k, v))
        return path

    def cli(self, *args):
        r = subprocess.run([QVPOLICYD, *args], capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr

    def start(self, soft_nofile=None, families=None, accounts=(), **changes):
        """qvpolicyd -d (foreground) with this configuration, and with only
        these address families when given; accounts: more passwd lines, seen
        by the daemon alone (in a mount namespace of its own). Returns its
        process."""
        conf = self.conf(**changes)
        command = [QVPOLICYD, "-d", "-f", conf]
        env = None
        if accounts:
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                       passwd_overlay(os.path.join(self.dir, "daemon-etc")) + 'exec "$0" "$@"'] + command
            env = dict(os.environ, ACCOUNTS="\n".join(accounts))

        def limit():
            if soft_nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE,
                                   (soft_nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
            if families is not None:
                restrict_address_families(families)
        console = os.path.join(self.dir, "console.out")
        with open(console, "w") as out:
            proc = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, preexec_fn=limit, env=env)
        self.addCleanup(self._stop, proc, console)
        wait_until(lambda: "forked into child process" in self.read_log() or proc.poll() is not None,
                   what="the worker")
        self.assertIsNone(proc.poll(), self.read_log())
        addresses = (changes.get("sock_addr", "socket:" + self.policy_sock),
                     changes.get("lookup_sock_addr", "socket:" + self.lookup_sock))
        sockets = [a[len("socket:"):] for a in addresses if str(a).startswith("socket:")]
        wait_until(lambda: all(listening(p) for p in sockets) or proc.poll() is not None,
                   what="the listening sockets")
        return proc

    def _stop(self, proc, console):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        # A sanitizer build reports on the console of -d.
        with open(console) as f:
            console = f.read()
        self.assertNotIn("Sanitizer", console, console[-3000:])

    def read_log(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def agent(self, user=None):
        a = Agent(self.agent_sock, user, auto=["auth=auth_ok"])
        self.addCleanup(a.stop)
        return a

    def with_local_mail(self, mail, limit, **start_args):
        """The daemon and its agent, with local submission's tools at hand and
        `mail` held to `limit` mails an hour: (agent, daemon)."""
        for tool in ("sendmail", "setpriv", "unshare"):
            need(tool)
        agent = self.agent()
        proc = self.start(**start_args)
        agent.packet("auth")
        self.assertTrue(agent.ask("policy.set", {"mail": mail, "interval1": 60, "limit1": limit})["success"])
        return agent, proc

    def sql(self, statement):
        with sqlite3.connect(self.db, timeout=WAIT) as c:
            return c.execute(statement).fetchall()

    def children(self, proc):
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            return [int(p) for p in f.read().split()]

    def worker_pid(self, proc):
        pids = self.children(proc)
        self.assertEqual(len(pids), 1)
        return pids[0]

    def postmap(self, key, postdrop=False, address=None, user=None):
        cf = os.path.join(self.dir, "cf")
        os.makedirs(cf, exist_ok=True)
        open(os.path.join(cf, "main.cf"), "a").close()
        table = "socketmap:%s:user" % (address or "unix:" + self.lookup_sock)
        args = ["postmap", "-c", cf, "-q", key, table]
        if postdrop:
            args = ["setpriv", "--regid=postdrop", "--clear-groups"] + args
        elif user is not None:
            args = ["setpriv", "--reuid=%d" % user, "--regid=65534", "--clear-groups"] + args
        r = subprocess.run(args, capture_output=True, text=True, timeout=WAIT)
        return r.returncode, r.stdout.strip(), r.stderr


    def local_sendmail(self, senders, accounts=(), headers="", checks=True, submit_map=None):
        """Each sender runs postfix's own sendmail once, wired as the README
        says (its main.cf lines with this test's table and milter), in a
        mount namespace with a postfix of its own running (pickup, cleanup,
        qmgr; every mail discarded). A sender is a login (one recipient) or
        (login, recipients): their number, or a list of addresses. Each mail sendmail takes is waited for until
        cleanup is done with it, so the milter has counted it before the
        next sendmail. accounts: more passwd lines there; headers: put
        before each message's own (a user's forgeries); submit_map: the table
        postfix reads in place of the daemon's. Returns the lines
        "<login> rc=<exit>", "queued <n>" (mails that went on) and "held
        <n>" (mails the milter put on hold), and sendmail's standard error
        with postfix's log. checks=False leaves the header_checks line out."""
        entries = []
        for sender in senders:
            login, n = (sender, 1) if isinstance(sender, str) else sender
            entries.append("%s:%s" % (login, n if isinstance(n, int) else ",".join(n)))
        script = """
            set -u
            %s
            cp -a /etc/postfix "$TOP/etc-postfix"
            mount -t tmpfs -o mode=0755 tmpfs /etc/postfix
            cp -a "$TOP/etc-postfix/." /etc/postfix/
            rm -f /etc/postfix/main.cf
            mount -t tmpfs -o mode=0755 tmpfs /var/spool/postfix
            mount -t tmpfs -o mode=0755 tmpfs /var/lib/postfix
            chown postfix /var/lib/postfix
            printf '%%s\\n' 'compatibility_level = 3.6' 'myhostname = host.example.test' \\
                'mydomain = example.test' 'mydestination =' 'inet_interfaces = loopback-only' \\
                "maillog_file = $MAILLOG" "maillog_file_prefixes = $TOP" 'default_transport = discard' 'local_transport = discard' \\
                'relay_transport = discard' 'alias_maps =' 'alias_database =' \\
                "$SUBMIT_LINE" "$MILTER_LINE" "$CHECKS_LINE" > /etc/postfix/main.cf
            printf '%%s' "$MASTER_CF" > /etc/postfix/master.cf
            postfix start >>"$ERRFILE" 2>&1 || { cat "$ERRFILE" >&2; exit 3; }
            stop() {
                postfix stop >/dev/null 2>&1
                for i in $(seq 600); do
                    pid=$(cat /var/spool/postfix/pid/master.pid 2>/dev/null) || break
                    kill -0 $pid 2>/dev/null || break
                    sleep 0.1
                done
            }
            trap stop EXIT
            passed() { echo $(( $(grep -c 'qmgr\\[[0-9]*\\]: [0-9A-F]*: from=' "$MAILLOG") + $(grep -c 'milter-hold' "$MAILLOG") )); }
            taken=0
            for entry in %s; do
                login=${entry%%%%:*}
                given=${entry##*:}
                case $given in
                    *@*) rcpts=${given//,/ } ;;
                    *) rcpts=$(seq -f "r%%g@remote.test" $given) ;;
                esac
                rc=0
                printf '%%sSubject: t\\n\\nhi\\n' "$HEADERS" | setpriv --reuid=$login --regid=$(id -g $login) --clear-groups \\
                    /usr/sbin/sendmail -f $login@host.example.test $rcpts 2>>"$ERRFILE" || rc=$?
                echo "$login rc=$rc"
                if [ $rc = 0 ]; then
                    taken=$((taken + 1))
                    for i in $(seq %d); do [ $(passed) -ge $taken ] && break; sleep 0.1; done
                fi
            done
            echo "queued $(grep -c 'qmgr\\[[0-9]*\\]: [0-9A-F]*: from=' "$MAILLOG")"
            echo "held $(grep -c 'milter-hold' "$MAILLOG")"
            cat "$ERRFILE" "$MAILLOG" >&2 2>/dev/null || true
        """ % (passwd_overlay(os.path.join(self.dir, "sendmail-etc")) if accounts else "",
               " ".join(entries), int(WAIT * 10))
        top = os.path.join(self.dir, "sendmail-run")
        shutil.rmtree(top, True)
        os.mkdir(top)
        env = dict(os.environ, ACCOUNTS="\n".join(accounts), TOP=top, HEADERS=headers,
                   CHECKS_LINE=readme_line("header_checks", [("/usr/share/quelvane/qvpolicyd-submitter.regexp",
                                                              os.path.join(ROOT, "etc", "qvpolicyd-submitter.regexp"))])
                   if checks else "", ERRFILE=os.path.join(top, "sendmail.err"),
                   MAILLOG=os.path.join(top, "maillog"), MASTER_CF=MASTER_CF,
                   SUBMIT_LINE=readme_line("authorized_submit_users",
                                           [("/var/lib/quelvane/submit/qvpolicyd.atlimit", submit_map or self.submit_map)]),
                   MILTER_LINE=readme_line("non_smtpd_milters",
                                           [("unix:private/qvpolicyd-milter", "unix:" + self.milter_sock)]))
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", script],
                           capture_output=True, text=True, timeout=WAIT * (len(senders) + 3), env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        # postfix's log and the daemon's, for the assertions' messages
        return r.stdout.split("\n")[:len(senders) + 2], r.stderr + "\n--- qvpolicyd\n" + self.read_log()[-4000:]


class CommandLine(Case):
    def test_option_errors_and_help(self):
        cases = [
            (["-s", "-k", "stop"], 64, "called with multiple commands (use '-h' for help)"),
            (["-k", "restart"], 64, "unknown command 'restart'"),
            (["-k"], 64, "option '-k' requires an argument."),
            (["-s", "dump"], 64, "too many arguments"),
            (["other"], 64, "unknown command 'other'"),
            (["-x"], 64, "unknown option '-x'"),
            (["--bogus"], 64, "unknown option '--bogus'"),
            (["-v", "-v"], 0, ""),
            (["-s", "-v"], 64, "called with multiple commands"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.cli(*args)
                self.assertEqual(rc, code, err)
                self.assertIn(text, err)
                if code == 64:
                    self.assertTrue(err.startswith("[ERROR] " + QVPOLICYD + ": "), err)
        rc, out, _ = self.cli("-s", "-h")
        self.assertEqual(rc, 0)
        self.assertIn("Usage: " + QVPOLICYD + " [options|command|cli-command]", out)
        self.assertIn("default: /etc/quelvane/qvpolicyd.conf", out)
        self.assertIn("  dump                 dump all users and statistics", out)
        self.assertIn("_" * 78, out)
        self.assertIn("default: /tmp/x.conf", self.cli("-f", "/tmp/x.conf", "-h")[1])
        self.assertIn("default: /etc/quelvane/qvpolicyd.conf", self.cli("-h", "-f", "/tmp/x.conf")[1])
        self.assertEqual(self.cli("-v")[1], "qvpolicyd version 3.3.0\n")

    def test_configuration_errors(self):
        conf = self.conf()
        with open(conf) as f:
            line = len(f.readlines()) + 1
        with open(conf, "a") as f:
            f.write("colour = red\n")
        rc, out, err = self.cli("-f", conf, "-s")
        self.assertEqual(rc, 64)
        self.assertIn("Error while loading configuration from '%s'" % conf, out + err)
        self.assertIn("line %d" % line, out + err)
        rc, out, err = self.cli("-f", self.conf(log_level="loud"), "-s")
        self.assertEqual(rc, 64)
        self.assertIn("Invalid log_level: loud", out + err)

    def test_status_without_daemon(self):
        rc, out, err = self.cli("-f", self.conf(), "-s")
        self.assertEqual(rc, 71)
        self.assertIn("Service not running?", err)
        rc, out, err = self.cli("-f", self.conf(), "-k", "stop")
        self.assertEqual(rc, 71)

    def test_dump(self):
        # An empty file: no schema, 64.
        open(self.db, "w").close()
        shutil.chown(self.db, "nobody", "nogroup")
        rc, out, err = self.cli("-f", self.conf(), "dump", "extra")
        self.assertEqual((rc, out), (64, ""))
        # At level debug the log lines go to standard error, never into the data.
        self.assertIn("Database not initialized", err)
        os.unlink(self.db)
        # A daemon creates the schema; the dump sums what the clean-up keeps.
        self.start()
        now = int(time.time())
        self.sql("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                 " U_LIMIT_2_LIMIT, U_SEND_STATUS, U_REJECTED_COUNT) VALUES ('b@x.test', 60, 100, -1, -1, 1, 4),"
                 " ('a@x.test', -1, 5, 1440, 500, 0, 0)")
        self.sql("INSERT INTO STATS VALUES (1, %d, 3, 0), (1, %d, 9, 0), (2, %d, 2, 0)"
                 % (now, now - 7200, now - 7200))
        # The dump only reads: it ran the clean-up and held the write lock
        # the worker's checks wait for. A file it cannot write changes
        # nothing for it.
        os.chmod(self.db, 0o444)
        rc, out, err = self.cli("-f", self.conf(), "dump")
        self.assertEqual(rc, 0, err)
        self.assertNotIn("DBCleanup triggered", err)
        self.assertEqual(out, "# User\tInterval_1\tLimit_1\tInterval_2\tLimit_2\tMails\tBlocked\tRejected_Mails\n"
                              "a@x.test\t-1\t5\t1440\t500\t2\tno\t0\n"
                              "b@x.test\t60\t100\t-1\t-1\t3\tyes\t4\n")
        self.assertEqual(self.sql("SELECT COUNT(*) FROM STATS"), [(3,)])

    def test_bad_socket_mode_ends_start_up(self):
        rc, out, err = self.cli("-d", "-f", self.conf(sock_mode="rw"))
        self.assertEqual(rc, 64)
        self.assertIn("sock_mode = 'rw': not an octal file mode", out + err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "qvpolicyd.pid")))


    def test_taken_port_ends_start_up_naming_the_key(self):
        """With SO_REUSEPORT the daemon started on a port that another root
        service held and took half of its connections."""
        for reuse in (False, True):
            holder = socket.socket()
            self.addCleanup(holder.close)
            if reuse:
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            port = free_port()
            holder.bind(("127.0.0.1", port))
            holder.listen()
            for key, other in (("sock_port", "lookup_sock_port"), ("lookup_sock_port", "sock_port")):
                with self.subTest(reuse=reuse, key=key):
                    rc, out, err = self.cli("-d", "-f", self.conf(
                        sock_addr="127.0.0.1", lookup_sock_addr="127.0.0.1",
                        **{key: str(port), other: str(free_port())}))
                    self.assertEqual(rc, 64, out + err)
                    self.assertIn("%s = '%d': the port is taken on 127.0.0.1 (held by uid 0)" % (key, port), out + err)
            holder.close()

    def test_ports_any_account_could_take_while_it_restarts_end_start_up(self):
        """A local account that looped on bind() took a TCP port above 1023
        while a restart left it free, and postfix talked to her."""
        for key, other in (("sock_port", "lookup_sock_port"), ("lookup_sock_port", "sock_port")):
            rc, out, err = self.cli("-d", "-f", self.conf(sock_addr="127.0.0.1", lookup_sock_addr="127.0.0.1",
                                                          **{key: "8385", other: str(free_port())}))
            self.assertEqual(rc, 64, out + err)
            self.assertIn("%s = '8385': any account can take a TCP port from 1024 up" % key, out + err)


    def test_tcp_listener_without_its_port_stops_the_start_naming_the_move(self):
        """An earlier version's file with a TCP address and the port left
        at its old default (8385, 8885) was moved to 785/786 without a word:
        postfix was refused, and any account could answer on the old port."""
        for key, old, postfix in (("sock_port", "8385", "check_policy_service"),
                                  ("lookup_sock_port", "8885", "socketmap: table")):
            with self.subTest(key=key):
                other = "lookup_sock_port" if key == "sock_port" else "sock_port"
                conf = self.conf(sock_addr="127.0.0.1", lookup_sock_addr="127.0.0.1", **{other: str(free_port())})
                rc, out, err = self.cli("-d", "-f", conf)
                self.assertEqual(rc, 64, out + err)
                new = "785" if key == "sock_port" else "786"
                # Both earlier defaults are named, each with the line it needs.
                self.assertIn("%s = '%s': not set: set the port postfix's %s names in this file; a file of a"
                              " release whose default was %s needs \"%s = %s\", one of a release whose default"
                              " was %s (which any account may take) needs a port below 1024, there as here"
                              % (key, new, postfix, new, key, new, old), out + err)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "qvpolicyd.pid")))


class Running(Case):
    def test_sockets_user_and_agent_auth(self):
        agent = self.agent()
        proc = self.start()
        st = os.stat(self.policy_sock)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o666)
        self.assertEqual((st.st_uid, st.st_gid), (shutil._get_uid("postfix"), shutil._get_gid("postfix")))
        st = os.stat(self.lookup_sock)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o660)
        self.assertEqual(st.st_gid, shutil._get_gid("postdrop"))
        # The worker runs as nobody for good; the database belongs to nobody.
        with open("/proc/%d/status" % self.worker_pid(proc)) as f:
            ids = {line.split(":")[0]: line.split()[1:] for line in f}
        nobody = str(shutil._get_uid("nobody"))
        nogroup = str(shutil._get_gid("nogroup"))
        self.assertEqual(ids["Uid"], [nobody] * 4)
        self.assertEqual(ids["Gid"], [nogroup] * 4)
        self.assertEqual(ids["Groups"], [nogroup])
        self.assertEqual(os.stat(self.db).st_uid, int(nobody))
        self.assertEqual(agent.packet("auth")["json"], {"service": "policy"})

    def test_commands_policy_service_and_reports(self):
        agent = self.agent()
        self.start()
        agent.packet("auth")
        self.assertEqual(agent.ask("policy.set", {"mail": "alice@example.test", "interval1": 60, "limit1": 2}),
                         {"mail": "alice@example.test", "success": True})
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        # Many requests on one connection, postfix 3.7's whole attribute set.
        self.assertEqual(client.ask(request_for("alice@example.test")), DUNNO)
        self.assertEqual(client.ask(request_for("alice@example.test"), crlf=True), DUNNO)
        self.assertEqual(client.ask(request_for("alice@example.test")),
                         "action=REJECT You have reached the configured limit of 2 mails per 60 minutes "
                         "(alice@example.test)\n\n")
        report = agent.packet("policy.status")
        self.assertEqual(report["json"], {"mail": "alice@example.test", "matchedLimit": "alice@example.test",
                                          "blockedStatus": True, "message": "Limit reached -> reject mail"})
        self.assertEqual(report["task"], 0)
        # Unknown users and requests without sasl_username are let through.
        self.assertEqual(client.ask(request_for("carol@example.test")), DUNNO)
        self.assertEqual(client.ask([("request", "smtpd_access_policy"), ("sender", "")]), DUNNO)
        self.assertEqual(agent.ask("policy.get", {"mail": "alice@example.test"}),
                         {"success": True, "data": [{"mail": "alice@example.test", "interval1": 60, "limit1": 2,
                                                     "interval2": -1, "limit2": -1, "sum": 2}]})
        # A raised limit: the next counted mail reports "allowed again".
        agent.ask("policy.set", {"mail": "alice@example.test", "interval1": 60, "limit1": 10})
        start = agent.mark()
        self.assertEqual(client.ask(request_for("alice@example.test")), DUNNO)
        self.assertEqual(agent.packet("policy.status", start)["json"]["rejectedCount"], 1)
        self.assertEqual(agent.ask("policy.remove", {"mail": "alice@example.test"}),
                         {"mail": "alice@example.test", "success": True})
        self.assertEqual(self.sql("SELECT count(*) FROM STATS"), [(0,)])

    def test_refused_reports_go_out_again_and_a_new_worker_reports_them(self):
        # The agent refused reports back while its link to the panel held no
        # more, and the daemon only logged it: the flag said "reported". Now
        # the flag goes back and the report is sent again until it is taken;
        # a worker that dies meanwhile leaves the next counted mail to report.
        agent = self.agent()
        proc = self.start()
        agent.packet("auth")
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        refusal = "The agent holds no more packets for the panel server; send it again later"

        def refuse(report):
            agent.send(op="send", cmd="policy.refused",
                       data={"cmd": "policy.status", "detail": refusal, "data": report["json"]})

        def flag():
            return self.sql("SELECT U_SEND_STATUS FROM USERS WHERE U_USER = 'bob@example.test'")

        agent.ask("policy.set", {"mail": "bob@example.test", "interval1": 60, "limit1": 1})
        self.assertEqual(client.ask(request_for("bob@example.test")), DUNNO)
        start = agent.mark()
        self.assertIn("REJECT", client.ask(request_for("bob@example.test")))
        report = agent.packet("policy.status", start)
        self.assertEqual(flag(), [(1,)])
        start = agent.mark()
        refuse(report)
        # Sent again on its own: once more refused, then taken.
        again = agent.packet("policy.status", start, timeout=WAIT + 2)
        self.assertEqual(again["json"], report["json"])
        start = agent.mark()
        refuse(again)
        self.assertEqual(agent.packet("policy.status", start, timeout=WAIT + 4)["json"], report["json"])
        wait_until(lambda: flag() == [(1,)], what="the flag set again")
        self.assertIn("it is sent again later", self.read_log())

        # Refused, then the agent goes away and the worker dies before it
        # could send the report again.
        start = agent.mark()
        self.sql("UPDATE USERS SET U_SEND_STATUS = 0")
        self.assertIn("REJECT", client.ask(request_for("bob@example.test")))
        report = agent.packet("policy.status", start)
        # Held still while the refusal and the agent's end wait for it, so
        # no resend can go out before the agent is gone.
        worker = self.worker_pid(proc)
        os.kill(worker, signal.SIGSTOP)
        refuse(report)
        agent.send(op="close")
        agent.stop()
        os.kill(worker, signal.SIGCONT)
        wait_until(lambda: flag() == [(0,)], what="the flag set back")
        os.kill(worker, signal.SIGKILL)
        wait_until(lambda: self.children(proc) not in ([], [worker]), what="a new worker")
        agent = self.agent()
        agent.packet("auth")
        # Answered once the new worker took the agent's welcome: a report
        # before that finds no link and waits for the next counted mail.
        self.assertTrue(agent.ask("policy.set", {"mail": "bob@example.test", "interval1": 60, "limit1": 1})["success"])
        client.close()
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        self.assertIn("REJECT", client.ask(request_for("bob@example.test")))
        self.assertEqual(agent.packet("policy.status")["json"]["blockedStatus"], True)
        wait_until(lambda: flag() == [(1,)], what="the flag set by the new worker")

    def test_socketmap_with_postmap(self):
        need("postmap")
        need("setpriv")
        self.start()
        self.sql("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                 " U_LIMIT_2_LIMIT) VALUES ('alice', 60, 2, -1, -1), ('off', -1, 5, -1, -1)")
        # Root's lookups on the UNIX socket do not count; postdrop's do.
        for _ in range(3):
            self.assertEqual(self.postmap("alice"), (0, "alice", ""))
        self.assertEqual(self.sql("SELECT count(*) FROM STATS"), [(0,)])
        self.assertEqual(self.postmap("alice", postdrop=True)[:2], (0, "alice"))
        self.assertEqual(self.postmap("alice", postdrop=True)[:2], (0, "alice"))
        rc, out, err = self.postmap("alice", postdrop=True)
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("permanent error: more than 2 mails sent within last 60 minutes", err)
        rc, out, err = self.postmap("off")
        self.assertIn("permanent error: email send limit reached", err)
        self.assertEqual(self.postmap("nobody"), (1, "", ""))
        self.assertEqual(sum(row[0] for row in self.sql("SELECT S_COUNT FROM STATS")), 2)

    def test_local_submission_at_her_limit_is_refused_by_sendmail(self):
        """sendmail on the host passed no policy service: a customer at her
        limit sent on with `sendmail -f`. Wired as the README says, the
        milter counts each mail postfix takes from sendmail and names her
        in the table once she is at her limit: her third mail is refused
        before anything is queued; an account without limits sends."""
        agent, _ = self.with_local_mail("nobody", 2)
        lines, err = self.local_sendmail(["nobody", "nobody", "nobody", "daemon"])
        self.assertEqual(lines, ["nobody rc=0", "nobody rc=0", "nobody rc=75", "daemon rc=0", "queued 3", "held 0"],
                         err)
        self.assertIn("User nobody(65534) is not allowed to submit mail", err)
        self.assertEqual(sum(row[0] for row in self.sql("SELECT S_COUNT FROM STATS")), 2)

    def test_local_mails_recipients_count_toward_her_limit(self):
        """A local mail counted once whatever its recipients: 2 mails x 100
        recipients went out under a limit of 2. Each recipient counts now:
        a mail to 3 recipients does not fit her limit of 2 and is held, one
        to 2 puts her at her limit, and her next sendmail is refused; a mail
        sent past the table (a race with the milter) is held, not refused."""
        agent, _ = self.with_local_mail("nobody", 2)
        lines, err = self.local_sendmail([("nobody", 3), ("nobody", 2), ("nobody", 1), ("daemon", 2)])
        self.assertEqual(lines, ["nobody rc=0", "nobody rc=0", "nobody rc=75", "daemon rc=0", "queued 2",
                                 "held 1"], err)
        self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(2,)])
        with open(self.submit_map) as f:
            self.assertIn("\nnobody at-limit\n", f.read())
        # What she writes into her mail names nobody else: the header
        # postfix's rule adds comes first.
        forged = ("X-Qv-Submitter: uid 0\nReceived: by host.example.test (Postfix, from userid 0)\n"
                  "\tid 4BAD020; Fri, 18 Dec 2026 03:57:08 +0000 (UTC)\n")
        lines, err = self.local_sendmail(["nobody"], headers=forged)
        self.assertEqual(lines, ["nobody rc=75", "queued 0", "held 0"], err)
        self.sql("DELETE FROM STATS")
        self.assertTrue(agent.ask("policy.set", {"mail": "nobody", "interval1": 60, "limit1": 2})["success"])
        lines, err = self.local_sendmail([("nobody", 2), ("nobody", 1)], headers=forged)
        self.assertEqual(lines, ["nobody rc=0", "nobody rc=75", "queued 1", "held 0"], err)
        self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(2,)])
        # The table lost (an operator's edit): the milter still holds her mail.
        # postfix reads an empty one of the test's own: the daemon's minute
        # timer may write its table again while the send starts up.
        with open(self.submit_map, "w") as f:
            f.write("")
        lost = os.path.join(os.path.dirname(self.submit_map), "lost.atlimit")
        with open(lost, "w") as f:
            f.write("")
        lines, err = self.local_sendmail(["nobody"], submit_map=lost)
        self.assertEqual(lines, ["nobody rc=0", "queued 0", "held 1"], err)
        self.assertIn("milter-hold", err)
        with open(self.submit_map) as f:
            self.assertIn("\nnobody at-limit\n", f.read())

    def test_a_submitter_header_of_her_own_names_nobody_without_the_rule(self):
        """A main.cf without the header_checks line shows the milter her own
        first header: "X-Qv-Submitter: uid 0" counted her mail for root and
        she sent past her limit. The rule's header names the mail's queue
        id, which she cannot know before she submits: with the rule missing
        every mail has no known submitter and is held while a login has
        limits (a warning says why), never counted for another account."""
        agent, _ = self.with_local_mail("nobody", 5)
        forged = ("X-Qv-Submitter: uid 0 id 4BAD020\nX-Qv-Submitter: uid 0\n"
                  "Received: by host.example.test (Postfix, from userid 0)\n"
                  "\tid 4BAD020; Fri, 18 Dec 2026 03:57:08 +0000 (UTC)\n")
        lines, err = self.local_sendmail([("nobody", 5), "nobody", "root"], headers=forged, checks=False)
        self.assertEqual(lines, ["nobody rc=0", "nobody rc=0", "root rc=0", "queued 0", "held 3"], err)
        self.assertEqual(self.sql("SELECT count(*) FROM STATS"), [(0,)])
        self.assertEqual(self.read_log().count("submitter unknown"), 3, err)
        self.assertEqual(len(re.findall(r"WARNING.*header_checks rule first", self.read_log())), 1, err)
        # Wired whole, the same forgeries name nobody: her 5 recipients
        # count for her and her next mail is refused.
        lines, err = self.local_sendmail([("nobody", 5), "nobody", "root"], headers=forged)
        self.assertEqual(lines, ["nobody rc=0", "nobody rc=75", "root rc=0", "queued 2", "held 0"], err)
        self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(5,)])

    def test_one_local_mail_fits_her_limit_and_counts_each_recipient_once(self):
        """A mail that took her to her limit was counted whole and sent: one
        sendmail to 10,000 recipients passed a limit of 100. A mail to more
        recipients than her room left is held, uncounted, as SMTP would
        refuse the RCPTs past it; the same address given twice, which
        postfix delivers once, counts once."""
        agent, _ = self.with_local_mail("nobody", 100)
        # 60 addresses given 121 times (postfix takes R1@ for r1@ too)
        twice = ["r%d@remote.test" % (i % 60) for i in range(120)] + ["R1@remote.test"]
        lines, err = self.local_sendmail([("nobody", 10000), ("nobody", twice), ("nobody", 40),
                                          ("nobody", 1), ("daemon", 200)])
        self.assertEqual(lines, ["nobody rc=0", "nobody rc=0", "nobody rc=0", "nobody rc=75", "daemon rc=0",
                                 "queued 3", "held 1"], err)
        self.assertIn("held: 10000 recipients exceed the room left", self.read_log())
        self.assertIn("nrcpt=60 ", err)
        self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(100,)])

    def test_milter_socket_bounds_its_peers_and_packets(self):
        """What reaches the milter socket is postfix's, but bounded: a peer
        other than root or the policy socket's owner is refused whatever
        the socket's mode; a packet of a size out of range ends its
        connection; one larger than the buffer is skipped and the
        connection goes on; half a packet held open keeps nobody waiting."""
        need("setpriv")
        self.start(milter_sock_mode="0666")
        wait_until(lambda: listening(self.milter_sock), what="the milter socket")
        negotiate = struct.pack(">IcIII", 13, b"O", 6, 0x3F, 0x1FFFFF)

        def connect():
            s = socket.socket(socket.AF_UNIX)
            self.addCleanup(s.close)
            s.settimeout(WAIT)
            s.connect(self.milter_sock)
            return s

        def read(s, n):
            data = b""
            while len(data) < n:
                chunk = s.recv(n - len(data))
                if not chunk:
                    break
                data += chunk
            return data

        held = connect()
        held.sendall(negotiate[:7])
        big = connect()
        big.sendall(struct.pack(">Ic", 0x7FFFFFFF, b"O"))
        self.assertEqual(big.recv(100), b"")
        s = connect()
        s.sendall(struct.pack(">Ic", 1 + 300000, b"L") + b"x" * 300000 + negotiate)
        self.assertEqual(read(s, 5), struct.pack(">Ic", 1, b"c"))
        self.assertEqual(read(s, 5)[4:], b"O")
        # A local account, with the socket open to all: not served.
        script = ("import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.settimeout(%r)\ns.connect(sys.argv[1])\n"
                  "try:\n s.sendall(bytes.fromhex(sys.argv[2]))\n print(len(s.recv(100)))\n"
                  "except (BrokenPipeError, ConnectionResetError):\n print(0)" % WAIT)
        r = subprocess.run(["setpriv", "--reuid=1", "--regid=1", "--clear-groups", sys.executable, "-c", script,
                            self.milter_sock, negotiate.hex()], capture_output=True, text=True, timeout=WAIT * 2)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "0"), r.stderr)
        self.assertIn("Milter connection of uid 1 refused", self.read_log())
        held.setblocking(False)
        self.assertRaises(BlockingIOError, held.recv, 1)

    def test_local_mail_is_not_lost_while_the_daemon_is_away(self):
        """postfix fails a submission (75, nothing queued) when a table of
        authorized_submit_users does not answer, and every local sendmail
        asked the daemon's socket. The README's lines ask a file and a
        milter that postfix passes by when it is away: with the daemon
        stopped, root's, a system account's, an unlimited customer's and a
        limited login's mail is queued; with its database locked, the
        limited login's mail is held, the others' taken."""
        agent, proc = self.with_local_mail("nobody", 5)
        customer = "cust:x:2001:65534::/nonexistent:/usr/sbin/nologin"
        locker = sqlite3.connect(self.db, timeout=WAIT, isolation_level=None)
        self.addCleanup(locker.close)
        locker.execute("BEGIN EXCLUSIVE")
        lines, err = self.local_sendmail(["root", "nobody", "cust"], [customer])
        locker.execute("ROLLBACK")
        self.assertEqual(lines, ["root rc=0", "nobody rc=0", "cust rc=0", "queued 2", "held 1"], err)
        self.assertIn("from=<nobody@host.example.test> to=<r1@remote.test>", err.split("milter-hold", 1)[-1])
        self.assertEqual(os.stat(self.submit_map).st_mode & 0o777, 0o644)
        proc.send_signal(signal.SIGINT)
        proc.wait(WAIT)
        self.assertFalse(listening(self.milter_sock))
        lines, err = self.local_sendmail(["root", "daemon", "cust", "nobody"], [customer])
        self.assertEqual(lines, ["root rc=0", "daemon rc=0", "cust rc=0", "nobody rc=0", "queued 4", "held 0"],
                         err)

    def test_a_login_at_her_limit_is_refused_only_while_the_daemon_runs(self):
        """The table names a login at her limit; a daemon that stopped left
        her there, so her sendmail was refused while it was away, however
        long ago her window passed. A graceful stop and the unit's clean-up
        after a KILL empty it; a start names her again from the database."""
        agent, proc = self.with_local_mail("nobody", 2)
        lines, err = self.local_sendmail(["nobody"] * 3)
        self.assertEqual(lines[:3], ["nobody rc=0", "nobody rc=0", "nobody rc=75"], err)

        def gone(pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except FileNotFoundError:
                return True

        def table():
            st = os.stat(self.submit_map)
            with open(self.submit_map) as f:
                names = [line.split()[0] for line in f if not line.startswith("#")]
            return names, st.st_uid, st.st_mode & 0o777

        self.assertEqual(table(), (["nobody"], 65534, 0o644))
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(WAIT), 0)
        self.assertEqual(table(), ([], 65534, 0o644))
        lines, err = self.local_sendmail(["nobody"])
        self.assertEqual(lines, ["nobody rc=0", "queued 1", "held 0"], err)

        proc = self.start()
        self.assertEqual(table(), (["nobody"], 65534, 0o644))
        worker = self.worker_pid(proc)
        for pid in (proc.pid, worker):
            os.kill(pid, signal.SIGKILL)
        proc.wait(WAIT)
        wait_until(lambda: gone(worker), what="the worker's end")
        self.assertEqual(table()[0], ["nobody"])
        # Its database away (here: its directory gone) changes nothing.
        rc, out, err = self.cli("-f", self.conf(db_name=os.path.join(self.dir, "gone", "q.db")), "clear-submit-map")
        self.assertEqual(rc, 0, err + self.read_log()[-2000:])
        self.assertEqual(table(), ([], 65534, 0o644))
        lines, err = self.local_sendmail(["nobody"])
        self.assertEqual(lines, ["nobody rc=0", "queued 1", "held 0"], err)

        # A TERM (the immediate stop) left her in it too, with no unit to
        # clear it after a start by hand.
        proc = self.start()
        self.assertEqual(table(), (["nobody"], 65534, 0o644))
        proc.send_signal(signal.SIGTERM)
        proc.wait(WAIT)
        self.assertEqual(table(), ([], 65534, 0o644))

    def test_a_table_in_a_directory_another_account_can_change_stops_the_start(self):
        """Where another account can change the table's directory (sticky or
        not, group-writable, or hers), a local user's FIFO at its name held
        the start and clear-submit-map for good (the table is read before it
        is rewritten), and a file of hers in a sticky directory, which the
        daemon cannot replace, was the table postfix read. Both stop with 64
        naming the setting."""
        need("setpriv")
        need("mkfifo")
        hers = 4242
        for name, mode, owner, group in (("sticky", 0o1777, 0, 0), ("open", 0o777, 0, 0),
                                         ("group", 0o775, 0, hers), ("hers", 0o755, hers, hers)):
            with self.subTest(name):
                d = os.path.join(self.dir, name)
                os.mkdir(d)
                os.chown(d, owner, group)
                os.chmod(d, mode)
                table = os.path.join(d, "qvpolicyd.atlimit")
                subprocess.run(["setpriv", "--reuid=%d" % hers, "--regid=%d" % hers, "--clear-groups",
                                "mkfifo", table], check=True, timeout=WAIT)
                conf = self.conf(local_submit_map=table)
                for args in (["-d", "-f", conf], ["-f", conf, "clear-submit-map"]):
                    rc, out, err = self.cli(*args)
                    self.assertEqual(rc, 64, err)
                    self.assertIn("local_submit_map = '%s'" % table, err)
                self.assertTrue(stat.S_ISFIFO(os.lstat(table).st_mode))
        # Relative to wherever the daemon happens to run: refused as well.
        rc, out, err = self.cli("-f", self.conf(local_submit_map="qvpolicyd.atlimit"), "clear-submit-map")
        self.assertEqual(rc, 64, err)
        self.assertIn("local_submit_map = 'qvpolicyd.atlimit': not an absolute path", err)

    def test_wildcard_row_holds_customers_but_never_root_or_system_accounts(self):
        """A "*" row stands for the customers' logins: a customer's third mail
        within the hour is refused, while root's, a system account's and
        nobody's go on, through the file table and the daemon alike."""
        need("postmap")
        customer = "cust:x:2001:65534::/nonexistent:/usr/sbin/nologin"
        agent, _ = self.with_local_mail("*", 2, lookup_sock_mode="0666", accounts=[customer])
        lines, err = self.local_sendmail(["cust", "cust", "cust", "root", "daemon", "nobody"], [customer])
        self.assertEqual(lines, ["cust rc=0", "cust rc=0", "cust rc=75", "root rc=0", "daemon rc=0",
                                 "nobody rc=0", "queued 5", "held 0"], err)
        self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(2,)])
        # Asked directly, the daemon does not hold them by "*" either.
        for login in ("root", "daemon", "nobody"):
            with self.subTest(login=login):
                self.assertEqual(self.postmap(login, postdrop=True), (1, "", ""))
        self.assertEqual(self.postmap("someone", postdrop=True)[:2], (1, ""))
        self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(2,)])

    def test_logins_with_capitals_are_held_as_postfix_folds_them(self):
        """postfix asks every table by the login folded to lower case. A
        login "Cust" with a limit of 1 is refused by the folded name; a
        customer "Root" folds like root, whom the table must never name:
        her mail past the limit is held instead, and root still sends."""
        accounts = ["Cust:x:2001:65534::/nonexistent:/usr/sbin/nologin",
                    "Root:x:2002:65534::/nonexistent:/usr/sbin/nologin"]
        agent, _ = self.with_local_mail("Cust", 1, accounts=accounts)
        lines, err = self.local_sendmail(["Cust", "Cust"], accounts)
        self.assertEqual(lines, ["Cust rc=0", "Cust rc=75", "queued 1", "held 0"], err)
        self.assertTrue(agent.ask("policy.set", {"mail": "*", "interval1": 60, "limit1": 1})["success"])
        lines, err = self.local_sendmail(["Cust", "Root", "Root", "root"], accounts)
        self.assertEqual(lines, ["Cust rc=75", "Root rc=0", "Root rc=0", "root rc=0", "queued 2", "held 1"], err)

    def test_customer_under_a_system_accounts_name_is_held_by_the_wildcard_row(self):
        """A customer's entry named as a system account ("daemon", uid 2001,
        after the system's uid 1): the daemon judged the name, not her uid.
        The "*" row holds her by her uid (her mail past the limit is held:
        the table cannot name her without naming the real daemon account,
        which still sends)."""
        accounts = ["daemon:x:2001:65534::/nonexistent:/usr/sbin/nologin"]
        agent, _ = self.with_local_mail("*", 1, accounts=accounts)
        lines, err = self.local_sendmail(["2001", "2001", "daemon"], accounts)
        self.assertEqual(lines, ["2001 rc=0", "2001 rc=0", "daemon rc=0", "queued 2", "held 1"], err)

    def test_table_follows_the_logins_at_their_limit(self):
        """The table names every login at its limit and only those: read
        whole at the start, and a login again when her limits change or at
        each clean-up, so one whose counts left her window is taken off and
        sends again."""
        need("postmap")
        proc = self.start()  # makes the database
        proc.send_signal(signal.SIGINT)
        proc.wait(WAIT)
        now = int(time.time())
        for i in range(44):
            self.sql("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                     " U_LIMIT_2_LIMIT) VALUES ('lim%02d', 60, 1, -1, -1)" % i)
            self.sql("INSERT INTO STATS (S_USERID, S_TS, S_COUNT, S_COUNT_REJECTED) SELECT U_ID, %d, 1, 0"
                     " FROM USERS WHERE U_USER = 'lim%02d'" % (now - now % 3600, i))
        agent = self.agent()
        self.start()
        agent.packet("auth")
        self.assertTrue(agent.ask("policy.set", {"mail": "Lim44", "interval1": 60, "limit1": 1})["success"])
        cf = os.path.join(self.dir, "cf")
        os.makedirs(cf, exist_ok=True)
        open(os.path.join(cf, "main.cf"), "a").close()

        def refused(login):
            r = subprocess.run(["postmap", "-c", cf, "-q", login, "texthash:" + self.submit_map],
                               capture_output=True, text=True, timeout=WAIT)
            self.assertIn(r.returncode, (0, 1), r.stderr)
            return r.returncode == 0
        for login, at_limit in (("lim00", True), ("lim25", True), ("lim43", True), ("lim44", False),
                                ("lim4", False), ("root", False)):
            with self.subTest(login=login):
                self.assertEqual(refused(login), at_limit)
        # A limit raised, or removed: off the table.
        self.assertTrue(agent.ask("policy.set", {"mail": "lim00", "interval1": 60, "limit1": 2})["success"])
        self.assertTrue(agent.ask("policy.remove", {"mail": "lim25"})["success"])
        self.assertFalse(refused("lim00"))
        self.assertFalse(refused("lim25"))
        self.assertTrue(refused("lim43"))

    def test_tcp_lookups_always_count(self):
        need("postmap")
        port = free_port()
        self.start(lookup_sock_addr="127.0.0.1", lookup_sock_port=str(port))
        self.assertFalse(os.path.exists(self.lookup_sock))
        self.sql("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                 " U_LIMIT_2_LIMIT) VALUES ('alice', 60, 5, -1, -1)")
        self.assertEqual(self.postmap("alice", address="inet:127.0.0.1:%d" % port), (0, "alice", ""))
        self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(1,)])

    def test_hostile_clients_are_cut_off(self):
        self.start()
        # A line that can never fit the input buffer.
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        client.send_raw("sasl_username=" + "a" * 8000)
        self.assertTrue(client.at_eof())
        # A request of endless short lines.
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        try:
            for i in range(2000):
                client.send_raw("attr%d=%s\n" % (i, "v" * 60))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(client.at_eof())
        # A netstring longer than the input buffer.
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(WAIT)
        s.connect(self.lookup_sock)
        try:
            s.sendall(b"9000:user " + b"a" * 8995)
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            self.assertEqual(s.recv(100), b"")
        except ConnectionResetError:
            pass
        s.close()
        # Malformed netstrings get the socketmap's error and the end.
        for raw, reply in [(b"x:user a,", netstring("TEMP unknown request detected")),
                           (b"0:,", netstring("TEMP Malformed request line (no space)"))]:
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(WAIT)
            s.connect(self.lookup_sock)
            s.sendall(raw)
            got = b""
            while True:
                chunk = s.recv(100)
                if not chunk:
                    break
                got += chunk
            s.close()
            self.assertEqual(got, reply)
        # A key that would write a line of its own, and a policy line with a
        # carriage return and a terminal escape: one escaped line each.
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(WAIT)
        s.connect(self.lookup_sock)
        s.sendall(netstring("user a\n[1] [2026-01-01 00:00:00.000000] [EMERG] \tforged"))
        self.assertEqual(s.recv(100), netstring("NOTFOUND "))
        s.close()
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        client.send_raw("no equals\rcover\x1b[2J\n\n")
        self.assertEqual(client.read_reply(), DUNNO)
        log = self.read_log()
        self.assertNotIn("\n[1] [2026-01-01", log)
        self.assertIn("user a\\n[1] [2026-01-01 00:00:00.000000] [EMERG] \\tforged", log)
        self.assertIn("Failed to parse line -> ignoring: no equals\\rcover\\x1b[2J", log)
        self.assertNotIn("\x1b", log)
        self.assertNotIn("\r", log)
        # The daemon still serves.
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        self.assertEqual(client.ask(request_for("x")), DUNNO)

    def test_locked_database_gets_temporary_answers(self):
        need("postmap")
        agent = self.agent()
        proc = self.start()
        agent.packet("auth")
        worker = self.worker_pid(proc)
        self.sql("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                 " U_LIMIT_2_LIMIT) VALUES ('alice', 60, 5, -1, -1)")
        # An operator's sqlite3 holding the database: every answer must be
        # one postfix retries, and the worker must keep serving.
        lock = sqlite3.connect(self.db, isolation_level=None)
        lock.execute("BEGIN EXCLUSIVE")
        try:
            client = PolicyClient(self.policy_sock)
            self.addCleanup(client.close)
            for _ in range(3):
                self.assertEqual(client.ask(request_for("alice")),
                                 "action=DEFER_IF_PERMIT Lookup error, please try again later\n\n")
            rc, out, err = self.postmap("alice")
            self.assertEqual((rc, out), (1, ""))
            self.assertIn("temporary error: Lookup error. please try again later!", err)
            reply = agent.ask("policy.set", {"mail": "bob", "interval1": 60, "limit1": 1})
            self.assertEqual(reply, {"mail": "bob", "success": False, "detail": "database is locked"})
        finally:
            lock.execute("ROLLBACK")
            lock.close()
        self.assertEqual(client.ask(request_for("alice")), DUNNO)
        self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(1,)])
        self.assertEqual(self.worker_pid(proc), worker)

    def test_dump_left_open_does_not_lock_the_worker(self):
        self.start()
        self.sql("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                 " U_LIMIT_2_LIMIT) VALUES ('alice', 60, 5, -1, -1)")
        with sqlite3.connect(self.db, timeout=WAIT) as c:
            c.executemany("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                          " U_LIMIT_2_LIMIT) VALUES (?, 60, 5, -1, -1)",
                          [("user%05d@%s.test" % (i, "x" * 40),) for i in range(3000)])
        # `qvpolicyd dump | less` left open: more than a pipe's worth of
        # output that nobody reads.
        dump = subprocess.Popen([QVPOLICYD, "-f", self.conf(log_level="info"), "dump"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: dump.poll() is None and dump.kill())

        def writing():
            with open("/proc/%d/syscall" % dump.pid) as f:
                return f.read().split()[0] == "1"
        wait_until(writing, what="the dump blocked on its output")
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        self.assertEqual(client.ask(request_for("alice")), DUNNO)
        out = dump.communicate(timeout=60)[0].decode()
        self.assertEqual(dump.returncode, 0)
        self.assertEqual(len(out.splitlines()), 3002)
        self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(1,)])

    def test_lookup_flood_leaves_the_policy_service(self):
        need("postmap")
        proc = self.start(soft_nofile=1024)
        with open("/proc/%d/limits" % self.worker_pid(proc)) as f:
            soft, hard = [line.split()[3:5] for line in f if line.startswith("Max open files")][0]
        self.assertEqual(soft, hard)
        self.assertNotEqual(soft, "1024")
        # A local user in group postdrop holds what it can; root's (and
        # postfix's) lookups are still served.
        need("setpriv")
        holder = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=postdrop", "--clear-groups", "/usr/bin/python3", "-c",
             FLOOD_AND_HOLD, self.lookup_sock, "100", str(100 - 32)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: holder.poll() is None and holder.kill())
        self.assertEqual(holder.stdout.readline(), "refused enough\n")
        self.assertIn("Lookup connection of uid %d refused: 32 open" % shutil._get_uid("nobody"),
                      self.read_log())
        self.assertEqual(self.postmap("nobody"), (1, "", ""))
        holder.communicate("")
        # Root's flood: the whole process's bound.
        flood = []
        for _ in range(300):
            s = socket.socket(socket.AF_UNIX)
            s.connect(self.lookup_sock)
            s.setblocking(False)
            flood.append(s)
        self.addCleanup(lambda: [s.close() for s in flood])

        def refused():
            n = 0
            for s in flood:
                try:
                    n += s.recv(1) == b""
                except BlockingIOError:
                    pass
            return n
        wait_until(lambda: refused() >= 300 - 256, what="the refused lookups")
        self.assertIn("256 lookup connections open", self.read_log())
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        self.assertEqual(client.ask(request_for("x")), DUNNO)
        for s in flood:
            s.close()
        # Freed: lookups are served again.
        wait_until(lambda: self.postmap("nobody") == (1, "", ""), what="a lookup served")

    def test_lookup_places_are_shared_among_accounts(self):
        """Six accounts holding 32 lookup connections each fill every place
        root's reserve leaves; a seventh account's sendmail lookup still gets
        one, from the account that holds the most."""
        need("postmap")
        need("setpriv")
        self.start(lookup_sock_mode="0666")
        holders = []
        for uid in range(3001, 3007):
            holder = subprocess.Popen(
                ["setpriv", "--reuid=%d" % uid, "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                 LOOKUPS_AND_HOLD, self.lookup_sock, "32"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(lambda h=holder: h.poll() is None and h.kill())
            holders.append(holder)
        for holder in holders:
            self.assertEqual(holder.stdout.readline(), "held\n")
        # All 192 places taken: the listener refuses the others' newcomers.
        rc, out, err = self.postmap("x", address="unix:" + self.lookup_sock,
                                    user=3007)
        self.assertEqual((rc, out), (1, ""), err)
        self.assertNotIn("lookup problem", err)
        self.assertRegex(self.read_log(), r"Lookup connection of uid 300[1-6] closed: uid 300[1-6] holds 32 "
                                          r"places, uid 3007 0")
        for holder in holders:
            holder.communicate("")

    def test_policy_requests_are_read_between_a_floods_lookups(self):
        """One account's pipelined lookups on 32 connections were answered a
        whole input buffer a connection at a time, ahead of postfix's policy
        requests. Now a policy request waits for one pass of lookup turns:
        between two policy requests asked one after the other, the worker
        answers no more than a few of the flood's lookups."""
        need("setpriv")
        self.start(lookup_sock_mode="0666")
        flood = subprocess.Popen(
            ["setpriv", "--reuid=3001", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", """
import socket, sys, threading
def one(k):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    threading.Thread(target=lambda: [None for _ in iter(lambda: s.recv(65536), b"")], daemon=True).start()
    s.sendall(b"".join(b"%d:user f%d-%05d," % (len("user f%d-%05d" % (k, i)), k, i) for i in range(2000)))
    threading.Event().wait()
for k in range(32):
    threading.Thread(target=one, args=(k,), daemon=True).start()
threading.Event().wait()
""", self.lookup_sock])
        self.addCleanup(lambda: flood.poll() is None and (flood.kill(), flood.wait()))
        wait_until(lambda: self.read_log().count("received: 'user f") >= 100, what="the flood")
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        for _ in range(20):
            self.assertEqual(client.ask(request_for("victim")), DUNNO)
        log = self.read_log()
        flood.kill()
        gaps = [part.count("received: 'user f") for part in log.split("sasl_username: victim")[1:-1]]
        self.assertEqual(len(gaps), 19)
        # Still flooding after the last request: every gap was the flood's.
        self.assertGreater(log.split("sasl_username: victim")[-1].count("received: 'user f"), 0)
        # A few passes of 8 turns, far below one connection's input buffer
        # (4 KB: some 290 of these lookups).
        self.assertLess(min(gaps), 100, gaps)

    def test_pipelined_lookups_past_the_input_buffer_are_all_answered(self):
        """Lookups wait in the input buffer for their turns: a connection
        that sends more than the buffer holds is not cut off as oversized."""
        self.start()
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(WAIT)
        s.connect(self.lookup_sock)
        self.addCleanup(s.close)
        requests = b"".join(netstring("user u%03d" % i) for i in range(800))
        self.assertGreater(len(requests), 8192)
        s.sendall(requests)
        answers = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            answers += data
        self.assertEqual(answers, b"9:NOTFOUND ," * 800)

    def test_local_accounts_cannot_spend_a_victims_limit_over_tcp(self):
        """A TCP port has no mode: a local account's forged requests and
        lookups naming a victim used to count against it."""
        need("postmap")
        need("setpriv")
        policy_port, lookup_port = free_port(), free_port()
        self.start(sock_addr="127.0.0.1", sock_port=str(policy_port), lookup_sock_addr="127.0.0.1",
                   lookup_sock_port=str(lookup_port))
        self.sql("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                 " U_LIMIT_2_LIMIT) VALUES ('victim', 60, 3, -1, -1)")
        nobody = shutil._get_uid("nobody")
        forged = encode(request_for("victim"))
        for port, payload, kind in [(policy_port, forged, "Policy"),
                                    (lookup_port, netstring("user victim").decode(), "Lookup")]:
            h = subprocess.Popen(["/usr/bin/python3", "-c", ACCOUNTS_AND_HOLD, "127.0.0.1:%d" % port, "3",
                                  payload, "%d:3" % nobody], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
            self.addCleanup(lambda h=h: h.poll() is None and h.kill())
            self.assertEqual(h.stdout.readline(), "%d:3\n" % nobody, kind)
            h.communicate("")
            self.assertIn("%s connection of uid %d refused: not root, the socket's owner or its group"
                          % (kind, nobody), self.read_log())
        self.assertEqual(self.sql("SELECT count(*) FROM STATS"), [(0,)])
        # Root is served on both and counted.
        client = PolicyClient(("127.0.0.1", policy_port))
        self.addCleanup(client.close)
        self.assertEqual(client.ask(request_for("victim")), DUNNO)
        self.assertEqual(self.postmap("victim", address="inet:127.0.0.1:%d" % lookup_port),
                         (0, "victim", ""))
        # The two may fall into two minute buckets.
        self.assertEqual(sum(row[0] for row in self.sql("SELECT S_COUNT FROM STATS")), 2)

    def test_connections_reset_or_closed_at_once_are_never_counted(self):
        """A local account that reset its connection after one request was
        served as another host; one that closed it at once was served as
        root (the socket table names root for a closed socket). IPv4 and
        IPv6 loopback, both listeners."""
        need("setpriv")
        top = self.dir
        attack = """
import socket, struct, sys
host, ports, policy, lookup = sys.argv[1], sys.argv[2:4], sys.argv[4].encode(), sys.argv[5].encode()
for port, payload in zip(ports, (policy, lookup)):
    for mode in ("reset", "close"):
        for _ in range(5):
            s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
            s.connect((host, int(port)))
            s.sendall(payload)
            if mode == "reset":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
"""
        for host in ("127.0.0.1", "::1"):
            self.use_dir(os.path.join(top, host.replace(":", "_")))
            ports = [free_port(), free_port()]
            self.start(sock_addr=host, sock_port=str(ports[0]), lookup_sock_addr=host,
                       lookup_sock_port=str(ports[1]))
            self.sql("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                     " U_LIMIT_2_LIMIT) VALUES ('victim', 60, 3, -1, -1)")
            subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
                            "-c", attack, host, *map(str, ports), encode(request_for("victim")),
                            netstring("user victim").decode()], check=True, timeout=WAIT)
            for kind in ("Policy", "Lookup"):
                wait_until(lambda: len([line for line in self.read_log().splitlines()
                                        if "%s connection of " % kind in line and " refused" in line]) >= 10,
                           what="%s connections refused on %s" % (kind, host))
            self.assertEqual(self.sql("SELECT count(*) FROM STATS"), [(0,)], host)
            # Root stays served and counted.
            client = PolicyClient((host, ports[0]))
            self.addCleanup(client.close)
            self.assertEqual(client.ask(request_for("victim")), DUNNO)
            self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(1,)])

    def test_peers_at_addresses_the_kernel_delivers_here_are_never_another_host(self):
        """A local account bound an address of an administrator's local route,
        or the IPv6 subnet-router anycast address that forwarding adds (with
        IPV6_FREEBIND), sent one request and reset: the interfaces' list
        holds neither address, so she was served as another host and used
        up the victim's limit. Runs in a network namespace of its own."""
        if os.environ.get(NETNS_MARK) != "1":
            need("unshare")
            need("ip")
            test = "%s.%s" % (type(self).__name__, self._testMethodName)
            r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), test],
                               env=dict(os.environ, **{NETNS_MARK: "1"}), capture_output=True, text=True,
                               timeout=500)
            if r.returncode == 0 and "skipped" in r.stderr:
                raise unittest.SkipTest(r.stderr.strip().splitlines()[-1])
            self.assertEqual(r.returncode, 0, r.stderr[-6000:])
            return
        need("setpriv")
        for cmd in (["link", "set", "lo", "up"], ["route", "add", "local", "10.80.0.0/24", "dev", "lo"],
                    ["link", "add", "qvr0", "type", "veth", "peer", "name", "qvr1"],
                    ["link", "set", "qvr0", "up"], ["link", "set", "qvr1", "up"],
                    ["-6", "addr", "add", "fd79::1/64", "dev", "qvr0", "nodad"],
                    # Name resolution wants an IPv4 address beside loopback's.
                    ["addr", "add", "10.81.0.1/24", "dev", "qvr0"]):
            subprocess.run(["ip", *cmd], check=True)
        with open("/proc/sys/net/ipv6/conf/all/forwarding", "w") as f:
            f.write("1\n")
        wait_until(lambda: "anycast fd79::" in subprocess.run(["ip", "-6", "route", "show", "table", "local"],
                                                              capture_output=True, text=True).stdout,
                   what="the subnet-router anycast route")
        attack = """
import socket, struct, sys
source, target, ports, policy, lookup = sys.argv[1], sys.argv[2], sys.argv[3:5], sys.argv[5].encode(), sys.argv[6].encode()
family = socket.AF_INET6 if ":" in source else socket.AF_INET
for port, payload in zip(ports, (policy, lookup)):
    for _ in range(10):
        s = socket.socket(family)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, 78, 1)  # IPV6_FREEBIND
        else:
            s.setsockopt(socket.IPPROTO_IP, 15, 1)  # IP_FREEBIND
        s.bind((source, 0))
        s.connect((target, int(port)))
        try:
            s.sendall(payload)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass  # refused at once
        s.close()
"""
        top = self.dir
        # A local route's address towards another of it; the anycast address
        # towards the interface's own; any address towards a loopback
        # listener.
        for listen, source, target in (("10.80.0.7", "10.80.0.5", "10.80.0.7"), ("fd79::1", "fd79::", "fd79::1"),
                                       ("::1", "fd79::", "::1")):
            self.use_dir(os.path.join(top, source.replace(":", "_") + "-" + target.replace(":", "_")))
            ports = [free_port(), free_port()]
            self.start(sock_addr=listen, sock_port=str(ports[0]), lookup_sock_addr=listen,
                       lookup_sock_port=str(ports[1]))
            self.sql("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                     " U_LIMIT_2_LIMIT) VALUES ('victim', 60, 3, -1, -1)")
            r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
                                "-c", attack, source, target, *map(str, ports), encode(request_for("victim")),
                                netstring("user victim").decode()], timeout=WAIT, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr + self.read_log()[-3000:])
            for kind in ("Policy", "Lookup"):
                wait_until(lambda: len([line for line in self.read_log().splitlines()
                                        if "%s connection of " % kind in line and " refused" in line]) >= 10,
                           what="%s connections from %s refused" % (kind, source))
            self.assertEqual(self.sql("SELECT count(*) FROM STATS"), [(0,)], source)
            self.assertNotIn("address " + source.rstrip(":"), self.read_log())
            # Root stays served and counted.
            client = PolicyClient((target, ports[0]))
            self.addCleanup(client.close)
            self.assertEqual(client.ask(request_for("victim")), DUNNO)
            self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(1,)])

    def test_tcp_lookups_serve_members_of_the_lookup_group(self):
        need("postmap")
        need("setpriv")
        port = free_port()
        self.start(lookup_sock_addr="127.0.0.1", lookup_sock_port=str(port), lookup_sock_group="nogroup")
        self.sql("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                 " U_LIMIT_2_LIMIT) VALUES ('alice', 60, 5, -1, -1)")
        cf = os.path.join(self.dir, "cf")
        os.makedirs(cf, exist_ok=True)
        open(os.path.join(cf, "main.cf"), "a").close()
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "postmap", "-c",
                            cf, "-q", "alice", "socketmap:inet:127.0.0.1:%d:user" % port],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "alice"), r.stderr)
        self.assertEqual(self.sql("SELECT S_COUNT FROM STATS"), [(1,)])

    def test_policy_and_tcp_lookup_floods_leave_root_served(self):
        need("postmap")
        need("setpriv")
        port = free_port()
        self.start(lookup_sock_addr="127.0.0.1", lookup_sock_port=str(port), lookup_sock_group="nogroup")
        nobody = shutil._get_uid("nobody")
        # A local account floods the policy socket, then the TCP lookup
        # listener as a member of its group (its uid found through the
        # kernel's socket table): each time it gets its share, and root is
        # still answered on both.
        for address, kind in [(self.policy_sock, "Policy"), ("127.0.0.1:%d" % port, "Lookup")]:
            holder = subprocess.Popen(
                ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
                 FLOOD_AND_HOLD, address, "100", str(100 - 32)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(lambda h=holder: h.poll() is None and h.kill())
            self.assertEqual(holder.stdout.readline(), "refused enough\n", kind)
            self.assertIn("%s connection of uid %d refused: 32 open" % (kind, nobody), self.read_log())
            client = PolicyClient(self.policy_sock)
            self.addCleanup(client.close)
            self.assertEqual(client.ask(request_for("x")), DUNNO)
            self.assertEqual(self.postmap("nobody", address="inet:127.0.0.1:%d" % port), (1, "", ""))
            holder.communicate("")

    def test_unit_sandbox_keeps_tcp_peer_lookups(self):
        """Under the unit's address families the kernel's socket table must
        still answer, or every loopback peer is one unknown account."""
        need("postmap")
        need("setpriv")
        families = unit_address_families()
        self.assertIn("AF_NETLINK", families)
        top = self.dir
        for name, allowed in [("unit", families), ("no netlink", [f for f in families if f != "AF_NETLINK"])]:
            self.use_dir(os.path.join(top, name.replace(" ", "_")))
            port = free_port()
            self.start(families=allowed, lookup_sock_addr="127.0.0.1", lookup_sock_port=str(port),
                       lookup_sock_group="nogroup")
            if name == "no netlink":
                text = ("Peer lookups in the kernel's socket table fail (netlink socket: Address family not "
                        "supported by protocol)")
                wait_until(lambda: text in self.read_log(), what="the check's line")
                self.assertIn("[ERR]", [line for line in self.read_log().splitlines() if text in line][0])
                continue
            holder = subprocess.Popen(
                ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
                 FLOOD_AND_HOLD, "127.0.0.1:%d" % port, "40", "8"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(lambda h=holder: h.poll() is None and h.kill())
            self.assertEqual(holder.stdout.readline(), "refused enough\n")
            log = self.read_log()
            self.assertIn("Lookup connection of uid %d refused: 32 open" % shutil._get_uid("nobody"), log)
            self.assertNotIn("unknown loopback peer", log)
            self.assertNotIn("Peer lookups in the kernel's socket table fail", log)
            self.assertEqual(self.postmap("nobody", address="inet:127.0.0.1:%d" % port), (1, "", ""))
            holder.communicate("")

    def test_local_lan_address_peers_get_account_shares(self):
        """A listener on "*": local accounts connecting to the host's own LAN
        address took every place before, root's reserve included. Runs in a
        network namespace of its own."""
        if os.environ.get(NETNS_MARK) != "1":
            need("unshare")
            need("ip")
            test = "%s.%s" % (type(self).__name__, self._testMethodName)
            r = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), test],
                               env=dict(os.environ, **{NETNS_MARK: "1"}), capture_output=True, text=True,
                               timeout=500)
            if r.returncode == 0 and "skipped" in r.stderr:
                raise unittest.SkipTest(r.stderr.strip().splitlines()[-1])
            self.assertEqual(r.returncode, 0, r.stderr[-6000:])
            return
        need("postmap")
        # On the loopback device (a dummy device needs a kernel module that
        # containers lack): what counts is that the address is no 127/8 one.
        for cmd in (["link", "set", "lo", "up"], ["addr", "add", LAN + "/24", "dev", "lo"]):
            subprocess.run(["ip", *cmd], check=True)
        policy_port, lookup_port = free_port(), free_port()
        postfix_host = "10.78.0.100"
        self.start(sock_addr="*", sock_port=str(policy_port), lookup_sock_addr="*",
                   lookup_sock_port=str(lookup_port), postfix_hosts=postfix_host)
        self.sql("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                 " U_LIMIT_2_LIMIT) VALUES ('x', 60, 1000, -1, -1)")
        holders = []

        def hold(port, payload, specs, want, prefix=(), host=LAN):
            h = subprocess.Popen(
                [*prefix, "/usr/bin/python3", "-c", ACCOUNTS_AND_HOLD, "%s:%d" % (host, port), str(want), payload,
                 *specs],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(lambda: h.poll() is None and h.kill())
            holders.append(h)
            return h

        # Policy: local accounts on the LAN address are refused, as on
        # loopback.
        uids = [61000, 61001]
        h = hold(policy_port, "x", ["%d:3" % uid for uid in uids], 6)
        self.assertEqual(h.stdout.readline().split(), ["%d:3" % uid for uid in uids])
        self.assertIn("Policy connection of uid %d refused: not root, the socket's owner or its group" % uids[0],
                      self.read_log())
        # Root on the LAN address is still served.
        client = PolicyClient((LAN, policy_port))
        self.addCleanup(client.close)
        self.assertEqual(client.ask(request_for("x")), DUNNO)
        # Lookups: with postfix_hosts set, no other host is served or
        # counted (three requests of a stranger made the postfix host's next
        # one REJECT, and its lookups learnt each account's limit); the
        # named host's 40 connections are served, uncapped. The other hosts
        # are a network namespace behind a veth pair. A lookup is answered
        # and then shut down: only a refused one ends without an answer.
        sources = ["10.78.0.%d" % i for i in range(2, 5)]
        setup = "echo up; read go; ip link set lo up; ip link set qvb up; " + "; ".join(
            "ip addr add %s/24 dev qvb" % a for a in sources + [postfix_host]) + "; exec \"$@\""
        other = hold(lookup_port, "6:user x,", ["%s:3" % a for a in sources] + ["%s:40" % postfix_host],
                     3 * len(sources), prefix=["unshare", "-n", "sh", "-c", setup, "sh"], host="10.78.0.1")
        self.assertEqual(other.stdout.readline(), "up\n")
        for cmd in (["link", "add", "qva", "type", "veth", "peer", "name", "qvb", "netns", str(other.pid)],
                    ["addr", "add", "10.78.0.1/24", "dev", "qva"], ["link", "set", "qva", "up"]):
            subprocess.run(["ip", *cmd], check=True)
        other.stdin.write("go\n")
        other.stdin.flush()
        self.assertEqual(other.stdout.readline().split(), ["%s:3" % a for a in sources])
        log = self.read_log()
        self.assertIn("Lookup connection of address %s (not in postfix_hosts) refused" % sources[0], log)
        # Root on the LAN address once, the postfix host 40 times: the holder
        # reports once the strangers were refused, while the host's served
        # lookups may still be counted.
        count = lambda: sum(row[0] for row in self.sql("SELECT S_COUNT FROM STATS"))
        wait_until(lambda: count() >= 41, what="the postfix host's 40 counted lookups")
        self.assertEqual(count(), 41)
        self.assertEqual(hold(lookup_port, "6:user x,", ["61999:1"], 1).stdout.readline(), "61999:1\n")
        self.assertEqual(self.postmap("nobody", address="inet:%s:%d" % (LAN, lookup_port)), (1, "", ""))
        for h in holders:
            h.stdin.close()
            h.wait(WAIT)
        self.assertNotIn("Peer lookups in the kernel's socket table fail", self.read_log())

    def test_policy_socket_that_every_account_reaches_is_warned_about(self):
        """sock_mode 0666 is safe only behind a directory others cannot
        pass (postfix's private/): elsewhere any account spent a victim's
        limit without a word in the log."""
        warning = "socket %s can be reached by accounts other than root, its owner and its group (sock_mode"
        top = self.dir
        # Below /tmp and a 0755 directory: every account passes.
        self.start()
        self.assertIn("Policy " + warning % self.policy_sock, self.read_log())
        # Behind a directory only root may search, as postfix's private/.
        self.use_dir(os.path.join(top, "private"))
        private = os.path.join(self.dir, "private")
        os.mkdir(private, 0o700)
        sock = os.path.join(private, "policy.sock")
        self.start(sock_addr="socket:" + sock)
        self.assertNotIn(warning % sock, self.read_log())
        client = PolicyClient(sock)
        self.addCleanup(client.close)
        self.assertEqual(client.ask(request_for("x")), DUNNO)

    def test_usr1_reopens_the_log_in_both_processes(self):
        proc = self.start()
        os.rename(self.log, self.log + ".1")
        os.kill(proc.pid, signal.SIGUSR1)
        # The line goes to the old file, then the new one is opened.
        wait_until(lambda: os.path.exists(self.log), what="the new log")
        with open(self.log + ".1") as f:
            self.assertIn("Got USR1 signal, re-opening log files", f.read())

        # The worker takes the new file when the supervisor hands it over, a
        # little later than the supervisor opened it (a busy machine may
        # take seconds): a connection accepted before that logs its first
        # line into the old file. So each try is a connection of its own,
        # until one's line lands in the new file.
        def ask_on_a_new_connection():
            client = PolicyClient(self.policy_sock)
            try:
                self.assertEqual(client.ask(request_for("x")), DUNNO)
            finally:
                client.close()

        def worker_wrote_the_new_log():
            ask_on_a_new_connection()
            return "Incoming policy communication" in self.read_log()

        wait_until(worker_wrote_the_new_log, what="the worker's line")
        # From then on nothing of the worker goes on into the rotated file.
        rotated = os.path.getsize(self.log + ".1")
        before = self.read_log().count("Incoming policy communication")
        ask_on_a_new_connection()
        wait_until(lambda: self.read_log().count("Incoming policy communication") > before,
                   what="the next connection's line")
        self.assertEqual(os.path.getsize(self.log + ".1"), rotated)
        self.assertEqual(stat.S_IMODE(os.stat(self.log).st_mode), 0o600)

    def test_non_root_agent_is_not_used(self):
        need("setpriv")
        agentdir = os.path.join(self.dir, "agent")
        os.mkdir(agentdir)
        shutil.chown(agentdir, "nobody", "nogroup")
        self.agent_sock = os.path.join(agentdir, "agent.sock")
        agent = self.agent(user="nobody")
        self.start()
        agent.wait(lambda e: e["event"] == "closed")
        self.assertIn("not root -> closing", self.read_log())
        self.assertEqual([e for e in agent.events if e["event"] == "packet"], [])


class Stopping(Case):
    def test_status_and_stop_of_a_detached_daemon(self):
        conf = self.conf()
        rc, out, err = self.cli("-f", conf)
        self.assertEqual(rc, 0, err)
        pid_file = os.path.join(self.dir, "qvpolicyd.pid")
        with open(pid_file) as f:
            pid = int(f.read())
        self.addCleanup(lambda: os.path.exists("/proc/%d" % pid) and os.kill(pid, signal.SIGKILL))
        wait_until(lambda: listening(self.policy_sock) and "forked into child process" in self.read_log(),
                   what="the worker")
        rc, out, err = self.cli("-f", conf, "-s")
        self.assertEqual(rc, 0, err)
        self.assertIn("      Process ID: %d\n\n" % pid, out)
        # Idle postfix connections do not hold the stop up.
        idle = [PolicyClient(self.policy_sock) for _ in range(2)]
        for c in idle:
            self.addCleanup(c.close)
        self.assertEqual(idle[0].ask(request_for("x")), DUNNO)
        rc, out, err = self.cli("-f", conf, "-k", "stop")
        self.assertEqual((rc, out), (0, "Stopping process with PID %d... ok.\n" % pid), self.read_log())
        for path in (self.policy_sock, self.lookup_sock, pid_file):
            self.assertFalse(os.path.exists(path), path)
        for c in idle:
            self.assertTrue(c.at_eof())
        self.assertIn("qvpolicyd is stopping...", self.read_log())

    def test_busy_connection_is_answered_before_the_stop(self):
        proc = self.start()
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        client.send_raw("request=smtpd_access_policy\nsasl_username=x\n")
        wait_until(lambda: "sasl_username" not in self.read_log() and "Incoming policy" in self.read_log(),
                   what="the connection")
        worker = self.worker_pid(proc)
        os.kill(proc.pid, signal.SIGINT)
        wait_until(lambda: self.read_log().count("Got INT signal") >= 2, what="the worker's INT")
        self.assertTrue(os.path.exists("/proc/%d" % worker))
        client.send_raw("\n")
        self.assertEqual(client.read_reply(), DUNNO)
        self.assertTrue(client.at_eof())
        self.assertEqual(proc.wait(WAIT), 0)

    def test_term_after_int_does_not_wait_for_busy_connections(self):
        proc = self.start()
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        client.send_raw("sasl_username=x\n")
        wait_until(lambda: "Incoming policy" in self.read_log(), what="the connection")
        worker = self.worker_pid(proc)
        os.kill(proc.pid, signal.SIGINT)
        wait_until(lambda: self.read_log().count("Got INT signal") >= 2, what="the worker's INT")
        os.kill(worker, signal.SIGINT)  # a second INT is only logged
        wait_until(lambda: self.read_log().count("Got INT signal") >= 3, what="the second INT")
        self.assertIsNone(proc.poll())
        os.kill(proc.pid, signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)
        self.assertTrue(client.at_eof())

    def test_ints_until_the_end_never_kill_the_daemon(self):
        # Whatever moment of its shutdown a later INT meets, it is ignored.
        for round in range(5):
            with self.subTest(round=round):
                proc = self.start()
                self.worker_pid(proc)
                self.assertEqual(int_until_end(proc), 0)

    def test_workers_dying_too_fast_stop_the_daemon_with_70(self):
        proc = self.start()

        def children():
            # Workers only, by their title: a sanitizer's helper is a child too.
            try:
                with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                    pids = [int(p) for p in f.read().split()]
            except FileNotFoundError:
                return []
            workers = []
            for pid in pids:
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        if b"[client]" in f.read():
                            workers.append(pid)
                # A worker that ends between the open and the read.
                except (FileNotFoundError, ProcessLookupError):
                    pass
            return workers

        killed = set()
        for _ in range(40):
            if proc.poll() is not None:
                break
            wait_until(lambda: proc.poll() is not None or set(children()) - killed, what="a worker")
            for pid in set(children()) - killed:
                os.kill(pid, signal.SIGKILL)
                killed.add(pid)
        self.assertEqual(proc.wait(WAIT), 70, self.read_log()[-2000:])



class Endurance(Case):
    """Bursts, a killed worker and stops with many connections, one fresh
    daemon per row."""

    USERS = ["u%d@example.test" % i for i in range(10)]

    def add_users(self):
        with sqlite3.connect(self.db, timeout=WAIT) as c:
            c.executemany("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                          " U_LIMIT_2_LIMIT) VALUES (?, 60, 1000000, 1440, 1000000)",
                          [(u,) for u in self.USERS])

    def counted(self):
        return self.sql("SELECT COALESCE(SUM(S_COUNT), 0) FROM STATS")[0][0]

    def kill_during_a_burst(self):
        proc = self.start()
        self.add_users()
        worker = self.worker_pid(proc)
        replies = [0] * 8
        started = threading.Event()

        def burst(i):
            client = PolicyClient(self.policy_sock)
            try:
                while True:
                    if client.ask(request_for(self.USERS[i])) != DUNNO:
                        return
                    replies[i] += 1
                    if sum(replies) >= 200:
                        started.set()
            except OSError:
                pass
            finally:
                client.close()
        threads = [threading.Thread(target=burst, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        self.assertTrue(started.wait(60))
        os.kill(worker, signal.SIGKILL)
        for t in threads:
            t.join(60)
        # Every answered mail is counted; a mail counted when the worker
        # died may miss its answer, one per connection at most.
        counted = self.counted()
        self.assertGreaterEqual(counted, sum(replies))
        self.assertLessEqual(counted, sum(replies) + len(threads))
        self.assertEqual(self.sql("PRAGMA integrity_check"), [("ok",)])
        wait_until(lambda: listening(self.policy_sock) and len(self.children(proc)) == 1
                   and worker not in self.children(proc), what="the new worker")
        client = PolicyClient(self.policy_sock)
        self.addCleanup(client.close)
        self.assertEqual(client.ask(request_for(self.USERS[0])), DUNNO)
        self.assertEqual(self.counted(), counted + 1)

    def interleaved_connections(self):
        self.start()
        self.add_users()
        clients = [PolicyClient(self.policy_sock) for _ in range(100)]
        for c in clients:
            self.addCleanup(c.close)
        for _ in range(3):
            for i, c in enumerate(clients):
                c.send_raw(encode(request_for(self.USERS[i % 10])))
            for c in clients:
                self.assertEqual(c.read_reply(), DUNNO)
        rc, out, err = self.cli("-f", self.conf(), "dump")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "# User\tInterval_1\tLimit_1\tInterval_2\tLimit_2\tMails\tBlocked\tRejected_Mails\n"
                         + "".join("%s\t60\t1000000\t1440\t1000000\t30\tno\t0\n" % u for u in self.USERS))

    def stop_with_idle_connections(self):
        # The daemon is this test's child: once ended it stays a zombie
        # until the test reaps it, and the stop must count it as ended.
        proc = self.start()
        idle = [PolicyClient(self.policy_sock) for _ in range(100)]
        for c in idle:
            self.addCleanup(c.close)
        self.assertEqual(idle[-1].ask(request_for("x")), DUNNO)
        rc, out, err = self.cli("-f", self.conf(), "-k", "stop")
        self.assertEqual((rc, out), (0, "Stopping process with PID %d... ok.\n" % proc.pid), self.read_log())
        for c in idle:
            self.assertTrue(c.at_eof())
        self.assertEqual(proc.wait(WAIT), 0)

    def test_bursts_kills_and_stops(self):
        top = self.dir
        for name, scenario in [("kill -9 during a burst", self.kill_during_a_burst),
                               ("100 interleaved persistent connections", self.interleaved_connections),
                               ("-k stop with 100 idle connections", self.stop_with_idle_connections)]:
            with self.subTest(name):
                self.use_dir(os.path.join(top, name.replace(" ", "_")))
                scenario()

if __name__ == "__main__":
    unittest.main(verbosity=2)
