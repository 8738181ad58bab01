#include "common/process/PseudoTerminal.h"

#include "Util/EventLoop.h"
#include "Util/UniqueFd.h"
#include "common/process/QvChild.h"

#include "support/EventLoopTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One terminal with everything it printed and how it ended.
struct PtyProbe {
    explicit PtyProbe(EventLoop& loop, bool readOnly = false)
        : loop(loop), term(std::make_unique<PseudoTerminal>(&loop, readOnly, "u", "g", "h")) {
        term->setReadCallback([this](PseudoTerminal&) { drain(); });
        term->setExitCallback([this](PseudoTerminal& t, PseudoTerminal::exitType h, int c) {
            // The master is still open here: what the program left is readable.
            drain();
            runningInCallback = t.isRunning();
            how = h;
            code = c;
            ++exits;
            if (destroyInCallback) term.reset();
        });
    }

    void start(const std::string& path) {
        term->exec(path, "probe");
        term->wantRead(true);
    }
    void drain() {
        char buf[4096];
        ssize_t n;
        while ((n = term->read(buf, sizeof buf)) > 0) output.append(buf, size_t(n));
    }
    bool waitFor(const std::string& text) {
        return qvtest::runUntil(loop, [&] { return output.find(text) != std::string::npos; });
    }
    bool waitExit() {
        return qvtest::runUntil(loop, [&] { return exits > 0; });
    }
    // Output lines that begin with prefix, without the terminal's \r.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> found;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }

    EventLoop& loop;
    std::unique_ptr<PseudoTerminal> term;
    std::string output;
    int how = -1, code = -1, exits = 0;
    bool runningInCallback = true;
    bool destroyInCallback = false;
};

std::string ptyScript(const qvtest::TempDir& dir, const std::string& name, const std::string& body) {
    std::string path = dir.write(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

// What the program finds: a controlling terminal of the set size, exactly
// three environment entries, and no descriptor of the agent.
TEST(PseudoTerminalTest, ProgramSeesTerminalSizeEnvironmentAndNoAgentDescriptors) {
    qvtest::TempDir dir;
    std::string script = ptyScript(dir, "probe",
                                   "echo ready\n"
                                   "read line\n"
                                   "echo \"tty=$(tty)\"\n"
                                   "echo \"size=$(stty size)\"\n"
                                   "tr '\\0' '\\n' < /proc/$$/environ | sed 's/^/env:/'\n"
                                   // Listed by another program, so the shell holds no pipe meanwhile.
                                   "find /proc/$$/fd -mindepth 1 -printf 'fd:%f %l\\n'\n"
                                   "echo \"line=$line\"\n"
                                   "exit 3\n");
    // Open without close-on-exec, as the agent's own descriptors may be.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    EventLoop loop;
    PtyProbe probe(loop);
    int writes = 0;
    probe.term->setWriteCallback([&](PseudoTerminal& t) {
        ++writes;
        EXPECT_EQ(t.write(std::string_view("go\n")), 3);
        t.wantWrite(false);
    });
    probe.start(script);
    close(leaked);
    probe.term->resize(80, 24);
    ASSERT_TRUE(probe.waitFor("ready")) << probe.output;
    probe.term->wantWrite(true);
    EXPECT_EQ(probe.term->wantedEvents(), 3);
    ASSERT_TRUE(probe.waitExit()) << probe.output;

    EXPECT_EQ(writes, 1);
    EXPECT_EQ(probe.how, PseudoTerminal::Exited);
    EXPECT_EQ(probe.code, 3);
    EXPECT_FALSE(probe.runningInCallback);
    EXPECT_FALSE(probe.term->isRunning());
    ASSERT_EQ(probe.lines("tty=").size(), 1u) << probe.output;
    EXPECT_EQ(probe.lines("tty=")[0].rfind("tty=/dev/pts/", 0), 0u) << probe.output;
    EXPECT_EQ(probe.lines("size="), std::vector<std::string>{"size=24 80"}) << probe.output;
    EXPECT_EQ(probe.lines("env:"),
              (std::vector<std::string>{"env:QV_USER=u", "env:QV_RHOST=h", "env:TERM=xterm-256color"}));
    // Apart from the shell's own descriptor on its script.
    std::vector<std::string> fds;
    for (const auto& line : probe.lines("fd:"))
        if (line.find(std::filesystem::canonical(script).string()) == std::string::npos)
            fds.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(fds, (std::vector<std::string>{"fd:0", "fd:1", "fd:2"})) << probe.output;
    EXPECT_EQ(probe.lines("line="), std::vector<std::string>{"line=go"});
    // Closed after the exit callback.
    EXPECT_EQ(qvtest::errorText([&] { probe.term->writeChecked(std::string_view("x")); }),
              "Write only works with running pty process!");
}

TEST(PseudoTerminalTest, ReportsHowTheProgramEnded) {
    qvtest::TempDir dir;
    std::string sleeper = ptyScript(dir, "sleeper", "echo ready\nexec sleep 30\n");
    struct Case {
        std::string name, path;
        bool kill;
        PseudoTerminal::exitType how;
        int code;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"exit 3", ptyScript(dir, "exit3", "exit 3\n"), false, PseudoTerminal::Exited, 3, ""},
        {"killed", sleeper, true, PseudoTerminal::Signaled, 9, "ready"},
        {"missing program", dir.file("missing"), false, PseudoTerminal::Exited, 1,
         "execle failed: No such file or directory\r\n"},
    };
    EventLoop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyProbe probe(loop);
        // The owner may destroy the terminal from its exit callback.
        probe.destroyInCallback = true;
        probe.start(c.path);
        pid_t pid = probe.term->pid();
        if (c.kill) {
            ASSERT_TRUE(probe.waitFor("ready"));
            probe.term->exec(c.path, "again");  // running: no second program
            EXPECT_EQ(probe.term->pid(), pid);
            probe.term->kill(SIGKILL);
        }
        ASSERT_TRUE(probe.waitExit()) << probe.output;
        EXPECT_EQ(probe.exits, 1);
        EXPECT_EQ(probe.how, c.how);
        EXPECT_EQ(probe.code, c.code);
        EXPECT_NE(probe.output.find(c.output), std::string::npos) << probe.output;
        EXPECT_FALSE(probe.term);
    }
}

