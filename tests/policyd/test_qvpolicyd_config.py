#!/usr/bin/python3
"""qvpolicyd's configuration checks, its dump as the configured user and its
MariaDB database (a private server, tests/panelsim/mariadbpeer.py): a bad
value stops the start with 64 (a missing account: 71) and a line naming key and value, before
anything is created; a database fault costs postfix a temporary answer."""

import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from policyclient import PolicyClient, request_for  # noqa: E402
from test_qvpolicyd import DUNNO, QVPOLICYD, Case  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "panelsim"))
import mariadbpeer  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "qvcppeer"))
from daemontest import IN_CI, WAIT, need, wait_until  # noqa: E402

EX_CONFIG = 64
EX_OSERR = 71
DEFER = "action=DEFER_IF_PERMIT Lookup error, please try again later\n\n"


class BadConfiguration(Case):
    def run_start(self, detach=False, **changes):
        conf = self.conf(**changes)
        args = [QVPOLICYD, "-f", conf] if detach else [QVPOLICYD, "-d", "-f", conf]
        r = subprocess.run(args, capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout + r.stderr + self.read_log()

    def test_each_bad_value_stops_the_start_with_the_configuration_status(self):
        missing = os.path.join(self.dir, "missing")
        # The agent's private directory with a group the worker is not in
        # (as a tmpfiles run left it): the line names the group it has.
        private = os.path.join(self.dir, "private")
        os.mkdir(private)
        os.chmod(private, 0o750)
        # The agent is up (its socket is there): the group is as it stays.
        agent = socket.socket(socket.AF_UNIX)
        self.addCleanup(agent.close)
        agent.bind(os.path.join(private, "quelvane.sock"))
        cases = [
            ({"sock_mode": "9999"}, "sock_mode = '9999': not an octal file mode"),
            ({"lookup_sock_mode": "rw"}, "lookup_sock_mode = 'rw': not an octal file mode"),
            ({"sock_owner": "nosuchuser"}, "sock_owner = 'nosuchuser': no such user"),
            ({"lookup_sock_group": "nosuchgroup"}, "lookup_sock_group = 'nosuchgroup': no such group"),
            ({"sock_port": "0"}, "sock_port = '0': not a port number"),
            ({"sock_addr": "999.1.1.1"}, "sock_addr = '999.1.1.1': not an IPv4 address to listen on"),
            ({"postfix_hosts": "10.0.0.1, mx.example.test"},
             "postfix_hosts = '10.0.0.1, mx.example.test': 'mx.example.test' is no IPv4 or IPv6 address"),
            ({"lookup_sock_addr": "::1::2"}, "lookup_sock_addr = '::1::2': not an IPv6 address to listen on"),
            ({"lookup_sock_port": "70000"}, "lookup_sock_port = '70000': not a port number"),
            ({"db_driver": "mysqlx"}, "db_driver = 'mysqlx': not one of sqlite, mysql"),
            ({"db_name": missing + "/qvpolicyd.db"},
             "db_name = '%s/qvpolicyd.db': its directory '%s': No such file or directory" % (missing, missing)),
            ({"sock_addr": "socket:" + missing + "/policy.sock"},
             "sock_addr = '%s/policy.sock': its directory" % missing),
            ({"lookup_sock_addr": "socket:" + "x" * 120}, "longer than a socket address holds"),
            ({"qvcp_local": "tcp:127.0.0.1:1"}, "qvcp_local = 'tcp:127.0.0.1:1'"),
            ({"pid_file": missing + "/qvpolicyd.pid"}, "pid_file = '%s/qvpolicyd.pid'" % missing),
            ({"db_driver": "mysql", "db_options": "compress"}, "db_options = 'compress': 'compress' is none of"),
            ({"db_driver": "mysql", "library_path": missing},
             "db_driver = 'mysql': cannot load the driver (library_path '%s')" % missing),
            ({"log_level": "loud"}, "Invalid log_level: loud"),
            ({"qvcp_local": "socket:%s/quelvane.sock" % private},
             "the worker (user 'nobody', group 'nogroup') cannot enter '%s' (owner 0, mode 0750): its group is "
             "'root', not the worker's 'nogroup'" % private),
            # Past the start check, but no file can be made there: retried,
            # the start would fail the same way.
            ({"pid_file": private}, "pid_file = '%s': Existing PID file %s is not a regular file" % (private, private)),
            ({"log_file": private}, "log_file = '%s': Can't open log file" % private),
        ]
        # The worker's account: a refused start, as a failed switch to it.
        account = [
            ({"user": "nosuchuser"}, "user = 'nosuchuser': no such user"),
            ({"group": "nosuchgroup"}, "group = 'nosuchgroup': no such group"),
        ]
        for changes, text, code in [c + (EX_CONFIG,) for c in cases] + [c + (EX_OSERR,) for c in account]:
            with self.subTest(changes=changes):
                rc, out = self.run_start(**changes)
                self.assertEqual(rc, code, out)
                self.assertIn(text, out)
                # Nothing is left: no pid file, no socket, no database.
                for name in ("qvpolicyd.pid", "policy.sock", "lookup.sock"):
                    self.assertFalse(os.path.exists(os.path.join(self.dir, name)), name)
                self.assertFalse(os.path.exists(self.db))
        # Without -d the starting process itself answers, as the unit sees it.
        rc, out = self.run_start(detach=True, sock_mode="9999")
        self.assertEqual(rc, EX_CONFIG, out)

    def test_start_waits_for_the_agent_to_regroup_its_private_directory(self):
        """At boot tmpfiles.d makes the agent's private directory with the
        account's group, and the agent gives it its own `group` only as it
        starts: a policy daemon that looked first ended failed with 64."""
        private = os.path.join(self.dir, "private")
        os.mkdir(private)
        os.chmod(private, 0o750)
        conf = self.conf(qvcp_local="socket:%s/quelvane.sock" % private)
        console = os.path.join(self.dir, "console.out")
        with open(console, "w") as out:
            proc = subprocess.Popen([QVPOLICYD, "-d", "-f", conf], stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and (proc.terminate(), proc.wait(WAIT)))
        wait_until(lambda: "the agent has not made its socket yet" in open(console).read() or
                   proc.poll() is not None, what="the wait for the agent")
        self.assertIsNone(proc.poll(), open(console).read())
        self.assertFalse(os.path.exists(self.policy_sock))
        # The agent starts: its group on the directory, then its socket
        # (root's, 0660, that group), which appears whole.
        shutil.chown(private, "root", "nogroup")
        agent = socket.socket(socket.AF_UNIX)
        self.addCleanup(agent.close)
        made = os.path.join(self.dir, "agent.sock.new")
        agent.bind(made)
        agent.listen()
        os.chmod(made, 0o660)
        shutil.chown(made, "root", "nogroup")
        os.rename(made, os.path.join(private, "quelvane.sock"))
        wait_until(lambda: "forked into child process" in self.read_log() or proc.poll() is not None,
                   what="the worker")
        self.assertIsNone(proc.poll(), open(console).read())

    def test_database_the_user_cannot_open(self):
        # The directory is root's: the worker's user cannot create its file.
        shutil.chown(self.dbdir, "root", "root")
        rc, out = self.run_start()
        self.assertEqual(rc, EX_CONFIG, out)
        self.assertIn("db_name = '%s': cannot open the database: unable to open database file" % self.db, out)

    def test_configuration_other_accounts_can_change(self):
        """Root took sockets, database and account from a file any account
        could write, without a word."""
        conf = self.conf()
        for path, mode, text in [(conf, 0o666, "configuration file = '%s': mode 0666" % conf),
                                 (conf, 0o620, "mode 0620: an account other than root can change it"),
                                 (self.dir, 0o777, "configuration file = '%s': mode 0777" % self.dir)]:
            with self.subTest(path=path, mode=oct(mode)):
                os.chmod(path, mode)
                self.addCleanup(os.chmod, path, 0o755 if path == self.dir else 0o644)
                r = subprocess.run([QVPOLICYD, "-d", "-f", conf], capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, EX_CONFIG, r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "qvpolicyd.pid")))
                os.chmod(path, 0o755 if path == self.dir else 0o644)

    def test_unknown_key(self):
        conf = self.conf()
        with open(conf, "a") as f:
            f.write("colour = red\n")
        r = subprocess.run([QVPOLICYD, "-d", "-f", conf], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, EX_CONFIG)
        self.assertIn("colour", r.stdout + r.stderr)


