/*
 * Starts a supervising daemon as a real process, provokes crashes, exits and signals, and judges
 * the outcome by its log, its exit code and the crash reports it posts. A Supervisor object owns
 * one such run: the directory, the local HTTP server that collects reports, and the daemon itself.
 * Tests first wait for a log line that shows the worker is in the wanted state, then send a
 * signal, then wait for further lines or for the exit. All waiting goes through one loop, which
 * may reap the daemon on the way and keeps its status for later calls. Log counts cover the whole
 * file, so a repeated event is awaited with a higher count.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Util/SharedMemory.h"
#include "support/TestSupport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// The shared limit is a floating-point number of seconds, and turning it into the clock's integral
// ticks needs an explicit cast.
const auto kReady =
    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(qvtest::kReadyWait));

// The crash-report service: takes each POST, answers 200 and appends
// "<path> <content type> <body>" as one line to a file.
const char* const kEndpoint = R"PY(
import sys, http.server
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[1], "ab") as f:
            f.write(b"%s %s %s\n" % (self.path.encode(), self.headers.get("Content-Type", "").encode(), body))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Runs the Python server as a child and learns its port from the first line it prints. The
// destructor stops and reaps it.
class Endpoint {
public:
    explicit Endpoint(const std::string& file) {
        int out[2];
        // Both pipe ends close on exec, so the child keeps only the copy made on descriptor 1. If
        // the pipe fails, pid stays -1 and port 0, and the destructor has nothing to stop.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args = {"/usr/bin/python3", "-c", kEndpoint, file};
        std::vector<char*> argv;
        // The pointers refer into the strings of args, so args must not change until the spawn is
        // done.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its write end before reading. Otherwise a server that died
        // before printing would leave the read below waiting forever instead of seeing end of
        // file.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        // The line is complete at the newline. Waiting for end of file would not work, since the
        // server keeps running with its output open.
        close(out[0]);
        port = std::atoi(line.c_str());
    }
    ~Endpoint() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/v1/backtrace"; }

    pid_t pid = -1;
    int port = 0;
};

// One run of the test daemon in its own directory. Waiting is driven by
// inotify on the directory and a pidfd on the daemon, never by sleeping.
class Supervisor {
public:
    // Sets up the watch before the daemon starts, so no change to the directory is missed. The
    // modes are passed on unchanged, and the n-th start of the worker runs the n-th of them.
    explicit Supervisor(const std::vector<std::string>& modes, double killDelay = 10.0)
        : endpoint(dir.file("reports")) {
        std::vector<std::string> args = {QV_SUPERVISOR, dir.path(), std::to_string(killDelay)};
        args.insert(args.end(), modes.begin(), modes.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Non-blocking, because the wait loop reads until the queue is empty and would otherwise
        // hang on the last read.
        inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // IN_CREATE and IN_MOVED_TO also wake the loop when a log file appears under a new or
        // changed name, as in the rotation test.
        inotify_add_watch(inotify, dir.path().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
        // Crash signals are the daemon's own business, also under the sanitizer.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
        // The old value is kept and the extra option goes last: "a=1" becomes "a=1:handle_segv=0",
        // and an unset variable becomes ":handle_segv=0".
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":handle_segv=0");
        env.push_back("QVTEST_CRASH_URL=" + endpoint.url());
        std::vector<char*> envp;
        // Pointers are taken only after the last string was added, because a growing vector moves
        // its strings.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid, QV_SUPERVISOR, nullptr, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        // The descriptor becomes readable when the daemon ends, so one poll can wait for log
        // changes and for the exit together.
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }

    ~Supervisor() {
        // A status of 0 or more means the daemon was already reaped. Its pid may by then belong to
        // another process, so nothing is signalled. Otherwise SIGTERM gives it five seconds to
        // stop its worker.
        if (status < 0 && pid > 0) {
            kill(pid, SIGTERM);
            if (waitExit(std::chrono::seconds(5)) == -1) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        // A killed supervisor leaves its segment behind.
        try {
            // Path and numbers match those the daemon uses for its segment. A daemon that ended
            // normally has removed it itself, and a destructor must not let an exception out, so
            // errors are dropped.
            SharedMemory(dir.file("daemon.pid"), 4661, 280, false).remove();
        } catch (const std::exception&) {
        }
        close(inotify);
        close(pidfd);
    }

    std::string log(const std::string& name = "daemon.log") const { return qvtest::readFile(dir.file(name)); }

    // Reads the file anew on each call and matches plain substrings, so the result also holds
    // lines from before the last signal, in log order.
    std::vector<std::string> lines(const std::string& text, const std::string& name = "daemon.log") const {
        std::vector<std::string> out;
        std::istringstream in(log(name));
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

    // Waits until the log holds at least `count` lines with `text`.
    bool waitLines(const std::string& text, size_t count = 1, const std::string& name = "daemon.log") {
        // The count starts at the top of the file. To await a second crash or start, ask for 2,
        // since 1 is already satisfied by the first.
        return waitUntil([&] { return lines(text, name).size() >= count; }, kReady);
    }

    // The daemon's exit code, or -1 when it did not end in time.
    int waitExit(Clock::duration timeout = kReady) {
        waitUntil(
            [&] {
                int st;
                // Once reaped, the daemon must not be waited for again, as waitpid would then
                // fail. The stored status answers instead.
                if (status < 0 && waitpid(pid, &st, WNOHANG) == pid) status = st;
                return status >= 0;
            },
            timeout);
        // An end by signal also gives -1. A daemon leaving with 65 yields 65, while one killed by
        // SIGKILL has a status for which WIFEXITED is false.
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Counts starts from 0, so 1 is the first respawned worker. Gives -1 if that start is not in
    // the log yet.
    int workerPid(size_t n) const {
        auto started = lines("worker started pid=");
        if (started.size() <= n) return -1;
        // In "worker started pid=123 mode=wait" the number begins four characters after the match,
        // and atoi stops at the space.
        return std::atoi(started[n].c_str() + started[n].find("pid=") + 4);
    }

    void signal(int sig) const { kill(pid, sig); }

    // Must stay declared before endpoint, whose constructor takes a path from it. The reverse
    // order of destruction also stops the endpoint before the directory object goes.
    qvtest::TempDir dir;
    Endpoint endpoint;

private:
    // Tests the condition before looking at the time, so something already true succeeds even with
    // no time left.
    bool waitUntil(const std::function<bool()>& done, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Less than a millisecond rounds down to 0 and counts as expired. A negative timeout
            // never reaches poll, where it would mean waiting without limit.
            if (left.count() <= 0) return false;
            // The pidfd only while the daemon runs: once ended it stays readable.
            pollfd fds[2] = {{inotify, POLLIN, 0}, {pidfd, POLLIN, 0}};
            poll(fds, status < 0 ? 2 : 1, static_cast<int>(left.count()));
            char buf[4096];
            // What the events say does not matter, as the condition reads the files again. They
            // must be drained, though, or poll would return at once each time and the loop would
            // spin.
            while (read(inotify, buf, sizeof buf) > 0) {
            }
            int st;
            // Reaps the daemon even while waiting for a log line and keeps the status for
            // waitExit. The loop then goes on, because a worker may still write after its
            // supervisor is gone.
            if (status < 0 && fds[1].revents && waitpid(pid, &st, WNOHANG) == pid) status = st;
        }
        return true;
    }

    pid_t pid = -1;
    int pidfd = -1;
    int inotify = -1;
    // The raw waitpid status, or -1 until the daemon has been reaped.
    int status = -1;
};

// Seconds since the epoch from a log line's time stamp.
double stamp(const std::string& line) {
    // Adding 2 to the position of "] [" lands on the bracket that opens the stamp. The fraction is
    // read as a whole number of microseconds, so it needs six digits: ".099000" gives 99000, or
    // 0.099 s.
    std::tm tm = {};
    int micro = 0;
    // Lines read "[pid] [stamp] ...".
    std::sscanf(line.c_str() + line.find("] [") + 2, "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon,
                &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micro);
    // struct tm counts years from 1900 and months from 0. The -1 below lets mktime work out
    // whether daylight saving time applies.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm)) + micro / 1e6;
}

// The reports the endpoint took, each checked for how it was posted.
std::vector<nlohmann::json> reports(const Supervisor& s) {
    std::vector<nlohmann::json> out;
    std::istringstream in(qvtest::readFile(s.dir.file("reports")));
    for (std::string line; std::getline(in, line);) {
        // Each report is one line, so a body must hold no raw newline. What follows this prefix is
        // the JSON body.
        const std::string head = "/api/v1/backtrace application/json ";
        EXPECT_EQ(0u, line.find(head)) << line;
        out.push_back(nlohmann::json::parse(line.substr(head.size())));
        EXPECT_EQ("qvsupervisor", out.back()["additional"]["daemon"]);
    }
    return out;
}

}  // namespace

TEST(Supervisor, CrashIsLoggedRespawnedAndReportedOnce) {
    Supervisor s({"pause"});
    // The worker blocks SIGSEGV before it logs this line and takes it only inside sigsuspend. Both
    // crashes therefore leave the same backtrace, which the duplicate check at the end depends on.
    ASSERT_TRUE(s.waitLines("worker paused"));
    const int first = s.workerPid(0);
    kill(first, SIGSEGV);
    ASSERT_TRUE(s.waitLines("worker started", 2)) << s.log();

    EXPECT_EQ(1u, s.lines("] [EMERG] Got backtrace:").size());
    EXPECT_EQ(1u, s.lines("] [EMERG]   process: testworker").size());
    EXPECT_EQ(1u, s.lines("] [EMERG]   signal: 11").size());
    EXPECT_FALSE(s.lines("] [EMERG]   [ 0] ").empty());
    EXPECT_EQ(1u, s.lines("Child process " + std::to_string(first) + " terminated after signal 11").size());

    // The new worker is forked about 0.1 s after the old one was reaped: not
    // before, and not the 100 s that a pause in the wrong unit would give
    // (a loaded machine alone has measured 2.3 s here).
    const double reaped = stamp(s.lines("got SIGCHLD (pid=" + std::to_string(first) + ")").at(0));
    const double forked = stamp(s.lines("forked into child process: testworker").at(1));
    EXPECT_GE(forked - reaped, 0.099);
    EXPECT_LT(forked - reaped, 30);

    // Read without waiting: the report has to be there by the time the second worker has started.
    auto sent = reports(s);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("signal", sent[0]["type"]);
    EXPECT_EQ(11, sent[0]["signal"]);
    EXPECT_EQ("testworker", sent[0]["process"]);
    EXPECT_FALSE(sent[0]["stacktrace"].empty());
    EXPECT_EQ(10u, sent[0]["stacktrace"][0]["addr"].get<std::string>().size());

    // The same crash again: logged, not reported again.
    ASSERT_TRUE(s.waitLines("worker paused", 2));
    kill(s.workerPid(1), SIGSEGV);
    ASSERT_TRUE(s.waitLines("worker started", 3)) << s.log();
    // Two in the whole log, one for each crash, while the number of reports stays at 1.
    EXPECT_EQ(2u, s.lines("Got backtrace:").size());
    EXPECT_EQ(1u, s.lines("(backtrace already submitted recently)").size());
    EXPECT_EQ(1u, reports(s).size());

    s.signal(SIGINT);
    EXPECT_EQ(0, s.waitExit());
}

TEST(Supervisor, WithoutARecordACrashIsOnlyARespawn) {
    // The first word is not a mode, so the first start pauses and the second leaves with 128,
    // which ends the daemon with 0.
    Supervisor s({"no-record", "pause", "exit128"});
    ASSERT_TRUE(s.waitLines("worker paused"));
    kill(s.workerPid(0), SIGSEGV);
    EXPECT_EQ(0, s.waitExit()) << s.log();
    EXPECT_EQ(1u, s.lines("terminated after signal 11").size());
    EXPECT_TRUE(s.lines("Got backtrace:").empty());
    EXPECT_TRUE(reports(s).empty());
}

// Codes 0, 1, 69 and 70 lead to a respawn here. The codes above 128 end the daemon, which leaves
// with the rest: 193 - 128 = 65 and 130 - 128 = 2.
TEST(Supervisor, WorkerExitCodesDecideTheDaemonsEnd) {
    struct Case {
        std::vector<std::string> modes;
        int daemonExit;
        std::vector<int> workerExits;
    } cases[] = {
        {{"exit0", "exit1", "exit193"}, 65, {0, 1, 193}},
        // An uncaught exception ends the worker with 69 before start-up was
        // complete and 70 after; both are respawned.
        {{"throw-early", "throw-late", "exit130"}, 2, {69, 70, 130}},
    };
    for (const auto& c : cases) {
        Supervisor s(c.modes);
        EXPECT_EQ(c.daemonExit, s.waitExit()) << s.log();
        // The daemon logs one such line for each worker that exited by itself, so the list can be
        // compared with the expected codes in order.
        auto exits = s.lines("test: child ");
        ASSERT_EQ(c.workerExits.size(), exits.size()) << s.log();
        for (size_t i = 0; i < exits.size(); ++i)
            EXPECT_NE(std::string::npos, exits[i].find(" exit " + std::to_string(c.workerExits[i])))
                << exits[i];
        // The last mode would repeat if the daemon started another worker, so an equal count shows
        // that it stopped there.
        EXPECT_EQ(c.modes.size(), s.lines("worker started").size());
    }
}

TEST(Supervisor, UncaughtExceptionIsLoggedAndReported) {
    // The second start leaves with 128, so the daemon ends by itself and the log and reports are
    // final when they are read.
    Supervisor s({"throw-early", "exit128"});
    EXPECT_EQ(0, s.waitExit()) << s.log();
    EXPECT_EQ(1u, s.lines("[EMERG] Uncaught exception in ChildManager: boom before start-up").size());
    auto sent = reports(s);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("testworker", sent[0]["process"]);
}

TEST(Supervisor, CrashWhileLogLockIsHeldStillRespawns) {
    // Another thread of the worker holds the log mutex during the crash and never releases it.
    // Crash handling that waited for this mutex would hang, and the second start would not come.
    Supervisor s({"locked", "exit128"});
    EXPECT_EQ(0, s.waitExit()) << s.log();
    EXPECT_EQ(2u, s.lines("worker started").size());
    EXPECT_EQ(1u, s.lines("Got backtrace:").size());
}

TEST(Supervisor, RespawningTooFastEndsWith70) {
    // A single mode repeats at each start, so the worker fails at once every time until the daemon
    // gives up after 16 starts.
    Supervisor s({"exit1"});
    EXPECT_EQ(70, s.waitExit()) << s.log();
    EXPECT_EQ(1u, s.lines("[EMERG] Respawning child processes too fast - aborting...").size());
    EXPECT_EQ(16u, s.lines("worker started").size());
}

TEST(Supervisor, GracefulStopSendsSigintOnly) {
    Supervisor s({"wait"});
    // The worker installs its signal handlers before its first tick. A signal sent earlier could
    // end it by default action, without the line checked below.
    ASSERT_TRUE(s.waitLines("worker tick"));
    s.signal(SIGINT);
    EXPECT_EQ(0, s.waitExit()) << s.log();
    EXPECT_EQ(1u, s.lines("worker got SIGINT").size());
    EXPECT_TRUE(s.lines("SIGKILL").empty());
    EXPECT_EQ(1u, s.lines("worker started").size());
}

TEST(Supervisor, RestartedWorkerComesBack) {
    Supervisor s({"wait"});
    ASSERT_TRUE(s.waitLines("worker tick"));
    s.signal(SIGALRM);
    ASSERT_TRUE(s.waitLines("worker started", 2)) << s.log();
    EXPECT_EQ(1u, s.lines("[INFO] Sending SIGINT to child " + std::to_string(s.workerPid(0))).size());
    // Checked before the SIGINT that ends the test, so the one line comes from the restart.
    EXPECT_EQ(1u, s.lines("worker got SIGINT").size());
    s.signal(SIGINT);
    EXPECT_EQ(0, s.waitExit());
}

TEST(Supervisor, ImmediateStopKillsAWorkerThatIgnoresSigterm) {
    // The worker says it ignores SIGTERM before the kill delay runs out: the
    // full 10 s leave room for a loaded machine.
    Supervisor s({"ignoreterm"});
    // The first tick shows that the SIGTERM handler is in place, so the signal cannot end the
    // worker by default action.
    ASSERT_TRUE(s.waitLines("worker tick"));
    s.signal(SIGTERM);
    EXPECT_EQ(0, s.waitExit()) << s.log();
    EXPECT_EQ(1u, s.lines("worker ignores SIGTERM").size());
    // The 10.00 is the default kill delay of the Supervisor constructor. Changing that default
    // changes this text.
    EXPECT_EQ(1u, s.lines("[WARNING] Waited 10.00 seconds. still childs active sending SIGKILL now.").size());
    EXPECT_EQ(1u, s.lines("terminated after signal 9").size());
}

TEST(Supervisor, RotatedLogReachesTheWorker) {
    Supervisor s({"wait"});
    ASSERT_TRUE(s.waitLines("worker tick"));
    const int worker = s.workerPid(0);
    // Renaming does not affect open descriptors, so daemon and worker go on writing to
    // daemon.log.1 until the signal makes the daemon reopen its log.
    ASSERT_EQ(0, rename(s.dir.file("daemon.log").c_str(), s.dir.file("daemon.log.1").c_str()));
    s.signal(SIGUSR1);
    // Ticks are written by the worker alone, so one in the new file shows that the new descriptor
    // reached it and not just the daemon.
    ASSERT_TRUE(s.waitLines("worker tick", 1, "daemon.log")) << s.log("daemon.log.1");
    EXPECT_TRUE(s.lines("Error while sending log fd").empty());

    // Without its supervisor the worker stops itself.
    ASSERT_GT(worker, 0);
    // SIGKILL gives the daemon no chance to stop its worker, so the worker has to notice the
    // closed socket pair itself.
    s.signal(SIGKILL);
    EXPECT_EQ(-1, s.waitExit());
    // The daemon is already reaped here, so this wait runs on directory changes alone, made by the
    // worker that is still logging.
    EXPECT_TRUE(
        s.waitLines("recvmsg() received 0 bytes - socketpair closed / parent process exited? aborting..."));
    EXPECT_TRUE(s.waitLines("worker got SIGTERM"));
}