// Once the loop has reaped the program its pid may name another process:
// neither kill() nor the destruction from the exit callback sends anything.
TEST(PseudoTerminalTest, NoSignalAfterTheProgramWasReaped) {
    qvtest::TempDir dir;
    std::string script = ptyScript(dir, "quick", "exit 0\n");
    EventLoop loop;
    qvtest::LogCapture log;
    PtyProbe probe(loop);
    probe.destroyInCallback = true;
    probe.term->setExitCallback([&](PseudoTerminal& t, PseudoTerminal::exitType, int) {
        t.kill(SIGTERM);
        ++probe.exits;
        probe.term.reset();
    });
    probe.start(script);
    ASSERT_TRUE(probe.waitExit());
    for (const auto& line : log.got) EXPECT_EQ(line.find("Sending"), std::string::npos) << line;

    // While it runs, both are sent.
    std::string pid;
    {
        PseudoTerminal running(&loop, false, "h");
        running.exec(ptyScript(dir, "sleeper", "exec sleep 30\n"), "sleeper");
        pid = std::to_string(running.pid());
        running.kill(SIGCONT);
    }
    EXPECT_TRUE(
        log.contains("DEBUG Sending signal " + std::to_string(SIGCONT) + " to running child process " + pid));
    EXPECT_TRUE(log.contains("DEBUG Sending SIGHUP to running child process " + pid));
}

