#!/usr/bin/python3
"""qvpolicyd's answers while `qvpolicyd dump` reads a large database.

Starts qvpolicyd as run does (worker as nobody, SQLite database), fills it
as cleanup_tick.py does (834 users, a bucket a minute for a day: 1.2 million
buckets), then asks counted requests on one kept connection while three
dumps run one after another, and prints how many answers were deferred
(the worker's commit waited past its 200 ms for the dump's read lock) and
the slowest answer. Usage: dump_while_serving.py QVPOLICYD [--dir DIR].
Needs root.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cleanup_tick  # noqa: E402
import policyd_bench  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qvpolicyd")
    parser.add_argument("--users", type=int, default=834)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as d:
        proc, sock, _ = policyd_bench.start_qvpolicyd(args.qvpolicyd, d, 0)
        try:
            cleanup_tick.fill_sqlite(d, args.users, False, int(time.time()))
            ask = policyd_bench.kept(sock, args.users)
            done = threading.Event()

            def dumps():
                for _ in range(3):
                    subprocess.run([args.qvpolicyd, "-f", os.path.join(d, "qvpolicyd.conf"), "dump"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                done.set()
            t = threading.Thread(target=dumps)
            started = time.monotonic()
            t.start()
            answers, deferred, slowest, n = 0, 0, 0.0, 0
            while not done.is_set():
                at = time.monotonic()
                reply = ask(n)
                slowest = max(slowest, time.monotonic() - at)
                answers += 1
                deferred += "DEFER" in reply
                n += 1
            t.join()
            print("3 dumps in %.1f s: %d answers, %d deferred, slowest %.3f s"
                  % (time.monotonic() - started, answers, deferred, slowest))
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=60)


if __name__ == "__main__":
    main()
