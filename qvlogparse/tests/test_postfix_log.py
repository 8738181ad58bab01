#!/usr/bin/python3
"""qvlogparse with the shipped rules on what a real postfix logs: a private
postfix instance (its own configuration, queue and maillog_file, no network
service) takes mails from sendmail, and the daemon counts its log.

QVLOGPARSE names the binary (default build/bin/qvlogparse). Runs as root.
"""

import os
import re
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

# A SASL authentication server speaking dovecot's auth protocol (1.1): a
# PLAIN login succeeds when its password is the login backwards.
SASL_SERVER = """\
import base64, socketserver, sys
class H(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(b"VERSION\\t1\\t1\\nMECH\\tPLAIN\\tplaintext\\nSPID\\t1\\nCUID\\t1\\n"
                         b"COOKIE\\t0123456789abcdef0123456789abcdef\\nDONE\\n")
        for raw in self.rfile:
            f = raw.rstrip(b"\\n").decode("utf-8", "replace").split("\\t")
            resp = [x[5:] for x in f if x.startswith("resp=")]
            if f[0] == "AUTH" and not resp:
                self.wfile.write(("CONT\\t%s\\t\\n" % f[1]).encode())
            elif f[0] in ("AUTH", "CONT"):
                b64 = resp[0] if resp else (f[2] if len(f) > 2 else "")
                try:
                    _, user, password = base64.b64decode(b64).decode().split("\\0")
                except Exception:
                    user, password = "", "x"
                ok = user and password == user[::-1]
                self.wfile.write(("%s\\t%s\\tuser=%s\\n" % ("OK" if ok else "FAIL", f[1], user)).encode())
            self.wfile.flush()
class S(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
S(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
"""

