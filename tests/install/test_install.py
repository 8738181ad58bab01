"""`cmake --install` into a temporary DESTDIR under a restrictive umask, then
the installed tree laid over /usr and /etc in a private mount namespace, so
the programs run from the paths they name without touching the host. Where
systemd's behaviour matters (sysusers.d, tmpfiles.d, the units' runtime
directories and ExecStart), the namespace does what systemd does at boot."""

import configparser
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

from daemontest import need, private_tmpfs

BUILD = os.environ.get("QV_BUILD_DIR", "build")
SOURCE = os.environ.get("QV_SOURCE_DIR", ".")
LIBDIR = "/usr/lib/quelvane"
EXAMPLES = "usr/share/quelvane/examples"
UNITS = ("qvclient", "qvpolicyd", "qvbackup", "qvlogparse")

EXPECTED = {
    "etc/logrotate.d/quelvane",
    "etc/quelvane/qvclient.conf",
    "etc/quelvane/qvlogparse.conf",
    "etc/quelvane/qvpolicyd.conf",
    "usr/bin/qvlua",
    "usr/lib/quelvane/libqvbase.so.0.9.1",
    "usr/lib/quelvane/libqvbase.so.0",
    "usr/lib/quelvane/libzonepush.so.0.1.0",
    "usr/lib/quelvane/libzonepush.so.0",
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
    "usr/lib/sysusers.d/quelvane.conf",
    "usr/lib/tmpfiles.d/quelvane.conf",
    "usr/sbin/qvclient",
    "usr/sbin/qvlogparse",
    "usr/sbin/qvpolicyd",
    "usr/share/doc/quelvane/README.md",
    "usr/share/quelvane/qvlogparse.rules",
    "usr/share/quelvane/qvpolicyd-submitter.regexp",
    EXAMPLES + "/logrotate",
    EXAMPLES + "/qvclient.conf",
    EXAMPLES + "/qvlogparse.conf",
    EXAMPLES + "/qvpolicyd.conf",
}
# The copies in /etc and the example each came from.
CONFIGS = {
    "etc/quelvane/qvclient.conf": (EXAMPLES + "/qvclient.conf", 0o600),
    "etc/quelvane/qvpolicyd.conf": (EXAMPLES + "/qvpolicyd.conf", 0o600),
    "etc/quelvane/qvlogparse.conf": (EXAMPLES + "/qvlogparse.conf", 0o600),
    "etc/logrotate.d/quelvane": (EXAMPLES + "/logrotate", 0o644),
}
PROGRAMS = ["usr/sbin/qvclient", "usr/sbin/qvpolicyd", "usr/sbin/qvlogparse", "usr/bin/qvlua",
            "usr/lib/quelvane/qvbackup"]


def install(dest, *extra):
    """cmake --install as an administrator with umask 077 runs it."""
    return subprocess.run(["cmake", "--install", BUILD] + list(extra), env=dict(os.environ, DESTDIR=dest),
                          capture_output=True, text=True, preexec_fn=lambda: os.umask(0o077))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def unit(name):
    """A unit's [Unit] and [Service] settings, as systemd reads them (a
    repeated key adds to the list)."""
    parser = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",),
                                       comment_prefixes=("#",))
    parser.optionxform = str
    with open(os.path.join(BUILD, "etc/systemd", name + ".service")) as f:
        parser.read_file(f)
    return parser


def start_script(name):
    """What systemd does for a start of the unit: its runtime directory,
    then ExecStart, waited for as the unit's type says. A foreground
    daemon's output goes to /run/journal.<name>."""
    service = unit(name)["Service"]
    lines = []
    if "RuntimeDirectory" in service:
        lines.append("install -d -m {m} /run/{d}".format(m=service.get("RuntimeDirectoryMode", "0755"),
                                                          d=service["RuntimeDirectory"]))
    if service["Type"] == "forking":
        lines.append("env -i {cmd}".format(cmd=service["ExecStart"]))
        lines.append("test -s {pid}".format(pid=service["PIDFile"]))
    else:
        lines.append("env -i {cmd} >/run/journal.{n} 2>&1 &".format(cmd=service["ExecStart"], n=name))
        lines.append("echo $! > /run/main.{n}".format(n=name))
    return "\n".join(lines) + "\n"


def stop_script(name):
    """A stop: KillSignal to the main process, wait for it, then the runtime
    directory goes unless the unit preserves it."""
    service = unit(name)["Service"]
    pidfile = service.get("PIDFile", "/run/main." + name)
    signal = service["KillSignal"][3:]
    lines = ["pid=$(cat {p}); handles $pid {s}".format(p=pidfile, s=signal),
             "kill -{s} $pid".format(s=signal),
             "for i in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done",
             "! kill -0 $pid 2>/dev/null"]
    if "RuntimeDirectory" in service and service.get("RuntimeDirectoryPreserve", "no") != "yes":
        lines.append("rm -rf /run/" + service["RuntimeDirectory"])
    return "\n".join(lines) + "\n"


