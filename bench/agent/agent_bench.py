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
     task id, none may be missing or doubled;
  5. a Lua-backed command ("QV.web.vhostConfig", its Lua function a bare
     stand-in returning true) with 1, 3 and 10 commands in flight, beside
     the direct round trip;
  6. with --mailquota N (in a mount namespace with a tmpfs over /var/mail):
     "mailquota.request" with N entries over real maildirsize files.
"""

import argparse
import json
import os
import shutil
import socket
import ssl
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "panelsim"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "qvcppeer"))
import qvcppeer  # noqa: E402
from agentharness import Agent, make_certs  # noqa: E402
from luastubs import lua_value  # noqa: E402

REPO = os.path.normpath(os.path.join(HERE, "..", ".."))


class Link:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def send(self, *packets):
        self.sock.sendall(b"".join(qvcppeer.encode(p) for p in packets))

    def read(self, deadline, with_data=False):
        """The next packet's command and task id (and its data when asked);
        only the header is parsed, to keep the driver's share of the round
        trip small."""
        head = qvcppeer.HEADER
        while True:
            if len(self.buf) >= head.size:
                _, _, cmd_len, data_len, task, fmt, _ = head.unpack_from(self.buf)
                total = head.size + cmd_len + data_len
                if len(self.buf) >= total:
                    cmd = bytes(self.buf[head.size:head.size + cmd_len]).decode()
                    packet = {"cmd": cmd, "task": task}
                    if with_data:
                        data = bytes(self.buf[head.size + cmd_len:total])
                        packet["data"] = zlib.decompress(data) if fmt & 1 else data
                    del self.buf[:total]
                    return packet
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("agent closed the link")
            self.buf += chunk

    def until(self, cmd, deadline, with_data=False):
        """The next packet whose command is cmd (or one of cmd, a tuple)."""
        cmds = cmd if isinstance(cmd, tuple) else (cmd,)
        while True:
            p = self.read(deadline, with_data)
            if p["cmd"] in cmds:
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
    """One command at a time for seconds; commands per second and how many."""
    n = 0
    task = 1
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        link.send(dict(command, task=task))
        p = link.until(answer, deadline)
        assert p["task"] in (task, 0), p
        task += 1
        n += 1
    return n / (time.monotonic() - start), n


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


def burst_then_direct(link, command, answer, count, direct, direct_answer, deadline):
    """Writes count commands at once and a direct command right behind them;
    the seconds until every burst answer came, and until the direct one's."""
    start = time.monotonic()
    link.send(*[dict(command, task=1000 + i) for i in range(count)])
    sent = time.monotonic()
    link.send(direct)
    seen, behind = 0, None
    while seen < count or behind is None:
        p = link.read(deadline)
        if p["cmd"] == answer:
            seen += 1
        elif p["cmd"] == direct_answer and behind is None:
            behind = time.monotonic() - sent
    return time.monotonic() - start, behind


def in_flight(link, command, answer, window, seconds, deadline, first_task, sample):
    """Keeps window commands in flight for seconds, each answer (matched by
    task id, and a success) letting the next one go, then waits for the
    last answers. Returns commands per second, the number sent and
    sample()'s largest value (read every 128 answers)."""
    outstanding = set()
    task = first_task

    def send():
        nonlocal task
        link.send(dict(command, task=task))
        outstanding.add(task)
        task += 1

    start = time.monotonic()
    for _ in range(window):
        send()
    peak = sample()
    n = 0
    while outstanding:
        p = link.until(answer, deadline, with_data=True)
        if p["task"] not in outstanding:
            raise AssertionError("answer for task %d, not in flight" % p["task"])
        if b'"status":true' not in p["data"]:
            raise AssertionError("task %d failed: %r" % (p["task"], p["data"][:300]))
        outstanding.remove(p["task"])
        n += 1
        if time.monotonic() - start < seconds:
            send()
        if n % 128 == 0:
            peak = max(peak, sample())
    return n / (time.monotonic() - start), n, peak


_BENCH_MAIN = """-- The benchmark's library: the repository's main script, the Lua function
-- of the timed command as a bare stand-in, and a byte a Lua state.
local f = assert(io.open(%(states)s, "a"))
f:write(".")
f:close()
dofile(%(real)s)
QV.web = QV.web or {}
QV.web.configureVHost = function() return true end
"""


