#!/usr/bin/python3
"""Command round trips through the agent and its idle memory.

This script is the panel server itself (one TLS connection, the simulator's
certificates and codec), so that no event pipe sits between the clock and
the socket:
  1. idle memory: VmRSS and VmHWM of the supervisor and the worker from
     /proc/<pid>/status once the agent has authenticated and sent "SYSINFO";
  2. direct round trips: one command, wait for its answer, next command
     ("AUTH_OK", answered by "SYSINFO"; and a failing handler's error reply);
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
        """The next packet's command and task id; only the header is parsed,
        to keep the driver's share of the round trip small."""
        head = qvcppeer.HEADER
        while True:
            if len(self.buf) >= head.size:
                _, _, cmd_len, data_len, task, _, _ = head.unpack_from(self.buf)
                total = head.size + cmd_len + data_len
                if len(self.buf) >= total:
                    cmd = bytes(self.buf[head.size:head.size + cmd_len]).decode()
                    del self.buf[:total]
                    return {"cmd": cmd, "task": task}
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("agent closed the link")
            self.buf += chunk

    def until(self, cmd, deadline):
        while True:
            p = self.read(deadline)
            if p["cmd"] == cmd:
                return p


def memory(pid):
    """VmRSS, RssAnon, VmHWM and threads from status, Pss from smaps_rollup (kB)."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    kb = {k: int(fields[k].split()[0]) for k in ("VmRSS", "RssAnon", "VmHWM")}
    kb["Threads"] = int(fields["Threads"])
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            kb["Pss"] = int(next(line for line in f if line.startswith("Pss:")).split()[1])
    except (OSError, StopIteration):
        pass
    return kb


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def round_trips(link, command, answer, seconds, deadline):
    n = 0
    task = 1
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        link.send(dict(command, task=task))
        p = link.until(answer, deadline)
        assert p["task"] in (task, 0), p
        task += 1
        n += 1
    return n / (time.monotonic() - start)


def burst(link, command, answer, count, deadline):
    """Writes count commands at once; answers are matched by task id, or
    counted when the answer carries none ("SYSINFO")."""
    start = time.monotonic()
    link.send(*[dict(command, task=1000 + i) for i in range(count)])
    seen = {}
    unkeyed = 0
    while len(seen) + unkeyed < count:
        p = link.until(answer, deadline)
        if p["task"] == 0:
            unkeyed += 1
        else:
            seen[p["task"]] = seen.get(p["task"], 0) + 1
    elapsed = time.monotonic() - start
    if unkeyed:
        return elapsed, count - unkeyed, 0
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
        sup = memory(agent.proc.pid)
        wrk = memory(worker)
        results["idle_memory_kb"] = {"supervisor": sup, "worker": wrk,
                                     "VmRSS_total": sup["VmRSS"] + wrk["VmRSS"],
                                     "Pss_total": sup.get("Pss", 0) + wrk.get("Pss", 0)}

        # "AUTH_OK" is a direct command with an answer ("SYSINFO") and no
        # side effect beyond opening the gate again; a wrong settings type is
        # the direct path through a failing handler and its error reply.
        cases = [("direct", {"cmd": "AUTH_OK", "data": {}}, "SYSINFO"),
                 ("direct_error_reply", {"cmd": "QV.panel.settings", "data": {"crashReportEnabled": "x"}},
                  "QV.panel.settings.status")]
        for label, command, answer in cases:
            results[label + "_round_trips_per_s"] = round(round_trips(
                link, command, answer, args.seconds, time.monotonic() + 120 + args.seconds))
            before = cpu_seconds(worker), time.process_time()
            elapsed, missing, doubled = burst(link, command, answer, args.burst, time.monotonic() + 120)
            results[label + "_burst"] = {"commands": args.burst, "seconds": round(elapsed, 3),
                                         "worker_cpu_s": round(cpu_seconds(worker) - before[0], 3),
                                         "driver_cpu_s": round(time.process_time() - before[1], 3),
                                         "per_s": round(args.burst / elapsed), "missing": missing,
                                         "doubled": doubled}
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
        results["worker_VmRSS_after_kb"] = memory(worker)["VmRSS"]
    finally:
        agent.cleanup()
        server.close()
    print(json.dumps(results, indent=2))
    ok = all(v.get("missing", 0) == 0 and v.get("doubled", 0) == 0
             for k, v in results.items() if k.endswith("_burst"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
