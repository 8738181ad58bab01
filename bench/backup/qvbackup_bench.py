#!/usr/bin/python3
"""Backup and restore through the qvbackup daemon beside the same tool run
directly: restic, borg and tar -czf, each on one tree of many small files and
a few large ones, with the argument lists and environments the daemon gives
the tools. Run as root (the daemon runs in a private mount namespace, as in
its program tests); see README.md.
"""

import argparse
import os
import pwd
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "qvcppeer"))
from agentpeer import Agent  # noqa: E402

MOUNTS = ("/run/qvbackup", "/var/log", "/run/mysqld", "/usr/lib/quelvane")
PASSWORD = "bench-repo-pw"
TREE = "tree"
ACCOUNT = "quelvane"


def make_tree(base, files, large, large_mib, seed=41):
    """files of 1-16 KiB (half random, half repetitive text) in folders of
    100, and large random files."""
    rng = random.Random(seed)
    tree = os.path.join(base, TREE)
    text = b"".join(b"line %06d of a small text file in the bench tree\n" % i for i in range(400))
    total = 0
    for i in range(files):
        folder = os.path.join(tree, "d%04d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(folder)
        size = rng.randint(1024, 16384)
        data = os.urandom(size) if i % 2 else text[rng.randint(0, 2048):][:size]
        with open(os.path.join(folder, "f%05d" % i), "wb") as f:
            f.write(data)
        total += len(data)
    for i in range(large):
        with open(os.path.join(tree, "large%d.bin" % i), "wb") as f:
            for _ in range(large_mib):
                f.write(os.urandom(1 << 20))
        total += large_mib << 20
    return total


class Daemon:
    """qvbackup -f in its own mount namespace, with the agent peer."""

    def __init__(self, qvbackup, work):
        self.dir = os.path.join(work, "daemon")
        os.mkdir(self.dir)
        mounted = []
        for target in MOUNTS:
            os.makedirs(target, exist_ok=True)
            source = os.path.join(self.dir, target.strip("/").replace("/", "_"))
            os.mkdir(source)
            mounted.append(source)
        shutil.copy(qvbackup, os.path.join(mounted[3], "qvbackup"))
        sock = os.path.join(self.dir, "agent.sock")
        self.log = os.path.join(mounted[1], "qvbackup.log")
        self.agent = Agent(sock, auto=["auth=auth_ok"])
        script = ('mount --bind "$1" /run/qvbackup && mount --bind "$2" /var/log && '
                  'mount --bind "$3" /run/mysqld && mount --bind "$4" /usr/lib/quelvane || exit 99; '
                  'shift 4; exec "$@"')
        argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", *mounted,
                qvbackup, "-f", "-l", sock, "-p", os.path.join(self.dir, "qvbackup.pid")]
        self.console = open(os.path.join(self.dir, "console.out"), "w")
        self.proc = subprocess.Popen(argv, stdout=self.console, stderr=subprocess.STDOUT)
        self.agent.packet("backup.status", timeout=30)
        self.task = 100

    def worker(self):
        with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
            return int(f.read().split()[0])

    def send(self, cmd, data):
        self.task += 1
        start = self.agent.mark()
        self.agent.send(op="send", cmd=cmd, data=data, task=self.task)
        return self.task, start

    def final(self, cmd, task, start, timeout):
        return self.agent.wait(lambda e: e["event"] == "packet" and e["cmd"] == cmd + ".status"
                               and e.get("task") == task and e["json"].get("running") is not True,
                               timeout, start)["json"]

    def probe(self):
        """Seconds from a second command to its answer (a request the daemon
        turns down at once)."""
        t0 = time.monotonic()
        task, start = self.send("backup.backup", {})
        answer = self.final("backup.backup", task, start, 30)
        assert answer.get("success") is False, answer
        return time.monotonic() - t0

    def run(self, cmd, data, probe=False, timeout=3600):
        """Seconds from the command to its final status; with probe, the
        answer times of second commands sent every 0.1 s while the job runs."""
        t0 = time.monotonic()
        task, start = self.send(cmd, data)
        self.agent.wait(lambda e: e["event"] == "packet" and e["cmd"] == cmd + ".status" and e.get("task") == task,
                        timeout, start)
        answered = []
        while probe:
            try:
                answer = self.final(cmd, task, start, 0.1)
                break
            except AssertionError:
                answered.append(self.probe())
        else:
            answer = self.final(cmd, task, start, timeout)
        took = time.monotonic() - t0
        if not answer.get("success"):
            raise RuntimeError("%s failed: %s" % (cmd, answer))
        return took, answered

    def hwm(self):
        def read(pid):
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        return read(self.proc.pid), read(self.worker())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.agent.stop()
        self.console.close()