class BenchLua:
    """A library directory for the agent whose main script runs the
    repository's own, then puts a function that returns true at once at
    QV.web.configureVHost (the figure is the agent's frame around a Lua
    call, nothing of a stub's own work), and counts the Lua states the
    agent made (each new job thread makes one)."""

    def __init__(self, directory):
        self.lib = os.path.join(directory, "benchlib")
        self.states = os.path.join(self.lib, "states")
        os.makedirs(os.path.join(self.lib, "lua"))
        open(self.states, "w").close()
        with open(os.path.join(self.lib, "lua", "quelvane.lua"), "w") as f:
            f.write(_BENCH_MAIN % {"states": lua_value(self.states),
                                   "real": lua_value(os.path.join(REPO, "lua", "quelvane.lua"))})

    def states_made(self):
        return os.path.getsize(self.states)


def is_tmpfs(path):
    with open("/proc/self/mounts") as f:
        mounts = [line.split() for line in f]
    types = [m[2] for m in mounts if len(m) > 2 and m[1] == path]
    return bool(types) and types[-1] == "tmpfs"


def mail_tree(root, entries, lines):
    """entries maildirsize files under root, ten folders a contract, each
    with lines delivery lines; returns the request's entries and the report
    the agent must send for them (sorted by contract and folder)."""
    request, expected = [], []
    for i in range(entries):
        contract, folder = "c%04d" % (i // 10), "f%d" % (i % 10)
        os.makedirs(os.path.join(root, contract, folder), exist_ok=True)
        with open(os.path.join(root, contract, folder, "maildirsize"), "w") as f:
            f.write("1000000000S,100000C\n" + ("%d 1\n" % (1000 + i)) * lines)
        request.append({"contract": contract, "folder": folder})
        expected.append({"contract": contract, "count": lines, "folder": folder, "size": (1000 + i) * lines})
    return request, expected


def mailquota(link, worker, request, expected, seconds, deadline):
    """One "mailquota.request" at a time, each waiting for its report;
    the first report is checked entry by entry."""
    command = {"cmd": "mailquota.request", "data": request}
    answers = ("mailquota.report", "mailquota.request.status")
    n = 0
    report_bytes = 0
    before = cpu_seconds(worker)
    start = time.monotonic()
    while n == 0 or time.monotonic() - start < seconds:
        link.send(dict(command, task=900000 + n))
        p = link.until(answers, deadline, with_data=n == 0)
        if p["cmd"] != "mailquota.report":
            raise AssertionError("mailquota.request failed: %s" % p)
        if n == 0:
            report_bytes = len(p["data"])
            got = sorted(json.loads(p["data"]), key=lambda e: (e["contract"], e["folder"]))
            if got != expected:
                raise AssertionError("mailquota.report differs from the files: %d entries, first %s"
                                     % (len(got), got[:1]))
        n += 1
    elapsed = time.monotonic() - start
    return {"entries": len(request), "requests": n, "ms_each": round(1000 * elapsed / n, 2),
            "entries_per_s": round(len(request) * n / elapsed), "report_bytes": report_bytes,
            "worker_cpu_ms_each": round(1000 * (cpu_seconds(worker) - before) / n, 2)}


def main():
    p = argparse.ArgumentParser(description="agent round trips and idle memory")
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--burst", type=int, default=1000)
    p.add_argument("--queued", metavar="CMD[:JSON]",
                   help="a command the agent runs on its job queue, and its data")
    p.add_argument("--log-level", default="err")
    p.add_argument("--lua-in-flight", default="1,3,10", metavar="N,N,..",
                   help="how many Lua-backed commands to keep in flight, one run each")
    p.add_argument("--bare-tls-per-s", type=float, default=0,
                   help="the bare QVCP round trip over TLS (qvbench), for a second ratio")
    p.add_argument("--mailquota", type=int, default=0, metavar="N",
                   help="time mailquota.request with N entries (needs a tmpfs at --mail-root)")
    p.add_argument("--mail-root", default="/var/mail")
    p.add_argument("--mail-lines", type=int, default=30, help="delivery lines in each maildirsize file")
    p.add_argument("--idle-wait", type=float, default=0, metavar="S",
                   help="at the end, wait S seconds and measure the worker again")
    p.add_argument("--out", help="also write the results as JSON to this file")
    args = p.parse_args()
    if args.mailquota and not is_tmpfs(args.mail_root):
        # The files are written where the agent reads them: never into a
        # host's real mail spool.
        p.error("%s is not a tmpfs: run in a mount namespace with one over it (see run)" % args.mail_root)

    certs = tempfile.mkdtemp(prefix="agentbench-")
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
    agent = Agent(certs, server.getsockname()[1], lib=lua.lib, log_level=args.log_level)
    results = {}
    try:
        agent.start()
        server.settimeout(30)
        raw, _ = server.accept()
        # As the agent's end: without it a large command (mailquota.request)
        # leaves in several TLS records and the last waits for the agent's
        # delayed ACK, 40 ms a command.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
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
            before = cpu_seconds(worker)
            rate, n = round_trips(link, command, answer, args.seconds, time.monotonic() + 120 + args.seconds)
            results[label + "_round_trips_per_s"] = round(rate)
            results[label + "_worker_cpu_us_each"] = round(1e6 * (cpu_seconds(worker) - before) / n)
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
            # The fresh agent's first burst grows its job pool; a direct
            # command written behind it waits for the loop thread only.
            elapsed, behind = burst_then_direct(link, queued, name + ".status", args.burst,
                                                {"cmd": "AUTH_OK", "data": {}}, "SYSINFO",
                                                time.monotonic() + 120)
            results["queued_first_burst"] = {"commands": args.burst, "seconds": round(elapsed, 3),
                                             "direct_behind_s": round(behind, 3),
                                             "worker_threads_after": memory(worker)["Threads"]}
            deadline = time.monotonic() + 120 + args.seconds
            before = cpu_seconds(worker)
            rate, n = round_trips(link, queued, name + ".status", args.seconds, deadline)
            results["queued_round_trips_per_s"] = round(rate)
            results["queued_worker_cpu_us_each"] = round(1e6 * (cpu_seconds(worker) - before) / n)
            deadline = time.monotonic() + 120
            elapsed, missing, doubled = burst(link, queued, name + ".status", args.burst, deadline)
            results["queued_burst"] = {"commands": args.burst, "seconds": round(elapsed, 3),
                                       "per_s": round(args.burst / elapsed), "missing": missing, "doubled": doubled}

        # The job queue starts with three threads and adds one per command
        # pushed while none is idle, up to ten: the threads beyond the idle
        # count are the job threads the load called up.
        idle_threads = wrk["Threads"]
        direct = results["direct_round_trips_per_s"]
        vhost = {"cmd": "QV.web.vhostConfig", "data": {"name": "bench.test"}}
        for i, window in enumerate(int(w) for w in args.lua_in_flight.split(",") if w):
            before = cpu_seconds(worker), time.process_time(), lua.states_made()
            rate, n, threads = in_flight(link, vhost, "QV.web.vhostConfig.status", window, args.seconds,
                                         time.monotonic() + 120 + args.seconds, 2000000 + 1000000 * i,
                                         lambda: memory(worker)["Threads"])
            results["lua_in_flight_%d" % window] = {
                "per_s": round(rate), "ratio_to_direct": round(rate / direct, 3), "commands": n,
                **({"ratio_to_bare_tls": round(rate / args.bare_tls_per_s, 3)} if args.bare_tls_per_s else {}),
                "worker_threads_peak": threads, "job_threads_peak": threads - idle_threads + 3,
                "lua_states_made": lua.states_made() - before[2],
                "worker_cpu_us_each": round(1e6 * (cpu_seconds(worker) - before[0]) / n),
                "driver_cpu_us_each": round(1e6 * (time.process_time() - before[1]) / n)}

        if args.mailquota:
            request, expected = mail_tree(args.mail_root, args.mailquota, args.mail_lines)
            results["mailquota_request"] = mailquota(link, worker, request, expected, args.seconds,
                                                     time.monotonic() + 120 + args.seconds)
        results["worker_VmRSS_after_kb"] = memory(worker)["VmRSS"]
        if args.idle_wait:
            # Idle job threads end after a while and the trim timer gives
            # their memory back.
            time.sleep(args.idle_wait)
            after = memory(worker)
            results["worker_idle_after_wait"] = {"seconds": args.idle_wait, "VmRSS_kb": after["VmRSS"],
                                                 "RssAnon_kb": after.get("RssAnon", 0),
                                                 "threads": after["Threads"]}
    finally:
        agent.cleanup()
        server.close()
        shutil.rmtree(certs, ignore_errors=True)
    print(json.dumps(results, indent=2))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f)
    ok = all(v.get("missing", 0) == 0 and v.get("doubled", 0) == 0
             for k, v in results.items() if k.endswith("_burst"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
