"""The tests' private MariaDB server: it leaves other servers' files alone,
and a step that fails says why and leaves nothing behind."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mariadbpeer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def start_in(tmpdir, path=None):
    """Starts and stops a peer in a child whose temporary directory is tmpdir;
    the child's exit status and output."""
    env = dict(os.environ, TMPDIR=tmpdir)
    if path is not None:
        env["PATH"] = path
    script = "import mariadbpeer\nm = mariadbpeer.MariaDb()\nm.sql('SELECT 1;')\nm.stop()\n"
    return subprocess.run([sys.executable, "-c", script], cwd=HERE, env=env, capture_output=True, text=True,
                          timeout=300)


class Peer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvmdbpeer-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_a_start_leaves_the_temporary_tables_of_other_servers_alone(self):
        if not mariadbpeer.available():
            if os.environ.get("CI") == "true":
                raise AssertionError("MariaDB server missing")
            raise unittest.SkipTest("MariaDB is not installed")
        # What another server (a second peer, the host's own) keeps in the
        # shared temporary directory: a starting mariadbd deletes these in
        # its own tmpdir.
        other = os.path.join(self.tmp, "#sql-temptable-1-1-0.MAI")
        with open(other, "w"):
            pass
        r = start_in(self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(other))
        self.assertEqual(os.listdir(self.tmp), ["#sql-temptable-1-1-0.MAI"])

    def test_a_failed_step_reports_the_end_of_its_output_and_leaves_nothing(self):
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        work = os.path.join(self.tmp, "work")
        os.mkdir(work)
        for name in ("mariadb-install-db", "mariadbd", "mariadb"):
            with open(os.path.join(bin_dir, name), "w") as f:
                # Far more output than is kept, its last line the cause.
                f.write("#!/bin/sh\nyes padding | head -n 5000\necho 'ERROR: 1051  the real cause'\nexit 1\n")
            os.chmod(os.path.join(bin_dir, name), 0o755)
        r = start_in(work, bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("mariadb-install-db exited 1", r.stderr)
        self.assertIn("ERROR: 1051  the real cause", r.stderr)
        self.assertLess(r.stderr.count("padding"), mariadbpeer.TAIL // len("padding\n") + 1)
        self.assertEqual(os.listdir(work), [])


if __name__ == "__main__":
    unittest.main()