def timed(argv, env, cwd, stdin=None, stdout=None):
    t0 = time.monotonic()
    r = subprocess.run(argv, env=env, cwd=cwd, stdin=stdin, stdout=stdout or subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    took = time.monotonic() - t0
    if r.returncode not in (0, 1, 3):
        raise RuntimeError("%s: status %d: %s" % (argv, r.returncode, r.stderr.decode()[-2000:]))
    return took


class Tool:
    """One run's fresh destination and the daemon's and the direct requests
    and command lines for it."""

    def __init__(self, kind, work, base, n):
        self.kind, self.base = kind, base
        self.dir = os.path.join(work, "%s-%d" % (kind, n))
        os.mkdir(self.dir)
        self.repo = os.path.join(self.dir, "repo")
        self.cache = os.path.join(self.dir, "cache")
        self.name = "bench%d" % n
        self.restored = os.path.join(self.dir, "restored")
        os.mkdir(self.restored)
        if kind == "restic":
            self.env = {"PATH": os.environ["PATH"], "LC_ALL": "C", "RESTIC_CACHE_DIR": self.cache,
                        "RESTIC_PASSWORD": PASSWORD, "RESTIC_REPOSITORY": "/" + self.repo}
            subprocess.run(["restic", "--quiet", "init"], env=self.env, check=True, stdout=subprocess.DEVNULL)
        elif kind == "borg":
            self.env = {"LC_ALL": "C", "BORG_BASE_DIR": self.cache + "/borg", "BORG_PASSPHRASE": PASSWORD}
            subprocess.run(["borg", "--log-json", "init", "-e", "repokey", "--", self.repo], env=self.env,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            self.env = {"LC_ALL": "C"}
            os.mkdir(self.repo)
            # The daemon opens the archive as its own account.
            shutil.chown(self.repo, ACCOUNT)

    def storage(self, restore=False):
        if self.kind == "tar":
            return {"type": "tar", "protocol": "local", "path": self.repo, "compress": True, "user": "root",
                    "name": self.name + (".tar.gz" if restore else "")}
        name = "latest" if self.kind == "restic" and restore else self.name
        return {"type": self.kind, "protocol": "local", "path": self.repo, "password": PASSWORD,
                "user": "root", "name": name}

    def request(self, restore=False):
        return {"cacheBaseDir": self.cache, "storage": self.storage(restore),
                "target": {"type": "files", "basepath": self.restored if restore else self.base,
                           "paths": [TREE]}}

    def backup(self):
        if self.kind == "restic":
            return timed(["restic", "--tag=" + self.name, "--json", "backup", "--", TREE], self.env, self.base)
        if self.kind == "borg":
            return timed(["borg", "--log-json", "create", "--json", "--stats", "--", self.repo + "::" + self.name,
                          TREE], self.env, self.base)
        archive = os.path.join(self.repo, self.name + ".tar.gz")
        with open(archive + ".filelist", "wb") as filelist:
            return timed(["tar", "-cvvPf", archive, "-z", "--totals", "--", TREE], self.env, self.base,
                         stdout=filelist)

    def restore(self):
        if self.kind == "restic":
            return timed(["restic", "restore", "latest", "--include=" + TREE, "--target=./"], self.env,
                         self.restored)
        if self.kind == "borg":
            return timed(["borg", "--log-json", "extract", "--", self.repo + "::" + self.name, TREE], self.env,
                         self.restored)
        with open(os.path.join(self.repo, self.name + ".tar.gz"), "rb") as archive:
            return timed(["tar", "-x", "--totals", "-z", "--", TREE], self.env, self.restored, stdin=archive)

    def check(self):
        r = subprocess.run(["diff", "-rq", os.path.join(self.base, TREE), os.path.join(self.restored, TREE)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("%s restore differs: %s" % (self.kind, r.stdout[:2000]))

    def remove(self):
        shutil.rmtree(self.dir)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--files", type=int, default=50000, help="small files of 1-16 KiB")
    p.add_argument("--large", type=int, default=3, help="large files")
    p.add_argument("--large-mib", type=int, default=512, help="size of each large file")
    p.add_argument("--rounds", type=int, default=2, help="daemon and direct runs of each tool, in turn")
    p.add_argument("--tools", default="restic,borg,tar")
    p.add_argument("--qvbackup", default=os.path.join(ROOT, "build", "bin", "qvbackup"))
    p.add_argument("--dir", default=None, help="where the tree and the repositories go (default: /var/tmp)")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the daemon needs its own mount namespace")

    made_account = False
    if "tar" in args.tools.split(","):
        try:
            pwd.getpwnam(ACCOUNT)
        except KeyError:
            subprocess.run(["useradd", "--system", "-M", "-s", "/usr/sbin/nologin", ACCOUNT], check=True)
            made_account = True
    work = tempfile.mkdtemp(prefix="qvbackup-bench-", dir=args.dir or "/var/tmp")
    os.chmod(work, 0o755)
    daemon = None
    try:
        base = os.path.join(work, "files")
        os.mkdir(base)
        size = make_tree(base, args.files, args.large, args.large_mib)
        print("tree: %d files of 1-16 KiB and %d of %d MiB, %.1f MiB" %
              (args.files, args.large, args.large_mib, size / 2**20), flush=True)
        daemon = Daemon(args.qvbackup, work)
        idle = [daemon.probe() for _ in range(20)]
        rows = []
        n = 0
        for kind in args.tools.split(","):
            got = {"backup": ([], []), "restore": ([], [])}
            probes = []
            for _ in range(args.rounds):
                for through_daemon in (True, False):
                    n += 1
                    tool = Tool(kind, work, base, n)
                    if through_daemon:
                        took, answered = daemon.run("backup.backup", tool.request(), probe=True)
                        probes += answered
                        got["backup"][0].append(took)
                        took, _ = daemon.run("backup.restore", tool.request(restore=True))
                        got["restore"][0].append(took)
                    else:
                        got["backup"][1].append(tool.backup())
                        got["restore"][1].append(tool.restore())
                    tool.check()
                    tool.remove()
            for what in ("backup", "restore"):
                rows.append((kind, what, *got[what], probes if what == "backup" else None))
            print("%s done" % kind, flush=True)
        sup, wrk = daemon.hwm()
        print()
        print("| tool | job | daemon, median (min-max) | direct, median (min-max) | daemon / direct "
              "| second command's answer during the backup |")
        print("| --- | --- | --- | --- | --- | --- |")

        def spread(x):
            return "%.2f s (%.2f-%.2f)" % (statistics.median(x), min(x), max(x))

        for kind, what, daemon_runs, direct_runs, probes in rows:
            d, t = statistics.median(daemon_runs), statistics.median(direct_runs)
            answer = ("median %.1f ms, max %.1f ms (%d sent)" %
                      (statistics.median(probes) * 1000, max(probes) * 1000, len(probes)) if probes else "")
            print("| %s | %s | %s | %s | %.2f | %s |" %
                  (kind, what, spread(daemon_runs), spread(direct_runs), d / t, answer))
        print()
        print("second command's answer, idle daemon: median %.1f ms, max %.1f ms" %
              (statistics.median(idle) * 1000, max(idle) * 1000))
        print("VmHWM supervisor %.1f MiB, worker %.1f MiB" % (sup / 1024, wrk / 1024))
    finally:
        if daemon:
            daemon.stop()
        shutil.rmtree(work, True)
        if made_account:
            subprocess.run(["userdel", ACCOUNT])


if __name__ == "__main__":
    main()
