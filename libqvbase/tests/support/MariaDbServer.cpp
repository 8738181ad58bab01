/*
 * Runs throwaway mariadbd processes for tests and talks to them through the command-line clients
 * over a UNIX socket. The first server that needs data has a shared template directory prepared
 * under a file lock, or finds it ready from an earlier process, and then works on a copy in its
 * own temporary directory. A start spawns the child and polls until it answers; an attempt that
 * fails is stopped and reaped before the next. Errors travel as strings, with empty for success,
 * and a pid of -1 says there is no child to signal or reap.
 */
#include "support/MariaDbServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace qvtest {

namespace {

// The search happens before the fork because execv looks at no PATH. For "/a:/b" the passes start
// at 0 and 3, and the third start, 6, is past the size of 5 and ends the loop. Empty entries are
// skipped, not read as the current directory.
std::string programPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string candidate = dirs.substr(start, colon - start) + "/" + name;
        if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return "";
}

pid_t spawnServer(const std::string& dir, const std::string& data, int port,
                  const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"mariadbd",
                                     "--no-defaults",
                                     "--user=root",
                                     "--datadir=" + data,
                                     "--socket=" + dir + "/mysqld.sock",
                                     "--port=" + std::to_string(port),
                                     "--bind-address=127.0.0.1",
                                     "--skip-name-resolve",
                                     "--pid-file=" + dir + "/mysqld.pid",
                                     "--log-error=" + dir + "/error.log",
                                     "--skip-log-bin",
                                     "--innodb-buffer-pool-size=32M",
                                     "--innodb-log-file-size=16M",
                                     "--tmpdir=" + dir,
                                     "--character-set-server=utf8mb4",
                                     "--collation-server=utf8mb4_general_ci"};
    if (port == 0) args.push_back("--skip-networking");
    // The caller's options come last, so that one given twice overrides the value above.
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change from here until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A test process that crashes runs no destructor: the server then ends
    // with it instead of staying behind.
    std::string program = programPath("mariadbd");
    if (program.empty()) return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Had the parent ended before prctl took effect, no signal would ever come; a changed
        // parent pid shows that case.
        if (getppid() != parent) _exit(127);
        execv(program.c_str(), argv.data());
        // Reached when execv fails. The parent learns of it in awaitServer, which finds the child
        // ended.
        _exit(127);
    }
    return pid < 0 ? -1 : pid;
}

