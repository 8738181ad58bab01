#!/usr/bin/python3
"""A quiet local user's waits while others flood the public local socket.

For each agent binary given (--agent, more than once to compare builds),
starts it against the panel simulator, starts --users flooding users (each
32 connections with 128 small "cli.execute help" packets kept waiting on
each, as the flood test sends them), and as another user (uucp) logs in,
sends "cli.helo" and then "help", one connection after the other, --rounds
times. Prints, per binary, the seconds of each step (login, "cli.helo",
"help"): their median, 90th percentile and largest, and the floods' answers
per second meanwhile. Runs as root, as the agent does.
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
from agentharness import PYTHON, Agent, Sim, make_certs  # noqa: E402
from test_bounds import HELP_FLOOD, QUIET  # noqa: E402

FLOODERS = ("nobody", "bin", "sys", "games", "man", "lp", "mail", "news")


def spread(waits):
    waits = sorted(waits)
    if not waits:
        return None
    return {"median": round(waits[len(waits) // 2], 3), "p90": round(waits[int(len(waits) * 0.9)], 3),
            "max": round(waits[-1], 3)}


def one(binary, certs, tools, users, rounds):
    os.environ["QVCLIENT"] = binary
    sim = Sim(certs)
    agent = Agent(certs, sim.port, user="daemon", group="daemon", log_level="info")
    floods = []
    try:
        os.chmod(agent.dir, 0o755)
        os.chmod(os.path.join(agent.dir, "run"), 0o755)
        agent.start()
        sim.wait_packet("SYSINFO")
        sock = os.path.join(agent.dir, "run", "qvclient.sock")
        for user in FLOODERS[:users]:
            floods.append(subprocess.Popen(["runuser", "-u", user, "--", PYTHON,
                                            os.path.join(tools, "helpflood.py"), sock, "32", "128", "3600"],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        for flood in floods:
            flood.stdout.readline()
        for flood in floods:
            flood.stdin.write("go\n")
            flood.stdin.flush()
        started = time.monotonic()
        # Its standard input stays open: a line there would end it.
        quiet = subprocess.Popen(["runuser", "-u", "uucp", "--", PYTHON, os.path.join(tools, "quiet.py"), sock,
                                  "3600", str(rounds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        got = [json.loads(line) for line in quiet.stdout if line.strip()]
        quiet.wait()
        quiet.stdin.close()
        seconds = time.monotonic() - started
        answered = 0
        for flood in floods:
            flood.stdin.write("stop\n")
            flood.stdin.close()
            out = flood.stdout.read()
            flood.wait()
            if out.strip():
                answered += json.loads(out)["answered"]
        return {"rounds": len(got), "quiet_exit": quiet.returncode,
                "auth": spread([r["auth"] for r in got]), "helo": spread([r["helo"] for r in got]),
                "help": spread([r["help"] for r in got]), "seconds": round(seconds, 1),
                "flood_answers_per_s": round(answered / seconds)}
    finally:
        for flood in floods:
            flood.kill()
        agent.cleanup()
        sim.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", action="append", required=True, help="qvclient binary (repeatable)")
    p.add_argument("--users", type=int, default=8, help="flooding users (at most %d)" % len(FLOODERS))
    p.add_argument("--rounds", type=int, default=20)
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("the agent runs as root only: run this as root")
    certs = tempfile.mkdtemp(prefix="quiet-certs-")
    tools = tempfile.mkdtemp(prefix="quiet-tools-")
    try:
        make_certs(certs)
        os.chmod(tools, 0o755)
        os.makedirs(os.path.join(tools, "qvcppeer"), mode=0o755)
        shutil.copy(QVCPPEER, os.path.join(tools, "qvcppeer"))
        for name, text in (("helpflood.py", HELP_FLOOD), ("quiet.py", QUIET)):
            with open(os.path.join(tools, name), "w") as f:
                f.write(text)
        for binary in args.agent:
            print("== %s" % binary)
            print(json.dumps(one(binary, certs, tools, args.users, args.rounds)), flush=True)
    finally:
        shutil.rmtree(certs, ignore_errors=True)
        shutil.rmtree(tools, ignore_errors=True)


if __name__ == "__main__":
    main()