# A policy service that lets each login send to its first N recipients and
# refuses the rest, as the sending-limit service does.
LIMIT_SERVICE = """\
import socketserver, sys
limit, sent = int(sys.argv[2]), {}
class H(socketserver.StreamRequestHandler):
    def handle(self):
        attrs = {}
        for raw in self.rfile:
            line = raw.rstrip(b"\\n").decode()
            if line:
                k, _, v = line.partition("=")
                attrs[k] = v
                continue
            user, action = attrs.get("sasl_username", ""), "DUNNO"
            if user and attrs.get("protocol_state") == "RCPT":
                sent[user] = sent.get(user, 0) + 1
                if sent[user] > limit:
                    action = "REJECT You have reached the configured limit of %d" % limit
            self.wfile.write(("action=%s\\n\\n" % action).encode())
            self.wfile.flush()
            attrs = {}
class S(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
S(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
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


def excerpt(what, path, head=False, room=3000, skip=None):
    """A file's head or tail, without the lines holding skip, for an
    assertion's message."""
    try:
        with open(path, errors="replace") as f:
            text = "".join(line for line in f if not (skip and skip in line))
    except OSError as e:
        return "--- %s: %s\n" % (what, e)
    if len(text) > room:
        text = text[:room] + "\n[...]\n" if head else "[...]\n" + text[-room:]
    return "--- %s (%s):\n%s\n" % (what, "head" if head else "tail", text)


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

    def start_postfix(self, main="", master="", pickup=True):
        """The instance with every mail discarded unless main says otherwise:
        nothing leaves, nothing lands in a mailbox. Without pickup, local
        submissions wait in the maildrop until pickup_now()."""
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
            f.write((MASTER_CF if pickup else MASTER_CF.split("\n", 1)[1]) + master)
        self.master = master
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
            try:
                wait_until(counted, what="the statistics")
            except AssertionError as e:
                raise AssertionError("%s to hold %r\n%s%s%s" % (
                    e, want, excerpt("statistics", stats, head=True),
                    excerpt("console", console, skip="Got USR1 signal"),
                    excerpt("postfix's log", self.maillog))) from None
            return stats_lines(stats)
        return accounts

    def pickup_now(self):
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(MASTER_CF + self.master)
        r = subprocess.run(["postfix", "-c", self.conf, "reload"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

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
                           ("alice@po9.test", "uid 0's"), ("victim+tag1@example.test", "from outside"),
                           ("victim+tag2@example.test", "from outside"), ("rnd@spam.test", "from outside")):
            self.assertIn("New account '%s' (%s)" % (name, pool), console)


    def run_peer(self, script, *args):
        port = free_port()
        peer = subprocess.Popen(["/usr/bin/python3", "-c", script, str(port)] + [str(a) for a in args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (peer.terminate(), peer.wait()))
        wait_until(lambda: listening_tcp(port), what="a peer on port %d" % port)
        return port

    def test_each_refusal_of_an_authenticated_sender_counts(self):
        """A login at her limit: postfix logs the refusals of her next
        recipients before its queue manager names her as the sender of the
        mails it took, and they counted only once a mail of hers had been
        delivered (0 of 5 in one run, 2 of 2 in another)."""
        smtpd_port = free_port()
        sasl_port = self.run_peer(SASL_SERVER)
        limit_port = self.run_peer(LIMIT_SERVICE, 2)
        self.start_postfix(
            main="smtpd_sasl_auth_enable = yes\nsmtpd_sasl_type = dovecot\n"
                 "smtpd_sasl_path = inet:127.0.0.1:%d\n" % sasl_port +
                 "smtpd_recipient_restrictions = check_policy_service inet:127.0.0.1:%d, "
                 "permit_sasl_authenticated, reject\n" % limit_port,
            master="127.0.0.1:%d inet n  -       n       -       -       smtpd\n" % smtpd_port)
        accounts = self.start_parser()
        refused = 0
        with smtplib.SMTP("127.0.0.1", smtpd_port, timeout=WAIT) as client:
            client.ehlo("client.po9.test")
            client.login("carol@po9.test", "tset.9op@lorac")
            # One recipient taken, then one more taken and one refused in
            # the same mail (postfix logs that refusal with the queue id),
            # then whole mails refused.
            for rcpts in (["r0@remote.test"], ["r1@remote.test", "r2@remote.test"], ["r3@remote.test"],
                          ["r4@remote.test", "r5@remote.test"]):
                try:
                    refused += len(client.sendmail("carol@po9.test", rcpts, "Subject: t\n\nbody\n"))
                except smtplib.SMTPRecipientsRefused as e:
                    refused += len(e.recipients)
        self.assertEqual(refused, 4)
        wait_until(lambda: read(self.maillog).count(": removed") >= 2, what="both mails")
        log = read(self.maillog)
        self.assertIn("NOQUEUE: reject: RCPT from", log)
        self.assertRegex(log, r"\]: [0-9A-F]+: reject: RCPT from")
        self.assertIn("sasl_username=carol@po9.test", log)
        got = accounts("carol@po9.test")
        self.assertEqual((got["carol@po9.test"][2], got["carol@po9.test"][4]), (2, 4), (got, log))

    def test_a_logins_spellings_count_in_one_share(self):
        """A SASL server that takes a login in any case: smtpd logs it as
        she typed it, and each spelling was a share of its own, so one
        customer's flood spread over them was never the share that holds
        the most."""
        smtpd_port = free_port()
        sasl_port = self.run_peer(SASL_SERVER)
        self.start_postfix(
            main="smtpd_sasl_auth_enable = yes\nsmtpd_sasl_type = dovecot\n"
                 "smtpd_sasl_path = inet:127.0.0.1:%d\n" % sasl_port +
                 "smtpd_recipient_restrictions = permit_sasl_authenticated, reject\n",
            master="127.0.0.1:%d inet n  -       n       -       -       smtpd\n" % smtpd_port)
        self.start_parser()
        logins = ["mallory@po9.test", "Mallory@po9.test", "MALLORY@PO9.TEST"]
        for n, login in enumerate(logins):
            with smtplib.SMTP("127.0.0.1", smtpd_port, timeout=WAIT) as client:
                client.ehlo("client.po9.test")
                client.login(login, login[::-1])
                client.sendmail("s%d@po9.test" % n, ["r@remote.test"], "Subject: t\n\nbody\n")
        wait_until(lambda: read(self.maillog).count(": removed") >= len(logins), what="the mails")
        log = read(self.maillog)
        for login in logins:
            self.assertIn("sasl_username=%s" % login, log)
        console = os.path.join(self.dir, "console")
        for n in range(len(logins)):
            wait_until(lambda: "New account 's%d@po9.test' (login" % n in read(console),
                       what="s%d@po9.test" % n)
        # One share, named by whichever login qmgr took up first: postfix
        # may take mails queued together in any order.
        shares = set(re.findall(r"New account 's\d@po9.test' \(login (\S+)'s\)", read(console)))
        self.assertEqual(len(shares), 1, shares)
        self.assertIn(shares.pop(), logins)

    def test_a_flood_of_one_time_names_keeps_no_new_name_out(self):
        """8,800 one-time 1.8-1.9 kB names of the host's own (there: sendmail -f
        from a local account; here: an outsider's mails to a domain whose
        every local part is a mailbox) filled the 16 MiB of the host's pool,
        and then a new mailbox's first mail and a new local sender were not
        counted until a restart."""
        smtpd_port = free_port()
        self.start_postfix(
            main="transport_maps = inline:{ { example.test = lda: } }\nrelay_domains = example.test\n",
            master="lda       unix  -       n       n       -       -       pipe flags=R user=nobody argv=/bin/true\n"
                   "127.0.0.1:%d inet n  -       n       -       -       smtpd\n" % smtpd_port)
        accounts = self.start_parser()
        self.send("regular@po9.test", "someone@remote.test")
        self.send("regular@po9.test", "someone@remote.test")
        # postfix cuts a log line at 2,048 bytes: names stay below that with
        # the fields around them.
        mails, per_mail = 10, 1000
        with smtplib.SMTP("127.0.0.1", smtpd_port, timeout=WAIT) as client:
            client.ehlo("client.spam.test")
            for m in range(mails):
                rcpts = ["%d-%d-%s@example.test" % (m, r, "x" * 1800) for r in range(per_mail)]
                self.assertEqual(client.sendmail("rnd@spam.test", rcpts, "Subject: t\n\nbody\n"), {})
            # Short names fill the crumbs: less room is left than the
            # newcomers' names need.
            rcpts = ["s-%04d-%s@example.test" % (r, "x" * 18) for r in range(per_mail)]
            self.assertEqual(client.sendmail("rnd@spam.test", rcpts, "Subject: t\n\nbody\n"), {})
        wait_until(lambda: read(self.maillog).count(": removed") >= mails + 3, timeout=600,
                   what="the flood through postfix")
        newcomer, sender = "newcomer-mailbox-first-mail@example.test", "new-local-sender-with-a-long-name@po9.test"
        self.send(sender, newcomer)
        wait_until(lambda: read(self.maillog).count(": removed") >= mails + 4, what="the newcomers' mail")
        got = accounts(newcomer)
        self.assertEqual(got[newcomer][0], 1, got)
        self.assertEqual(got[sender][2], 1, got)
        self.assertEqual(got["regular@po9.test"][2], 2, got)
        with open(os.path.join(self.dir, "smtp.stats")) as f:
            f.readline()
            total = f.readline()
        # Every delivery is counted: on its recipient's line or on the total
        # line.
        self.assertRegex(total, r"^# \d+ names dropped for room, their totals: ")
        dropped_in = int(total.split()[-6])
        self.assertEqual(sum(n[0] for n in got.values()) + dropped_in, (mails + 1) * per_mail + 1, total)
        self.assertLess(os.path.getsize(os.path.join(self.dir, "smtp.stats")), 17 << 20)
        console = read(os.path.join(self.dir, "console"))
        self.assertIn("names counted least dropped for new ones", console)

    def test_each_local_users_senders_count_in_her_uids_share(self):
        """A local account's sendmail -f flood dropped mailboxes, logins and
        other users' senders with few mails into the total: the names each
        uid's mails make count in that uid's share. pickup logs the owner of
        the maildrop file as uid=: here the files of two other accounts,
        made while pickup is held back (postdrop takes -C from root only)."""
        self.start_postfix(pickup=False)
        self.start_parser()
        owners = {"root-sender@po9.test": 0, "www-sender@po9.test": 33, "nobody-sender@po9.test": 65534}
        for sender in owners:
            self.send(sender, "someone@remote.test")
        maildrop = os.path.join(self.dir, "queue", "maildrop")
        wait_until(lambda: len(os.listdir(maildrop)) == len(owners), what="the maildrop files")
        for name in os.listdir(maildrop):
            path = os.path.join(maildrop, name)
            with open(path, "rb") as f:
                body = f.read()
            owner = [u for s, u in owners.items() if s.encode() in body]
            self.assertEqual(len(owner), 1, body)
            os.chown(path, owner[0], -1)
        self.pickup_now()
        console = os.path.join(self.dir, "console")
        wait_until(lambda: read(self.maillog).count(": removed") >= len(owners), what="the mails")
        for sender, uid in owners.items():
            self.assertIn("uid=%d from=<%s>" % (uid, sender), read(self.maillog))
            wait_until(lambda: "New account '%s' (uid %d's)" % (sender, uid) in read(console),
                       what="%s in uid %d's share" % (sender, uid))

    def test_spellings_postfix_delivers_to_one_mailbox_count_as_one(self):
        """postfix looks a UTF-8 address up with Unicode case folding (ſ, ß,
        the Kelvin sign, ligatures): each spelling it delivered to the one
        mailbox was a new account of the host's own."""
        smtpd_port = free_port()
        maps = os.path.join(self.dir, "mailboxes")
        with open(maps, "w") as f:
            f.write("skiss@po9.test ok\n")
        self.start_postfix(
            main="smtputf8_enable = yes\nvirtual_mailbox_domains = po9.test\n"
                 "virtual_mailbox_maps = hash:%s\nvirtual_transport = lda\n" % maps,
            master="lda       unix  -       n       n       -       -       pipe flags=R user=nobody argv=/bin/true\n"
                   "127.0.0.1:%d inet n  -       n       -       -       smtpd\n" % smtpd_port)
        r = subprocess.run(["postmap", "-c", self.conf, "hash:" + maps], capture_output=True, text=True,
                           timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        accounts = self.start_parser()
        spellings = ["skiss@po9.test", "SKISS@PO9.TEST", "\u017fkiss@po9.test", "ski\u00df@po9.test",
                     "s\u212aiss@po9.test", "skiss@po9.te\ufb06", "\u017f\u212aI\u00df@PO9.TEST"]
        # Not the mailbox's for postfix either: a dotted capital I folds to
        # i and a combining dot.
        other = "sk\u0130ss@po9.test"
        delivered = 0
        with smtplib.SMTP("127.0.0.1", smtpd_port, timeout=WAIT) as client:
            client.ehlo("client.po9.test")
            for rcpt in spellings + [other]:
                try:
                    client.sendmail("friend@remote.test", [rcpt], "Subject: t\n\nbody\n".encode(),
                                    mail_options=["SMTPUTF8"])
                    delivered += 1
                except smtplib.SMTPRecipientsRefused:
                    self.assertEqual(rcpt, other)
                # The account takes the spelling of the first mail that
                # postfix logs as done, and it takes mails queued together in
                # any order (qmgr reads its queue in the directory's order):
                # the mailbox's own spelling goes through alone.
                if rcpt == spellings[0]:
                    wait_until(lambda: ": removed" in read(self.maillog), what="the first mail")
        self.assertEqual(delivered, len(spellings))
        wait_until(lambda: read(self.maillog).count(": removed") >= delivered, what="the mails")
        got = accounts("skiss@po9.test")
        self.assertEqual(got["skiss@po9.test"][0], len(spellings), got)
        self.assertEqual([n for n in got if "po9" in n.lower()], ["skiss@po9.test"], got)

if __name__ == "__main__":
    unittest.main(verbosity=2)
