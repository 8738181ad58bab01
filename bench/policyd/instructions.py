#!/usr/bin/python3
"""Instructions per policy request of qvpolicyd, counted by callgrind.

Starts qvpolicyd as run does (worker as nobody, SQLite database of 100
users) under valgrind --tool=callgrind, sends FEW then MANY requests on one
kept connection in two runs, and prints the instructions both processes
(supervisor and worker) executed per request: the difference of the two
runs' totals over the difference of their requests, so start-up and
shut-down drop out. The count does not move with the machine's load.
Usage: instructions.py QVPOLICYD [--few N] [--many N]. Needs root.
"""
import argparse
import glob
import os
import signal
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import policyd_bench  # noqa: E402

# Under valgrind the daemon takes far longer to listen.
_wait_for = policyd_bench.wait_for
policyd_bench.wait_for = lambda pred, what, timeout=20: _wait_for(pred, what, 600)


def total_instructions(directory):
    total = 0
    for name in glob.glob(os.path.join(directory, "callgrind.out.*")):
        with open(name) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total += int(line.split()[1])
                    break
    return total


def run(binary, requests, users):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg")
        os.mkdir(out)
        os.chmod(out, 0o777)  # the worker writes its own as nobody
        wrapper = os.path.join(d, "qvpolicyd-callgrind")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec valgrind --tool=callgrind --trace-children=yes --quiet --callgrind-out-file=%s/callgrind.out.%%p"
                    " %s \"$@\"\n" % (out, binary))
        os.chmod(wrapper, 0o755)
        proc, sock, _ = policyd_bench.start_qvpolicyd(wrapper, d, users)
        try:
            send = policyd_bench.kept(sock, users)
            for n in range(requests):
                send(n)
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=120)
        return total_instructions(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qvpolicyd")
    parser.add_argument("--few", type=int, default=200)
    parser.add_argument("--many", type=int, default=1200)
    parser.add_argument("--users", type=int, default=100)
    a = parser.parse_args()
    binary = os.path.abspath(a.qvpolicyd)
    few = run(binary, a.few, a.users)
    many = run(binary, a.many, a.users)
    print("instructions: %d for %d requests, %d for %d" % (few, a.few, many, a.many))
    print("instructions per request: %.0f" % ((many - few) / (a.many - a.few)))


if __name__ == "__main__":
    main()
