#!/usr/bin/python3
"""qvbackup as a program, run as root: its command line, its start-up as
supervisor and worker, the agent session against the Python QVCP peer
listening as the agent, its signals, and the SSH password mode driven by
shell scripts that prompt on their terminal.

Each daemon runs in a private mount namespace with temporary directories on
/run/qvbackup, /var/log, /run/mysqld, /usr/lib/quelvane (which holds a
link to the binary) and /var/lib/qvbackup (the known host keys). QVBACKUP
names the binary (default build/bin/qvbackup).
"""

import ctypes
import ctypes.util
import glob
import hashlib
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "qvcppeer"))
from agentpeer import Agent  # noqa: E402
from daemontest import IN_CI, WAIT, for_other_accounts, int_until_end, listening, need, wait_until  # noqa: E402,F401

QVBACKUP = os.environ.get("QVBACKUP", os.path.join(ROOT, "build", "bin", "qvbackup"))
MOUNTS = ("/run/qvbackup", "/var/log", "/run/mysqld", "/usr/lib/quelvane", "/var/lib/qvbackup",
          "/var/cache/qvbackup")
SEGMENT_PROJECT = 4662
WORKER_BLOCKED = {signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE, signal.SIGUSR1, signal.SIGUSR2}

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmdt.argtypes = [ctypes.c_void_p]


def segment_key(pid_file):
    """ftok() of the pid file's directory and the project id."""
    st = os.stat(os.path.dirname(pid_file))
    return ((SEGMENT_PROJECT & 0xFF) << 24 | (st.st_dev & 0xFF) << 16 | (st.st_ino & 0xFFFF)) & 0xFFFFFFFF


def segment(pid_file):
    """(size, supervisor pid) of the daemon's segment, or None."""
    key = segment_key(pid_file)
    out = subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 5 and f[0].startswith("0x") and int(f[0], 16) == key:
            shmid = int(f[1])
            addr = libc.shmat(shmid, None, 0o10000)  # SHM_RDONLY
            if addr in (None, ctypes.c_void_p(-1).value):
                return int(f[4]), None
            pid = ctypes.c_uint32.from_address(addr).value
            libc.shmdt(addr)
            return int(f[4]), pid
    return None


