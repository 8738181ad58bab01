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


# How much of a failed step's output goes into the error.
TAIL = 4096


def _tail(path, limit=TAIL):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - limit))
            return f.read().decode("utf-8", "replace")
    except OSError as e:
        return "(%s)" % e


class MariaDb:
    def __init__(self, port=None):
        """The server listens on its socket alone, or also on 127.0.0.1:port
        when a port is given (mariadbd takes --port=0 as its default port,
        3306, which the host's own server may hold). Each step's output is
        kept in the peer's directory and a failed step's error carries its
        tail."""
        self.dir = tempfile.mkdtemp(prefix="mdb-")
        self.socket = os.path.join(self.dir, "mysqld.sock")
        self.port = port
        self.proc = None
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _step_failed(self, what, *logs):
        return AssertionError(what + "".join("\n--- %s (tail) ---\n%s" % (os.path.basename(log), _tail(log))
                                             for log in logs))

    def _start(self):
        data = os.path.join(self.dir, "data")
        # Every start of mariadbd, the one install-db runs included, deletes
        # the "#sql*" files in its tmpdir: with the default /tmp, two servers
        # (a second peer, the host's own) delete each other's temporary tables.
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp, 0o700)
        install_log = os.path.join(self.dir, "install-db.log")
        with open(install_log, "wb") as out:
            # Its own process group: on a time-out the server it runs for the
            # bootstrap goes too.
            install = subprocess.Popen(["mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=root",
                                        "--auth-root-authentication-method=socket", "--skip-test-db",
                                        "--innodb-log-file-size=16M", "--tmpdir=" + tmp],
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        try:
            code = install.wait(WAIT * 2)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(install.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            install.wait()
            raise self._step_failed("mariadb-install-db did not end within %d s" % (WAIT * 2), install_log)
        if code != 0:
            raise self._step_failed("mariadb-install-db exited %d" % code, install_log)
        self.serve()

    def serve(self):
        """Starts the server on its data directory (again, after stop_server)
        and waits until it answers."""
        data = os.path.join(self.dir, "data")
        tmp = os.path.join(self.dir, "tmp")
        server_out = os.path.join(self.dir, "mariadbd.out")
        error_log = os.path.join(self.dir, "error.log")
        with open(server_out, "wb") as out:
            self.proc = subprocess.Popen(
                ["mariadbd", "--no-defaults", "--user=root", "--datadir=" + data, "--socket=" + self.socket,
                 *(["--skip-networking"] if self.port is None else
                   ["--port=%d" % self.port, "--bind-address=127.0.0.1"]),
                 "--pid-file=" + os.path.join(self.dir, "pid"), "--log-error=" + error_log,
                 "--skip-name-resolve", "--skip-log-bin", "--innodb-buffer-pool-size=32M",
                 "--innodb-log-file-size=16M", "--tmpdir=" + tmp, "--character-set-server=utf8mb4",
                 "--collation-server=utf8mb4_general_ci"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + WAIT
        while True:
            ping = subprocess.run(["mariadb-admin", "--no-defaults", "--socket=" + self.socket, "-uroot", "ping"],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
            if ping.returncode == 0:
                return
            code = self.proc.poll()
            if code is not None:
                raise self._step_failed("mariadbd exited %d before it answered" % code, server_out, error_log)
            if time.monotonic() > deadline:
                raise self._step_failed("mariadbd did not answer within %d s (mariadb-admin: %s)"
                                        % (WAIT, ping.stderr.decode("utf-8", "replace").strip()),
                                        server_out, error_log)
            time.sleep(0.05)  # polling a server's readiness, bounded above

    def sql(self, statements):
        """Runs statements as root; the output in batch form without names."""
        r = subprocess.run(["mariadb", "--no-defaults", "--socket=" + self.socket, "-uroot", "-N", "-B"],
                           input=statements, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("mariadb: " + r.stderr)
        return r.stdout

    def stop_server(self):
        """Stops the server and keeps its data for serve()."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(WAIT)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
