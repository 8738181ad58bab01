"""`cmake --install` into a temporary DESTDIR, then the installed tree laid
over /usr in a private mount namespace, so the programs run from the paths
they name without touching the host."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from daemontest import need, wait_until

BUILD = os.environ.get("QV_BUILD_DIR", "build")
SOURCE = os.environ.get("QV_SOURCE_DIR", ".")
LIBDIR = "/usr/lib/quelvane"

EXPECTED = {
    "etc/logrotate.d/quelvane",
    "etc/quelvane/qvclient.conf",
    "etc/quelvane/qvlogparse.conf",
    "etc/quelvane/qvpolicyd.conf",
    "usr/bin/qvlua",
    "usr/lib/quelvane/libqvbase.so.0.1.0",
    "usr/lib/quelvane/libqvbase.so.1",
    "usr/lib/quelvane/libzonepush.so.0.1.0",
    "usr/lib/quelvane/libzonepush.so.1",
    "usr/lib/quelvane/lua/quelvane.lua",
    "usr/lib/quelvane/lua/quelvane/detect.lua",
    "usr/lib/quelvane/lua/quelvane/dns.lua",
    "usr/lib/quelvane/lua/quelvane/host.lua",
    "usr/lib/quelvane/lua/quelvane/mailaccounts.lua",
    "usr/lib/quelvane/lua/quelvane/sysconfig.lua",
    "usr/lib/quelvane/qvbackup",
    "usr/lib/systemd/system/qvbackup.service",
    "usr/lib/systemd/system/qvclient.service",
    "usr/lib/systemd/system/qvlogparse.service",
    "usr/lib/systemd/system/qvpolicyd.service",
    "usr/sbin/qvclient",
    "usr/sbin/qvlogparse",
    "usr/sbin/qvpolicyd",
}
PROGRAMS = ["usr/sbin/qvclient", "usr/sbin/qvpolicyd", "usr/sbin/qvlogparse", "usr/bin/qvlua",
            "usr/lib/quelvane/qvbackup"]


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")
        cls.dest = tempfile.mkdtemp(prefix="qv-install-")
        os.chmod(cls.dest, 0o755)
        r = subprocess.run(["cmake", "--install", BUILD], env=dict(os.environ, DESTDIR=cls.dest),
                           capture_output=True, text=True)
        if r.returncode != 0:
            shutil.rmtree(cls.dest, True)
            raise AssertionError(r.stdout + r.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest, True)

    def inside(self, script, check=True):
        """Runs a bash script where the installed tree lies over /usr, /etc
        holds the installed configuration and /run, /var/log and /var/lib are
        empty: the host's own stay as they are."""
        prelude = """
            set -eu
            mount -t overlay overlay -o lowerdir={d}/usr:/usr /usr
            mount -t overlay overlay -o lowerdir={d}/etc:/etc /etc
            for dir in /run /var/log /var/lib; do mount -t tmpfs -o mode=0755 tmpfs $dir; done
        """.format(d=self.dest)
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", prelude + script],
                           capture_output=True, text=True, timeout=120)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def test_tree_holds_exactly_the_deliverables(self):
        found = set()
        for root, _, files in os.walk(self.dest):
            for name in files:
                found.add(os.path.relpath(os.path.join(root, name), self.dest))
        self.assertEqual(found, EXPECTED)
        for link, target in (("libqvbase.so.1", "libqvbase.so.0.1.0"), ("libzonepush.so.1", "libzonepush.so.0.1.0")):
            self.assertEqual(os.readlink(os.path.join(self.dest, LIBDIR[1:], link)), target)

    def test_run_paths_name_only_the_installed_libraries(self):
        build = os.path.realpath(BUILD)
        for program in PROGRAMS:
            dynamic = subprocess.run(["readelf", "-d", os.path.join(self.dest, program)],
                                     capture_output=True, text=True, check=True).stdout
            runpaths = [line for line in dynamic.splitlines() if "RUNPATH" in line or "RPATH" in line]
            self.assertEqual(len(runpaths), 1, program + "\n" + dynamic)
            self.assertIn("[%s]" % LIBDIR, runpaths[0], program)
            ldd = self.inside("ldd /" + program).stdout
            for line in ldd.splitlines():
                self.assertNotIn("not found", line, program)
                self.assertNotIn(build, line, program)
                if "=>" in line and "/" in line.split("=>")[1]:
                    path = line.split("=>")[1].split()[0]
                    self.assertTrue(path.startswith((LIBDIR + "/", "/lib/", "/usr/lib/x86_64-linux-gnu/",
                                                     "/lib64/")), line)
                if "libqvbase" in line or "libzonepush" in line:
                    self.assertIn("=> %s/" % LIBDIR, line)

    def test_installed_programs_run(self):
        r = self.inside("""
            /usr/sbin/qvclient -v
            rc=0; env -u QV_SSHPASS /usr/lib/quelvane/qvbackup --sshpass 2>&1 || rc=$?; echo "sshpass rc=$rc"
            printf 'local f = io.open("/usr/lib/quelvane/lua/quelvane.lua")\\nprint("lua", QV ~= nil, f ~= nil)\\n' > /run/t.lua
            /usr/bin/qvlua /run/t.lua
        """)
        self.assertIn("Quelvane Client version 3.3.0 (build 18139)", r.stdout)
        self.assertIn("QV_SSHPASS environment variable not set!\nsshpass rc=64", r.stdout)
        self.assertIn("lua\ttrue\ttrue", r.stdout)

    def test_example_configurations_load(self):
        # The agent loads its example and stops at the placeholder it must
        # not start with; filled in, the status request gets as far as
        # looking for the running daemon.
        r = self.inside("""
            rc=0; qvclient -s 2>&1 || rc=$?; echo "placeholder rc=$rc"
            sed -e 's/^server = .*/server = panel.example.test/' -e 's/^host_id = .*/host_id = h1/' \
                /etc/quelvane/qvclient.conf > /run/qvclient.conf
            rc=0; qvclient -c /run/qvclient.conf -s 2>&1 || rc=$?; echo "filled rc=$rc"
            rc=0; qvpolicyd -s 2>&1 || rc=$?; echo "policyd rc=$rc"
        """)
        self.assertIn("You need to set the Quelvane server name in '/etc/quelvane/qvclient.conf'", r.stdout)
        self.assertIn("placeholder rc=64", r.stdout)
        self.assertIn("Service not running?\nfilled rc=71", r.stdout)
        self.assertIn("policyd rc=71", r.stdout)
        self.assertNotIn("Error while loading", r.stdout)

    def test_log_parser_runs_its_example(self):
        # A dry start: the example's mail log, status, statistics and pid
        # file all live on the namespace's empty /var and /run.
        fixture = os.path.join(SOURCE, "qvlogparse/tests/fixtures/postfix.log")
        r = self.inside("""
            mkdir /var/lib/quelvane
            : > /var/log/mail.log
            qvlogparse
            pid=$(cat /run/qvlogparse.pid)
            # A log file is followed from its end at the first start.
            cat {fixture} >> /var/log/mail.log
            for i in $(seq 600); do grep -qs alice /var/lib/quelvane/smtp.stats && break; kill -USR1 $pid; sleep 0.1; done
            kill -INT $pid
            for i in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
            cat /var/lib/quelvane/smtp.stats
        """.format(fixture=fixture))
        self.assertIn("alice@example.test", r.stdout)

    def test_units_verify(self):
        need("systemd-analyze")
        units = " ".join("/usr/lib/systemd/system/%s.service" % u
                         for u in ("qvclient", "qvbackup", "qvpolicyd", "qvlogparse"))
        r = self.inside("systemd-analyze verify %s 2>&1" % units)
        ours = [line for line in r.stdout.splitlines() if "/qv" in line or "qv" in line.split(":")[0]]
        self.assertEqual(ours, [], r.stdout)

    def test_log_rotation_reopens_the_daemons_log(self):
        need("logrotate")
        # qvpolicyd as the example places it, with its sockets and database
        # moved to the namespace's /run.
        r = self.inside("""
            mkdir -p /var/log/quelvane /run/db && chown nobody:nogroup /run/db
            sed -e 's|^#db_name = .*|db_name = /run/db/p.db|' \
                -e 's|^#sock_addr = .*|sock_addr = socket:/run/p.sock|' \
                -e 's|^#lookup_sock_addr = .*|lookup_sock_addr = socket:/run/l.sock|' \
                -e 's|^#user = .*|user = nobody|' -e 's|^#sock_owner = .*|sock_owner = root|' \
                -e 's|^#sock_group = .*|sock_group = root|' -e 's|^#lookup_sock_owner = .*|lookup_sock_owner = root|' \
                -e 's|^#lookup_sock_group = .*|lookup_sock_group = root|' \
                /etc/quelvane/qvpolicyd.conf > /run/p.conf
            qvpolicyd -f /run/p.conf
            logrotate -f -s /run/logrotate.state /etc/logrotate.d/quelvane
            for i in $(seq 600); do grep -qs "Opened new log file" /var/log/quelvane/qvpolicyd.log && break; sleep 0.1; done
            qvpolicyd -f /run/p.conf -k stop
            echo "--- rotated"; cat /var/log/quelvane/qvpolicyd.log.1
            echo "--- current"; cat /var/log/quelvane/qvpolicyd.log
            stat -c '%a %U' /var/log/quelvane/qvpolicyd.log
        """)
        rotated, current = r.stdout.split("--- rotated", 1)[1].split("--- current", 1)
        self.assertIn("Quelvane policy daemon starting...", rotated)
        self.assertIn("Got USR1 signal, re-opening log files", rotated)
        self.assertIn("Opened new log file after rotation", current)
        self.assertNotIn("starting...", current)
        self.assertTrue(current.rstrip().endswith("600 root"), current)


if __name__ == "__main__":
    unittest.main(verbosity=2)