def holds_open(pid, path):
    """Whether pid has path's file open (the daemon sees it under its own
    mounts, so the file is compared, not the name)."""
    want = os.stat(path)
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            st = os.stat("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (want.st_dev, want.st_ino):
            return True
    return False


def cmdlines_holding(text):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return found


class Case(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")
        need("unshare")
        self.dir = tempfile.mkdtemp(prefix="qvbackup-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.mounted = []
        for target in MOUNTS:
            source = os.path.join(self.dir, target.strip("/").replace("/", "_"))
            os.mkdir(source)
            self.mounted.append(source)
        lib = self.mounted[3]
        # A link to a copy that nobody reaches (the daemon starts its SSH
        # password helper from here as nobody); the copy finds its libraries
        # beside it.
        os.symlink(for_other_accounts(QVBACKUP), os.path.join(lib, "qvbackup"))
        self.agent_sock = os.path.join(self.dir, "agent.sock")
        self.pid_file = os.path.join(self.dir, "qvbackup.pid")
        self.log = os.path.join(self.mounted[1], "qvbackup.log")

    @staticmethod
    def program(user=None):
        """The binary as user runs it: a copy where that account reaches it."""
        return for_other_accounts(QVBACKUP) if user else QVBACKUP

    def cli(self, *args, user=None, env=None):
        argv = [self.program(user), *args]
        if user:
            argv = ["runuser", "-u", user, "--"] + argv
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env, start_new_session=True)
        return r.returncode, r.stdout, r.stderr

    def daemon_argv(self, *args, setup=""):
        # The mount points themselves must exist; the mounts stay private.
        for target in MOUNTS:
            os.makedirs(target, exist_ok=True)
        script = ('mount --bind "$1" /run/qvbackup && mount --bind "$2" /var/log && '
                  'mount --bind "$3" /run/mysqld && mount --bind "$4" /usr/lib/quelvane && '
                  'mount --bind "$5" /var/lib/qvbackup && mount --bind "$6" /var/cache/qvbackup || exit 99; ' +
                  setup + 'shift 6; exec "$@"')
        return (["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", *self.mounted,
                 QVBACKUP, "-l", self.agent_sock, "-p", self.pid_file, *args])

    def start(self, *args, wait=True, env=None, setup=""):
        """qvbackup -f in its namespace, after the shell commands in setup;
        returns its process (the supervisor)."""
        console = open(os.path.join(self.dir, "console.out"), "a")
        proc = subprocess.Popen(self.daemon_argv("-f", *args, setup=setup), stdout=console, stderr=subprocess.STDOUT,
                                env=env)
        console.close()
        self.addCleanup(self._stop, proc)
        if wait:
            wait_until(lambda: "Starting qvbackup child" in self.read_log() or proc.poll() is not None,
                       what="the worker")
            self.assertIsNone(proc.poll(), self.console())
        return proc

    def _stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.assertNotIn("Sanitizer", self.console(), self.console()[-3000:])

    def console(self):
        try:
            with open(os.path.join(self.dir, "console.out")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def read_log(self, path=None):
        try:
            with open(path or self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def agent(self, user=None):
        a = Agent(self.agent_sock, user, auto=["auth=auth_ok"])
        self.addCleanup(a.stop)
        return a

    def kill_daemon(self, pid):
        """SIGKILL to pid while it is still this test's daemon."""
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if self.pid_file.encode() in f.read():
                    os.kill(pid, signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass

    def workers(self, proc):
        try:
            with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def worker(self, proc, other_than=()):
        found = []

        def one():
            found[:] = [p for p in self.workers(proc) if p not in other_than]
            return len(found) == 1 or proc.poll() is not None

        wait_until(one, what="a worker")
        return found[0] if found else None


class CommandLine(Case):
    def test_actions_and_errors(self):
        usage = "Usage: %s [options] [command]"
        cases = [
            (["-v"], 0, "qvbackup version 3.3.0\n", None),
            (["-v", "-h"], 0, "qvbackup version 3.3.0\n", None),
            (["-h", "-v"], 0, usage, None),
            (["--sshpass", "-v"], 64, usage, "called with multiple incompatible commands (use '-h' for help)"),
            (["word"], 64, usage, "too many arguments"),
            (["-s"], 64, usage, "unknown option '-s'"),
            (["-k", "x"], 64, usage, "unknown option '-k'"),
            (["--qvcp", "/x"], 64, usage, "unknown option '--qvcp'"),
            (["-p"], 64, usage, "option '-p' requires an argument."),
            (["--pid"], 64, usage, "option '-p' requires an argument."),
            (["-l", "/x", "-h"], 0, "default: /x\n", None),
        ]
        for user in (None, "nobody"):
            for args, code, out_text, err_text in cases:
                with self.subTest(args=args, user=user):
                    rc, out, err = self.cli(*args, user=user)
                    self.assertEqual(rc, code, err)
                    self.assertIn(out_text.replace("%s", self.program(user)), out)
                    if err_text:
                        self.assertEqual(err, "[ERROR] %s: %s\n" % (self.program(user), err_text))
                    else:
                        self.assertEqual(err, "")
                    # No colour into a pipe.
                    self.assertNotIn("\033", out + err)
        rc, out, _ = self.cli("-h")
        self.assertIn("  -l, --qvcp           local Quelvane socket to connect to\n"
                      "                       default: /run/quelvane/private/quelvane.sock\n", out)
        self.assertIn("                       default: /run/qvbackup/qvbackup.pid\n\n", out)
        self.assertIn("_" * 78 + "\n", out)
        self.assertIn("(R)", out.splitlines()[0])

    def test_daemon_refused_to_others_than_root(self):
        rc, out, err = self.cli("-f", "-p", self.pid_file, user="nobody")
        self.assertEqual(rc, 64)
        self.assertEqual(err, self.program("nobody") + ": only root may run this program\n")
        self.assertFalse(os.path.exists(self.pid_file))

    def test_pid_file_in_a_missing_directory_is_a_usage_error(self):
        # It ended with 74, which the unit restarts every 5 s.
        missing = os.path.join(os.path.dirname(self.pid_file), "missing")
        rc, out, err = self.cli("-f", "-p", missing + "/qvbackup.pid")
        self.assertEqual(rc, 64)
        self.assertEqual(err, "[ERROR] %s: --pid = '%s/qvbackup.pid': its directory '%s': No such file or "
                              "directory\n" % (QVBACKUP, missing, missing))

    def test_agent_socket_as_the_agent_names_it_and_in_a_missing_directory(self):
        # "socket:<path>" as both configuration files write it: the worker
        # connects to the path.
        agent = self.agent()
        self.start("-l", "socket:" + self.agent_sock)
        agent.packet("backup.status")
        missing = os.path.join(self.dir, "missing")
        other_pid = os.path.join(self.dir, "other.pid")
        rc, out, err = self.cli("-f", "-l", "socket:" + missing + "/q.sock", "-p", other_pid)
        self.assertEqual(rc, 64)
        self.assertEqual(err, "[ERROR] %s: -l = '%s/q.sock': its directory '%s': No such file or "
                              "directory\n" % (QVBACKUP, missing, missing))
        self.assertFalse(os.path.exists(other_pid))

    def test_helper_gets_exactly_the_words_after_the_options(self):
        env = {"QV_SSHPASS": "x", "PATH": os.environ["PATH"]}
        for user in (None, "nobody"):
            rc, out, err = self.cli("--sshpass", "-d", "--", "sh", "-c", 'printf "%s|" "$@"', "x", "a", "-b",
                                    user=user, env=env)
            self.assertEqual((rc, out), (0, "a|-b|"), err)


class StartUp(Case):
    def test_files_segment_title_and_a_second_instance(self):
        agent = self.agent()
        proc = self.start()
        agent.packet("backup.status")
        with open(self.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % proc.pid)
        self.assertEqual(segment(self.pid_file), (280, proc.pid))
        self.assertEqual(stat.S_IMODE(os.stat(self.log).st_mode), 0o600)
        self.assertIn("Quelvane backup daemon  3.3.0 (build 18139) starting...", self.read_log())
        worker = self.worker(proc)
        with open("/proc/%d/cmdline" % worker, "rb") as f:
            self.assertTrue(f.read().startswith(b"qvbackup [qvbackup]"))

        second = subprocess.run(self.daemon_argv("-f"), capture_output=True, text=True, timeout=60)
        # Retried, it would fail the same way: its unit must not restart it.
        self.assertEqual(second.returncode, 64, second.stdout + second.stderr)
        self.assertIn("--pid = '%s': Can't lock PID file %s - already in use by PID %d"
                      % (self.pid_file, self.pid_file, proc.pid), second.stdout + second.stderr)
        with open(self.pid_file) as f:
            self.assertEqual(f.read(), "%d\n" % proc.pid)
        self.assertEqual(segment(self.pid_file), (280, proc.pid))
        self.assertIsNone(proc.poll())

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)
        self.assertFalse(os.path.exists(self.pid_file))
        self.assertIsNone(segment(self.pid_file))

    def test_detached_daemon(self):
        agent = self.agent()
        r = subprocess.run(self.daemon_argv("-d"), capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        agent.packet("backup.status")
        with open(self.pid_file) as f:
            pid = int(f.read())
        # A failure below must not leave the daemon running.
        self.addCleanup(self.kill_daemon, pid)
        self.assertEqual(segment(self.pid_file), (280, pid))
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            worker = int(f.read().split()[0])
        log = self.read_log()
        self.assertIn("[%d] " % worker, log)
        # Without -f, -d raises only the console, which is closed.
        self.assertNotIn("[DEBUG]", log)
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not os.path.exists("/proc/%d" % pid) or open("/proc/%d/stat" % pid).read().split()[2]
                   == "Z", what="the daemon's end")
        wait_until(lambda: not os.path.exists(self.pid_file), what="the pid file's removal")
        self.assertIsNone(segment(self.pid_file))

    def test_debug_shows_on_the_console_only(self):
        self.agent()
        proc = self.start("-d")
        wait_until(lambda: "Got Auth OK!" in self.console(), what="the DEBUG line")
        self.assertNotIn("[DEBUG]", self.read_log())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)


class Session(Case):
    def test_auth_then_status_and_unregistered_commands(self):
        agent = self.agent()
        self.start()
        auth = agent.packet("auth")
        self.assertEqual((auth["json"], auth["task"], auth["format"]), ({"service": "backup"}, 0, 1))
        status = agent.packet("backup.status")
        self.assertEqual((status["json"], status["task"]), ([], 0))
        self.assertLess(agent.events.index(auth), agent.events.index(status))

        mark = agent.mark()
        agent.send(op="send", cmd="backup.list", data={}, task=7)
        wait_until(lambda: "Command not found: backup.list" in self.read_log(), what="the ERR line")
        # The line comes after the request was dropped: a later answer would
        # be out already.
        agent.send(op="send", cmd="auth_ok", data={})
        agent.packet("backup.status", start=mark)
        self.assertFalse([e for e in agent.events[mark:] if e.get("cmd") == "backup.list.status"])
        lines = [line for line in self.read_log().splitlines() if "backup.list" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("[ERR]", lines[0])

    def test_reconnects_with_backoff_and_authenticates_again(self):
        agent = self.agent()
        self.start()
        agent.packet("backup.status")
        agent.stop()
        wait_until(lambda: "reconnecting in 2 seconds" in self.read_log(), what="the second retry")
        self.assertIn("reconnecting in 1 seconds", self.read_log())
        again = self.agent()
        self.assertEqual(again.packet("auth")["json"], {"service": "backup"})
        self.assertEqual(again.packet("backup.status")["json"], [])

    def test_agent_not_running_as_root_gets_no_auth(self):
        need("setpriv")
        os.chmod(self.dir, 0o777)
        agent = self.agent(user="nobody")
        self.start()
        wait_until(lambda: "runs as uid 65534, not root" in self.read_log(), what="the refusal")
        wait_until(lambda: "reconnecting in 2 seconds" in self.read_log(), what="the retries")
        self.assertTrue([e for e in agent.events if e["event"] == "connected"])
        self.assertFalse([e for e in agent.events if e["event"] == "packet"], agent.events)


class HeldRestic:
    """A restic stand-in on the daemon's PATH whose backups wait for the test:
    each newline written to its FIFO lets one of them finish with a summary."""

    def __init__(self, case, helper=False):
        """With helper, each backup first starts a helper (a copy of sleep at
        self.helper) in a session of its own, as restic starts its ssh."""
        bindir = os.path.join(case.dir, "bin")
        os.mkdir(bindir)
        self.helper = os.path.join(case.dir, "helper")
        shutil.copy("/bin/sleep", self.helper)
        self.fifo = os.path.join(case.dir, "release")
        os.mkfifo(self.fifo)
        # Held open for writing, so a waiting backup's open never blocks and
        # its read waits for a newline.
        self.fd = os.open(self.fifo, os.O_RDWR)
        case.addCleanup(os.close, self.fd)
        script = os.path.join(bindir, "restic")
        with open(script, "w") as f:
            f.write('#!/bin/sh\n'
                    'if [ "$1" = version ]; then echo "restic 0.14.0 compiled with go1.19.8"; exit 0; fi\n'
                    '%s'
                    # A restore has written part of its files when it waits.
                    'case " $* " in *" restore "*) echo partial > partial;; esac\n'
                    'IFS= read -r line < %s\n'
                    'echo \'{"message_type":"summary","total_bytes_processed":6,"snapshot_id":"5n4p"}\'\n'
                    % ("setsid %s 3600 &\n" % self.helper if helper else "", self.fifo))
        os.chmod(script, 0o755)
        self.env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"])
        self.base = os.path.join(case.dir, "files")
        os.mkdir(self.base)
        with open(os.path.join(self.base, "a"), "w") as f:
            f.write("alpha\n")
        self.cache = os.path.join(case.dir, "cache")

    def request(self):
        return {"cacheBaseDir": self.cache,
                "storage": {"type": "restic", "protocol": "local", "path": "/srv/repo",
                            "password": "s3cret-repo", "user": "root", "name": "daily"},
                "target": {"type": "files", "basepath": self.base, "paths": ["a"]}}

    def release(self, count=1):
        os.write(self.fd, b"\n" * count)

    def helpers(self):
        return subprocess.run(["pgrep", "-f", self.helper], capture_output=True, text=True).stdout.split()


class Jobs(Case):
    def statuses(self, agent, task, start=0):
        return [e for e in agent.events[start:]
                if e.get("cmd") == "backup.backup.status" and e.get("task") == task]

    def tool_account(self):
        """Shell commands that add the tools' account "quelvane", in the
        daemon's namespace only."""
        uid = 64990
        while True:
            try:
                pwd.getpwuid(uid)
                uid += 1
            except KeyError:
                break
        for d in ("upper", "work"):
            os.mkdir(os.path.join(self.dir, d))
        return ('mount -t overlay overlay -o lowerdir=/etc,upperdir={0}/upper,workdir={0}/work /etc && '
                'echo "quelvane:x:{1}:{1}::/nonexistent:/usr/sbin/nologin" >>/etc/passwd && '
                'echo "quelvane:x:{1}:" >>/etc/group || exit 99; '.format(self.dir, uid))

    def hold_two_tools(self, agent, restic):
        """A restic backup over SSH with a key and a held MySQL dump, both
        running; returns the function listing the held tools and the dump's
        scratch directory."""
        agent.packet("backup.status")
        over_ssh = restic.request()
        over_ssh["storage"].update(protocol="ssh/sftp", host="127.0.0.1", port=22,
                                   auth={"user": "root", "key": "-----BEGIN OPENSSH PRIVATE KEY-----\nx\n"})
        database = restic.request()
        database["target"] = {"type": "mysql", "databases": [{"database": "shop", "user": "u", "password": "p"}]}
        for task, request in ((1, over_ssh), (2, database)):
            agent.send(op="send", cmd="backup.backup", data=request, task=task)
            agent.wait(lambda e: e.get("cmd") == "backup.backup.status" and e.get("task") == task)

        def held():
            return subprocess.run(["pgrep", "-f", os.path.join(self.dir, "bin")], capture_output=True,
                                  text=True).stdout.split()

        def keys():
            return [n for n in os.listdir(self.mounted[0]) if n.startswith(".")]

        # The version check may run beside the dump first; the backup's key
        # shows that restic's backup has started.
        wait_until(lambda: len(keys()) == 1 and len(held()) == 2, what="both tools")
        scratch = [os.readlink("/proc/%s/cwd" % pid) for pid in held()]
        scratch = [d for d in scratch if d.startswith("/tmp/qvbackup.")]
        self.assertEqual(len(scratch), 1, scratch)
        return held, scratch

    def held_tar(self, restic):
        """A tar stand-in that waits like the held restic, and a local tar
        backup request into self.dir/store, where the transport makes the
        archive before tar runs."""
        tar = os.path.join(self.dir, "bin", "tar")
        with open(tar, "w") as f:
            f.write("#!/bin/sh\nIFS= read -r line < %s\n" % restic.fifo)
        os.chmod(tar, 0o755)
        store = os.path.join(self.dir, "store")
        os.makedirs(store, exist_ok=True)
        # The transport writes as the tools' account, which the daemon's
        # set-up makes the store's owner (tar_store_owner): root's job uses
        # only a store that nobody else can change.
        os.chmod(store, 0o700)
        return store, {"cacheBaseDir": restic.cache,
                       "storage": {"type": "tar", "protocol": "local", "path": store, "name": "daily",
                                   "compress": False, "user": "root"},
                       "target": {"type": "files", "basepath": restic.base, "paths": ["a"]}}

    @staticmethod
    def tar_store_owner(store):
        """Set-up commands, after tool_account(), that give the store to the
        tools' account as the daemon's namespace knows it."""
        return 'chown quelvane:quelvane "%s" || exit 99; ' % store

    def finals(self, agent, kind, task):
        return [e["json"] for e in agent.events
                if e.get("cmd") == "backup.%s.status" % kind and e.get("task") == task and not e["json"]["running"]]

    def held_dump(self, restic):
        dump = os.path.join(self.dir, "bin", "mysqldump")
        with open(dump, "w") as f:
            f.write("#!/bin/sh\nIFS= read -r line < %s\n" % restic.fifo)
        os.chmod(dump, 0o755)

    def test_jobs_are_listed_across_a_peer_restart_and_end_once(self):
        restic = HeldRestic(self)
        agent = self.agent()
        self.start("-d", env=restic.env)
        agent.packet("backup.status")
        for _ in range(2):
            mark = agent.mark()
            agent.send(op="send", cmd="backup.backup", data=restic.request(), task=42)
            answer = agent.packet("backup.backup.status", start=mark)
            self.assertEqual((answer["task"], answer["json"]["running"]), (42, True), answer)
        self.assertEqual(cmdlines_holding("s3cret-repo"), [])
        agent.stop()
        again = self.agent()
        listed = again.packet("backup.status")["json"]
        self.assertEqual([(j["id"], j["running"]) for j in listed], [(42, True), (42, True)], listed)
        restic.release(2)
        wait_until(lambda: len(self.statuses(again, 42)) == 2, what="both final statuses")
        for status in self.statuses(again, 42):
            self.assertEqual(status["json"]["success"], True, status)
            self.assertEqual(status["json"]["running"], False, status)
            self.assertEqual(status["json"]["detail"], "OK", status)
        # After the jobs: an empty list, and no third status.
        mark = again.mark()
        again.send(op="send", cmd="auth_ok", data={})
        self.assertEqual(again.packet("backup.status", start=mark)["json"], [])
        self.assertEqual(len(self.statuses(again, 42)), 2)
        self.assertNotIn("s3cret-repo", self.read_log())
        # -d logs the request, masked.
        self.assertIn('"password":"~~REDACTED~~"', self.console())
        self.assertNotIn("s3cret-repo", self.console())
        self.assertFalse([e for e in again.events + agent.events if "s3cret-repo" in (e.get("data") or "")])

    def test_bad_requests_are_answered_and_leave_no_job(self):
        restic = HeldRestic(self)
        agent = self.agent()
        self.start(env=restic.env)
        agent.packet("backup.status")
        bad_type = restic.request()
        bad_type["target"]["type"] = "tape"
        cases = [
            ("backup.backup", {}, "Invalid JSON missing: '/cacheBaseDir', '/storage', '/target', "
             "'/storage/type', '/target/type'"),
            ("backup.restore", bad_type, "Unsupported target.type received!"),
        ]
        for task, (cmd, data, detail) in enumerate(cases, 1):
            with self.subTest(cmd):
                mark = agent.mark()
                agent.send(op="send", cmd=cmd, data=data, task=task)
                answer = agent.packet(cmd + ".status", start=mark)
                self.assertEqual((answer["task"], answer["json"]),
                                 (task, {"running": False, "success": False, "detail": detail}))
        mark = agent.mark()
        agent.send(op="send", cmd="auth_ok", data={})
        self.assertEqual(agent.packet("backup.status", start=mark)["json"], [])

    def test_graceful_stop_waits_for_the_jobs_and_takes_new_ones(self):
        restic = HeldRestic(self)
        agent = self.agent()
        proc = self.start(env=restic.env)
        agent.packet("backup.status")
        agent.send(op="send", cmd="backup.backup", data=restic.request(), task=5)
        agent.packet("backup.backup.status")
        proc.send_signal(signal.SIGINT)
        wait_until(lambda: self.read_log().count("Got INT signal") == 2, what="the worker's INT")
        mark = agent.mark()
        agent.send(op="send", cmd="backup.backup", data=restic.request(), task=6)
        self.assertEqual(agent.packet("backup.backup.status", start=mark)["json"]["running"], True)
        self.assertIsNone(proc.poll())
        restic.release(2)
        self.assertEqual(proc.wait(WAIT), 0)

        def finals(task):
            return [e["json"]["success"] for e in self.statuses(agent, task) if not e["json"]["running"]]

        # Sent before the worker ended; the peer reports them in its own time.
        wait_until(lambda: finals(5) and finals(6), what="the final statuses")
        self.assertEqual((finals(5), finals(6)), ([True], [True]))

    def test_term_ends_running_jobs_at_once_and_leaves_nothing(self):
        restic = HeldRestic(self)
        # A held dump: the job's scratch directory is its working directory.
        self.held_dump(restic)
        store, tar_request = self.held_tar(restic)
        agent = self.agent()
        proc = self.start(env=restic.env, setup=self.tool_account() + self.tar_store_owner(store))
        held, scratch = self.hold_two_tools(agent, restic)
        agent.send(op="send", cmd="backup.backup", data=tar_request, task=3)
        wait_until(lambda: len(held()) == 3 or self.finals(agent, "backup", 3), what="the held tar")
        self.assertEqual(self.finals(agent, "backup", 3), [])
        self.assertEqual(sorted(os.listdir(store)), ["daily.tar", "daily.tar.filelist"])
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)
        wait_until(lambda: not held(), what="the tools' end")
        self.assertEqual([n for n in os.listdir(self.mounted[0]) if n.startswith(".")], [])
        self.assertFalse(os.path.exists(scratch[0]))
        # One final, failed status for each job, sent before the worker left;
        # the partial archive is gone and nothing is left for a next worker.
        wait_until(lambda: all(self.finals(agent, "backup", task) for task in (1, 2, 3)),
                   what="the final statuses")
        for task in (1, 2, 3):
            got = [(f["running"], f["success"], f["detail"]) for f in self.finals(agent, "backup", task)]
            self.assertEqual(got, [(False, False, "The backup daemon was stopped while the job ran")])
        self.assertEqual(os.listdir(store), [])
        self.assertEqual(os.listdir(os.path.join(self.mounted[0], "jobs")), [])

    def test_killed_worker_takes_its_tools_and_the_next_one_removes_what_they_left(self):
        restic = HeldRestic(self, helper=True)
        self.held_dump(restic)
        store, tar_request = self.held_tar(restic)
        agent = self.agent()
        proc = self.start(env=restic.env, setup=self.tool_account() + self.tar_store_owner(store))
        held, scratch = self.hold_two_tools(agent, restic)
        agent.send(op="send", cmd="backup.backup", data=tar_request, task=3)
        wait_until(lambda: len(held()) == 3 or self.finals(agent, "backup", 3), what="the held tar")
        self.assertEqual(self.finals(agent, "backup", 3), [])
        # restic's helper left the tool's group and session.
        self.assertEqual(len(restic.helpers()), 1)
        worker = self.worker(proc)
        os.kill(worker, signal.SIGKILL)
        wait_until(lambda: not held(), what="the tools' end with their worker")
        wait_until(lambda: not restic.helpers(), what="the helper's end")
        self.worker(proc, other_than=(worker,))
        # The next worker ends each job of the dead one once, and removes the
        # partial archive, so the next backup of that name starts.
        wait_until(lambda: all(self.finals(agent, "backup", task) for task in (1, 2, 3)),
                   what="the final statuses")
        for task in (1, 2, 3):
            self.assertEqual(self.finals(agent, "backup", task),
                             [{"running": False, "success": False,
                               "detail": "The backup worker running the job ended unexpectedly"}])
        self.assertEqual(os.listdir(store), [], self.read_log())
        mark = agent.mark()
        agent.send(op="send", cmd="backup.backup", data=tar_request, task=4)
        self.assertEqual(agent.packet("backup.backup.status", start=mark)["json"]["running"], True)
        restic.release()
        wait_until(lambda: not [n for n in os.listdir(self.mounted[0]) if n.startswith(".")],
                   what="the key file's removal")
        wait_until(lambda: not os.path.exists(scratch[0]), what="the scratch directory's removal")
        self.assertNotIn("Failed to remove scratch directory", self.read_log())
        self.assertIsNone(proc.poll())

    def test_killed_worker_leaves_no_restore_directory_behind(self):
        restic = HeldRestic(self)
        agent = self.agent()
        proc = self.start(env=restic.env, setup=self.tool_account())
        agent.packet("backup.status")

        def staged():
            return glob.glob(os.path.join(self.dir, "**", ".qvbackup-restore.*"), recursive=True)

        agent.send(op="send", cmd="backup.restore", data=restic.request(), task=5)
        # The tool works one level below the restore directory.
        wait_until(lambda: any(os.path.exists(os.path.join(d, "tree", "partial")) for d in staged()),
                   what="the held restore's partial file")
        worker = self.worker(proc)
        os.kill(worker, signal.SIGKILL)
        self.worker(proc, other_than=(worker,))
        wait_until(lambda: self.finals(agent, "restore", 5), what="the final status")
        self.assertEqual(self.finals(agent, "restore", 5),
                         [{"running": False, "success": False,
                           "detail": "The backup worker running the job ended unexpectedly"}])
        wait_until(lambda: not staged(), what="the restore directory's removal")
        self.assertIn("Removed the restore directory", self.read_log())
        self.assertEqual(sorted(os.listdir(restic.base)), ["a"])
        self.assertIsNone(proc.poll())

    def test_steps_that_fail_after_a_report_end_their_job(self):
        restic = HeldRestic(self)
        bindir = os.path.join(self.dir, "bin")
        for tool in ("mysqldump", "mysql"):
            with open(os.path.join(bindir, tool), "w") as f:
                # The import client shows that it takes the command filter.
                f.write("#!/bin/sh\ncase \"$*\" in *--sandbox*--help*) echo 'sandbox TRUE';; esac\nexit 0\n")
            os.chmod(os.path.join(bindir, tool), 0o755)
        agent = self.agent()
        self.start(env=restic.env, setup=self.tool_account())
        agent.packet("backup.status")
        entry = {"database": "shop", "user": "u", "password": "p", "target-database": "shop"}
        dump_to_missing = {"cacheBaseDir": restic.cache,
                           "storage": {"type": "tar", "protocol": "local", "path": os.path.join(self.dir, "gone"),
                                       "name": "daily", "compress": False},
                           "target": {"type": "mysql", "databases": [entry]}}
        # restic restores nothing, so the dump to import is missing.
        restore_without_dump = restic.request()
        restore_without_dump["target"] = {"type": "mysql", "databases": [entry]}
        no_target = dict(restore_without_dump, target={"type": "mysql", "databases": [
            {"database": "shop", "user": "u", "password": "p"}]})
        restic.release(5)
        cases = [
            ("backup", dump_to_missing, "No write access to backup destination"),
            ("restore", restore_without_dump, "Failed to create sql-dump file"),
            ("restore", no_target, "Invalid JSON missing: '/target-database'"),
        ]
        for task, (kind, request, detail) in enumerate(cases, 70):
            with self.subTest(kind=kind, detail=detail):
                cmd = "backup." + kind
                agent.send(op="send", cmd=cmd, data=request, task=task)

                def finals():
                    return [e["json"] for e in agent.events if e.get("cmd") == cmd + ".status" and
                            e.get("task") == task and not e["json"]["running"]]

                wait_until(finals, what="the final status")
                mark = agent.mark()
                agent.send(op="send", cmd="auth_ok", data={})
                self.assertEqual(agent.packet("backup.status", start=mark)["json"], [])
                got = finals()
                self.assertEqual(len(got), 1, got)
                self.assertEqual(got[0]["success"], False, got)
                self.assertIn(detail, got[0]["detail"])


class Signals(Case):
    def test_term_and_int_end_the_daemon(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                agent = self.agent()
                proc = self.start()
                agent.packet("backup.status")
                worker = self.worker(proc)
                proc.send_signal(sig)
                self.assertEqual(proc.wait(WAIT), 0)
                # The supervisor ends only once it has reaped its worker.
                self.assertFalse(os.path.exists("/proc/%d" % worker))
                self.assertFalse(os.path.exists(self.pid_file))
                self.assertIsNone(segment(self.pid_file))
                agent.stop()

    def test_second_int_is_ignored_and_term_follows(self):
        agent = self.agent()
        proc = self.start()
        agent.packet("backup.status")
        # SIGINT twice, then SIGTERM: one line each for the supervisor.
        proc.send_signal(signal.SIGINT)
        proc.send_signal(signal.SIGINT)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)
        supervisor = "[%d] " % proc.pid
        lines = [line for line in self.read_log().splitlines() if line.startswith(supervisor)]
        self.assertEqual(sum("Got INT signal" in line for line in lines), 1, lines)

    def test_ints_until_the_end_never_kill_the_daemon(self):
        # Whatever moment of its shutdown a later INT meets, it is ignored.
        for round in range(5):
            with self.subTest(round=round):
                agent = self.agent()
                proc = self.start()
                agent.packet("backup.status")
                self.worker(proc)
                self.assertEqual(int_until_end(proc), 0)
                agent.stop()

    def test_usr1_reopens_the_log_for_both_processes(self):
        agent = self.agent()
        proc = self.start()
        agent.packet("backup.status")
        worker = self.worker(proc)
        os.rename(self.log, self.log + ".1")
        proc.send_signal(signal.SIGUSR1)
        wait_until(lambda: os.path.exists(self.log), what="the new log")
        self.assertIn("Got USR1 signal, re-opening log files", self.read_log(self.log + ".1"))
        self.assertEqual(stat.S_IMODE(os.stat(self.log).st_mode), 0o600)
        # The supervisor hands the new file to the worker after opening it:
        # a line the worker writes before that belongs in the old file.
        wait_until(lambda: holds_open(worker, self.log), what="the worker's new log")
        agent.send(op="send", cmd="backup.list", data={}, task=1)
        wait_until(lambda: "Command not found: backup.list" in self.read_log(), what="the worker's line")
        proc.send_signal(signal.SIGUSR1)
        wait_until(lambda: "[%d] " % proc.pid in self.read_log(), what="the supervisor's line")
        self.assertIn("[%d] " % worker, self.read_log())
        self.assertNotIn("backup.list", self.read_log(self.log + ".1"))

    def test_killed_worker_is_replaced_and_too_many_deaths_end_with_70(self):
        agent = self.agent()
        proc = self.start()
        agent.packet("backup.status")
        first = self.worker(proc)
        os.kill(first, signal.SIGKILL)
        second = self.worker(proc, other_than=[first])
        wait_until(lambda: sum(1 for e in agent.events if e.get("cmd") == "auth") >= 2, what="a second auth")
        killed = [first]
        while proc.poll() is None and len(killed) < 40:
            pid = self.worker(proc, other_than=killed) if second is None else second
            second = None
            if pid is None:
                break
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            killed.append(pid)
        self.assertEqual(proc.wait(WAIT), 70)
        self.assertIn("Respawning child processes too fast - aborting...", self.read_log())
        self.assertFalse(os.path.exists(self.pid_file))


SSH_PROMPT = 'printf "%s@host\'s password: " "$USER" >/dev/tty; IFS= read -r pw </dev/tty; '


class Helper(Case):
    def helper(self, script, password="s3cret", debug=False, words=True):
        env = {"PATH": os.environ["PATH"]}
        if password is not None:
            env["QV_SSHPASS"] = password
        argv = [QVBACKUP, "--sshpass"] + (["-d"] if debug else []) + ["--"]
        if words:
            argv += ["sh", "-c", script]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=30, env=env, start_new_session=True)
        return r.returncode, r.stdout, r.stderr

    def test_prompts(self):
        ask_twice = SSH_PROMPT + SSH_PROMPT + 'echo "second:$pw"'
        host = ('printf "The authenticity of host \'h (127.0.0.1)\' can\'t be established.\\n'
                'Are you sure you want to continue connecting (yes/no)? " >/dev/tty; read -r a </dev/tty; ')
        cases = [
            # (name, script, password, code, stdout)
            ("answered", SSH_PROMPT + 'echo "got:$pw"', "s3cret", 0, "got:s3cret\n"),
            ("split prompt", 'printf "Pass" >/dev/tty; sleep 0.2; printf "word: " >/dev/tty; '
             'IFS= read -r pw </dev/tty; echo "got:$pw"', "s3cret", 0, "got:s3cret\n"),
            ("empty password", SSH_PROMPT + 'echo "got:[$pw]"', "", 0, "got:[]\n"),
            ("no prompt", 'echo out; exit 5', "s3cret", 5, "out\n"),
            # Gave up: the command's own status once it survives the hang-up,
            # 64 when the hang-up kills it.
            ("second prompt, survives", "trap '' HUP; " + ask_twice + "; exit 3", "s3cret", 3, None),
            # The shell may still write its empty answer between the hang-up
            # and its death; what counts is that no password reached it.
            ("second prompt, killed", ask_twice, "s3cret", 64, ("", "second:\n")),
            ("host prompt", host + 'echo "answer:$a"', "s3cret", 64, ("", "answer:\n")),
            ("host prompt, survives", "trap '' HUP; " + host + 'exit 4', "s3cret", 4, ""),
            # Killed without a give-up: not a success.
            ("killed", 'kill -TERM $$', "s3cret", 128 + 15, ""),
            ("no password in the environment", 'printf "%s" "${QV_SSHPASS-unset}"; '
             'tr "\\0" "\\n" </proc/$$/environ | grep -c QV_SSHPASS', "s3cret", 1, "unset0\n"),
        ]
        for name, script, password, code, out in cases:
            with self.subTest(name):
                rc, stdout, stderr = self.helper(script, password, debug=True)
                self.assertEqual(rc, code, stderr)
                if isinstance(out, tuple):
                    self.assertIn(stdout, out, stderr)
                elif out is not None:
                    self.assertEqual(stdout, out, stderr)
                self.assertLessEqual(stderr.count("Password prompt found, sending password"), 1, stderr)
                self.assertNotIn("s3cret", stderr.replace("read: s3cret", ""))

    def test_traces_only_with_debug(self):
        rc, out, err = self.helper(SSH_PROMPT + 'echo "got:$pw"')
        self.assertEqual((rc, out, err), (0, "got:s3cret\n", ""))
        rc, out, err = self.helper(SSH_PROMPT + SSH_PROMPT, debug=True)
        self.assertEqual(rc, 64)
        self.assertIn("Password prompt found, sending password\n", err)
        self.assertIn("Password prompt found again, wrong password. Aborting...\n", err)

    def test_set_up_failures(self):
        rc, out, err = self.helper("true", password=None)
        self.assertEqual((rc, err), (64, "QV_SSHPASS environment variable not set!\n"))
        rc, out, err = self.helper(None, words=False)
        self.assertEqual(rc, 71)
        self.assertIn("Failed to execute command: ", err)


class SshdCase(Case):
    """A private sshd with a user who logs in with a password or a key."""

    def setUp(self):
        super().setUp()
        for program in ("/usr/sbin/sshd", "ssh", "ssh-keygen", "useradd", "openssl"):
            need(program)
        self.user = "qvbk%d" % os.getpid()
        self.password = "pw-%d-ok" % os.getpid()
        hashed = subprocess.run(["openssl", "passwd", "-6", self.password], capture_output=True, text=True,
                                check=True).stdout.strip()
        home = os.path.join(self.dir, "home")
        subprocess.run(["userdel", self.user], capture_output=True)
        deadline = time.monotonic() + WAIT
        while True:
            # useradd gives up at once while another one holds the password files.
            if subprocess.run(["useradd", "-M", "-U", "-d", home, "-s", "/bin/sh", "-p", hashed, self.user],
                              capture_output=True).returncode == 0:
                break
            if time.monotonic() > deadline:
                self.fail("useradd failed")
            time.sleep(0.02)
        self.addCleanup(subprocess.run, ["userdel", self.user], capture_output=True)
        os.mkdir(home, 0o755)
        os.chown(home, pwd.getpwnam(self.user).pw_uid, -1)
        self.port = self.start_sshd()

    def start_sshd(self):
        os.makedirs("/run/sshd", exist_ok=True)
        hostkey = os.path.join(self.dir, "hostkey")
        for key in (hostkey, os.path.join(self.dir, "userkey")):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile %s\nPasswordAuthentication yes\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nAuthorizedKeysFile %s\nStrictModes no\n"
                    "Subsystem sftp internal-sftp\n"
                    % (port, hostkey, os.path.join(self.dir, "sshd.pid"), os.path.join(self.dir, "userkey.pub")))
        log_path = os.path.join(self.dir, "sshd.log")
        with open(log_path, "w") as log:
            sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stderr=log)

        def stop():
            sshd.terminate()
            sshd.wait(WAIT)

        self.addCleanup(stop)
        wait_until(lambda: "Server listening on" in self.read_log(log_path) or sshd.poll() is not None,
                   what="sshd")
        self.assertIsNone(sshd.poll(), self.read_log(log_path))
        return port


