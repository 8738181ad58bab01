#!/usr/bin/python3
"""Policy answers and another account's lookup while one local account
floods the lookup socket.

Starts qvpolicyd as run does (worker as nobody, SQLite database) with its
lookup socket a UNIX socket of mode 0666, then one account (uid 3001) opens
32 lookup connections and pipelines 3,000 lookups on each (as fast as the
daemon takes them), while a kept policy connection asks one request every
10 ms and another account (uid 3002) asks one lookup on a new connection
every 100 ms. Prints the median and slowest of each. Usage: lookup_flood.py
QVPOLICYD [--dir DIR]. Needs root.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import policyd_bench  # noqa: E402

FLOOD = """
import socket, sys, threading
path = sys.argv[1]
def one():
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(b"".join(b"%d:user flood%d," % (len("user flood%d" % i), i) for i in range(3000)))
    while s.recv(65536):
        pass
threads = [threading.Thread(target=one) for _ in range(32)]
for t in threads: t.start()
for t in threads: t.join()
"""

LOOKUP = """
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.settimeout(60)
t = time.monotonic()
s.connect(sys.argv[1])
s.sendall(b"10:user alice,")
s.recv(64)
print(time.monotonic() - t)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qvpolicyd")
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        os.chmod(d, 0o755)
        db = os.path.join(d, "db")
        os.mkdir(db)
        shutil.chown(db, "nobody", "nogroup")
        conf = os.path.join(d, "qvpolicyd.conf")
        lookup = os.path.join(d, "lookup.sock")
        with open(conf, "w") as f:
            f.write("pid_file = %s/qvpolicyd.pid\nlog_file = %s/qvpolicyd.log\nlog_level = info\n"
                    "user = nobody\ngroup = nogroup\ndb_name = %s/qvpolicyd.db\n"
                    "qvcp_local = socket:%s/agent.sock\nsock_addr = socket:%s/policy.sock\n"
                    "lookup_sock_addr = socket:%s\nlookup_sock_mode = 0666\n" % (d, d, db, d, d, lookup))
        proc = subprocess.Popen([args.qvpolicyd, "-d", "-f", conf], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            sock = os.path.join(d, "policy.sock")
            policyd_bench.wait_for(lambda: policyd_bench.listening(sock) and policyd_bench.listening(lookup),
                                   "qvpolicyd")
            ask = policyd_bench.kept(sock, 1)
            flood = subprocess.Popen(["setpriv", "--reuid=3001", "--regid=65534", "--clear-groups",
                                      "/usr/bin/python3", "-c", FLOOD, lookup])
            policy, lookups = [], []
            stop = threading.Event()

            def other():
                while not stop.is_set():
                    r = subprocess.run(["setpriv", "--reuid=3002", "--regid=65534", "--clear-groups",
                                        "/usr/bin/python3", "-c", LOOKUP, lookup], capture_output=True, text=True)
                    if r.returncode == 0:
                        lookups.append(float(r.stdout))
                    time.sleep(0.1)
            t = threading.Thread(target=other)
            t.start()
            started = time.monotonic()
            n = 0
            while flood.poll() is None:
                at = time.monotonic()
                ask(n)
                policy.append(time.monotonic() - at)
                n += 1
                time.sleep(0.01)
            took = time.monotonic() - started
            stop.set()
            t.join()
            print("flood of 96,000 lookups took %.1f s" % took)
            print("policy answers: %d, median %.4f s, slowest %.4f s" % (
                len(policy), statistics.median(policy), max(policy)))
            if lookups:
                print("other account's lookups: %d, median %.4f s, slowest %.4f s" % (
                    len(lookups), statistics.median(lookups), max(lookups)))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=60)


if __name__ == "__main__":
    main()
