#!/usr/bin/python3
"""qvlogparse with the shipped rules on what a real postfix logs: a private
postfix instance (its own configuration, queue and maillog_file, no network
service) takes mails from sendmail, and the daemon counts its log.

QVLOGPARSE names the binary (default build/bin/qvlogparse). Runs as root.
"""

import os
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "qvcppeer"))
from daemontest import IN_CI, WAIT, wait_until  # noqa: E402

QVLOGPARSE = os.environ.get("QVLOGPARSE", os.path.join(ROOT, "build", "bin", "qvlogparse"))

MASTER_CF = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening_tcp(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def read(path):
    with open(path) as f:
        return f.read()


def stats_lines(path):
    """name -> the six numbers of each account line."""
    out = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").rsplit(" ", 6)
            out[fields[0]] = [int(x) for x in fields[1:]]
    return out


class RealPostfix(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")
        if not (shutil.which("postfix") and shutil.which("sendmail")):
            if IN_CI:
                raise AssertionError("postfix is not installed")
            raise unittest.SkipTest("postfix is not installed")
        self.dir = tempfile.mkdtemp(prefix="qvlogparse-postfix-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.conf = os.path.join(self.dir, "postfix")
        data = os.path.join(self.dir, "data")
        for d in (self.conf, os.path.join(self.dir, "queue"), data):
            os.mkdir(d)
        shutil.chown(data, "postfix")
        self.maillog = os.path.join(self.dir, "maillog")

    def start_postfix(self, main="", master=""):
        """The instance with every mail discarded unless main says otherwise:
        nothing leaves, nothing lands in a mailbox."""
        data = os.path.join(self.dir, "data")
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write("compatibility_level = 3.6\n"
                    "queue_directory = %s/queue\n" % self.dir +
                    "data_directory = %s\n" % data +
                    "myhostname = mx.po9.test\nmydomain = po9.test\nmyorigin = po9.test\nmydestination =\n"
                    "inet_interfaces = loopback-only\n"
                    "maillog_file = %s\nmaillog_file_prefixes = %s\n" % (self.maillog, self.dir) +
                    "default_transport = discard\nlocal_transport = discard\nrelay_transport = discard\n"
                    "alias_maps =\nalias_database =\n" + main)
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(MASTER_CF + master)
        r = subprocess.run(["postfix", "-c", self.conf, "start"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.addCleanup(self.stop_postfix)
        wait_until(lambda: os.path.exists(self.maillog) and "daemon started" in read(self.maillog),
                   what="postfix")

    def start_parser(self, filter_port=None):
        """qvlogparse on the instance's log with the shipped rules (a content
        filter's port in place of 10024 when given); returns a function that
        dumps and reads its statistics once they hold want."""
        rules = os.path.join(self.dir, "qvlogparse.rules")
        with open(os.path.join(ROOT, "etc", "qvlogparse.rules")) as f:
            text = f.read()
        if filter_port:
            self.assertIn(":(10024)|", text)
            text = text.replace(":(10024)|", ":(%d)|" % filter_port)
        with open(rules, "w") as f:
            f.write(text)
        stats = os.path.join(self.dir, "smtp.stats")
        conf = os.path.join(self.dir, "qvlogparse.conf")
        with open(conf, "w") as f:
            f.write("!STATUS-FILE: %s/status\n!PID-FILE: %s/qvlogparse.pid\n%s\nOUTPUT-FILE: %s\nINCLUDE: %s\n"
                    % (self.dir, self.dir, self.maillog, stats, rules))
        os.chmod(conf, 0o600)
        console = os.path.join(self.dir, "console")
        with open(console, "w") as out:
            proc = subprocess.Popen([QVLOGPARSE, "-d", "-c", conf], stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        wait_until(lambda: "Opening Logfile!" in read(console) or proc.poll() is not None,
                   what="the log parser")
        self.assertIsNone(proc.poll(), read(console))

        def accounts(want):
            def counted():
                proc.send_signal(signal.SIGUSR1)
                return os.path.exists(stats) and want in read(stats)
            wait_until(counted, what="the statistics")
            return stats_lines(stats)
        return accounts

    def stop_postfix(self):
        subprocess.run(["postfix", "-c", self.conf, "stop"], capture_output=True, timeout=WAIT)
        pid_file = os.path.join(self.dir, "queue", "pid", "master.pid")

        def gone():
            try:
                with open(pid_file) as f:
                    os.kill(int(f.read().split()[0]), 0)
                return False
            except (OSError, ValueError, IndexError):
                return True
        wait_until(gone, what="postfix to stop")

    def send(self, sender, recipient):
        r = subprocess.run(["sendmail", "-C", self.conf, "-f", sender, recipient], input="Subject: t\n\nbody\n",
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_sender_whose_domain_forges_postfix_fields_counts_only_for_itself(self):
        """sendmail -f 'victim@"po9.test>, size=99999999, nrcpt=1 (queue
        active)"': postfix drops the domain's quotes, and the shipped rules
        put 99,999,999 bytes on the victim."""
        self.start_postfix()
        accounts = self.start_parser()
        self.send('victim@"po9.test>, size=99999999, nrcpt=1 (queue active)"', "dora@example.test")
        self.send("alice@po9.test", "bob@example.test")
        wait_until(lambda: read(self.maillog).count(": removed") >= 2, what="both mails")
        log = read(self.maillog)
        # What postfix itself wrote: the forged fields, then its own.
        self.assertIn("from=<victim@po9.test>, size=99999999, nrcpt=1 (queue active)>, size=", log)
        accounts = accounts("alice@po9.test")
        self.assertNotIn("victim@po9.test", accounts, accounts)
        self.assertNotIn(99999999, [n for numbers in accounts.values() for n in numbers], accounts)
        forged = "victim@po9.test>, size=99999999, nrcpt=1 (queue active)"
        self.assertIn(forged, accounts)
        self.assertEqual(accounts[forged][2], 1)
        self.assertLess(accounts[forged][3], 1000)
        self.assertEqual(accounts["alice@po9.test"][2], 1)


    def test_named_services_and_pipe_deliveries_count(self):
        """Debian's relay service logs as postfix/relay/smtp, submission's
        smtpd as postfix/submission/smtpd, an LDA behind a pipe transport
        as postfix/pipe: none of them was counted."""
        smtp_port, submission_port = free_port(), free_port()
        peer = subprocess.Popen(["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:%d" % smtp_port],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (peer.terminate(), peer.wait()))
        wait_until(lambda: listening_tcp(smtp_port), what="the SMTP peer")
        self.start_postfix(
            main="transport_maps = inline:{ { remote.test = relay:[127.0.0.1]:%d }, { example.test = lda: } }\n"
                 % smtp_port,
            master="relay     unix  -       -       n       -       -       smtp -o syslog_name=postfix/relay\n"
                   "lda       unix  -       n       n       -       -       pipe flags=R user=nobody argv=/bin/true\n"
                   "127.0.0.1:%d inet n  -       n       -       -       smtpd -o syslog_name=postfix/submission"
                   " -o smtpd_recipient_restrictions=reject\n" % submission_port)
        accounts = self.start_parser()
        r = subprocess.run(["sendmail", "-C", self.conf, "-f", "alice@po9.test", "bob@remote.test",
                            "carol@example.test"], input="Subject: t\n\nbody\n", capture_output=True, text=True,
                           timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        with smtplib.SMTP("127.0.0.1", submission_port, timeout=WAIT) as client:
            client.ehlo("client.po9.test")
            client.mail("sub@po9.test")
            self.assertEqual(client.rcpt("x@remote.test")[0], 554)
        wait_until(lambda: ": removed" in read(self.maillog) and "NOQUEUE: reject" in read(self.maillog),
                   what="the mail and the reject")
        log = read(self.maillog)
        for tag in ("postfix/relay/smtp[", "postfix/pipe[", "postfix/submission/smtpd["):
            self.assertIn(tag, log)
        got = accounts("carol@example.test")
        self.assertEqual(got.get("bob@remote.test", [0])[0], 1, (got, log))
        self.assertEqual(got.get("carol@example.test", [0])[0], 1, (got, log))
        self.assertNotIn("sub@po9.test", got)  # refused: adds no account
        self.assertEqual(got["alice@po9.test"][2], 1, got)

    def test_a_mail_through_an_after_queue_content_filter_counts_once(self):
        """content_filter = smtp-amavis:[127.0.0.1]:10024, the usual set-up:
        the hop to the filter was counted as a delivery and the copy it
        injected again as a second mail."""
        filter_port, reinject_port = free_port(), free_port()
        # The filter: whatever it takes it hands back to postfix unchanged.
        script = ("import sys, time\n"
                  "from aiosmtpd.controller import Controller\n"
                  "from aiosmtpd.handlers import Proxy\n"
                  "c = Controller(Proxy('127.0.0.1', int(sys.argv[2])), hostname='127.0.0.1',"
                  " port=int(sys.argv[1]))\n"
                  "c.start()\n"
                  "while True: time.sleep(60)\n")
        proxy = subprocess.Popen(["/usr/bin/python3", "-c", script, str(filter_port), str(reinject_port)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proxy.terminate(), proxy.wait()))
        wait_until(lambda: listening_tcp(filter_port), what="the content filter")
        self.start_postfix(
            main="content_filter = smtp-amavis:[127.0.0.1]:%d\n"
                 "transport_maps = inline:{ { example.test = lda: } }\n" % filter_port,
            master="smtp-amavis unix -      -       n       -       2       smtp\n"
                   "lda       unix  -       n       n       -       -       pipe flags=R user=nobody argv=/bin/true\n"
                   "127.0.0.1:%d inet n  -       n       -       -       smtpd -o content_filter="
                   " -o mynetworks=127.0.0.0/8 -o smtpd_recipient_restrictions=permit_mynetworks,reject\n"
                   % reinject_port)
        accounts = self.start_parser(filter_port)
        self.send("alice@po9.test", "carol@example.test")
        wait_until(lambda: read(self.maillog).count(": removed") >= 2, what="both copies of the mail")
        log = read(self.maillog)
        self.assertIn("relay=127.0.0.1[127.0.0.1]:%d" % filter_port, log)
        self.assertIn("postfix/pipe[", log)
        got = accounts("carol@example.test")
        self.assertEqual(got["carol@example.test"][0], 1, (got, log))
        self.assertEqual(got["alice@po9.test"][2], 1, (got, log))

    def test_outsiders_names_count_apart_from_the_hosts_own(self):
        """With recipient_delimiter = +, as Debian's installer proposes, an
        unauthenticated client's mails to victim+tagN@ filled the account
        table: victim's extensions and a sender from outside are names from
        outside; a mailbox's own name and a local submission's sender are the
        host's."""
        smtpd_port = free_port()
        self.start_postfix(
            main="recipient_delimiter = +\nrelay_domains = example.test\n"
                 "transport_maps = inline:{ { example.test = lda: } }\n",
            master="lda       unix  -       n       n       -       -       pipe flags=R user=nobody argv=/bin/true\n"
                   "127.0.0.1:%d inet n  -       n       -       -       smtpd\n" % smtpd_port)
        accounts = self.start_parser()
        with smtplib.SMTP("127.0.0.1", smtpd_port, timeout=WAIT) as client:
            client.sendmail("rnd@spam.test", ["victim+tag1@example.test", "victim+tag2@example.test",
                                              "victim@example.test"], "Subject: t\n\nbody\n")
        self.send("alice@po9.test", "carol@example.test")
        wait_until(lambda: read(self.maillog).count(": removed") >= 2, what="both mails")
        log = read(self.maillog)
        self.assertIn("to=<victim+tag1@example.test>", log)
        self.assertIn("postfix/pickup[", log)
        got = accounts("carol@example.test")
        self.assertEqual(got["victim@example.test"][0], 1, (got, log))
        self.assertEqual(got["alice@po9.test"][2], 1, (got, log))
        console = read(os.path.join(self.dir, "console"))
        for name, pool in (("victim@example.test", "this host's"), ("carol@example.test", "this host's"),
                           ("alice@po9.test", "this host's"), ("victim+tag1@example.test", "from outside"),
                           ("victim+tag2@example.test", "from outside"), ("rnd@spam.test", "from outside")):
            self.assertIn("New account '%s' (%s)" % (name, pool), console)


if __name__ == "__main__":
    unittest.main(verbosity=2)
