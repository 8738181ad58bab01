"""A private MariaDB server for the agent's end-to-end tests: its own data
directory, socket and port, root over the socket only. Every wait is bounded;
the server is our direct child, stopped with SIGTERM and reaped."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qvcppeer"))
from daemontest import WAIT  # noqa: E402


def available():
    return all(shutil.which(p) for p in ("mariadb-install-db", "mariadbd", "mariadb"))


def client_library():
    """The MariaDB client library the agent's driver loads, or None."""
    for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"):
        for name in ("libmariadb.so", "libmariadb.so.3"):
            path = os.path.join(d, name)
            if os.path.exists(path):
                return path
    return None


class MariaDb:
    def __init__(self, port=None):
        """The server listens on its socket alone, or also on 127.0.0.1:port
        when a port is given (mariadbd takes --port=0 as its default port,
        3306, which the host's own server may hold)."""
        self.dir = tempfile.mkdtemp(prefix="mdb-")
        self.socket = os.path.join(self.dir, "mysqld.sock")
        self.port = port
        data = os.path.join(self.dir, "data")
        subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=root",
                        "--auth-root-authentication-method=socket", "--skip-test-db",
                        "--innodb-log-file-size=16M"], check=True, capture_output=True, timeout=120)
        self.proc = subprocess.Popen(
            ["mariadbd", "--no-defaults", "--user=root", "--datadir=" + data, "--socket=" + self.socket,
             *(["--skip-networking"] if port is None else ["--port=%d" % port, "--bind-address=127.0.0.1"]), "--pid-file=" + os.path.join(self.dir, "pid"),
             "--log-error=" + os.path.join(self.dir, "error.log"), "--skip-name-resolve", "--skip-log-bin",
             "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=16M", "--tmpdir=" + self.dir,
             "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT
        while subprocess.run(["mariadb-admin", "--no-defaults", "--socket=" + self.socket, "-uroot", "ping"],
                             capture_output=True).returncode != 0:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("mariadbd did not start")
            time.sleep(0.05)  # polling a server's readiness, bounded above

    def sql(self, statements):
        """Runs statements as root; the output in batch form without names."""
        r = subprocess.run(["mariadb", "--no-defaults", "--socket=" + self.socket, "-uroot", "-N", "-B"],
                           input=statements, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("mariadb: " + r.stderr)
        return r.stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(WAIT)
        shutil.rmtree(self.dir, ignore_errors=True)