class DumpAsTheUser(Case):
    def test_planted_link_is_not_followed(self):
        # The service account owns the database's directory and puts a link
        # where the database should be; root's dump must not create its target.
        target_dir = os.path.join(self.dir, "etc")
        os.mkdir(target_dir)
        target = os.path.join(target_dir, "nologin")
        os.symlink(target, self.db)
        rc, out, err = self.cli("-f", self.conf(), "dump")
        self.assertNotEqual(rc, 0)
        self.assertEqual(out, "")
        self.assertIn("Database '%s' is a symbolic link: not opened" % self.db, err)
        self.assertFalse(os.path.exists(target))

    def test_missing_database_is_not_created(self):
        rc, out, err = self.cli("-f", self.conf(), "dump")
        self.assertEqual((rc, out), (EX_CONFIG, ""))
        self.assertIn("db_name = '%s': cannot open the database" % self.db, err)
        self.assertFalse(os.path.exists(self.db))

    def test_dump_opens_the_database_as_the_user(self):
        self.start()
        # A database the worker's user cannot read is no dump of root's.
        os.chmod(self.db, 0o600)
        shutil.chown(self.db, "root", "root")
        rc, out, err = self.cli("-f", self.conf(), "dump")
        self.assertEqual((rc, out), (EX_CONFIG, ""), err)
        self.assertIn("cannot open the database", err)