class RealSsh(SshdCase):
    """The helper in front of ssh against the private sshd."""

    def ssh(self, password, *options, blocked=True):
        known = os.path.join(self.dir, "known_hosts")
        argv = [QVBACKUP, "--sshpass", "--", "ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + known,
                "-o", "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=3", *options,
                "-p", str(self.port), "%s@127.0.0.1" % self.user, "id -un"]
        env = {"PATH": os.environ["PATH"], "QV_SSHPASS": password}
        started = time.monotonic()
        # The tools of the worker, and so the helper and ssh, start with the
        # worker's blocked signals, SIGHUP among them.
        mask = (lambda: signal.pthread_sigmask(signal.SIG_BLOCK, WORKER_BLOCKED)) if blocked else None
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env, start_new_session=True,
                           preexec_fn=mask)
        return r.returncode, r.stdout, r.stderr, time.monotonic() - started

    def test_password_login(self):
        accept = ("-o", "StrictHostKeyChecking=accept-new")
        rc, out, err, _ = self.ssh(self.password, *accept)
        self.assertEqual((rc, out), (0, self.user + "\n"), err)
        rc, out, err, took = self.ssh("wrong", *accept)
        self.assertEqual((rc, out), (255, ""), err)
        # Given up, not left to the server's two-minute login grace (cut at
        # the minute above); the three refusals alone take a few seconds.
        self.assertLess(took, 45)
        # Where the hang-up kills ssh, the helper's give-up code.
        rc, out, err, took = self.ssh("wrong", *accept, blocked=False)
        self.assertEqual((rc, out), (64, ""), err)
        # An unknown host key is not confirmed.
        os.unlink(os.path.join(self.dir, "known_hosts"))
        rc, out, err, took = self.ssh(self.password, "-o", "StrictHostKeyChecking=ask")
        self.assertNotEqual(rc, 0)
        self.assertEqual(out, "")
        self.assertLess(took, 45)


