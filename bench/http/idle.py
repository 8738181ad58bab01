#!/usr/bin/python3
"""Opens N keep-alive connections to the server, has each answered once so it
sits in keep-alive, holds them idle, and prints the server's memory and CPU
before, after the connects and after the idle hold.

Usage: idle.py PORT SERVER_PID [N] [HOLD_SECONDS]"""
import os
import socket
import sys
import time

port, pid = int(sys.argv[1]), int(sys.argv[2])
count = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
hold = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
ticks = os.sysconf("SC_CLK_TCK")


def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for pid %d" % pid)


def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        # Fields after the command name, which may hold blanks: utime, stime
        # are the 14th and 15th of the whole line.
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / ticks


def report(stage, rss, cpu, wall=None):
    extra = f" wall_s={wall:.2f}" if wall is not None else ""
    print(f"{stage}: rss_kib={rss} cpu_s={cpu:.2f}{extra}", flush=True)


request = b"GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n"
rss0, cpu0 = rss_kib(), cpu_seconds()
report("start", rss0, cpu0)

conns = []
start = time.monotonic()
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    buf = b""
    while not buf.endswith(b"hello\n"):
        piece = s.recv(4096)
        if not piece:
            sys.exit(f"connection {len(conns) + 1} closed before its answer")
        buf += piece
    conns.append(s)
rss1, cpu1 = rss_kib(), cpu_seconds()
report(f"{count} connected", rss1, cpu1, time.monotonic() - start)

time.sleep(hold)
rss2, cpu2 = rss_kib(), cpu_seconds()
report(f"after {hold:g} s idle", rss2, cpu2)

still_open = 0
for s in conns:
    s.setblocking(False)
    try:
        if s.recv(1):
            pass  # an unasked-for byte: not idle, not counted
    except BlockingIOError:
        still_open += 1
    except OSError:
        pass
print(f"still open: {still_open}/{count}")
print(f"per connection: {(rss1 - rss0) * 1024 / count:.0f} bytes, "
      f"{(cpu1 - cpu0) * 1e6 / count:.0f} us CPU to accept and answer")
print(f"idle CPU: {cpu2 - cpu1:.2f} s over {hold:g} s")
for s in conns:
    s.close()
