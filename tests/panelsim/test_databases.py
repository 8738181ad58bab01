#!/usr/bin/python3
"""The customer-database commands end to end: qvclient -f against the panel
simulator and a private MariaDB server, checked with the mariadb client.

The dump reaches the server only by host name, so the whole test runs in a
private network namespace (MariaDB on 127.0.0.1:3306) with a private /run for
the dump's option files. QVCLIENT names the binary. Runs as root.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mariadbpeer  # noqa: E402
from agentharness import certs_for_agent_tests, Agent, Sim  # noqa: E402
from luastubs import LuaStubs  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qvcppeer"))
from daemontest import private_tmpfs  # noqa: E402

PRIVATE = "QV_DB_TEST_PRIVATE"


def isolate():
    """Re-runs this script in private network and mount namespaces."""
    if os.environ.get(PRIVATE) or os.geteuid() != 0 or not shutil.which("unshare"):
        return
    # A checkout below /run stays where it is.
    keep = [os.path.abspath(__file__), os.environ.get("QVCLIENT", "/"), os.getcwd()]
    script = ("set -e\nmount --make-rprivate /\n" + private_tmpfs(["/run"], keep) +
              "mkdir -p /run/quelvane\nip link set lo up\nexec \"$0\" \"$@\"")
    env = dict(os.environ, **{PRIVATE: "1"})
    r = subprocess.run(["unshare", "--net", "--mount", "--", "/bin/sh", "-c", script, sys.executable,
                        *sys.argv], env=env)
    sys.exit(r.returncode)


class Databases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = None
        if not os.environ.get(PRIVATE):
            missing = "no private namespaces"
        elif not mariadbpeer.available() or not mariadbpeer.client_library() or not shutil.which("mysqldump"):
            missing = "mariadb-server, mariadb-client or libmariadb-dev not installed (scripts/install-deps)"
        if missing:
            if os.environ.get("CI") == "true":
                raise AssertionError(missing)
            raise unittest.SkipTest(missing)
        cls.certs = certs_for_agent_tests()
        cls.db = mariadbpeer.MariaDb(3306)

    @classmethod
    def tearDownClass(cls):
        cls.db.stop()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qvdb-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.stubs = LuaStubs(self.tmp, [])
        os.symlink(mariadbpeer.client_library(), os.path.join(self.stubs.lib, "libmariadb.so"))
        self.sim = Sim(self.certs, data=True)
        self.addCleanup(self.sim.stop)
        self.agent = Agent(self.certs, self.sim.port, lib=self.stubs.lib)
        self.addCleanup(self.agent.cleanup)
        self.agent.start()
        self.sim.wait_packet("SYSINFO")
        self.task = 100

    def command(self, cmd, data, reply_task=None):
        self.task += 1
        mark = self.sim.mark()
        self.sim.send(op="send", cmd=cmd, data=data, task=self.task)
        want = self.task if reply_task is None else reply_task
        return self.sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == cmd + ".status"
                             and e["task"] == want, start=mark)["json"]

    def connect(self, **extra):
        data = {"server": "s1", "login": "root", "options": "socket=" + self.db.socket}
        data.update(extra)
        return self.command("QV.db.connect", data)

    def test_connect_add_delete_and_statistics(self):
        reply = self.connect(stats=1)
        self.assertIs(reply["status"], True, reply)
        self.assertEqual(reply["config"]["name"], "MariaDB")
        self.assertIn("have_ssl", reply["config"])
        self.assertEqual(self.connect(type="pgsql")["msg"], "Database type not supported!")

        reply = self.command("QV.db.add", {"server": "s1", "type": "mysql", "name": "my_db", "login": "o'brien",
                                           "passwd": "p'w\\x", "connectfrom": ["10.0.0.0/8"], "external": 2},
                             reply_task=0)
        self.assertEqual(reply, {"server": "s1", "type": "mysql", "name": "my_db", "status": True})
        self.assertEqual(self.db.sql("SELECT Host, ssl_type FROM mysql.user WHERE User='o\\'brien' ORDER BY Host"),
                         "%\tANY\n10.0.0.0/255.0.0.0\t\nlocalhost\t\n")
        r = subprocess.run(["mariadb", "--no-defaults", "--socket=" + self.db.socket, "-uo'brien", "-pp'w\\x",
                            "-N", "-B", "-e", "SELECT DATABASE()", "my_db"], capture_output=True, text=True)
        self.assertEqual(r.stdout, "my_db\n", r.stderr)

        mark = self.sim.mark()
        self.db.sql("CREATE DATABASE emptydb;")
        stats = self.sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == "MYSQLSTATS"
                              and any(x["db"] == "emptydb" for x in e["json"]), start=mark)["json"]
        by_name = {x["db"]: x for x in stats}
        self.assertEqual(by_name["emptydb"], {"db": "emptydb", "tables": 0, "rows": 0, "size": 0})
        self.assertNotIn("mysql", by_name)
        self.assertNotIn("information_schema", by_name)

        reply = self.command("QV.db.delete", {"server": "s1", "type": "mysql", "name": "my_db",
                                              "login": "o'brien"}, reply_task=0)
        self.assertIs(reply["status"], True, reply)
        self.assertEqual(self.db.sql("SELECT COUNT(*) FROM mysql.user WHERE User='o\\'brien';"
                                     "SELECT COUNT(*) FROM mysql.db WHERE User='o\\'brien';"), "0\n0\n")
        log = self.agent.log_text()
        self.assertNotIn("p'w", log)
        self.assertNotIn("p\\'w", log)

    def test_dump_reaches_the_data_endpoint_and_loads_back(self):
        self.db.sql("CREATE DATABASE IF NOT EXISTS src; CREATE TABLE IF NOT EXISTS src.t (id INT PRIMARY KEY, v TEXT);"
                    "REPLACE INTO src.t VALUES (1, 'one'), (2, 'two');"
                    "CREATE USER IF NOT EXISTS 'd'@'127.0.0.1' IDENTIFIED BY 'dpw';"
                    "GRANT ALL ON src.* TO 'd'@'127.0.0.1';")
        saved = os.path.join(self.tmp, "dump.sql")
        self.sim.expect_data(7, 8, kind="dump", save=saved)
        mark = self.sim.mark()
        self.sim.send(op="send", cmd="QV.db.dump", task=7,
                      data={"random": 8, "database": "src", "host": "127.0.0.1", "username": "d",
                            "password": "dpw", "compress": False})
        result = self.sim.data_result(7, 8, start=mark)
        self.assertGreater(result["bytes"], 0, result)
        with open(saved) as f:
            dump = f.read()
        self.db.sql("DROP DATABASE IF EXISTS back; CREATE DATABASE back; USE back;\n" + dump)
        self.assertEqual(self.db.sql("SELECT GROUP_CONCAT(v ORDER BY id) FROM back.t;"), "one,two\n")

        mark = self.sim.mark()
        self.sim.send(op="send", cmd="QV.db.dump", task=21, data={"random": 5, "database": "src"})
        self.sim.wait_status("QV.db.dump.status", 21,
                             {"success": False, "detail": "Internal error", "httpStatus": 500, "random": 5},
                             start=mark)
        mark = self.sim.mark()
        self.sim.send(op="send", cmd="QV.db.dump", task=22,
                      data={"random": 5, "database": "-x", "host": "h", "username": "u", "password": "p",
                            "compress": False})
        reply = self.sim.wait(lambda e: e["event"] == "packet" and e["cmd"] == "QV.db.dump.status"
                              and e["task"] == 22, start=mark)["json"]
        self.assertIs(reply["success"], False)
        # The router's error reply, with the context members of "QV.db." commands.
        self.assertIn("Exception while starting database dump: Invalid database name", reply["detail"])
        self.assertIn("server", reply)


if __name__ == "__main__":
    isolate()
    unittest.main()
