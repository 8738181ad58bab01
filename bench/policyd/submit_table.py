#!/usr/bin/python3
"""What the local submission table costs each local mail.

Starts qvpolicyd (worker as nobody, SQLite database, local_submit_map set)
once to make its database, adds N logins with limits of their own, all at
their limit, starts it again (it writes the table at the start: the time
from the start to the written table is printed too) and times `postmap -q`
on the table it wrote: postfix reads that file for every `sendmail` and
again in postdrop. Prints the median of 3 lookups for each N. With
--stop, then the time from SIGINT to the daemon's end (it empties the
table on the way) and of `qvpolicyd clear-submit-map` (the unit's last
step) on the full table, and the lines each left. Usage:
submit_table.py QVPOLICYD [--logins 1000,5000] [--dir DIR] [--stop]. Needs
root and postfix's postmap.
"""
import argparse
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import policyd_bench  # noqa: E402


def run_daemon(binary, d, conf):
    proc = subprocess.Popen([binary, "-d", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    policyd_bench.wait_for(lambda: policyd_bench.listening(os.path.join(d, "policy.sock")), "qvpolicyd")
    return proc


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)


def names(table):
    with open(table) as f:
        return sum(1 for line in f if not line.startswith("#"))


def one(binary, logins, parent, stopping=False):
    with tempfile.TemporaryDirectory(dir=parent) as d:
        os.chmod(d, 0o755)
        for sub in ("db", "submit"):
            os.mkdir(os.path.join(d, sub))
            shutil.chown(os.path.join(d, sub), "nobody", "nogroup")
        table = os.path.join(d, "submit", "qvpolicyd.atlimit")
        conf = os.path.join(d, "qvpolicyd.conf")
        with open(conf, "w") as f:
            f.write("pid_file = {0}/qvpolicyd.pid\nlog_file = {0}/qvpolicyd.log\nlog_level = info\n"
                    "user = nobody\ngroup = nogroup\ndb_name = {0}/db/qvpolicyd.db\n"
                    "qvcp_local = socket:{0}/agent.sock\nsock_addr = socket:{0}/policy.sock\n"
                    "lookup_sock_addr = socket:{0}/lookup.sock\nlocal_submit_map = {1}\n"
                    "milter_sock_addr = socket:{0}/milter.sock\n".format(d, table))
        stop(run_daemon(binary, d, conf))
        db = sqlite3.connect(os.path.join(d, "db", "qvpolicyd.db"))
        db.executemany("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                       " U_LIMIT_2_LIMIT) VALUES (?, 60, 5, -1, -1)", [("login%06d" % i,) for i in range(logins)])
        now = int(time.time())
        db.execute("INSERT INTO STATS (S_USERID, S_TS, S_COUNT, S_COUNT_REJECTED) SELECT U_ID, ?, 5, 0 FROM USERS",
                   (now - now % 3600,))
        db.commit()
        db.close()
        os.unlink(table)
        at = time.monotonic()
        proc = run_daemon(binary, d, conf)
        policyd_bench.wait_for(lambda: os.path.exists(table), "the table")
        written = time.monotonic() - at
        try:
            cf = os.path.join(d, "cf")
            os.mkdir(cf)
            with open(os.path.join(cf, "main.cf"), "w") as f:
                f.write("compatibility_level = 3.6\n")
            took = []
            for _ in range(3):
                at = time.monotonic()
                subprocess.run(["postmap", "-c", cf, "-q", "nobody", "texthash:" + table],
                               stdout=subprocess.DEVNULL)
                took.append(time.monotonic() - at)
            print("%d logins at their limit: table %d bytes, written %.2f s after the start, "
                  "postmap -q median %.3f s" % (logins, os.path.getsize(table), written, statistics.median(took)))
            if stopping:
                full = open(table).read()
                at = time.monotonic()
                proc.send_signal(signal.SIGINT)
                proc.wait(timeout=60)
                print("  graceful stop %.3f s, %d names left" % (time.monotonic() - at, names(table)))
                with open(table + ".new", "w") as f:
                    f.write(full)
                shutil.chown(table + ".new", "nobody", "nogroup")
                os.rename(table + ".new", table)
                at = time.monotonic()
                r = subprocess.run([binary, "-f", conf, "clear-submit-map"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
                print("  clear-submit-map exit %d, %.3f s, %d names left"
                      % (r.returncode, time.monotonic() - at, names(table)))
        finally:
            if proc.poll() is None:
                stop(proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qvpolicyd")
    parser.add_argument("--logins", default="1000,5000")
    parser.add_argument("--dir", default=None)
    parser.add_argument("--stop", action="store_true")
    args = parser.parse_args()
    for n in args.logins.split(","):
        one(args.qvpolicyd, int(n), args.dir, args.stop)


if __name__ == "__main__":
    main()
