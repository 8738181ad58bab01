#!/usr/bin/python3
"""Policy requests per second of qvpolicyd beside policyd-rate-limit.

Both daemons run on a temporary directory with an SQLite database, count
every request (limits far above what a run sends) and answer on a UNIX
socket. The client is one thread that sends postfix 3.7's attribute set and
waits for each answer: on one kept connection (as postfix's smtpd does) and
on a new connection per request. qvpolicyd's socketmap lookups (counting,
map "user") are timed the same way.

With --connections (a list such as 1,4,16) the kept-connection rate is
also measured with that many connections at once, one client thread each.
policyd-rate-limit's SQLite connections get qvpolicyd's pragmas
(synchronous=NORMAL, journal_mode=TRUNCATE), so both pay the same for a
write.

--dir puts the daemons' files (the databases above all) below another
directory than the system's temporary one: a tmpfs such as /dev/shm, or a
directory on disk.

usage: policyd_bench.py QVPOLICYD [--seconds N] [--users N] [--connections 1,4,16] [--dir DIR]
"""

import argparse
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "policyd"))
from policyclient import PolicyClient, encode, request_for  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "qvcppeer"))
from daemontest import listening  # noqa: E402


def wait_for(pred, what, timeout=20):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.02)


def start_qvpolicyd(binary, d, users, extra=""):
    """qvpolicyd -d in d with users of limits no run reaches; extra: more
    configuration lines (another database)."""
    os.chmod(d, 0o755)
    db = os.path.join(d, "db")
    os.mkdir(db)
    shutil.chown(db, "nobody", "nogroup")
    conf = os.path.join(d, "qvpolicyd.conf")
    with open(conf, "w") as f:
        f.write("pid_file = %s/qvpolicyd.pid\nlog_file = %s/qvpolicyd.log\nlog_level = info\n"
                "user = nobody\ngroup = nogroup\ndb_name = %s/qvpolicyd.db\n"
                "qvcp_local = socket:%s/agent.sock\nsock_addr = socket:%s/policy.sock\n"
                "lookup_sock_addr = 127.0.0.1\nlookup_sock_port = %d\n%s"
                % (d, d, db, d, d, free_port(), extra))
    proc = subprocess.Popen([binary, "-d", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The worker listens on the socket its supervisor bound, a moment later.
    wait_for(lambda: listening(os.path.join(d, "policy.sock")), "qvpolicyd")
    port = int(open(conf).read().split("lookup_sock_port = ")[1].split()[0])
    if not users:
        return proc, os.path.join(d, "policy.sock"), port
    with sqlite3.connect(os.path.join(db, "qvpolicyd.db"), timeout=10) as c:
        c.executemany("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                      " U_LIMIT_2_LIMIT) VALUES (?, 60, 100000000, 1440, 100000000)",
                      [("user%d@example.test" % i,) for i in range(users)])
    return proc, os.path.join(d, "policy.sock"), port


def start_prl(d):
    conf = os.path.join(d, "prl.yaml")
    sock = os.path.join(d, "prl.sock")
    with open(conf, "w") as f:
        f.write('debug: True\nuser: "root"\ngroup: "root"\npidfile: "%s/prl.pid"\nbackend: 0\n'
                'sqlite_config:\n    database: "%s/prl.sqlite3"\nSOCKET: "%s"\nsocket_permission: 0666\n'
                'limits:\n    - [100000000, 60]\nlimits_by_id: {}\nlimit_by_sasl: True\nlimit_by_sender: False\n'
                'limit_by_ip: False\nlimited_networks: []\nsuccess_action: "dunno"\n'
                'fail_action: "defer_if_permit Rate limit reach, retry later"\ndb_error_action: "dunno"\n'
                'report: False\ndelay_to_close: 300\n' % (d, d, sock))
    log = open(os.path.join(d, "prl.log"), "w")
    proc = subprocess.Popen(["/usr/bin/python3", "-c", SAME_PRAGMAS, conf], stdout=log, stderr=subprocess.STDOUT)
    log.close()
    wait_for(lambda: "waiting for connections" in open(os.path.join(d, "prl.log")).read(), "policyd-rate-limit")
    return proc, sock


# Runs policyd-rate-limit -f CONF with every SQLite connection set up as
# qvpolicyd's driver sets up its own.
SAME_PRAGMAS = """
import runpy, sqlite3, sys
_connect = sqlite3.connect
def connect(*args, **kwargs):
    conn = _connect(*args, **kwargs)
    conn.execute("PRAGMA synchronous=1")
    conn.execute("PRAGMA journal_mode=TRUNCATE")
    return conn
sqlite3.connect = connect
sys.argv = ["policyd-rate-limit", "-f", sys.argv[1]]
runpy.run_path("/usr/bin/policyd-rate-limit", run_name="__main__")
"""


def free_port():
    """A free port below 1024 on 127.0.0.1: the daemon refuses ports any
    account could take while it restarts, and the benchmark runs as root."""
    for port in random.sample(range(600, 1024), 424):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        finally:
            s.close()
        return port
    raise SystemExit("no free port below 1024 on 127.0.0.1")


def rate(fn, seconds):
    done = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        fn(done)
        done += 1
    return done / (time.monotonic() - start)


def connect(sock):
    """A policy client; a full listen queue (EAGAIN) is waited out."""
    deadline = time.monotonic() + 20
    while True:
        try:
            return PolicyClient(sock)
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def kept(sock, users):
    """One kept connection; when the daemon ends it (qvpolicyd closes a
    connection after 10,000 requests), the client connects again and asks
    once more, as postfix's smtpd does."""
    state = {"client": connect(sock)}
    requests = [encode(request_for("user%d@example.test" % i)) for i in range(users)]

    def one(n):
        reply = None
        for _ in range(2):
            try:
                state["client"].send_raw(requests[n % users])
                reply = state["client"].read_reply()
            except (BrokenPipeError, ConnectionResetError):
                reply = None
            if reply is not None:
                break
            state["client"].close()
            state["client"] = connect(sock)
        if reply is None or not reply.startswith("action="):
            raise SystemExit("bad answer: %r" % reply)
        return reply
    return one


def concurrent(sock, users, connections, seconds):
    """Requests per second over all of `connections` kept connections, each
    driven by its own thread."""
    counts = [0] * connections
    stop = threading.Event()

    def drive(i):
        one = kept(sock, users)
        n = i
        while not stop.is_set():
            one(n)
            n += connections
            counts[i] += 1
    threads = [threading.Thread(target=drive, args=(i,)) for i in range(connections)]
    start = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    return sum(counts) / (time.monotonic() - start)


def fresh(sock, users):
    requests = [encode(request_for("user%d@example.test" % i)) for i in range(users)]

    def one(n):
        client = connect(sock)
        client.send_raw(requests[n % users])
        client.read_reply()
        client.close()
    return one


def lookups(port, users):
    def one(n):
        s = socket.create_connection(("127.0.0.1", port))
        key = ("user user%d@example.test" % (n % users)).encode()
        s.sendall(b"%d:%s," % (len(key), key))
        got = b""
        while not got.endswith(b","):
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        s.close()
    return one


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qvpolicyd")
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--users", type=int, default=100)
    parser.add_argument("--connections", default="",
                        help="comma-separated connection counts for the concurrent rows, e.g. 1,4,16")
    parser.add_argument("--dir", default=None, help="where the databases go (default: the temporary directory)")
    args = parser.parse_args()
    counts = [int(n) for n in args.connections.split(",") if n]
    d = tempfile.mkdtemp(prefix="policyd-bench-", dir=args.dir)
    fs = subprocess.run(["stat", "-f", "-c", "%T", d], capture_output=True, text=True).stdout.strip()
    print("databases below %s (%s)" % (d, fs or "unknown file system"))
    procs = []
    try:
        qv, qv_sock, port = start_qvpolicyd(args.qvpolicyd, d, args.users)
        procs.append((qv, signal.SIGTERM))
        rows = [("qvpolicyd, kept connection", rate(kept(qv_sock, args.users), args.seconds)),
                ("qvpolicyd, connection per request", rate(fresh(qv_sock, args.users), args.seconds)),
                ("qvpolicyd socketmap over TCP, counted", rate(lookups(port, args.users), args.seconds))]
        rows += [("qvpolicyd, %d kept connections" % n, concurrent(qv_sock, args.users, n, args.seconds))
                 for n in counts]
        prl_rows = []
        if shutil.which("policyd-rate-limit"):
            prl, prl_sock = start_prl(d)
            procs.append((prl, signal.SIGUSR1))
            prl_rows = [("policyd-rate-limit, kept connection", rate(kept(prl_sock, args.users), args.seconds)),
                        ("policyd-rate-limit, connection per request",
                         rate(fresh(prl_sock, args.users), args.seconds))]
            prl_rows += [("policyd-rate-limit, %d kept connections" % n,
                          concurrent(prl_sock, args.users, n, args.seconds)) for n in counts]
        for name, per_s in rows + prl_rows:
            print("%-45s %8.0f requests/s" % (name, per_s))
        if prl_rows:
            print("%-45s %8.2f" % ("ratio qvpolicyd / policyd-rate-limit, kept", rows[0][1] / prl_rows[0][1]))
            for i, n in enumerate(counts):
                print("%-45s %8.2f" % ("ratio, %d kept connections" % n, rows[3 + i][1] / prl_rows[2 + i][1]))
    finally:
        for proc, sig in procs:
            proc.send_signal(sig)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