// Another thread forks and execs while terminals start (the C library's
// system() in a script, say): none of its programs may hold a terminal's
// master or slave, which would let them type into a customer's shell.
TEST(PseudoTerminalTest, ProgramsForkedMeanwhileHoldNoTerminal) {
    qvtest::TempDir dir;
    std::string quick = ptyScript(dir, "quick", "exit 0\n");
    UniqueFd found(open(dir.file("found").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    ASSERT_TRUE(found.valid());
    std::atomic<bool> stop{false};
    std::atomic<int> forks{0};
    std::thread forker([&] {
        while (!stop) {
            pid_t pid = QvChild::fork();
            if (pid == 0) {
                dup2(found.get(), 1);
                execl("/usr/bin/find", "find", "/proc/self/fd", "-lname", "/dev/pt*", "-printf", "%l\\n",
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            int status;
            if (pid > 0) QvChild::reap(pid, true, status);
            ++forks;
        }
    });
    EventLoop loop;
    for (int i = 0; i < 150; ++i) {
        PtyProbe probe(loop);
        probe.start(quick);
        ASSERT_TRUE(probe.waitExit());
    }
    stop = true;
    forker.join();
    EXPECT_GT(forks.load(), 0);
    EXPECT_EQ(qvtest::readFile(dir.file("found")), "");
}

// The agent ignores SIGHUP and blocks signals on its threads; the program
// must still hear the hang-up when its terminal is destroyed.
TEST(PseudoTerminalTest, DestructionHangsUpProgramDespiteTheAgentsSignalSettings) {
    qvtest::TempDir dir;
    std::string marker = dir.file("hup");
    std::string script = ptyScript(dir, "trap",
                                   "trap 'echo hup > " + marker +
                                       "; exit 0' HUP\n"
                                       "echo ready\n"
                                       "sleep 30 &\n"
                                       "wait\n");
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &saved);
    sigset_t hup, oldMask;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hup, &oldMask);

    {
        EventLoop loop;
        PtyProbe probe(loop);
        probe.start(script);
        pid_t pid = probe.term->pid();
        ASSERT_TRUE(probe.waitFor("ready")) << probe.output;
        probe.term.reset();
        EXPECT_TRUE(qvtest::runUntil(
            loop, [&] { return std::filesystem::exists(marker); }, 10));
        // Reaped by the loop, and still no callback.
        EXPECT_TRUE(qvtest::runUntil(
            loop, [&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }, 10));
        EXPECT_EQ(probe.exits, 0);
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGHUP, &saved, nullptr);
    EXPECT_EQ(qvtest::readFile(marker), "hup\n");
}

// A read-only terminal drops every write and reports it done; a writable one
// delivers the same bytes. They are written before the program starts
// reading, so only a read-only terminal lets its short read time out.
TEST(PseudoTerminalTest, ReadOnlyWritesNeverArrive) {
    qvtest::TempDir dir;
    std::string script = ptyScript(dir, "reader",
                                   "stty -icanon min 0 time 5\n"
                                   "echo \"got $(dd bs=64 count=1 2>/dev/null | wc -c)\"\n");
    EventLoop loop;
    for (bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        PtyProbe probe(loop, readOnly);
        probe.start(script);
        EXPECT_EQ(probe.term->write(std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't', '\n'}), 7);
        ASSERT_TRUE(probe.waitExit()) << probe.output;
        // The count may share a line with the echo of input that arrived
        // before the program changed the terminal's mode.
        const size_t at = probe.output.find("got ");
        ASSERT_NE(at, std::string::npos) << probe.output;
        EXPECT_EQ(probe.output.substr(at, 5), readOnly ? "got 0" : "got 7") << probe.output;
        EXPECT_EQ(probe.output.find("secret") == std::string::npos, readOnly) << probe.output;
    }
}

TEST(PseudoTerminalTest, ClosedTerminalLogsAFailedResize) {
    EventLoop loop;
    PseudoTerminal term(&loop, false, "h");
    qvtest::LogCapture log;
    term.resize(80, 24);
    EXPECT_TRUE(log.contains("ERR Failed to set pty window size: Bad file descriptor"));
    EXPECT_EQ(term.write(std::string_view("x")), -1);
    term.kill(SIGKILL);  // nothing runs: nothing sent
    EXPECT_FALSE(term.isRunning());
}
