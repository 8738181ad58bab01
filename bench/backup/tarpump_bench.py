#!/usr/bin/python3
"""An uncompressed tar backup and restore to a local directory through the
qvbackup daemon beside tar run directly: wall time of each and the CPU time
the daemon's worker spends per GiB moving the archive between tar's pipe and
the file. Run as root (the daemon runs in a private mount namespace, as in
its program tests); see README.md.
"""

import argparse
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import qvbackup_bench as qb  # noqa: E402

TREE = qb.TREE
ACCOUNT = qb.ACCOUNT


def make_tree(base, mib, file_mib):
    """Random (incompressible, not sparse) files of file_mib MiB, mib MiB in
    all, in folders of ten."""
    tree = os.path.join(base, TREE)
    block = 1 << 20
    n = 0
    while n * file_mib < mib:
        folder = os.path.join(tree, "d%03d" % (n // 10))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%04d.bin" % n), "wb") as f:
            for _ in range(min(file_mib, mib - n * file_mib)):
                f.write(os.urandom(block))
        n += 1
    return n


def cpu_seconds(pid):
    """utime + stime of one process, without its children (tar)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fresh(work, name):
    path = os.path.join(work, name)
    os.mkdir(path)
    return path


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--mib", type=int, default=512, help="size of the tree")
    p.add_argument("--file-mib", type=int, default=16, help="size of each file")
    p.add_argument("--rounds", type=int, default=3, help="daemon and direct runs, in turn")
    p.add_argument("--qvbackup", default=os.path.join(qb.ROOT, "build", "bin", "qvbackup"))
    p.add_argument("--dir", default=None, help="where the tree and the archives go (default: /var/tmp)")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the daemon needs its own mount namespace")

    made_account = False
    try:
        pwd.getpwnam(ACCOUNT)
    except KeyError:
        subprocess.run(["useradd", "--system", "-M", "-s", "/usr/sbin/nologin", ACCOUNT], check=True)
        made_account = True
    work = tempfile.mkdtemp(prefix="qvbackup-tarpump-", dir=args.dir or "/var/tmp")
    os.chmod(work, 0o755)
    daemon = None
    try:
        base = fresh(work, "files")
        files = make_tree(base, args.mib, args.file_mib)
        size = subprocess.run(["du", "-sb", os.path.join(base, TREE)], capture_output=True,
                              text=True, check=True).stdout.split()[0]
        gib = int(size) / 2**30
        print("tree: %d files, %.1f MiB" % (files, int(size) / 2**20), flush=True)
        daemon = qb.Daemon(args.qvbackup, work)
        env = {"LC_ALL": "C", "PATH": os.environ["PATH"]}
        cache = fresh(work, "cache")
        got = {k: [] for k in ("backup", "backup_cpu", "direct", "direct_sync", "restore", "restore_cpu",
                               "direct_restore")}
        for n in range(args.rounds):
            # Through the daemon.
            repo = fresh(work, "repo%d" % n)
            shutil.chown(repo, ACCOUNT)
            storage = {"type": "tar", "protocol": "local", "path": repo, "compress": False,
                       "user": ACCOUNT, "name": "bench"}
            worker = daemon.worker()
            cpu = cpu_seconds(worker)
            took, _ = daemon.run("backup.backup", {"cacheBaseDir": cache, "storage": storage,
                                                   "target": {"type": "files", "basepath": base,
                                                              "paths": [TREE]}})
            got["backup"].append(took)
            got["backup_cpu"].append((cpu_seconds(worker) - cpu) / gib)
            restored = fresh(work, "restored%d" % n)
            shutil.chown(restored, ACCOUNT)
            cpu = cpu_seconds(worker)
            took, _ = daemon.run("backup.restore", {"cacheBaseDir": cache, "storage": dict(storage, name="bench.tar"),
                                                    "target": {"type": "files", "basepath": restored,
                                                               "paths": [TREE]}})
            got["restore"].append(took)
            got["restore_cpu"].append((cpu_seconds(worker) - cpu) / gib)
            if n == 0:
                subprocess.run(["diff", "-rq", os.path.join(base, TREE), os.path.join(restored, TREE)],
                               check=True)
            shutil.rmtree(restored)
            shutil.rmtree(repo)

            # tar run directly, with the same argument list; its flush of the
            # archive (the daemon's answer comes after one) timed on its own.
            repo = fresh(work, "direct%d" % n)
            archive = os.path.join(repo, "bench.tar")
            with open(archive + ".filelist", "wb") as filelist:
                took = qb.timed(["tar", "-cvvPf", archive, "--totals", "--", TREE], env, base, stdout=filelist)
            t0 = time.monotonic()
            fd = os.open(archive, os.O_RDONLY)
            os.fdatasync(fd)
            os.close(fd)
            got["direct"].append(took)
            got["direct_sync"].append(took + time.monotonic() - t0)
            restored = fresh(work, "direct-restored%d" % n)
            with open(archive, "rb") as f:
                got["direct_restore"].append(qb.timed(["tar", "-x", "--totals", "--", TREE], env, restored,
                                                      stdin=f))
            shutil.rmtree(restored)
            shutil.rmtree(repo)
            print("round %d done" % (n + 1), flush=True)

        def spread(x, unit="s"):
            return "%.2f %s (%.2f-%.2f)" % (statistics.median(x), unit, min(x), max(x))

        med = {k: statistics.median(v) for k, v in got.items()}
        print()
        print("| figure | median (min-max) |")
        print("| --- | --- |")
        print("| daemon backup | %s |" % spread(got["backup"]))
        print("| tar direct | %s |" % spread(got["direct"]))
        print("| tar direct, then fdatasync of the archive | %s |" % spread(got["direct_sync"]))
        print("| daemon / direct; / direct with fdatasync | %.2f; %.2f |" %
              (med["backup"] / med["direct"], med["backup"] / med["direct_sync"]))
        print("| worker CPU per GiB, backup | %s |" % spread(got["backup_cpu"]))
        print("| daemon restore | %s |" % spread(got["restore"]))
        print("| tar -x direct | %s |" % spread(got["direct_restore"]))
        print("| daemon / direct, restore | %.2f |" % (med["restore"] / med["direct_restore"]))
        print("| worker CPU per GiB, restore | %s |" % spread(got["restore_cpu"]))
    finally:
        if daemon:
            daemon.stop()
        shutil.rmtree(work, True)
        if made_account:
            subprocess.run(["userdel", ACCOUNT])


if __name__ == "__main__":
    main()
