"""Runs the agent against the panel simulator: the pieces the end-to-end
tests, the run script and the benchmarks share.

Nothing here sleeps to synchronise: every wait is on an event of the
simulator or a line of the agent's log, with a deadline.
"""

import json
import os
import resource
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "qvcppeer"))
from daemontest import WAIT  # noqa: E402
PANELSIM = os.path.join(HERE, "panelsim.py")
PYTHON = "/usr/bin/python3"
HOST_ID = "host-1"


def qvclient_path():
    return os.environ.get("QVCLIENT") or os.path.join(REPO, "build", "bin", "qvclient")


def certs_for_agent_tests(programs=("openssl",)):
    """A certificate directory for a class of agent tests (the caller removes
    it); skips the class where the agent cannot run, and fails it under CI."""
    missing = None
    if not os.access(qvclient_path(), os.X_OK):
        missing = "no agent binary at " + qvclient_path()
    elif os.geteuid() != 0:
        missing = "the agent runs as root only"
    return _certs_or_skip(missing, programs)


def simulator_certs():
    """A certificate directory for tests of the simulator alone (the caller
    removes it); skips without openssl, and fails under CI."""
    return _certs_or_skip(None, ("openssl",))


def _certs_or_skip(missing, programs):
    import unittest
    if not missing:
        absent = [p for p in programs if not shutil.which(p)]
        if absent:
            missing = " and ".join(absent) + " not installed (scripts/install-deps)"
    if missing:
        if os.environ.get("CI") == "true":
            raise AssertionError(missing)
        raise unittest.SkipTest(missing)
    certs = tempfile.mkdtemp(prefix="panelsim-certs-")
    make_certs(certs)
    return certs


def make_certs(directory, server_name="localhost"):
    subprocess.run([PYTHON, PANELSIM, "certs", directory, "--server-name", server_name,
                    "--host-id", HOST_ID], check=True)


class TimeoutError_(AssertionError):
    pass


