#!/usr/bin/python3
"""The agent's worker under the floods a local user can send.

For each agent binary given (--agent, more than once to compare builds),
starts it against the panel simulator and, one flood at a time on a fresh
agent, as `nobody` through runuser:
  held       the server link down, "domains get <1 MiB word>" sent in a loop
             for --seconds (the held-packet bound);
  unread     "list.test" with a 1 MiB word in a loop for --seconds, no answer
             read (the output bound of a local connection);
  unauth     --connections connections opened and held without a packet
             (the per-user cap and the authentication deadline);
  packets    "list.test" with 14,000 one-letter words (near the bound of a
             "cli" packet, its parsed tree many times that) in a loop on 8
             connections, answers read;
and prints the worker's VmRSS and open descriptors before and at the end of
the flood, its VmRSS once it has been idle for --idle seconds after it (what
the flood left behind), and whether the agent still answers a command
afterwards.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PANELSIM = os.path.join(HERE, "..", "..", "tests", "panelsim")
QVCPPEER = os.path.join(HERE, "..", "..", "tests", "qvcppeer", "qvcppeer.py")
sys.path.insert(0, PANELSIM)
from agentharness import Agent, Sim, make_certs  # noqa: E402

# Runs as nobody: the flood of one kind for a number of seconds.
FLOOD = r"""
import json, os, socket, sys, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qvcppeer import encode
path, kind, seconds, count = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
end = time.monotonic() + seconds
if kind == "unauth":
    conns = []
    for _ in range(count):
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(path)
        except OSError:
            break  # this process's own descriptor limit
        conns.append(s)
    print("ready", flush=True)
    time.sleep(max(0, end - time.monotonic()))
    sys.exit(0)
if kind == "packets":
    import select
    conns = []
    for _ in range(8):
        c = socket.socket(socket.AF_UNIX)
        c.connect(path)
        c.sendall(encode({"cmd": "auth", "data": {"service": "cli"}}))
        c.setblocking(False)
        conns.append(c)
    # 14,000 one-letter words: near the packet bound, and the JSON tree
    # (and the answer that lists them) costs many times the text.
    packet = encode({"cmd": "cli.execute", "task": 1, "data": {"input": ["list.test"] + ["p"] * 14000}})
    print("ready", flush=True)
    while time.monotonic() < end and conns:
        _, ready, _ = select.select([], conns, [], 0.5)
        for c in ready:
            try:
                c.send(packet)
                while c.recv(1 << 16):
                    pass
            except BlockingIOError:
                pass
            except OSError:
                conns.remove(c)
    sys.exit(0)
s = socket.socket(socket.AF_UNIX)
s.connect(path)
s.sendall(encode({"cmd": "auth", "data": {"service": "cli"}}))
word = "w" * (1 << 20)
words = ["domains", "get", word] if kind == "held" else ["list.test", word]
print("ready", flush=True)
task = 0
try:
    while time.monotonic() < end:
        task += 1
        s.sendall(encode({"cmd": "cli.execute", "task": task, "data": {"input": words, "timeout": 600}}))
        if kind == "held":
            s.setblocking(False)  # answers (refusals) are read and dropped
            try:
                while s.recv(1 << 16):
                    pass
            except (BlockingIOError, ConnectionResetError):
                pass
            s.setblocking(True)
except (BrokenPipeError, ConnectionResetError):
    pass
"""


def vmrss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def answers(agent_dir):
    sock = os.path.join(agent_dir, "run", "qvclient.sock")
    out = subprocess.run([sys.executable, os.path.join(PANELSIM, "cliclient.py"), "--wait", "10", sock, "--",
                          "test", "alive"], capture_output=True, text=True, timeout=30)
    return out.returncode == 0 and "successfully executed" in out.stdout


def one(binary, certs, tools, kind, seconds, connections, idle):
    os.environ["QVCLIENT"] = binary
    sim = Sim(certs)
    agent = Agent(certs, sim.port, user="nobody", group="nogroup")
    try:
        os.chmod(agent.dir, 0o755)
        os.chmod(os.path.join(agent.dir, "run"), 0o755)
        agent.start()
        sim.wait_packet("SYSINFO")
        worker = agent.wait_worker()
        if kind == "held":
            sim.send(op="pause")
            sim.send(op="close")
            sim.wait(lambda e: e["event"] == "closed")
            time.sleep(0.5)  # the agent sees the link go
        before = (vmrss_kb(worker), fds(worker))
        flood = subprocess.Popen(["runuser", "-u", "nobody", "--", sys.executable, os.path.join(tools, "flood.py"),
                                  os.path.join(agent.dir, "run", "qvclient.sock"), kind, str(seconds),
                                  str(connections)], stdout=subprocess.PIPE, text=True)
        flood.stdout.readline()
        peak = before
        end = time.monotonic() + seconds
        while time.monotonic() < end and flood.poll() is None:
            try:
                peak = max(peak, (vmrss_kb(worker), fds(worker)))
            except OSError:
                break
            time.sleep(0.2)  # sampling /proc
        try:
            during = (vmrss_kb(worker), fds(worker))
        except OSError:
            during = (0, 0)
        flood.kill()
        flood.wait()
        time.sleep(idle)  # what the worker keeps once it is idle again
        try:
            after = vmrss_kb(worker)
        except OSError:
            after = 0
        if kind == "held":
            sim.send(op="resume")
        alive = worker in agent.workers() and answers(agent.dir)
        return {"kind": kind, "rss_before_mb": round(before[0] / 1024, 1),
                "rss_peak_mb": round(max(peak[0], during[0]) / 1024, 1),
                "rss_idle_after_mb": round(after / 1024, 1), "fds_before": before[1],
                "fds_peak": max(peak[1], during[1]), "same_worker_answers": alive}
    finally:
        agent.cleanup()
        sim.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", action="append", required=True, help="qvclient binary (repeatable)")
    p.add_argument("--seconds", type=float, default=4)
    p.add_argument("--connections", type=int, default=2000)
    p.add_argument("--kinds", default="held,unread,unauth,packets")
    p.add_argument("--idle", type=float, default=12, help="seconds idle after the flood before the last figure")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("the agent runs as root only: run this as root")
    certs = tempfile.mkdtemp(prefix="flood-certs-")
    tools = tempfile.mkdtemp(prefix="flood-tools-")
    try:
        make_certs(certs)
        os.chmod(tools, 0o755)
        shutil.copy(QVCPPEER, tools)
        with open(os.path.join(tools, "flood.py"), "w") as f:
            f.write(FLOOD)
        for binary in args.agent:
            print("== %s" % binary)
            for kind in args.kinds.split(","):
                print(json.dumps(one(binary, certs, tools, kind, args.seconds, args.connections, args.idle)), flush=True)
    finally:
        shutil.rmtree(certs, ignore_errors=True)
        shutil.rmtree(tools, ignore_errors=True)


if __name__ == "__main__":
    main()
