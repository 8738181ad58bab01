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
import resource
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


def cpu_seconds(pid, children=False):
    """utime + stime of one process without its children (tar), or of the
    children it has waited for."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    first = 13 if children else 11
    return (int(fields[first]) + int(fields[first + 1])) / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def tar_into_dd(argv, env, cwd, archive, listing):
    """tar writing into a pipe and dd copying the pipe into the archive, then
    dd's fdatasync: the same work as the daemon's, done by plain tools.
    Returns the wall time and dd's CPU time."""
    t0 = time.monotonic()
    tar = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=listing)
    dd = subprocess.Popen(["dd", "of=" + archive, "bs=1M", "conv=fdatasync", "status=none"],
                          stdin=tar.stdout, stderr=subprocess.PIPE)
    tar.stdout.close()
    _, status, usage = os.wait4(dd.pid, 0)
    dd.returncode = os.waitstatus_to_exitcode(status)
    tar.wait()
    took = time.monotonic() - t0
    if tar.returncode not in (0, 1) or dd.returncode != 0:
        raise RuntimeError("tar | dd: status %d, %d: %s" % (tar.returncode, dd.returncode,
                                                             dd.stderr.read().decode()[-2000:]))
    dd.stderr.close()
    return took, usage.ru_utime + usage.ru_stime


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
        got = {k: [] for k in ("backup", "backup_cpu", "backup_tar_cpu", "direct", "direct_sync", "direct_cpu",
                               "piped", "piped_cpu", "restore", "restore_cpu", "direct_restore")}
        for n in range(args.rounds):
            # Through the daemon.
            repo = fresh(work, "repo%d" % n)
            shutil.chown(repo, ACCOUNT)
            storage = {"type": "tar", "protocol": "local", "path": repo, "compress": False,
                       "user": ACCOUNT, "name": "bench"}
            worker = daemon.worker()
            cpu = cpu_seconds(worker)
            tar_cpu = cpu_seconds(worker, children=True)
            took, _ = daemon.run("backup.backup", {"cacheBaseDir": cache, "storage": storage,
                                                   "target": {"type": "files", "basepath": base,
                                                              "paths": [TREE]}})
            got["backup"].append(took)
            got["backup_cpu"].append((cpu_seconds(worker) - cpu) / gib)
            got["backup_tar_cpu"].append((cpu_seconds(worker, children=True) - tar_cpu) / gib)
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
                cpu = children_cpu()
                took = qb.timed(["tar", "-cvvPf", archive, "--totals", "--", TREE], env, base, stdout=filelist)
                got["direct_cpu"].append((children_cpu() - cpu) / gib)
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
            os.unlink(archive)
            with open(archive + ".filelist", "wb") as filelist:
                took, cpu = tar_into_dd(["tar", "-cvvPf", "-", "--totals", "--", TREE], env, base, archive,
                                        filelist)
            got["piped"].append(took)
            got["piped_cpu"].append(cpu / gib)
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
        print("| tar into a pipe, dd into the archive, then dd's fdatasync | %s |" % spread(got["piped"]))
        print("| daemon / direct; / direct with fdatasync; / tar into dd | %.2f; %.2f; %.2f |" %
              (med["backup"] / med["direct"], med["backup"] / med["direct_sync"], med["backup"] / med["piped"]))
        print("| worker CPU per GiB, backup | %s |" % spread(got["backup_cpu"]))
        print("| dd's CPU per GiB, tar into dd | %s |" % spread(got["piped_cpu"]))
        print("| tar's CPU per GiB: through the daemon; direct | %s; %s |" %
              (spread(got["backup_tar_cpu"]), spread(got["direct_cpu"])))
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