# Boot: the account and the directories, as systemd-sysusers.service and
# systemd-tmpfiles-setup.service make them from the installed files; then
# a host with postfix installed has its private spool directory.
BOOT = """
    systemd-sysusers /usr/lib/sysusers.d/quelvane.conf
    systemd-tmpfiles --create /usr/lib/tmpfiles.d/quelvane.conf
    install -d -m 0755 /var/spool/postfix && install -d -m 0700 -o postfix /var/spool/postfix/private
"""
# The README's configuration step for the agent: its panel and host name,
# and its certificates.
CONFIGURE_AGENT = """
    sed -i -e 's/^server = .*/server = panel.example.test/' -e 's/^host_id = .*/host_id = h1/' \
        /etc/quelvane/qvclient.conf
    cd /etc/quelvane
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /run/ca.key \\
        -out qvcp-ca.pem -subj /CN=panel-ca -days 2 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout qvclient.key -out /run/h1.csr \\
        -subj /CN=h1 2>/dev/null
    openssl x509 -req -in /run/h1.csr -CA qvcp-ca.pem -CAkey /run/ca.key -set_serial 1 -days 2 \\
        -out qvclient.crt 2>/dev/null
    chmod 600 qvclient.key
    cd /
"""
ASK_POLICY = """
import socket
s = socket.socket(socket.AF_UNIX)
s.connect("/var/spool/postfix/private/qvpolicyd")
s.sendall(b"request=smtpd_access_policy\\nsasl_username=carol@example.test\\n\\n")
answer = b""
while not answer.endswith(b"\\n\\n"):
    answer += s.recv(4096)
print("policy answer:", repr(answer.decode()))
"""

# Inside the namespace: the panel simulator as the agent's panel, the agent
# pointed at it, then both daemons started as their units start them; the
# panel asks the policy daemon through the agent once it has heard that the
# daemon logged in.
DRIVE_POLICY = """
import json, re, subprocess, sys, time
sim = subprocess.Popen(["/usr/bin/python3", "{panelsim}", "serve", "--cert", "/run/pki/server.pem",
                        "--key", "/run/pki/server.key", "--ca", "/run/pki/ca.pem"],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
def wait(pred):
    deadline = time.monotonic() + 180
    for line in sim.stdout:
        event = json.loads(line)
        if pred(event):
            return event
        if time.monotonic() > deadline:
            break
    sys.exit("timed out")
port = re.search(r":(\\d+)$", wait(lambda e: e["event"] == "listening")["address"]).group(1)
subprocess.run(["sed", "-i", "-e", "s/^server = .*/server = localhost:" + port + "/", "-e",
                "s/^host_id = .*/host_id = h1/", "/etc/quelvane/qvclient.conf"], check=True)
subprocess.run(["bash", "-euc", \"\"\"{starts}\"\"\"], check=True)
wait(lambda e: e["event"] == "packet" and e["cmd"] == "QV.policy.connected")
print("QV.policy.connected")
sim.stdin.write(json.dumps({{"op": "send", "cmd": "policy.get", "data": {{"mail": "carol@example.test"}},
                            "task": 7}}) + "\\n")
reply = wait(lambda e: e["event"] == "packet" and e["cmd"] == "policy.get.status")
print("policy.get.status", json.dumps(reply.get("json")))
sim.terminate()
"""

# A systemd user manager for root inside the namespace: it runs only where
# /run/systemd/system says systemd booted (the namespace's /run is private)
# and needs a cgroup of its own, made below the host's hierarchies and
# removed again when the script ends. Prints "no systemd manager: <why>"
# when it cannot run.
SYSTEMD_MANAGER = """
    export HOME=/run/home XDG_RUNTIME_DIR=/run/xdg
    mkdir -p /run/systemd/system $HOME $XDG_RUNTIME_DIR
    chmod 700 $XDG_RUNTIME_DIR
    groups=()
    # The namespace's pids repeat in every suite on the host: a name of its own.
    name=qv-install-$(cat /proc/sys/kernel/random/uuid)
    if [ -e /sys/fs/cgroup/cgroup.controllers ]; then
        groups=(/sys/fs/cgroup/$name)
    else
        [ -d /sys/fs/cgroup/systemd ] && groups+=(/sys/fs/cgroup/systemd/$name)
        [ -d /sys/fs/cgroup/unified ] && groups+=(/sys/fs/cgroup/unified/$name)
    fi
    manager=
    finish() {
        [ -n "$manager" ] && kill $manager 2>/dev/null && wait $manager 2>/dev/null || :
        for g in "${groups[@]}"; do
            [ -d "$g" ] && find "$g" -depth -type d -exec rmdir {} + 2>/dev/null || :
        done
    }
    trap finish EXIT
    if [ ${#groups[@]} -eq 0 ] || ! mkdir "${groups[@]}" 2>/dev/null; then
        echo "no systemd manager: no cgroup hierarchy to make a group in"; exit 0
    fi
    (for g in "${groups[@]}"; do echo $BASHPID > $g/cgroup.procs; done
     exec /lib/systemd/systemd --user >/run/manager.log 2>&1) &
    manager=$!
    for i in $(seq 600); do
        [ -S $XDG_RUNTIME_DIR/systemd/private ] && systemctl --user is-system-running >/dev/null 2>&1 && break
        kill -0 $manager 2>/dev/null || break
        sleep 0.1
    done
    if ! systemctl --user show -p Version >/dev/null 2>&1; then
        echo "no systemd manager: $(tail -1 /run/manager.log)"; exit 0
    fi
"""