class Sim:
    """The simulator as a child process; its events are collected in order."""

    def __init__(self, certs, *extra, cert="server", data=False):
        """data: also serve data connections (TLS, control port + offset);
        see dataconn.py for what it checks."""
        self.events = []
        self.cond = threading.Condition()
        args = [PYTHON, PANELSIM, "serve", "--listen", "tcp:127.0.0.1:0",
                "--cert", os.path.join(certs, cert + ".pem"),
                "--key", os.path.join(certs, cert + ".key"),
                "--ca", os.path.join(certs, "ca.pem"), *extra]
        if data:
            args.append("--data")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        listening = self.wait(lambda e: e["event"] == "listening", WAIT)
        self.port = listening["port"]
        self.data_port = listening.get("data_port")

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            event["at"] = time.monotonic()
            with self.cond:
                self.events.append(event)
                self.cond.notify_all()
        with self.cond:
            self.events.append({"event": "sim_exited", "at": time.monotonic()})
            self.cond.notify_all()

    def wait(self, pred, timeout=WAIT, start=0):
        """Returns the first event from index start on that pred accepts."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for e in self.events[start:]:
                    if pred(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError_("no matching simulator event; saw: %s" % self.summary())
                self.cond.wait(left)

    def wait_packet(self, cmd, timeout=WAIT, start=0):
        return self.wait(lambda e: e["event"] == "packet" and e["cmd"] == cmd, timeout, start)

    def mark(self):
        with self.cond:
            return len(self.events)

    def packets(self, cmd=None, start=0):
        with self.cond:
            return [e for e in self.events[start:]
                    if e["event"] == "packet" and (cmd is None or e["cmd"] == cmd)]

    def summary(self):
        with self.cond:
            return [(e["event"], e.get("cmd"), e.get("message")) for e in self.events[-30:]]

    # --- data connections (dataconn.py) ---------------------------------------

    def expect_data(self, task, random, **options):
        """Announces a request whose data connection will come; options as
        dataconn.py's "data_expect" (kind, path, expect, upload, rate, ...)."""
        mark = self.mark()
        self.send(op="data_expect", task=task, random=random, **options)
        self.wait(lambda e: e["event"] == "data_expected" and e["task"] == task and e["random"] == random,
                  WAIT, mark)

    def data_header(self, task, random, timeout=WAIT, start=0):
        return self.wait(lambda e: e["event"] == "data_header" and e["task"] == task
                         and e["random"] == random, timeout, start)

    def data_result(self, task, random, timeout=WAIT, start=0):
        """What arrived on the data connection for task/random once it ended:
        bytes, sha256, head, end ("close_notify", "cut", "eof", ...), problems."""
        return self.wait(lambda e: e["event"] == "data_done" and e["task"] == task
                         and e["random"] == random, timeout, start)

    def wait_status(self, cmd, task, expected, timeout=WAIT, start=0):
        """The status packet cmd for task, checked byte for byte: compact JSON
        with sorted keys, JSON format, version 1, final. Returns the event."""
        e = self.wait(lambda e: e["event"] == "packet" and e["cmd"] == cmd and e["task"] == task,
                      timeout, start)
        text = json.dumps(expected, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
        problems = []
        if e.get("data") != text:
            problems.append("data %r, not %r" % (e.get("data"), text))
        for key, want in (("format", 1), ("version", 1), ("final", True), ("compressed", False)):
            if e.get(key) != want:
                problems.append("%s %r, not %r" % (key, e.get(key), want))
        if problems:
            raise AssertionError("status %s: %s" % (cmd, "; ".join(problems)))
        return e

    def send(self, **op):
        self.proc.stdin.write(json.dumps(op) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send(op="quit")
                self.proc.stdin.close()
                self.proc.wait(5)
            except (OSError, subprocess.TimeoutExpired, ValueError):
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.proc.stdout.close()


class Agent:
    """A configuration in a temporary directory and qvclient -f running on it."""

    def __init__(self, certs, port, server_name="localhost", lib=REPO, terminal="all", **keys):
        self.dir = tempfile.mkdtemp(prefix="qvagent-")
        self.log = os.path.join(self.dir, "qvclient.log")
        self.conf = os.path.join(self.dir, "qvclient.conf")
        self.proc = None
        self.seen = set()
        settings = {
            "base_path": self.dir,
            "pid_file": os.path.join(self.dir, "run", "qvclient.pid"),
            "log_file": self.log,
            "log_level": "debug",
            "library_path": lib,
            "libexec_path": os.path.join(self.dir, "libexec"),
            "resource_path": self.dir,
            "terminal": terminal,
            "qvcp_local": "socket:" + os.path.join(self.dir, "run", "qvclient.sock"),
            # Root's own way in; only root may enter its directory here.
            "qvcp_private": "socket:" + os.path.join(self.dir, "run", "private", "qvclient.sock"),
            "user": "daemon",
            "group": "daemon",
            "host_id": HOST_ID,
            "server": "%s:%d" % (server_name, port),
            "ssl_cert": os.path.join(certs, "client.pem"),
            "ssl_key": os.path.join(certs, "client.key"),
            "ssl_ca": os.path.join(certs, "ca.pem"),
        }
        settings.update({k: v for k, v in keys.items() if v is not None})
        for k in [k for k, v in keys.items() if v is None]:
            settings.pop(k, None)
        os.makedirs(os.path.join(self.dir, "run"))
        with open(self.conf, "w") as f:
            for k, v in settings.items():
                f.write("%s = %s\n" % (k, v))

    def run(self, *args, timeout=WAIT):
        """A one-shot call of the program on this configuration."""
        return subprocess.run([qvclient_path(), "-c", self.conf, *args], capture_output=True, text=True,
                              timeout=timeout)

    def start(self, *args, nofile=None):
        """nofile: a descriptor limit (soft and hard) for the agent alone."""
        self.out = open(os.path.join(self.dir, "stdout"), "w")
        limit = None
        if nofile:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen([qvclient_path(), "-f", "-c", self.conf, *args],
                                     stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=limit)
        # Reap the supervisor as soon as it ends, as init does for the real
        # daemon: "-k stop" waits for the pid to vanish, and a zombie stays.
        threading.Thread(target=self.proc.wait, daemon=True).start()
        return self.proc

    def workers(self):
        """Pids of the supervisor's live worker processes."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % name) as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) != self.proc.pid or fields[0] == "Z":
                continue
            # Only the worker carries the " [client]" title; other children of the
            # supervisor (a sanitizer's tracer at exit) are none of ours to kill.
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    title = f.read()
            except OSError:
                continue
            if b"[client]" in title:
                found.append(int(name))
        self.seen.update(found)
        return found

    def wait_worker(self, other_than=(), timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pids = [p for p in self.workers() if p not in other_than]
            if pids:
                return pids[0]
            if self.proc.poll() is not None:
                raise AssertionError("agent ended with %s: %s" % (self.proc.returncode, self.log_text()[-2000:]))
            time.sleep(0.02)  # polling /proc, not synchronising with the agent
        raise TimeoutError_("no worker process")

    def log_text(self, path=None):
        try:
            with open(path or self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, timeout=WAIT, path=None, after=0):
        """Waits until the log (from offset after on) matches; returns the match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self.log_text(path)[after:])
            if m:
                return m
            if time.monotonic() > deadline:
                raise TimeoutError_("log never matched %r:\n%s" % (pattern, self.log_text(path)[-3000:]))
            time.sleep(0.02)  # polling a file the agent appends to

    def wait_exit(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError_("agent did not end; log:\n" + self.log_text()[-3000:])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.out.close()
        # A worker that outlived its supervisor would hold the port and the log.
        for pid in self.seen:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    if "qvclient" not in f.read().split(")")[0]:
                        continue
                os.kill(pid, signal.SIGKILL)
            except (OSError, ProcessLookupError):
                pass

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
