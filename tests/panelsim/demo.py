#!/usr/bin/python3
"""Shows the agent at work against the panel simulator (scripts/run).

Makes a test CA and certificates, a configuration and a log in a temporary
directory, starts the simulator and qvclient -f, shows the session (the
agent's "AUTH", the simulator's "AUTH_OK", the agent's "SYSINFO", one
command that succeeds and its answer) and stops both again.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentharness import REPO, Agent, Sim, make_certs, qvclient_path  # noqa: E402


# Errors the agent reports once at start in this setting, and why.
EXPECTED_ERRORS = [
    ("Failed to connect to dBus", "no system bus in this environment (the systemd commands are unavailable)"),
    ("no configuration directory /etc/quelvane",
     "no /etc/quelvane on this machine (the Lua scripts keep the host's configuration there)"),
]


def short(value, limit=160):
    text = json.dumps(value, sort_keys=True) if not isinstance(value, str) else value
    return text if len(text) <= limit else text[: limit - 3] + "..."


def show(direction, packet):
    body = packet.get("json", packet.get("data"))
    print("  %s %-28s task %-3d %s" % (direction, packet["cmd"], packet["task"], short(body)))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("the agent runs as root only: run this as root")
    if not os.access(qvclient_path(), os.X_OK):
        sys.exit("no agent binary at %s: build it first (scripts/build release)" % qvclient_path())

    certs = tempfile.mkdtemp(prefix="panelsim-certs-")
    make_certs(certs)
    sim = Sim(certs)
    agent = Agent(certs, sim.port, lib=REPO)
    code = 1
    cleanups = []
    try:
        print("panel simulator: 127.0.0.1:%d (TLS, test CA in %s, client certificate required, ALPN qvcp/1)"
              % (sim.port, certs))
        print("agent: %s -f -c %s" % (qvclient_path(), agent.conf))
        with open(agent.conf) as f:
            print("".join("    " + line for line in f))
        agent.start()
        auth = sim.wait_packet("AUTH")
        connected = sim.wait(lambda e: e["event"] == "connected")
        print("connected over TLS: agent certificate %s, ALPN %s" % (connected["peer_cert"], connected["alpn"] or "none offered"))
        show("agent ->", auth)
        sim.wait(lambda e: e["event"] == "auth_ok")
        print("  sim   -> %-28s task 0   %s" % ("AUTH_OK", short(json.loads(
            '{"serverConfig":{"qvcp_data_port_offset":"1"}}'))))
        sysinfo = sim.wait_packet("SYSINFO")
        show("agent ->", sysinfo)
        print("host information: terminal=%s, %d members" % (sysinfo["json"].get("terminal"), len(sysinfo["json"])))

        # A customer account for the demo (the agent serves customers
        # only), with one public key in its home; removed at the end.
        user = "qvdemo%d" % os.getpid()
        home = tempfile.mkdtemp(prefix="panelsim-home-")
        os.chmod(home, 0o755)
        for _ in range(250):
            # useradd gives up at once while another one holds the password files.
            if subprocess.run(["useradd", "-M", "-U", "-d", home, "-s", "/bin/sh", "-p", "*", user],
                              capture_output=True).returncode == 0:
                break
            time.sleep(0.02)
        else:
            sys.exit("useradd %s failed" % user)
        cleanups.append(lambda: subprocess.run(["userdel", user], capture_output=True))
        cleanups.append(lambda: shutil.rmtree(home, ignore_errors=True))
        os.makedirs(os.path.join(home, ".ssh"))
        with open(os.path.join(home, ".ssh", "authorized_keys"), "w") as f:
            f.write("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHq0aBd0r5ZJw9V0yq8r0M1oVf3c5H2wqg1Vd3b5h6cN demo@panel\n")
        for path in (home, os.path.join(home, ".ssh"), os.path.join(home, ".ssh", "authorized_keys")):
            shutil.chown(path, user, user)
        mark = sim.mark()
        command = {"cmd": "QV.ssh.key.list", "data": {"user": user, "path": home}, "task": 1}
        print("one command from the panel (the SSH keys of an account; the agent reads them itself):")
        print("  sim   -> %-28s task %-3d %s" % (command["cmd"], command["task"], short(command["data"])))
        sim.send(op="send", **command)
        show("agent ->", sim.wait_packet("QV.ssh.key.list.status", start=mark))

        mark = sim.mark()
        print("the panel may confirm the agent again at any time; it answers with its host information:")
        print("  sim   -> %-28s task %-3d %s" % ("AUTH_OK", 2, "{}"))
        sim.send(op="send", cmd="AUTH_OK", data={}, task=2)
        show("agent ->", sim.wait_packet("SYSINFO", start=mark))

        print("stopping the agent (SIGINT to the supervisor)...")
        agent.proc.send_signal(signal.SIGINT)
        code = agent.wait_exit(30)
        print("agent exit code: %d" % code)
        print("agent log (%s):" % agent.log)
        print("".join("    " + line for line in agent.log_text().splitlines(True)[-25:]))
        expected = [why for needle, why in EXPECTED_ERRORS if needle in agent.log_text()]
        if expected:
            print("ERR lines expected here: " + "; ".join(expected) + ".")
    finally:
        agent.stop()
        sim.stop()
        for cleanup in reversed(cleanups):
            cleanup()
        if args.keep:
            print("kept: %s and %s" % (agent.dir, certs))
        else:
            shutil.rmtree(agent.dir, ignore_errors=True)
            shutil.rmtree(certs, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