def readme_removal(dest):
    """The README's removal lines after the manifest's, for a tree under dest."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    block = text.split("## Removing\n", 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
    lines = [line.split("#")[0].strip() for line in block.replace("\\\n", " ").splitlines()]
    commands = [line for line in lines if line.startswith(("rm -rf ", "rmdir "))]
    return "\n".join(" ".join(dest + word if word.startswith("/") else word for word in line.split())
                     for line in commands)

class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")
        cls.dest = tempfile.mkdtemp(prefix="qv-install-")
        cls.scratch = tempfile.mkdtemp(prefix="qv-overlay-")
        os.chmod(cls.dest, 0o755)
        r = install(cls.dest)
        if r.returncode != 0:
            shutil.rmtree(cls.dest, True)
            raise AssertionError(r.stdout + r.stderr)
        with open(os.path.join(BUILD, "install_manifest.txt")) as f:
            cls.manifest = f.read().split()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest, True)
        shutil.rmtree(cls.scratch, True)

    def ranUnderAManager(self, r):
        """A script of SYSTEMD_MANAGER's that found no systemd manager to
        start skips (fails in CI, which has one); else it must have passed."""
        if "no systemd manager:" in r.stdout:
            if os.environ.get("CI") == "true":
                self.fail(r.stdout + r.stderr)
            self.skipTest(r.stdout.split("no systemd manager:", 1)[1].strip())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def inside(self, script, check=True):
        """Runs a bash script where the installed tree lies over /usr and
        /etc (both writable, the changes kept in the namespace) and /run,
        /var/log, /var/lib and /var/spool are empty: the host's own stay as
        they are. Its own pid and IPC namespaces keep the daemons' pids and
        shared-memory keys apart from the host's, and end every process
        left when the script ends."""
        prelude = """
            set -eu
            mount -t tmpfs -o mode=0755 tmpfs {s}
            mkdir {s}/usr {s}/usr.work {s}/etc {s}/etc.work
            mount -t overlay overlay -o lowerdir={d}/usr:/usr,upperdir={s}/usr,workdir={s}/usr.work /usr
            mount -t overlay overlay -o lowerdir={d}/etc:/etc,upperdir={s}/etc,workdir={s}/etc.work /etc
            {empty}            # Waits until process $1 handles signal $2 (caught, or blocked for
            # its event loop): before, the signal's default action ends it.
            handles() {{
                local bit=$((1 << ($(kill -l $2) - 1))) mask i
                for i in $(seq 600); do
                    mask=$(awk '/^Sig(Blk|Cgt):/ {{printf "0x%s|", $2}}' /proc/$1/status)
                    (( (${{mask}}0) & bit )) && return 0
                    sleep 0.1
                done
                return 1
            }}
        """.format(d=self.dest, s=self.scratch,
                   # A checkout or a scratch tree below one of them stays.
                   empty=private_tmpfs(["/run", "/var/log", "/var/lib", "/var/spool"],
                                       [SOURCE, BUILD, self.dest, self.scratch]))
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--ipc", "--pid", "--fork",
                            "--mount-proc", "bash", "-c", prelude + script],
                           capture_output=True, text=True, timeout=240)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def test_tree_holds_exactly_the_deliverables(self):
        found = set()
        for root, dirs, files in os.walk(self.dest):
            for name in files:
                found.add(os.path.relpath(os.path.join(root, name), self.dest))
            # Each directory the install made is open to all, umask or not.
            for name in dirs:
                path = os.path.join(root, name)
                self.assertEqual(os.stat(path).st_mode & 0o7777, 0o755, path)
        self.assertEqual(found, EXPECTED)
        for program in PROGRAMS:
            self.assertEqual(os.stat(os.path.join(self.dest, program)).st_mode & 0o7777, 0o755, program)
        for copy, (example, mode) in CONFIGS.items():
            self.assertEqual(digest(os.path.join(self.dest, copy)), digest(os.path.join(self.dest, example)))
            self.assertEqual(os.stat(os.path.join(self.dest, copy)).st_mode & 0o7777, mode, copy)

    def test_each_library_has_one_version(self):
        # File name, SONAME and the version the agent's diagnostics print.
        for name, version in (("libqvbase", "0.9.1"), ("libzonepush", "0.1.0")):
            soname = "%s.so.%s" % (name, version.split(".")[0])
            path = os.path.join(self.dest, LIBDIR[1:], "%s.so.%s" % (name, version))
            dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
            self.assertIn("Library soname: [%s]" % soname, dynamic)
            self.assertEqual(os.readlink(os.path.join(self.dest, LIBDIR[1:], soname)), os.path.basename(path))
        r = self.inside("qvclient --diag 2>&1 || :")
        self.assertIn("\n  libqvbase 0.9.1 (", r.stdout)

    def test_manifest_lists_no_configuration(self):
        # What `xargs rm < install_manifest.txt` removes: the programs and
        # the examples, never a file in /etc.
        self.assertTrue(self.manifest)
        listed = {os.path.relpath(path, "/") for path in self.manifest}
        self.assertEqual(listed, EXPECTED - set(CONFIGS))

    def test_only_the_programs_prefix_installs(self):
        elsewhere = tempfile.mkdtemp(prefix="qv-prefix-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        r = install(elsewhere, "--prefix", "/usr/local")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Refusing the prefix '/usr/local'", r.stdout + r.stderr)
        self.assertEqual([files for _, _, files in os.walk(elsewhere) if files], [])

    def test_reinstall_keeps_edited_configuration_and_removal_leaves_it(self):
        dest = tempfile.mkdtemp(prefix="qv-reinstall-")
        self.addCleanup(shutil.rmtree, dest, True)
        self.assertEqual(install(dest).returncode, 0)
        at = lambda path: os.path.join(dest, path)
        # Edited by the administrator; left as an older example put it;
        # removed.
        with open(at("etc/quelvane/qvpolicyd.conf"), "a") as f:
            f.write("user = mailpolicy\n")
        edited = digest(at("etc/quelvane/qvpolicyd.conf"))
        for path in ("etc/quelvane/qvclient.conf", EXAMPLES + "/qvclient.conf"):
            with open(at(path), "w") as f:
                f.write("# an older example\n")
        os.unlink(at("etc/quelvane/qvlogparse.conf"))
        # The log parser's configuration edited as the README asks, and the
        # rules an older version shipped: the upgrade brings the new rules.
        # (The removed copy comes back first.)
        self.assertEqual(install(dest).returncode, 0)
        with open(at("etc/quelvane/qvlogparse.conf")) as f:
            journal = f.read().replace("\n/var/log/mail.log\n", "\njournald: postfix@-.service\n")
        with open(at("etc/quelvane/qvlogparse.conf"), "w") as f:
            f.write(journal)
        with open(at("usr/share/quelvane/qvlogparse.rules"), "w") as f:
            f.write("NEW: IfS from=<([^>]*)>, size=(\\d+)\n")
        r = install(dest)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Kept: %s (the example is %s)" % (at("etc/quelvane/qvpolicyd.conf"),
                                                        at(EXAMPLES + "/qvpolicyd.conf")), r.stdout)
        self.assertEqual(digest(at("etc/quelvane/qvpolicyd.conf")), edited)
        for copy in ("etc/quelvane/qvclient.conf",):
            self.assertEqual(digest(at(copy)), digest(at(CONFIGS[copy][0])), copy)
            self.assertEqual(os.stat(at(copy)).st_mode & 0o7777, 0o600, copy)
        with open(at("etc/quelvane/qvlogparse.conf")) as f:
            self.assertEqual(f.read(), journal)
        self.assertEqual(digest(at("usr/share/quelvane/qvlogparse.rules")),
                         digest(os.path.join(SOURCE, "etc/qvlogparse.rules")))
        # A configuration of a version that held the rules itself: the Kept
        # line says it gets none of the shipped rules' fixes.
        with open(at("etc/quelvane/qvlogparse.conf"), "w") as f:
            f.write("journald: postfix@-.service\nNEW: IfS from=<([^>]*)>, size=(\\d+)\n")
        r = install(dest)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Kept: %s (the example is %s; it holds rule lines of its own and no INCLUDE: "
                      "/usr/share/quelvane/qvlogparse.rules" % (at("etc/quelvane/qvlogparse.conf"),
                                                               at(EXAMPLES + "/qvlogparse.conf")), r.stdout)
        with open(at("etc/quelvane/qvlogparse.conf"), "w") as f:
            f.write(journal)
        # An earlier install's library version, which this manifest does not
        # name.
        with open(at(LIBDIR[1:] + "/libqvbase.so.0.8.0"), "w") as f:
            f.write("older\n")
        # The README's removal; the manifest names the paths on the host.
        with open(os.path.join(BUILD, "install_manifest.txt")) as f:
            for path in f.read().split():
                os.unlink(at(os.path.relpath(path, "/")))
        r = subprocess.run(["bash", "-euc", readme_removal(dest)], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        left = {os.path.relpath(os.path.join(root, name), dest)
                for root, _, files in os.walk(dest) for name in files}
        self.assertEqual(left, set(CONFIGS))
        for gone in (LIBDIR[1:], "usr/share/quelvane", "usr/share/doc/quelvane"):
            self.assertFalse(os.path.exists(at(gone)), gone)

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
            # A syslog file first, as the example's comment offers it.
            sed -i 's|^journald: postfix@-.service$|/var/log/mail.log|' /etc/quelvane/qvlogparse.conf
            : > /var/log/mail.log
            qvlogparse
            pid=$(cat /run/qvlogparse.pid)
            # A log file is followed from its end at the first start.
            cat {fixture} >> /var/log/mail.log
            for i in $(seq 600); do grep -qs alice /var/lib/quelvane/smtp.stats && break; kill -USR1 $pid; sleep 0.1; done
            kill -INT $pid
            for i in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
            cat /var/lib/quelvane/smtp.stats
            # Back to the example's own source, the journal.
            sed -i 's|^/var/log/mail.log$|journald: postfix@-.service|' /etc/quelvane/qvlogparse.conf
            # The starter ends once the journal watcher is built.
            rc=0; qvlogparse 2>&1 || rc=$?; echo "journal source rc=$rc"
            pid=$(cat /run/qvlogparse.pid); kill -INT $pid
            for i in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
        """.format(fixture=fixture))
        self.assertIn("alice@example.test", r.stdout)
        self.assertIn("journal source rc=0", r.stdout)
        self.assertNotIn("does not exist", r.stdout)

    def test_units_verify(self):
        need("systemd-analyze")
        units = " ".join("/usr/lib/systemd/system/%s.service" % u for u in UNITS)
        r = self.inside("systemd-analyze verify %s 2>&1" % units)
        ours = [line for line in r.stdout.splitlines() if "/qv" in line or "qv" in line.split(":")[0]]
        self.assertEqual(ours, [], r.stdout)
        for name in UNITS:
            service = unit(name)["Service"]
            # tmpfiles.d makes the log and state directories; a root unit
            # naming them would give them back to root:root.
            for key in ("StateDirectory", "LogsDirectory"):
                self.assertNotIn("quelvane", service.get(key, ""), name)
            self.assertIn("README.md", unit(name)["Unit"]["Documentation"], name)
            # A start that fails for good ends the unit failed: the start limit
            # (systemd's default, 5 in 10 s, is never reached 5 s apart) is one
            # its restarts reach.
            interval = float(unit(name)["Unit"]["StartLimitIntervalSec"])
            burst = int(unit(name)["Unit"]["StartLimitBurst"])
            self.assertGreater(interval, burst * float(service["RestartSec"]) + 5, name)
            self.assertNotIn("StartLimitIntervalSec", service, name)
        self.assertEqual(set(unit("qvpolicyd")["Unit"]["Before"].split()), {"postfix.service", "postfix@-.service"})
        # Not held for a database server the configuration may not use (with
        # SQLite it would hold postfix at boot): a drop-in orders that.
        after = set(unit("qvpolicyd")["Unit"]["After"].split())
        self.assertIn("qvclient.service", after)
        self.assertFalse({"mariadb.service", "mysql.service"} & after)

    def test_configuration_errors_stop_the_restarts(self):
        # systemd matches RestartPreventExitStatus= against the main
        # process, which a forking unit's failed start never has: each unit
        # runs its daemon as the main process, and that process, started as
        # ExecStart= says, exits with a status that ends the restarts. The
        # agent's installed file still holds its placeholders; qvpolicyd's
        # gets a key it does not know; the log parser is pointed at a file
        # that is not there and qvbackup given an option it does not know,
        # as a drop-in could.
        r = self.inside("""
            echo 'bogus = 1' >> /etc/quelvane/qvpolicyd.conf
            run() { rc=0; env -i "$@" >/dev/null 2>&1 || rc=$?; echo "$rc"; }
            echo "qvclient $(run %s)"
            echo "qvpolicyd $(run %s)"
            echo "qvlogparse $(run %s -c /run/absent.conf)"
            echo "qvbackup $(run %s -x)"
        """ % tuple(unit(name)["Service"]["ExecStart"] for name in UNITS))
        codes = dict(line.split() for line in r.stdout.splitlines())
        for name in UNITS:
            service = unit(name)["Service"]
            self.assertIn(service["Type"], ("exec", "simple"), name)
            self.assertEqual(service["Restart"], "on-failure", name)
            prevented = service["RestartPreventExitStatus"].split()
            self.assertNotEqual(codes[name], "0", name)
            self.assertIn(codes[name], prevented, name)

    def test_configuration_errors_leave_the_units_failed_under_systemd(self):
        # A real systemd decides the restarts: a manager of its own (a user
        # instance, which runs the same service logic as PID 1; PID 1 here
        # need not be systemd) in a cgroup of its own, given the installed
        # units. Each daemon meets a configuration or usage error; its unit
        # must end up failed with the daemon's status and no restart after
        # RestartSec. The old forking units restarted for ever.
        need("systemctl")
        r = self.inside(SYSTEMD_MANAGER + """
            echo 'bogus = 1' >> /etc/quelvane/qvpolicyd.conf
            mkdir -p $HOME/.config/systemd/user/qvbackup.service.d
            printf '[Service]\\nExecStart=\\nExecStart=/usr/lib/quelvane/qvbackup -f -x\\n' \\
                > $HOME/.config/systemd/user/qvbackup.service.d/usage.conf
            mkdir -p $HOME/.config/systemd/user/qvlogparse.service.d
            printf '[Service]\\nExecStart=\\nExecStart=/usr/sbin/qvlogparse --foreground -c /run/absent.conf\\n' \\
                > $HOME/.config/systemd/user/qvlogparse.service.d/usage.conf
            # The sandbox settings need a system manager's namespaces (a user
            # instance nested here fails them with 226); they decide nothing
            # about restarts.
            for u in qvclient qvpolicyd qvbackup qvlogparse; do
                grep -Ev '^(Protect|Private|Restrict|NoNewPrivileges|LockPersonality|SystemCall)' \\
                    /usr/lib/systemd/system/$u.service > $HOME/.config/systemd/user/$u.service
            done
            # A start that fails for good with a status that restarts (1):
            # the agent's unit as installed, but sooner to restart; its start
            # limit ends it failed.
            grep -Ev '^(Protect|Private|Restrict|NoNewPrivileges|LockPersonality|SystemCall|RestartSec)' \\
                /usr/lib/systemd/system/qvclient.service > $HOME/.config/systemd/user/qvlimit.service
            mkdir -p $HOME/.config/systemd/user/qvlimit.service.d
            printf '[Service]\\nExecStart=\\nExecStart=/bin/false\\nRestartSec=200ms\\n' \\
                > $HOME/.config/systemd/user/qvlimit.service.d/fails.conf
            systemctl --user daemon-reload
            for u in qvclient qvpolicyd qvbackup qvlogparse qvlimit; do systemctl --user start $u || :; done
            # Past the restart interval (5 s) with room, unless a restart
            # shows first: an absence has no event to wait for.
            for i in $(seq 80); do
                systemctl --user show -p NRestarts --value qvclient qvpolicyd qvbackup qvlogparse | grep -q '^[1-9]' && break
                sleep 0.1
            done
            # systemd 252 leaves the result of the last run (exit-code) when
            # the start limit ends the restarts: the unit stays failed with
            # as many restarts as the limit allows.
            for i in $(seq 300); do
                [ "$(systemctl --user show -p ActiveState --value qvlimit)" = failed ] && break
                sleep 0.1
            done
            sleep 1
            echo "qvlimit $(systemctl --user show -p ActiveState --value qvlimit)" \\
                 "$(systemctl --user show -p NRestarts --value qvlimit)"
            for u in qvclient qvpolicyd qvbackup qvlogparse; do
                echo "$u $(systemctl --user show -p ActiveState --value $u)" \
                     "$(systemctl --user show -p NRestarts --value $u)" \
                     "$(systemctl --user show -p ExecMainStatus --value $u)"
            done
        """, check=False)
        self.ranUnderAManager(r)
        for name in UNITS:
            self.assertIn("%s failed 0 64\n" % name, r.stdout)
        burst = unit("qvclient")["Unit"]["StartLimitBurst"]
        self.assertIn("qvlimit failed %s\n" % burst, r.stdout)

    def test_database_away_at_the_start_leaves_the_policy_unit_active_under_systemd(self):
        # With db_driver = mysql a server that did not answer at the start
        # ended the daemon (74); the unit's start limit then left it failed
        # for good, and postfix deferred every checked mail until root
        # acted. Restarts sooner than installed, so the old limit is reached
        # within the test's wait.
        need("systemctl")
        need("systemd-sysusers")
        need("systemd-tmpfiles")
        r = self.inside(BOOT + SYSTEMD_MANAGER + """
            sed -i -e 's|^#db_driver = .*|db_driver = mysql|' -e 's|^#db_name = .*|db_name = qv|' \
                -e 's|^#db_options =.*|db_options = socket=/run/no-mysqld.sock|' /etc/quelvane/qvpolicyd.conf
            # The sandbox settings need a system manager's namespaces.
            mkdir -p $HOME/.config/systemd/user/qvpolicyd.service.d
            grep -Ev '^(Protect|Private|Restrict|NoNewPrivileges|LockPersonality|SystemCall|RestartSec)' \\
                /usr/lib/systemd/system/qvpolicyd.service > $HOME/.config/systemd/user/qvpolicyd.service
            printf '[Service]\nRestartSec=200ms\n' > $HOME/.config/systemd/user/qvpolicyd.service.d/fast.conf
            systemctl --user daemon-reload
            systemctl --user start qvpolicyd || :
            for i in $(seq 600); do test -S /var/spool/postfix/private/qvpolicyd && break; sleep 0.1; done
            # Five restarts 200 ms apart would have ended it failed by now.
            sleep 3
            /usr/bin/python3 -c '{ask}'
            echo "qvpolicyd $(systemctl --user show -p ActiveState --value qvpolicyd)" \
                 "$(systemctl --user show -p NRestarts --value qvpolicyd)"
            systemctl --user stop qvpolicyd
            grep -c "trying again in" /var/log/quelvane/qvpolicyd.log || :
        """.format(ask=ASK_POLICY), check=False)
        self.ranUnderAManager(r)
        self.assertIn("qvpolicyd active 0\n", r.stdout)
        self.assertIn("policy answer: 'action=DEFER_IF_PERMIT Lookup error, please try again later\\n\\n'", r.stdout)

    def test_policy_units_clean_up_empties_the_submission_table_after_a_kill(self):
        # A KILL leaves the table naming the logins at their limit, and
        # sendmail refused them until the daemon came back, whatever their
        # windows did meanwhile. The unit's last step empties it, as the
        # daemon's account. No restart: a start would write it anew itself.
        need("systemctl")
        need("systemd-sysusers")
        need("systemd-tmpfiles")
        r = self.inside(BOOT + SYSTEMD_MANAGER + """
            d=$HOME/.config/systemd/user
            mkdir -p $d/qvpolicyd.service.d
            grep -Ev '^(Protect|Private|Restrict|NoNewPrivileges|LockPersonality|SystemCall)' \\
                /usr/lib/systemd/system/qvpolicyd.service > $d/qvpolicyd.service
            printf '[Service]\\nRestart=no\\n' > $d/qvpolicyd.service.d/norestart.conf
            systemctl --user daemon-reload
            systemctl --user start qvpolicyd
            for i in $(seq 600); do test -S /var/spool/postfix/private/qvpolicyd && break; sleep 0.1; done
            table=/var/lib/quelvane/submit/qvpolicyd.atlimit
            # Held still, so no clean-up tick of its own rewrites the line.
            systemctl --user kill -s STOP qvpolicyd
            setpriv --reuid=quelvane --regid=quelvane --clear-groups sh -c "echo 'carol at-limit' >> $table"
            echo "before: $(grep -vc '^#' $table)"
            systemctl --user kill -s KILL qvpolicyd
            for i in $(seq 600); do
                case $(systemctl --user show -p ActiveState --value qvpolicyd) in failed|inactive) break;; esac
                sleep 0.1
            done
            echo "state: $(systemctl --user show -p ActiveState --value qvpolicyd)" \\
                 "$(systemctl --user show -p Result --value qvpolicyd)"
            stat -c '%n %a %U' $table
            echo "after: $(grep -vc '^#' $table)"
        """, check=False)
        self.ranUnderAManager(r)
        self.assertIn("before: 1\n", r.stdout)
        self.assertIn("state: failed signal\n", r.stdout)
        self.assertIn("/var/lib/quelvane/submit/qvpolicyd.atlimit 644 quelvane\n", r.stdout)
        self.assertIn("after: 0\n", r.stdout)

    def test_boot_starts_every_daemon_from_the_installed_files(self):
        need("systemd-sysusers")
        need("systemd-tmpfiles")
        starts = "".join(start_script(u) for u in UNITS)
        stops = "".join(stop_script(u) for u in UNITS)
        r = self.inside(BOOT + CONFIGURE_AGENT + starts + """
            getent passwd quelvane
            stat -c '%n %a %U %G' /var/lib/quelvane /var/lib/quelvane/qvpolicyd /var/log/quelvane \
                /var/log/quelvane/*.log /var/log/qvbackup.log /var/cache/qvbackup /var/lib/qvbackup
            for i in $(seq 600); do test -S /var/spool/postfix/private/qvpolicyd && break; sleep 0.1; done
            python3 -c '{ask}'
            qvclient -s
            stat -c '%n %U' /var/lib/quelvane/qvpolicyd/qvpolicyd.db
            stat -c '%n %a %U' /var/lib/quelvane/submit /var/lib/quelvane/submit/qvpolicyd.atlimit \
                /var/spool/postfix/private/qvpolicyd-milter
            echo "at-limit lines: $(grep -vc '^#' /var/lib/quelvane/submit/qvpolicyd.atlimit)"
        """.format(ask=ASK_POLICY) + stops + """
            echo "--- journal"; cat /run/journal.qvlogparse; echo "--- end"
            # Started by hand after systemd stopped them.
            qvclient -k start
            qvclient -k stop
            /usr/lib/quelvane/qvbackup
            pid=$(cat /run/qvbackup/qvbackup.pid); handles $pid INT; kill -INT $pid
            for i in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
            echo "started by hand"
        """)
        out = r.stdout
        self.assertRegex(out, r"(?m)^quelvane:x:\d+:\d+:.*:/usr/sbin/nologin$")
        for line in ("/var/lib/quelvane 755 root root", "/var/lib/quelvane/qvpolicyd 700 quelvane quelvane",
                     "/var/log/quelvane 750 root adm", "/var/log/quelvane/qvclient.log 640 root adm",
                     "/var/log/quelvane/qvpolicyd.log 640 root adm", "/var/log/qvbackup.log 640 root adm",
                     "/var/cache/qvbackup 755 root root", "/var/lib/qvbackup 755 root root",
                     "/var/lib/quelvane/qvpolicyd/qvpolicyd.db quelvane",
                     # The local submission table postfix reads as the submitter:
                     # no login is refused while no limits are set.
                     "/var/lib/quelvane/submit 755 quelvane",
                     "/var/lib/quelvane/submit/qvpolicyd.atlimit 644 quelvane",
                     "/var/spool/postfix/private/qvpolicyd-milter 660 postfix",
                     "at-limit lines: 0"):
            self.assertIn(line + "\n", out)
        self.assertIn("policy answer: 'action=DUNNO\\n\\n'", out)
        self.assertRegex(out, r"Process ID: \d+")
        journal = out.split("--- journal", 1)[1].split("--- end", 1)[0]
        self.assertIn("Quelvane log parser daemon starting...", journal)
        # The example reads postfix's journal: no file to wait for.
        self.assertNotIn("does not exist", journal)
        self.assertIn("Got INT signal, shutting down gracefully", journal)
        self.assertIn("started by hand", out)

    def test_tmpfiles_leave_the_agents_group_on_its_private_directory(self):
        # With another agent `group`, any later "systemd-tmpfiles --create"
        # gave the directory back to quelvane: the policy daemon was locked
        # out for good. Made anew, it still gets quelvane.
        need("systemd-sysusers")
        need("systemd-tmpfiles")
        r = self.inside(BOOT + """
            stat -c 'made %G %a' /run/quelvane/private
            chgrp nogroup /run/quelvane/private
            systemd-tmpfiles --create /usr/lib/tmpfiles.d/quelvane.conf
            stat -c 'again %G %a' /run/quelvane/private
            rmdir /run/quelvane/private
            systemd-tmpfiles --create /usr/lib/tmpfiles.d/quelvane.conf
            stat -c 'anew %G %a' /run/quelvane/private
        """)
        for line in ("made quelvane 750", "again nogroup 750", "anew quelvane 750"):
            self.assertIn(line + "\n", r.stdout)

    def test_policy_daemon_reaches_the_agent_with_the_installed_defaults(self):
        # Only what the README asks of an administrator is set (the panel's
        # address, the host's name and the certificates); the agent and
        # qvpolicyd start as their units start them, with every other value
        # the installed files' defaults: the worker, as the service account,
        # reaches the agent's private socket, and the panel's policy command
        # goes through to it.
        need("systemd-sysusers")
        need("systemd-tmpfiles")
        r = self.inside(BOOT + """
            /usr/bin/python3 {panelsim} certs /run/pki --host-id h1 >/dev/null
            install -m 0644 /run/pki/ca.pem /etc/quelvane/qvcp-ca.pem
            install -m 0644 /run/pki/client.pem /etc/quelvane/qvclient.crt
            install -m 0600 /run/pki/client.key /etc/quelvane/qvclient.key
            /usr/bin/python3 -c '{drive}'
            stat -c '%n %a %U %G' /run/quelvane/private
            echo "--- policyd log"; cat /var/log/quelvane/qvpolicyd.log; echo "--- end"
            # A worker group that cannot enter the private directory of a
            # running agent stops the start, as its unit runs it, with the
            # configuration status.
            cp /etc/quelvane/qvpolicyd.conf /run/p.conf
            echo 'group = nogroup' >> /etc/quelvane/qvpolicyd.conf
            rc=0; env -i {policyd} 2>&1 || rc=$?; echo "nogroup rc=$rc"
            cp /run/p.conf /etc/quelvane/qvpolicyd.conf
            {stops}
        """.format(panelsim=os.path.join(SOURCE, "tests/panelsim/panelsim.py"),
                   drive=DRIVE_POLICY.format(panelsim=os.path.join(SOURCE, "tests/panelsim/panelsim.py"),
                                             starts=start_script("qvclient") + start_script("qvpolicyd")),
                   stops=stop_script("qvpolicyd") + stop_script("qvclient"),
                   policyd=unit("qvpolicyd")["Service"]["ExecStart"]))
        out = r.stdout
        self.assertIn("QV.policy.connected\n", out)
        self.assertRegex(out, r'policy\.get\.status \{.*"success": true')
        self.assertIn("/run/quelvane/private 750 root quelvane\n", out)
        log = out.split("--- policyd log", 1)[1].split("--- end", 1)[0]
        self.assertNotIn("Permission denied", log)
        self.assertIn("qvcp_local = 'socket:/run/quelvane/private/quelvane.sock': the worker (user 'quelvane', "
                      "group 'nogroup') cannot enter '/run/quelvane/private'", out)
        self.assertIn("nogroup rc=64", out)

    def test_customer_databases_load_the_run_time_client_library(self):
        # A host with the run-time package only: no libmariadb.so anywhere
        # (the development package's link is hidden here), nothing in
        # /usr/lib/quelvane. The policy daemon's MariaDB database, opened
        # through the same driver as the agent's customer databases, gets
        # as far as the client library's own connect.
        r = self.inside(BOOT + """
            rm -f /usr/lib/x86_64-linux-gnu/libmariadb.so
            ls /usr/lib/quelvane/ | grep -c mariadb || :
            sed -e 's|^#db_driver = .*|db_driver = mysql|' -e 's|^#db_name = .*|db_name = qv|' \
                -e 's|^#db_options =.*|db_options = socket=/run/no-mysqld.sock|' \
                /etc/quelvane/qvpolicyd.conf > /run/p.conf
            rc=0; qvpolicyd -f /run/p.conf dump 2>&1 || rc=$?; echo "dump rc=$rc"
        """)
        self.assertIn("\n0\n", "\n" + r.stdout)
        self.assertNotIn("cannot open shared object file", r.stdout)
        self.assertIn("/run/no-mysqld.sock", r.stdout)

    def test_log_rotation_after_an_upgrade_reopens_the_daemons_log(self):
        need("logrotate")
        # qvpolicyd as the example places it, with its sockets moved to the
        # namespace's /run. Then an upgrade replaces its program file under
        # it, as `cmake --install` over a running daemon does.
        r = self.inside(BOOT + """
            sed -e 's|^#sock_addr = .*|sock_addr = socket:/run/p.sock|' \
                -e 's|^#lookup_sock_addr = .*|lookup_sock_addr = socket:/run/l.sock|' \
                /etc/quelvane/qvpolicyd.conf > /run/p.conf
            qvpolicyd -f /run/p.conf
            pid=$(cat /run/qvpolicyd.pid)
            cp -p /usr/sbin/qvpolicyd /usr/sbin/qvpolicyd.new && mv /usr/sbin/qvpolicyd.new /usr/sbin/qvpolicyd
            echo "exe: $(readlink /proc/$pid/exe)"
            handles $pid USR1
            logrotate -f -s /run/logrotate.state /etc/logrotate.d/quelvane
            for i in $(seq 600); do grep -qs "Opened new log file" /var/log/quelvane/qvpolicyd.log && break; sleep 0.1; done
            qvpolicyd -f /run/p.conf -k stop
            echo "--- rotated"; cat /var/log/quelvane/qvpolicyd.log.1
            echo "--- current"; cat /var/log/quelvane/qvpolicyd.log
            stat -c '%a %U %G' /var/log/quelvane/qvpolicyd.log
        """)
        self.assertIn("exe: /usr/sbin/qvpolicyd (deleted)", r.stdout)
        rotated, current = r.stdout.split("--- rotated", 1)[1].split("--- current", 1)
        self.assertIn("Quelvane policy daemon starting...", rotated)
        self.assertIn("Got USR1 signal, re-opening log files", rotated)
        self.assertIn("Opened new log file after rotation", current)
        self.assertNotIn("starting...", current)
        self.assertTrue(current.rstrip().endswith("640 root adm"), current)


if __name__ == "__main__":
    unittest.main(verbosity=2)
