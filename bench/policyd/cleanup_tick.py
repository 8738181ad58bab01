#!/usr/bin/python3
"""qvpolicyd's answers while its minute's clean-up runs over many buckets.

Starts qvpolicyd as run does (worker as nobody, SQLite database), gives it
USERS users with windows of 60 and 1,440 minutes and a bucket a minute for
each over the last day and a minute (834 users: 1.2 million buckets, of
which the clean-up deletes one a user), then asks on one kept connection
until the first clean-up (60 s after the worker started) has passed, and
prints the slowest answer and the slowest outside the tick's second.
--no-index drops the index on the buckets' time after the start (the daemon
makes it only then), which is what the clean-up had before it. --mariadb
keeps the database on a private MariaDB server (tests/panelsim/mariadbpeer.py).
Usage: cleanup_tick.py QVPOLICYD [--users N] [--no-index] [--mariadb]
[--dir DIR] [--short-window]. --short-window adds a user whose windows are
a minute long. Needs root.
"""
import argparse
import os
import signal
import sqlite3
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import policyd_bench  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "panelsim"))
import mariadbpeer  # noqa: E402

USERS = ("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT)"
         " VALUES (?, 60, 100000000, 1440, 100000000)")


def fill_sqlite(d, users, no_index, now, short_window=False):
    with sqlite3.connect(os.path.join(d, "db", "qvpolicyd.db"), timeout=30) as c:
        if no_index:
            c.execute("DROP INDEX S_TS_IDX")
        c.executemany(USERS, [("user%d@example.test" % i,) for i in range(users)])
        if short_window:
            # One more user, whose windows are a minute long.
            c.execute("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                      " U_LIMIT_2_LIMIT) VALUES ('short@example.test', 1, 1000, -1, -1)")
        c.executemany("INSERT INTO STATS VALUES (?, ?, 1, 0)",
                      ((u, now - now % 60 - 60 * m) for u in range(1, users + 1) for m in range(1441)))


def fill_mariadb(mdb, users, no_index, now):
    mdb.sql("USE qvpolicyd;" + ("DROP INDEX S_TS_IDX ON STATS;" if no_index else "") +
            "INSERT INTO qvpolicyd.USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
            " U_LIMIT_2_LIMIT) SELECT CONCAT('user', seq - 1, '@example.test'), 60, 100000000, 1440, 100000000"
            " FROM seq_1_to_%d;"
            " INSERT INTO qvpolicyd.STATS SELECT u.seq, %d - 60 * m.seq, 1, 0 FROM seq_1_to_%d u, seq_0_to_1440 m;"
            % (users, now - now % 60, users))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qvpolicyd")
    parser.add_argument("--users", type=int, default=834)
    parser.add_argument("--no-index", action="store_true")
    parser.add_argument("--mariadb", action="store_true")
    parser.add_argument("--dir", default=None)
    parser.add_argument("--short-window", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        mdb = None
        extra = ""
        if args.mariadb:
            mdb = mariadbpeer.MariaDb()
            os.chmod(mdb.dir, 0o755)
            mdb.sql("CREATE DATABASE qvpolicyd; CREATE USER 'qvp'@'localhost' IDENTIFIED BY 'pw';"
                    " GRANT ALL ON qvpolicyd.* TO 'qvp'@'localhost';")
            extra = ("db_driver = mysql\ndb_name = qvpolicyd\ndb_user = qvp\ndb_password = pw\n"
                     "db_options = socket=%s\n" % mdb.socket)
        started = time.monotonic()
        proc, sock, _ = policyd_bench.start_qvpolicyd(args.qvpolicyd, d, 0, extra)
        try:
            now = int(time.time())
            if mdb:
                fill_mariadb(mdb, args.users, args.no_index, now)
            else:
                fill_sqlite(d, args.users, args.no_index, now, args.short_window)
            filled = time.monotonic() - started
            if filled > 55:
                raise SystemExit("filling took %.0f s, past the first clean-up" % filled)
            ask = policyd_bench.kept(sock, args.users)
            times = []
            n = 0
            while time.monotonic() - started < 70:
                t = time.monotonic()
                ask(n)
                times.append((time.monotonic() - t, t))
                n += 1
            worst, at = max(times)
            rest = max(d for d, t in times if abs(t - at) > 1)
            print("%s%s%s: %d answers, slowest %.3f s (%.0f s after the start), slowest apart from it %.4f s"
                  % ("MariaDB " if mdb else "SQLite ", "without the index" if args.no_index else "with the index",
                     ", a 1-minute user" if args.short_window else "", n, worst, at - started, rest))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=60)
            if mdb:
                mdb.stop()


if __name__ == "__main__":
    main()
