#!/usr/bin/python3
"""The agent's figures beside their anchors, one column per build.

Arguments: LABEL=DIR ..., each DIR holding what run wrote for one build:
qvbench.json (Google Benchmark's JSON output), agent.json (agent_bench.py
--out) and qvlua.json (qvlua-startup.sh with JSON=1). Prints one row per
figure: its value, its anchor and the ratio, and the goal."""

import json
import os
import sys


def load(directory):
    def read(name):
        try:
            with open(os.path.join(directory, name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    bench = {b["name"]: b.get("items_per_second", 0) for b in read("qvbench.json").get("benchmarks", [])}
    return bench, read("agent.json"), read("qvlua.json")


def k(v):
    return "%.1fk/s" % (v / 1000) if v < 1e6 else "%.2fM/s" % (v / 1e6)


def rows(bench, agent, startup):
    """(figure, value text, anchor text, ratio, goal text) for one build."""
    out = []

    def rate(name):
        return next((v for n, v in bench.items() if n.startswith(name)), 0)

    def add(figure, value, anchor, ratio, goal):
        out.append((figure, value, anchor, ratio, goal))

    tls, unix = rate("BM_QvcpRoundTripTls"), rate("BM_QvcpRoundTripUnix")
    direct = agent.get("direct_round_trips_per_s", 0)
    queued = agent.get("queued_round_trips_per_s", 0)
    ratio = (lambda a, b: a / b if a and b else None)
    add("agent direct round trip / bare TLS QVCP", k(direct), k(tls), ratio(direct, tls), ">= 0.6")
    add("agent queued round trip / bare TLS QVCP", k(queued), k(tls), ratio(queued, tls), ">= 0.4")
    add("  worker CPU per command: direct, queued",
        "%s, %s us" % (agent.get("direct_worker_cpu_us_each"), agent.get("queued_worker_cpu_us_each")), "", None, "")
    one = agent.get("lua_in_flight_1", {}).get("per_s", 0)
    three = agent.get("lua_in_flight_3", {}).get("per_s", 0)
    add("Lua-backed, 3 in flight / 1 in flight", k(three), k(one), ratio(three, one), ">= 1.5")
    lua = {n: agent.get("lua_in_flight_%d" % n, {}) for n in (1, 3, 10)}
    add("  worker CPU per Lua command: 1, 3, 10 in flight",
        "%s, %s, %s us" % tuple(lua[n].get("worker_cpu_us_each") for n in (1, 3, 10)), "", None, "")
    if lua[10]:
        add("  10 in flight; Lua states made", k(lua[10].get("per_s", 0)), str(lua[10].get("lua_states_made")),
            None, "")
    add("QVCP round trip UNIX / bare echo", k(unix), k(rate("BM_EchoRoundTripUnix")),
        ratio(unix, rate("BM_EchoRoundTripUnix")), ">= 0.95")
    add("QVCP round trip TLS / bare echo", k(tls), k(rate("BM_EchoRoundTripTls")),
        ratio(tls, rate("BM_EchoRoundTripTls")), ">= 0.9")
    piped = rate("BM_QvcpPipelinedUnix")
    add("QVCP pipelined / bare pipelined echo", k(piped), k(rate("BM_EchoPipelinedUnix")),
        ratio(piped, rate("BM_EchoPipelinedUnix")), "")
    add("QVCP pipelined / JSON frame-parse-dump loop", k(piped), k(rate("BM_JsonFramesPipelined")),
        ratio(piped, rate("BM_JsonFramesPipelined")), ">= 0.8")
    if startup:
        lua = startup
        add("qvlua start-up median / lua5.2 (min)", "%.1f ms (%.1f)" % (lua["qvlua_median_us"] / 1e3,
                                                                     lua["qvlua_min_us"] / 1e3),
            "%.1f ms (%.1f)" % (lua["lua_median_us"] / 1e3, lua["lua_min_us"] / 1e3),
            lua["qvlua_median_us"] / lua["lua_median_us"], "<= 3 ms")
        add("  qvlua: shared libraries, relocations", "%d, %d" % (lua["shared_libraries"], lua["relocations"]),
            "", None, "")
        add("  libqvbase exported symbols", str(lua["exported_symbols"]), "", None, "")
    mem = agent.get("idle_memory_kb", {})
    if mem:
        sup, wrk = mem["supervisor"], mem["worker"]
        add("idle VmRSS supervisor + worker", "%.1f + %.1f MB" % (sup["VmRSS"] / 1024, wrk["VmRSS"] / 1024),
            "%.1f MB" % (mem["VmRSS_total"] / 1024), None, "<= 20 MB together")
        add("idle Pss supervisor + worker", "%.1f + %.1f MB" % (sup.get("Pss", 0) / 1024, wrk.get("Pss", 0) / 1024),
            "%.1f MB" % (mem["Pss_total"] / 1024), None, "<= 6 MB")
    return out


def main():
    builds = []
    for arg in sys.argv[1:]:
        label, _, directory = arg.partition("=")
        builds.append((label, rows(*load(directory))))
    if not builds:
        sys.exit("usage: table.py LABEL=DIR ...")
    width = max(len(r[0]) for _, rs in builds for r in rs)
    head = "%-*s" % (width, "figure")
    for label, _ in builds:
        head += " | %-34s" % (label + ": value / anchor = ratio")
    print(head + " | goal")
    for i, first in enumerate(builds[0][1]):
        line = "%-*s" % (width, first[0])
        for _, rs in builds:
            figure, value, anchor, ratio, _ = rs[i]
            cell = value + (" / " + anchor if anchor else "") + (" = %.2f" % ratio if ratio is not None else "")
            line += " | %-34s" % cell
        print(line + " | " + first[4])


if __name__ == "__main__":
    main()
