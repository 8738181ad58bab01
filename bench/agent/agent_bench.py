#!/usr/bin/python3
"""Command round trips through the agent and its idle memory.

This script is the panel server itself (one TLS connection, the simulator's
certificates and codec), so that no event pipe sits between the clock and
the socket:
  1. idle memory: VmRSS and VmHWM of the supervisor and the worker from
     /proc/<pid>/status once the agent has authenticated and sent "SYSINFO";
  2. direct round trips: one command, wait for its answer, next command;
  3. queued round trips: the same with a queued command (when one is given);
  4. a burst of BURST commands written at once; every answer is counted by
     task id, none may be missing or doubled.
"""

import argparse
import json
import os
import socket
import ssl
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "panelsim"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "qvcppeer"))
import qvcppeer  # noqa: E402
from agentharness import Agent, make_certs  # noqa: E402


class Link:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def send(self, *packets):
        self.sock.sendall(b"".join(qvcppeer.encode(p) for p in packets))

    def read(self, deadline):
        while True:
            packet, used = qvcppeer.decode(self.buf)
            if packet:
                del self.buf[:used]
                return packet
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("agent closed the link")
            self.buf += chunk

    def until(self, cmd, deadline):
        while True:
            p = self.read(deadline)
            if p["cmd"] == cmd:
                return p


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0]), int(fields["Threads"])


def round_trips(link, command, answer, seconds, deadline):
    n = 0
    task = 1
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        link.send(dict(command, task=task))
        p = link.until(answer, deadline)
        assert p["task"] == task, p
        task += 1
        n += 1
    return n / (time.monotonic() - start)


def burst(link, command, answer, count, deadline):
    start = time.monotonic()
    link.send(*[dict(command, task=1000 + i) for i in range(count)])
    seen = {}
    while len(seen) < count:
        p = link.until(answer, deadline)
        seen[p["task"]] = seen.get(p["task"], 0) + 1
    elapsed = time.monotonic() - start
    missing = count - sum(1 for t in range(1000, 1000 + count) if t in seen)
    doubled = sum(1 for v in seen.values() if v > 1)
    return elapsed, missing, doubled


def main():
    p = argparse.ArgumentParser(description="agent round trips and idle memory")
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--burst", type=int, default=1000)
    p.add_argument("--queued", metavar="CMD[:JSON]",
                   help="a command the agent runs on its job queue, and its data")
    p.add_argument("--log-level", default="err")
    args = p.parse_args()

    certs = tempfile.mkdtemp(prefix="agentbench-")
    make_certs(certs)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
    ctx.load_verify_locations(os.path.join(certs, "ca.pem"))
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.set_alpn_protocols(["qvcp/1"])
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    agent = Agent(certs, server.getsockname()[1], log_level=args.log_level)
    results = {}
    try:
        agent.start()
        server.settimeout(30)
        raw, _ = server.accept()
        link = Link(ctx.wrap_socket(raw, server_side=True))
        deadline = time.monotonic() + 120
        link.until("AUTH", deadline)
        link.send({"cmd": "AUTH_OK", "data": {"serverConfig": {"qvcp_data_port_offset": "1"}}})
        link.until("SYSINFO", deadline)

        worker = agent.wait_worker()
        sup = rss(agent.proc.pid)
        wrk = rss(worker)
        results["idle_rss_kb"] = {"supervisor": sup[0], "worker": wrk[0], "total": sup[0] + wrk[0],
                                  "worker_threads": wrk[2], "supervisor_hwm": sup[1], "worker_hwm": wrk[1]}

        direct = {"cmd": "QV.panel.settings", "data": {"crashReportEnabled": "not a boolean"}}
        results["direct_round_trips_per_s"] = round(round_trips(
            link, direct, "QV.panel.settings.status", args.seconds, deadline + args.seconds * 3))
        deadline = time.monotonic() + 120
        elapsed, missing, doubled = burst(link, direct, "QV.panel.settings.status", args.burst, deadline)
        results["direct_burst"] = {"commands": args.burst, "seconds": round(elapsed, 3),
                                   "per_s": round(args.burst / elapsed), "missing": missing, "doubled": doubled}
        if args.queued:
            name, _, data = args.queued.partition(":")
            queued = {"cmd": name, "data": json.loads(data) if data else {}}
            deadline = time.monotonic() + 120 + args.seconds
            results["queued_round_trips_per_s"] = round(round_trips(
                link, queued, name + ".status", args.seconds, deadline))
            deadline = time.monotonic() + 120
            elapsed, missing, doubled = burst(link, queued, name + ".status", args.burst, deadline)
            results["queued_burst"] = {"commands": args.burst, "seconds": round(elapsed, 3),
                                       "per_s": round(args.burst / elapsed), "missing": missing, "doubled": doubled}
        results["worker_rss_after_kb"] = rss(worker)[0]
    finally:
        agent.cleanup()
        server.close()
    print(json.dumps(results, indent=2))
    ok = all(results.get(k, {}).get("missing", 0) == 0 and results.get(k, {}).get("doubled", 0) == 0
             for k in ("direct_burst", "queued_burst"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