// Bounded readiness poll (at least a minute); empty when it answers.
std::string awaitServer(pid_t& pid, const std::string& dir) {
    // 1200 rounds with 50 ms of sleep make 60 seconds, and the time the pings take comes on top.
    for (int i = 0; i < 1200; ++i) {
        if (run({"mariadb-admin", "--no-defaults", "--socket=" + dir + "/mysqld.sock", "-uroot", "ping"})
                .exitCode == 0)
            return "";
        int status;
        // This call reaps a server that has ended, so pid must become -1: stopServer would
        // otherwise signal a number that may by now belong to another process.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return "mariadbd ended: " + readFile(dir + "/error.log");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child still runs here and pid stays set, so the caller has to stop it.
    return "mariadbd did not answer";
}

// Returns once the child is gone, which lets the caller copy or remove its data directory. With
// pid at -1 a second call does nothing.
void stopServer(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// The data directory every server copies: installed and given the test
// account once, then kept in the build tree for every later test process
// (ctest runs each test in a process of its own). A lock file serialises
// the first creation; the server's version names the copy.
class Template {
public:
    // A failure is kept as well, so later calls in this process return the same error without a
    // new attempt. Call this before data(), whose path is set by prepare().
    const std::string& error() {
        std::call_once(_once, [this] { _error = prepare(); });
        return _error;
    }
    const std::string& data() const { return _data; }

private:
    std::string prepare() {
        CommandResult v = run({"mariadbd", "--no-defaults", "--version"});
        std::string version;
        // Dropping blanks, slashes and other signs leaves one usable directory name: "Ver 1.2-x"
        // would become "Ver1.2x".
        for (char c : v.out)
            if (isalnum(static_cast<unsigned char>(c)) || c == '.') version += c;
        std::string base = std::string(QV_MARIADB_TEMPLATE_DIR) + "/" + version.substr(0, 80);
        mkdir(QV_MARIADB_TEMPLATE_DIR, 0700);
        _data = base + "/data";
        // The lock file lies beside base, since base itself may be deleted below. Close-on-exec
        // matters because a server that inherited the descriptor would go on holding the lock.
        int lock = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0) return "cannot open " + base + ".lock";
        while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
        std::string err;
        // The marker is written last, so a directory without it is left from a creation that did
        // not finish and is built anew.
        if (access((base + "/ready").c_str(), F_OK) != 0) {
            run({"rm", "-rf", base});
            mkdir(base.c_str(), 0700);
            err = make(base);
            if (err.empty()) close(open((base + "/ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }
        close(lock);
        return err;
    }

    std::string make(const std::string& base) {
        // Its bootstrap server, as every mariadbd at start, removes the
        // temporary tables it finds in its tmpdir: another server's in /tmp.
        TempDir installTmp;
        CommandResult install =
            run({"mariadb-install-db", "--no-defaults", "--datadir=" + _data, "--user=root",
                 "--tmpdir=" + installTmp.path(), "--auth-root-authentication-method=socket",
                 "--skip-test-db", "--innodb-log-file-size=16M"});
        if (install.exitCode != 0) return "mariadb-install-db failed: " + install.out + install.err;
        // The socket path must stay short: a temporary directory of its own.
        TempDir runDir;
        // Port 0 turns networking off; the setup needs just the socket and cannot clash over a
        // port.
        pid_t pid = spawnServer(runDir.path(), _data, 0);
        if (pid < 0) return "cannot start mariadbd";
        std::string err = awaitServer(pid, runDir.path());
        if (err.empty()) {
            // With name resolution skipped, a TCP client is matched by its address and a socket
            // client as localhost, hence two entries for one account.
            CommandResult r =
                run({"mariadb", "--no-defaults", "--socket=" + runDir.file("mysqld.sock"), "-uroot"},
                    "CREATE DATABASE qvtest;\n"
                    "CREATE USER 'qv'@'127.0.0.1' IDENTIFIED BY 'qvpass';\n"
                    "CREATE USER 'qv'@'localhost' IDENTIFIED BY 'qvpass';\n"
                    "GRANT ALL ON *.* TO 'qv'@'127.0.0.1' WITH GRANT OPTION;\n"
                    "GRANT ALL ON *.* TO 'qv'@'localhost' WITH GRANT OPTION;\n");
            if (r.exitCode != 0) err = "cannot create the test account: " + r.err;
        }
        // The server has to be down before its files serve as a template, since a copy of a
        // running server's files could be inconsistent.
        stopServer(pid);
        (void)base;
        return err;
    }

    std::once_flag _once;
    std::string _error;
    std::string _data;
};

Template& dataTemplate() {
    static Template t;
    return t;
}

}  // namespace

// Whether the caller chose the port is noted now, because _port later also holds a port that
// start() picked.
MariaDbServer::MariaDbServer(int port) : _port(port), _fixedPort(port != 0) {}

MariaDbServer::~MariaDbServer() {
    stop();
}

bool MariaDbServer::available() {
    return haveProgram("mariadbd") && haveProgram("mariadb-install-db") && haveProgram("mariadb") &&
           haveProgram("mariadb-admin");
}

std::string MariaDbServer::start() {
    // Options set while the server runs wait for a stop and another start.
    if (_pid > 0) return "";
    // The copy is made once per object, so data written before a stop is there after the next
    // start.
    if (!_copied) {
        const std::string& err = dataTemplate().error();
        if (!err.empty()) return err;
        CommandResult cp = run({"cp", "-a", dataTemplate().data(), _dir.file("data")});
        if (cp.exitCode != 0) return "cannot copy the data directory: " + cp.err;
        _copied = true;
    }
    // The free port can be taken between the probe and the bind: try again then.
    std::string err;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // With no fixed port, the first attempt keeps a port from an earlier start and later
        // attempts pick a new one. A fixed port is tried again unchanged.
        if (_port == 0 || (attempt > 0 && !_fixedPort)) _port = freeLoopbackPort();
        _pid = spawnServer(_dir.path(), _dir.file("data"), _port, _options);
        if (_pid < 0) return "cannot start mariadbd";
        err = awaitServer(_pid, _dir.path());
        if (err.empty()) return "";
        stopServer(_pid);
    }
    return err;
}

void MariaDbServer::stop() {
    stopServer(_pid);
}

CommandResult MariaDbServer::sql(const std::string& script) const {
    return run({"mariadb", "--no-defaults", "--socket=" + socket(), "-uroot", "-N", "-B", "-r"}, script);
}

// The output is raw, so a value "a\nb" comes back as "a". A statement without rows gives the same
// empty string as an empty value.
std::string MariaDbServer::value(const std::string& statement) const {
    CommandResult r = sql(statement);
    if (r.exitCode != 0) return "ERROR: " + r.err;
    std::string out = r.out;
    size_t nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(0, nl);
}

}  // namespace qvtest