class MariaDbDatabase(Case):
    def setUp(self):
        super().setUp()
        if not mariadbpeer.available() or not mariadbpeer.client_library():
            if IN_CI:
                raise AssertionError("MariaDB server or client library missing")
            raise unittest.SkipTest("MariaDB is not installed")
        self.mdb = mariadbpeer.MariaDb()
        self.addCleanup(self.mdb.stop)
        # The worker's user reaches the socket.
        os.chmod(self.mdb.dir, 0o755)
        self.mdb.sql("CREATE DATABASE qvpolicyd;"
                     " CREATE USER 'qvp'@'localhost' IDENTIFIED BY 'pw';"
                     " GRANT ALL ON qvpolicyd.* TO 'qvp'@'localhost';")
        self.lib = os.path.join(self.dir, "lib")
        os.mkdir(self.lib)
        os.symlink(mariadbpeer.client_library(), os.path.join(self.lib, "libmariadb.so"))

    def settings(self):
        return {"db_driver": "mysql", "db_name": "qvpolicyd", "db_host": "localhost", "db_user": "qvp",
                "db_password": "pw", "db_options": "socket=" + self.mdb.socket, "library_path": self.lib}

    def session(self, *statements):
        """A client session that holds what the statements took until closed."""
        proc = subprocess.Popen(["mariadb", "--no-defaults", "--socket=" + self.mdb.socket, "-uroot", "-N", "-B",
                                 "-n"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        proc.stdin.write("".join(s + ";\n" for s in statements) + "SELECT 'held';\n")
        proc.stdin.flush()
        for line in proc.stdout:
            if line.strip() == "held":
                return proc
        raise AssertionError("the session ended before it held its locks")

    def release(self, proc):
        proc.stdin.write("ROLLBACK; UNLOCK TABLES;\n")
        proc.stdin.close()
        proc.wait(WAIT)
        proc.stdout.close()

    def test_daemon_serves_and_database_faults_get_temporary_answers(self):
        proc = self.start(**self.settings())
        worker = self.worker_pid(proc)
        self.mdb.sql("INSERT INTO qvpolicyd.USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT,"
                     " U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT) VALUES ('alice', 60, 5, -1, -1)")
        # A client that waits longer than any short wait, with room for a
        # loaded machine, and shorter than the server's own (50 s for a row,
        # a day for a table).
        client = PolicyClient(self.policy_sock, timeout=40)
        self.addCleanup(client.close)
        self.assertEqual(client.ask(request_for("alice")), DUNNO)
        self.assertEqual(self.mdb.sql("SELECT S_COUNT FROM qvpolicyd.STATS").split(), ["1"])

        with self.subTest("a locked row"):
            held = self.session("START TRANSACTION", "SELECT * FROM qvpolicyd.STATS FOR UPDATE")
            self.assertEqual(client.ask(request_for("alice")), DEFER)
            self.release(held)
            # A statement of a dropped connection may still wait out its
            # lock on the server: give it that long before counting.
            time.sleep(3)
            self.assertEqual(client.ask(request_for("alice")), DUNNO)
            # The deferred mail counts once at most: its write was never run
            # again on a new connection, and the answer's wait stayed below
            # the read time-out. Buckets are a minute wide here (the second
            # pair is off), and the waits may have crossed into the next.
            counts = self.mdb.sql("SELECT S_COUNT FROM qvpolicyd.STATS").split()
            self.assertIn(sum(int(c) for c in counts), (2, 3), counts)
            self.assertNotIn("Lost connection", self.read_log())
        with self.subTest("a locked table"):
            held = self.session("LOCK TABLES qvpolicyd.USERS WRITE")
            self.assertEqual(client.ask(request_for("alice")), DEFER)
            self.release(held)
            self.assertEqual(client.ask(request_for("alice")), DUNNO, self.read_log()[-3000:])
        with self.subTest("a stopped server"):
            self.mdb.proc.terminate()
            self.mdb.proc.wait(WAIT)
            self.assertEqual(client.ask(request_for("alice")), DEFER)
            self.assertEqual(client.ask(request_for("alice")), DEFER)
        self.assertEqual(self.worker_pid(proc), worker)

    def test_connection_dropped_while_idle_costs_no_mail(self):
        """The server drops a connection idle past its wait_timeout: the
        next request's first statement failed and the mail was deferred."""
        self.mdb.sql("SET GLOBAL wait_timeout = 1")
        self.start(**self.settings())
        self.mdb.sql("INSERT INTO qvpolicyd.USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT,"
                     " U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT) VALUES ('alice', 60, 50, -1, -1)")
        client = PolicyClient(self.policy_sock, timeout=40)
        self.addCleanup(client.close)
        for _ in range(3):
            wait_until(lambda: self.mdb.sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST"
                                            " WHERE USER = 'qvp'").strip() == "0",
                       what="the server to drop the idle connections")
            self.assertEqual(client.ask(request_for("alice")), DUNNO, self.read_log()[-3000:])
        counts = self.mdb.sql("SELECT S_COUNT FROM qvpolicyd.STATS").split()
        self.assertEqual(sum(int(c) for c in counts), 3, counts)

    def test_names_compare_byte_for_byte_also_in_tables_of_earlier_versions(self):
        """MariaDB's default collation took "anna@straße.test" for
        "anna@strasse.test": her requests used up the other's limit."""
        folding = " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
        self.mdb.sql(
            "CREATE TABLE qvpolicyd.USERS (U_ID INTEGER AUTO_INCREMENT PRIMARY KEY NOT NULL,"
            " U_USER VARCHAR(255)" + folding + " NOT NULL, U_LIMIT_1_INTERVAL INTEGER NOT NULL,"
            " U_LIMIT_1_LIMIT INTEGER NOT NULL, U_LIMIT_2_INTERVAL INTEGER NOT NULL,"
            " U_LIMIT_2_LIMIT INTEGER NOT NULL, U_LASTTS INTEGER, U_SEND_STATUS TINYINT DEFAULT 0 NOT NULL,"
            " U_REJECTED_COUNT INTEGER DEFAULT 0 NOT NULL);"
            " CREATE UNIQUE INDEX U_USER_IDX ON qvpolicyd.USERS(U_USER);"
            " CREATE TABLE qvpolicyd.STATS (S_USERID INTEGER NOT NULL, S_TS INTEGER NOT NULL,"
            " S_COUNT INTEGER NOT NULL, S_COUNT_REJECTED INTEGER NOT NULL, PRIMARY KEY (S_USERID, S_TS));"
            " CREATE TABLE qvpolicyd.QVPOLICYD (QVP_KEY VARCHAR(64)" + folding + " NOT NULL, QVP_VALUE VARCHAR(255));"
            " CREATE UNIQUE INDEX QVP_KEY_IDX ON qvpolicyd.QVPOLICYD(QVP_KEY);"
            " INSERT INTO qvpolicyd.QVPOLICYD VALUES ('dbschema', '0000003');"
            " INSERT INTO qvpolicyd.USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
            " U_LIMIT_2_LIMIT) VALUES ('anna@strasse.test', 60, 1, -1, -1)")
        self.start(**self.settings())
        collations = self.mdb.sql("SELECT COLUMN_NAME, COLLATION_NAME FROM information_schema.COLUMNS"
                                  " WHERE TABLE_SCHEMA = 'qvpolicyd' AND COLUMN_NAME IN ('U_USER', 'QVP_KEY')"
                                  " ORDER BY COLUMN_NAME").split()
        self.assertEqual(collations, ["QVP_KEY", "utf8mb4_nopad_bin", "U_USER", "utf8mb4_nopad_bin"])
        client = PolicyClient(self.policy_sock, timeout=40)
        self.addCleanup(client.close)
        for name in ("anna@straße.test", "ANNA@strasse.test", "anna@strässe.test"):
            self.assertEqual(client.ask(request_for(name)), DUNNO, name)
        self.assertEqual(self.mdb.sql("SELECT COUNT(*) FROM qvpolicyd.STATS").split(), ["0"])
        self.assertEqual(client.ask(request_for("anna@strasse.test")), DUNNO)
        self.assertIn("action=REJECT", client.ask(request_for("anna@strasse.test")))

    def test_refused_login_or_database_stops_the_start_naming_the_setting(self):
        """A wrong password or a misspelt database passed as a server that is
        away: the unit stayed active and every authenticated mail was
        deferred for ever."""
        for key, value, named in [("db_password", "s3cret-wrong", "db_password = '***'"),
                                  ("db_name", "qvpolicdy", "db_name = 'qvpolicdy'"),
                                  ("db_user", "nosuch", "db_password = '***'")]:
            with self.subTest(key=key):
                conf = self.conf(**dict(self.settings(), **{key: value}))
                r = subprocess.run([QVPOLICYD, "-d", "-f", conf], capture_output=True, text=True, timeout=60)
                out = r.stdout + r.stderr + self.read_log()
                self.assertEqual(r.returncode, EX_CONFIG, out)
                self.assertIn(named, out)
                self.assertNotIn("s3cret", out)

    def test_server_away_at_the_start_costs_temporary_answers_not_the_daemon(self):
        """A database not reachable at the start ended the daemon (74); its
        unit's start limit then left postfix deferred until root acted."""
        need("postmap")
        need("setpriv")
        self.mdb.stop_server()
        proc = self.start(**self.settings())
        worker = self.worker_pid(proc)
        self.assertIn("Cannot open database 'qvpolicyd' on 'localhost'", self.read_log())
        client = PolicyClient(self.policy_sock, timeout=40)
        self.addCleanup(client.close)
        self.assertEqual(client.ask(request_for("alice")), DEFER)
        rc, out, err = self.postmap("alice", postdrop=True)
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("temporary error: Lookup error", err)
        # Unauthenticated mail (no SASL name) goes on as ever.
        self.assertEqual(client.ask(request_for("")), DUNNO)
        # The server comes up later (crash recovery at boot): the worker
        # opens it, makes the schema and serves from it, never restarted.
        self.mdb.serve()
        wait_until(lambda: "postfix is served from it again" in self.read_log(), what="the database opened")
        self.mdb.sql("INSERT INTO qvpolicyd.USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT,"
                     " U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT) VALUES ('alice', 60, 1, -1, -1)")
        self.assertEqual(client.ask(request_for("alice")), DUNNO)
        self.assertIn("action=REJECT", client.ask(request_for("alice")))
        self.assertEqual(self.mdb.sql("SELECT S_COUNT FROM qvpolicyd.STATS").split(), ["1"])
        self.assertEqual(self.worker_pid(proc), worker)
        self.assertIsNone(proc.poll())

    def test_account_without_alter_works_and_names_the_right_it_lacks(self):
        """With only SELECT, INSERT, UPDATE and DELETE (tables made earlier
        by root) the upgraded daemon ended with "ALTER command denied" and
        postfix deferred every checked mail; "pad@x.test " then overwrote
        pad@x.test's row under a collation that pads."""
        self.mdb.sql("CREATE TABLE qvpolicyd.USERS (U_ID INTEGER AUTO_INCREMENT PRIMARY KEY NOT NULL,"
                     " U_USER VARCHAR(255) NOT NULL, U_LIMIT_1_INTERVAL INTEGER NOT NULL,"
                     " U_LIMIT_1_LIMIT INTEGER NOT NULL, U_LIMIT_2_INTERVAL INTEGER NOT NULL,"
                     " U_LIMIT_2_LIMIT INTEGER NOT NULL, U_LASTTS INTEGER,"
                     " U_SEND_STATUS TINYINT DEFAULT 0 NOT NULL, U_REJECTED_COUNT INTEGER DEFAULT 0 NOT NULL);"
                     " CREATE UNIQUE INDEX U_USER_IDX ON qvpolicyd.USERS(U_USER);"
                     " CREATE TABLE qvpolicyd.STATS (S_USERID INTEGER NOT NULL, S_TS INTEGER NOT NULL,"
                     " S_COUNT INTEGER NOT NULL, S_COUNT_REJECTED INTEGER NOT NULL, PRIMARY KEY (S_USERID, S_TS));"
                     " CREATE TABLE qvpolicyd.QVPOLICYD (QVP_KEY VARCHAR(64) NOT NULL, QVP_VALUE VARCHAR(255));"
                     " CREATE UNIQUE INDEX QVP_KEY_IDX ON qvpolicyd.QVPOLICYD(QVP_KEY);"
                     " INSERT INTO qvpolicyd.QVPOLICYD VALUES ('dbschema', '0000003');"
                     " INSERT INTO qvpolicyd.USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                     " U_LIMIT_2_LIMIT) VALUES ('pad@x.test', 60, 2, -1, -1);"
                     " CREATE USER 'lim'@'localhost' IDENTIFIED BY 'pw';"
                     " GRANT SELECT, INSERT, UPDATE, DELETE ON qvpolicyd.* TO 'lim'@'localhost';")
        settings = dict(self.settings(), db_user="lim")
        proc = self.start(**settings)
        log = self.read_log()
        self.assertIn("ALTER command denied", log)
        self.assertIn("grant the daemon's database account ALTER on the database", log)
        self.assertIn("INDEX command denied", log)
        self.assertIn("grant the daemon's database account INDEX on the database", log)
        client = PolicyClient(self.policy_sock, timeout=40)
        self.addCleanup(client.close)
        self.assertEqual(client.ask(request_for("pad@x.test")), DUNNO)
        self.assertEqual(self.mdb.sql("SELECT S_COUNT FROM qvpolicyd.STATS").split(), ["1"])
        # Granted, the next minute's clean-up makes both changes, on the
        # pooled connection that was refused, without a restart.
        self.mdb.sql("GRANT ALTER, INDEX ON qvpolicyd.* TO 'lim'@'localhost'")
        worker = self.worker_pid(proc)
        # The collation and the index are two steps of one clean-up: both
        # are waited for.
        wait_until(lambda: self.mdb.sql("SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE"
                                        " TABLE_SCHEMA = 'qvpolicyd' AND COLUMN_NAME = 'U_USER'").split()
                   == ["utf8mb4_nopad_bin"]
                   and self.mdb.sql("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA ="
                                    " 'qvpolicyd' AND INDEX_NAME = 'S_TS_IDX'").split() == ["1"],
                   timeout=60 + WAIT, what="the changes at a clean-up")
        self.assertEqual(self.worker_pid(proc), worker)
        # A name with a trailing blank is a name of its own: the row no
        # longer collides with pad@x.test's, nor does a look-up find both.
        self.mdb.sql("INSERT INTO qvpolicyd.USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL,"
                     " U_LIMIT_2_LIMIT) VALUES ('pad@x.test ', 60, 500, -1, -1)")
        for name, limit in (("pad@x.test", "2"), ("pad@x.test ", "500")):
            self.assertEqual(self.mdb.sql("SELECT U_LIMIT_1_LIMIT FROM qvpolicyd.USERS WHERE U_USER = '%s'" % name)
                             .split(), [limit])
        client2 = PolicyClient(self.policy_sock, timeout=40)
        self.addCleanup(client2.close)
        self.assertEqual(client2.ask(request_for("pad@x.test")), DUNNO)
        self.assertIn("action=REJECT", client2.ask(request_for("pad@x.test")))

    def test_dump(self):
        self.start(**self.settings())
        self.mdb.sql("INSERT INTO qvpolicyd.USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT,"
                     " U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT) VALUES ('bob', 60, 5, -1, -1)")
        rc, out, err = self.cli("-f", self.conf(**self.settings()), "dump")
        self.assertEqual(rc, 0, err)
        self.assertIn("bob\t60\t5\t-1\t-1\t0\tno\t0\n", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