class SshJobs(SshdCase):
    """Jobs through the daemon to repositories on the private sshd, the tools
    running as nobody, logging in with a key or with a password through the
    daemon's own --sshpass helper."""

    def setUp(self):
        super().setUp()
        for program in ("restic", "borg"):
            need(program)
        with open(os.path.join(self.dir, "userkey")) as f:
            self.key = f.read()
        nobody = pwd.getpwnam("nobody")
        self.src = os.path.join(self.dir, "src")
        os.makedirs(os.path.join(self.src, "sub"))
        with open(os.path.join(self.src, "a"), "w") as f:
            f.write("alpha\n")
        with open(os.path.join(self.src, "sub", "b"), "wb") as f:
            f.write(os.urandom(300000))
        self.cache = os.path.join(self.dir, "cache")
        self.dst = os.path.join(self.dir, "dst")
        os.mkdir(self.cache)
        os.chown(self.cache, nobody.pw_uid, nobody.pw_gid)
        self.task = 0

    def fresh_dst(self):
        shutil.rmtree(self.dst, ignore_errors=True)
        os.mkdir(self.dst)
        nobody = pwd.getpwnam("nobody")
        os.chown(self.dst, nobody.pw_uid, nobody.pw_gid)

    def request(self, tool, name, basepath, login):
        auth = {"user": self.user}
        auth.update({"key": self.key} if login == "key" else {"password": self.password})
        return {"cacheBaseDir": self.cache,
                "storage": {"type": tool, "protocol": "ssh/sftp", "host": "127.0.0.1", "port": self.port,
                            "path": os.path.join(self.dir, "home", tool + "-" + login),
                            "password": "repo-pass-%d" % os.getpid(), "user": "nobody", "name": name,
                            "auth": auth},
                "target": {"type": "files", "basepath": basepath, "paths": ["a", "sub"]}}

    def run_job(self, agent, kind, request):
        """The final status of one command; no secret on any command line
        while it runs."""
        self.task += 1
        task = self.task
        mark = agent.mark()
        agent.send(op="send", cmd="backup." + kind, data=request, task=task)
        cmd = "backup.%s.status" % kind
        final = []

        def done():
            for secret in (self.password, request["storage"]["password"]):
                self.assertEqual(cmdlines_holding(secret), [], kind)
            final[:] = [e["json"] for e in agent.events[mark:]
                        if e.get("cmd") == cmd and e.get("task") == task and not e["json"]["running"]]
            return final

        wait_until(done, timeout=120, what=kind)
        return final[0]

    def sums(self, tree):
        out = {}
        for top, _, files in os.walk(tree):
            for name in files:
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    out[os.path.relpath(path, tree)] = hashlib.sha256(f.read()).hexdigest()
        return out

    def test_restic_and_borg_with_a_key_and_a_password(self):
        agent = self.agent()
        self.start("-d")
        agent.packet("backup.status")
        for tool in ("restic", "borg"):
            for login in ("key", "password"):
                with self.subTest(tool=tool, login=login):
                    init = self.run_job(agent, "init", self.request(tool, "", self.src, login))
                    self.assertEqual(init["success"], True, init)
                    backup = self.run_job(agent, "backup", self.request(tool, "daily", self.src, login))
                    self.assertEqual((backup["success"], backup["detail"]), (True, "OK"), backup)
                    self.fresh_dst()
                    restore = self.run_job(agent, "restore", self.request(tool, backup["name"], self.dst, login))
                    self.assertEqual(restore, {"running": False, "success": True, "detail": "OK"})
                    self.assertEqual(self.sums(self.dst), self.sums(self.src))
        for secret in (self.password, "repo-pass-%d" % os.getpid(), self.key.splitlines()[1]):
            self.assertNotIn(secret, self.read_log())
            self.assertNotIn(secret, self.console())
            self.assertFalse([e for e in agent.events if secret in (e.get("data") or "")])



if __name__ == "__main__":
    unittest.main(verbosity=2)
