#!/usr/bin/python3
"""What one local mail costs the milter, by its number of recipients.

Starts qvpolicyd (worker as nobody, SQLite database) with a limit for
nobody large enough for every mail, and speaks postfix's milter protocol on
its milter socket as root: one connection, one mail of N distinct
recipients (no replies asked for the envelope, as postfix negotiates),
the submitter header of the header_checks rule first and the queue id
macro, then end of message. Prints the median of 5 mails' time from the
sender to the answer. Usage: milter_mail.py QVPOLICYD
[--recipients 1,100,10000] [--old-header] (--old-header: the header
without the queue id, for builds before it was there). Needs root.
"""
import argparse
import os
import shutil
import socket
import sqlite3
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import policyd_bench  # noqa: E402
from submit_table import run_daemon, stop  # noqa: E402

NR_MAIL, NR_RCPT = 0x4000, 0x8000


def packet(cmd, data=b""):
    return struct.pack(">Ic", len(data) + 1, cmd) + data


def read_reply(s):
    head = b""
    while len(head) < 5:
        chunk = s.recv(5 - len(head))
        if not chunk:
            raise RuntimeError("milter closed the connection")
        head += chunk
    size = struct.unpack(">I", head[:4])[0]
    rest = b""
    while len(rest) < size - 1:
        rest += s.recv(size - 1 - len(rest))
    return head[4:5], rest


def mail(s, n, qid, old):
    value = b"uid 65534" if old else b"uid 65534 id " + qid
    msgs = [packet(b"M", b"<nobody@host.example.test>\0")]
    rcpts = b"".join(packet(b"R", b"<r%d@remote.test>\0" % i) for i in range(n))
    at = time.monotonic()
    s.sendall(msgs[0] + rcpts + packet(b"L", b"X-Qv-Submitter\0" + value + b"\0") + packet(b"D", b"Ei\0" + qid + b"\0")
              + packet(b"E"))
    while True:
        code, _ = read_reply(s)
        if code in (b"c", b"a"):
            return time.monotonic() - at


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qvpolicyd")
    parser.add_argument("--recipients", default="1,100,10000")
    parser.add_argument("--old-header", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        for sub in ("db", "submit"):
            os.mkdir(os.path.join(d, sub))
            shutil.chown(os.path.join(d, sub), "nobody", "nogroup")
        conf = os.path.join(d, "qvpolicyd.conf")
        with open(conf, "w") as f:
            f.write("pid_file = {0}/qvpolicyd.pid\nlog_file = {0}/qvpolicyd.log\nlog_level = info\n"
                    "user = nobody\ngroup = nogroup\ndb_name = {0}/db/qvpolicyd.db\n"
                    "qvcp_local = socket:{0}/agent.sock\nsock_addr = socket:{0}/policy.sock\n"
                    "lookup_sock_addr = socket:{0}/lookup.sock\nlocal_submit_map = {0}/submit/atlimit\n"
                    "milter_sock_addr = socket:{0}/milter.sock\n".format(d))
        stop(run_daemon(args.qvpolicyd, d, conf))
        db = sqlite3.connect(os.path.join(d, "db", "qvpolicyd.db"))
        db.execute("INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                   " U_LIMIT_2_LIMIT) VALUES ('nobody', 60, 1000000000, -1, -1)")
        db.commit()
        db.close()
        proc = run_daemon(args.qvpolicyd, d, conf)
        try:
            milter = os.path.join(d, "milter.sock")
            policyd_bench.wait_for(lambda: policyd_bench.listening(milter), "the milter socket")
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(30)
            s.connect(milter)
            s.sendall(packet(b"O", struct.pack(">III", 6, 0x3F, 0x1FFFFF)))
            _, data = read_reply(s)
            if struct.unpack(">III", data)[2] & (NR_MAIL | NR_RCPT) != NR_MAIL | NR_RCPT:
                raise RuntimeError("recipients not negotiated without replies")
            k = 0
            for n in args.recipients.split(","):
                took = []
                for _ in range(5):
                    k += 1
                    took.append(mail(s, int(n), b"4BENCH%d" % k, args.old_header))
                print("%s recipients: median %.4f s" % (n, statistics.median(took)))
        finally:
            stop(proc)


if __name__ == "__main__":
    main()
