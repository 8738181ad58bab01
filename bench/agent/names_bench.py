#!/usr/bin/python3
"""What the agent keeps for the names the panel uses, and bursts of queued
commands.

This script is the panel server (as agent_bench.py: one TLS connection) for
each agent binary given with --agent, one after the other:
  1. names: NAMES commands each naming a domain of its own
     ("QV.web.vhostConfig", its Lua function a stand-in returning true), 64
     in flight; the worker's VmRSS before and after, and per name;
  2. held: one customer's commands ("QV.web.vhostConfig" naming her
     account) with 16 in flight, so that most wait in the reply budget,
     right after the names: commands per second and the worker's CPU per
     command;
  3. burst: ROUNDS bursts of BURST queued commands of no customer
     ("proclist.user.get" without data), each with a direct "AUTH_OK"
     written right behind; the seconds until its "SYSINFO" (median and
     largest), the job threads at the end and the Lua states made.
"""

import argparse
import json
import os
import shutil
import socket
import ssl
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import agent_bench  # noqa: E402
from agent_bench import BenchLua, Link, cpu_seconds, in_flight, memory  # noqa: E402
from agentharness import Agent, make_certs  # noqa: E402


def names(link, worker, count, deadline):
    vhost = {"cmd": "QV.web.vhostConfig"}
    before = memory(worker)["VmRSS"]
    window, sent, done = 64, 0, 0

    def send():
        nonlocal sent
        link.send(dict(vhost, task=10000 + sent, data={"name": "n%d.bench.test" % sent}))
        sent += 1

    start = time.monotonic()
    for _ in range(min(window, count)):
        send()
    while done < count:
        link.until("QV.web.vhostConfig.status", deadline)
        done += 1
        if sent < count:
            send()
    elapsed = time.monotonic() - start
    after = memory(worker)["VmRSS"]
    return {"names": count, "per_s": round(count / elapsed), "VmRSS_before_kb": before,
            "VmRSS_after_kb": after, "kb_per_name": round((after - before) / count, 3)}


def held(link, worker, seconds, deadline):
    command = {"cmd": "QV.web.vhostConfig", "data": {"name": "held.bench.test", "username": "bench"}}
    before = cpu_seconds(worker)
    rate, n, _ = in_flight(link, command, "QV.web.vhostConfig.status", 16, seconds, deadline, 5000000,
                           lambda: 0)
    return {"per_s": round(rate), "worker_cpu_us_each": round(1e6 * (cpu_seconds(worker) - before) / n)}


def bursts(link, worker, lua, count, rounds, deadline):
    queued = {"cmd": "proclist.user.get", "data": {}}
    behind = []
    states = lua.states_made()
    for r in range(rounds):
        _, b = agent_bench.burst_then_direct(link, queued, "proclist.user.get.status", count,
                                             {"cmd": "AUTH_OK", "data": {}}, "SYSINFO", deadline)
        behind.append(b)
    return {"bursts": rounds, "commands": count, "direct_behind_median_s": round(statistics.median(behind), 4),
            "direct_behind_max_s": round(max(behind), 4), "worker_threads_after": memory(worker)["Threads"],
            "lua_states_made": lua.states_made() - states}


def measure(binary, args):
    os.environ["QVCLIENT"] = binary
    certs = tempfile.mkdtemp(prefix="namesbench-")
    make_certs(certs)
    lua = BenchLua(certs)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
    ctx.load_verify_locations(os.path.join(certs, "ca.pem"))
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.set_alpn_protocols(["qvcp/1"])
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    agent = Agent(certs, server.getsockname()[1], lib=lua.lib, log_level="err")
    results = {"agent": binary}
    try:
        agent.start()
        server.settimeout(30)
        raw, _ = server.accept()
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        link = Link(ctx.wrap_socket(raw, server_side=True))
        deadline = time.monotonic() + 600
        link.until("AUTH", deadline)
        link.send({"cmd": "AUTH_OK", "data": {"serverConfig": {"qvcp_data_port_offset": "1"}}})
        link.until("SYSINFO", deadline)
        worker = agent.wait_worker()
        # The burst first, on a fresh pool, as the panel's first burst is.
        results["burst"] = bursts(link, worker, lua, args.burst, args.rounds, deadline)
        results["names"] = names(link, worker, args.names, deadline)
        results["held_after_names"] = held(link, worker, args.seconds, deadline + args.seconds)
    finally:
        agent.cleanup()
        server.close()
        shutil.rmtree(certs, ignore_errors=True)
    return results


def main():
    p = argparse.ArgumentParser(description="the agent's memory per name and its bursts")
    p.add_argument("--agent", action="append", required=True, help="a qvclient binary (repeatable)")
    p.add_argument("--names", type=int, default=30000)
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--burst", type=int, default=200)
    p.add_argument("--rounds", type=int, default=20)
    args = p.parse_args()
    out = [measure(binary, args) for binary in args.agent]
    print(json.dumps(out, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
