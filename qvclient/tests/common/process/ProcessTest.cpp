// Process on a real event loop with real programs: outcomes, descriptors,
// priorities and user, time-outs that reach the whole group, children that
// end early, and signals that must never reach a pid after its reap.

#include "common/process/Process.h"

#include "Util/Daemon.h"
#include "Util/EventLoop.h"
#include "Util/UniqueFd.h"
#include "support/EventLoopTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool processTestGone(pid_t pid) {
    // Gone, or a zombie nobody in this test can reap (an orphan of init).
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool processTestFinish(EventLoop& loop, Process& p, double limit = 20) {
    return qvtest::runUntil(
        loop, [&] { return !p.isRunning(); }, limit);
}

// Starts p on a thread of its own, switched to nobody or not, which runs
// beforeEnd (when given) and has ended on return; what failed, or "".
std::string processTestStartOnThread(Process& p, bool switched, const std::string& path,
                                     const std::vector<std::string>& args, double timeout,
                                     const std::function<void()>& beforeEnd = {}) {
    std::string failure;
    std::thread starter([&] {
        if (switched && !Daemon::changeUser(false, 65534, 65534)) {
            failure = "switch failed";
            return;
        }
        try {
            p.exec(path, args, timeout);
            p.startWatchers();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (switched && !Daemon::restoreUser()) failure += " restore failed";
        if (beforeEnd) beforeEnd();
    });
    starter.join();
    return failure;
}

struct ProcessOutcomeCase {
    std::string label;
    std::string path;
    std::vector<std::string> args;
    double timeout = 20;
    std::vector<std::string> env;
    std::string argv0;
    std::string input;
    std::function<void(Process&)> before;
    int exitCode;
    int signal;
    bool timedOut;
    std::string out;
    std::string err;
};

TEST(ProcessTest, OutcomesOfRealPrograms) {
    EventLoop loop;
    std::string big(4 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);

    std::vector<ProcessOutcomeCase> cases = {
        {"true", "true", {}, 20, {}, "", "", nullptr, 0, 0, false, "", ""},
        {"exit 7", "sh", {"-c", "exit 7"}, 20, {}, "", "", nullptr, 7, 0, false, "", ""},
        {"kill -TERM $$", "sh", {"-c", "kill -TERM $$"}, 20, {}, "", "", nullptr, -1, 15, false, "", ""},
        {"time-out", "sleep", {"30"}, 1, {}, "", "", nullptr, -1, 9, true, "", ""},
        {"missing program",
         "/nonexistent",
         {},
         20,
         {},
         "",
         "",
         nullptr,
         71,
         0,
         false,
         "",
         "/nonexistent: No such file or directory\n"},
        {"empty environment", "env", {}, 20, {}, "", "", nullptr, 0, 0, false, "", ""},
        {"given environment",
         "env",
         {},
         20,
         {"A=1", "B=two words"},
         "",
         "",
         nullptr,
         0,
         0,
         false,
         "A=1\nB=two words\n",
         ""},
        {"argv0", "sh", {"-c", "echo $0"}, 20, {}, "foo", "", nullptr, 0, 0, false, "foo\n", ""},
        {"cat fed 4 MiB", "cat", {}, 20, {}, "", big, nullptr, 0, 0, false, big, ""},
        // Without input, stdin closes at once: cat must not wait for more.
        {"cat without input", "cat", {}, 20, {}, "", "", nullptr, 0, 0, false, "", ""},
        {"late output of a background child",
         "sh",
         {"-c", "(sleep 1; echo late >&2) & exit 0"},
         20,
         {},
         "",
         "",
         nullptr,
         0,
         0,
         false,
         "",
         "late\n"},
        {"stdout closed early",
         "sh",
         {"-c", "exec >&-; sleep 0.2; echo err >&2; exit 2"},
         20,
         {},
         "",
         "",
         nullptr,
         2,
         0,
         false,
         "",
         "err\n"},
        {"umask",
         "sh",
         {"-c", "umask"},
         20,
         {},
         "",
         "",
         [](Process& p) { p.setUmask(027); },
         0,
         0,
         false,
         "0027\n",
         ""},
        // A child that never reads its input: the rest is dropped, the loop
        // goes on.
        {"input nobody reads", "true", {}, 20, {}, "", big, nullptr, 0, 0, false, "", ""},
    };

    std::vector<std::unique_ptr<Process>> running;
    for (auto& c : cases) {
        auto p = std::make_unique<Process>(loop);
        if (c.before) c.before(*p);
        p->exec(c.path, c.args, c.timeout, c.env, c.argv0);
        if (!c.input.empty()) p->writeStdin(c.input);
        p->startWatchers();
        running.push_back(std::move(p));
    }
    ASSERT_TRUE(qvtest::runUntil(loop, [&] {
        for (auto& p : running)
            if (p->isRunning()) return false;
        return true;
    }));
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& p = *running[i];
        SCOPED_TRACE(c.label);
        EXPECT_EQ(p.exitCode(), c.exitCode);
        EXPECT_EQ(p.signal(), c.signal);
        EXPECT_EQ(p.timedOut(), c.timedOut);
        EXPECT_TRUE(p.stdoutData() == c.out) << p.stdoutData().size() << " bytes of stdout";
        EXPECT_EQ(p.stderrData(), c.err);
    }
}

TEST(ProcessTest, ChildSeesOnlyItsStandardStreamsAndTheKeptDescriptors) {
    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    struct rlimit saved = lim;
    if (lim.rlim_cur < 1300) {
        if (lim.rlim_max < 1300) GTEST_SKIP() << "descriptor limit too low";
        lim.rlim_cur = 1300;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    std::vector<int> opened;
    for (int i = 0; i < 1100; ++i) {
        // Half of them close-on-exec, half not: neither kind may reach it.
        int fd = open("/dev/null", O_RDONLY | (i % 2 ? O_CLOEXEC : 0));
        ASSERT_GE(fd, 0);
        opened.push_back(fd);
    }
    // Kept descriptors stay open, close-on-exec or not.
    int keepA = opened[700];
    int keepB = opened[1001];
    ASSERT_NE(fcntl(keepB, F_GETFD) & FD_CLOEXEC, 0);

    EventLoop loop;
    Process p(loop);
    p.exec("ls", {"/proc/self/fd"}, 20, {}, "", {keepA, keepB});
    p.startWatchers();
    ASSERT_TRUE(processTestFinish(loop, p));
    for (int fd : opened) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(p.exitCode(), 0) << p.stderrData();
    std::set<int> listed;
    std::istringstream in(p.stdoutData());
    for (int fd; in >> fd;) listed.insert(fd);
    std::set<int> expected = {0, 1, 2, keepA, keepB};
    std::set<int> extra;
    for (int fd : listed)
        if (!expected.count(fd)) extra.insert(fd);
    for (int fd : expected) EXPECT_TRUE(listed.count(fd)) << "descriptor " << fd << " missing";
    // ls's own descriptor for the directory it reads.
    EXPECT_LE(extra.size(), 1u) << p.stdoutData();
}

std::string processTestPriorityScript() {
    return "cut -d' ' -f19 /proc/$$/stat; ionice -p $$; id -u; id -g; id -G; grep -E '^(Uid|Gid|Groups):' "
           "/proc/$$/status";
}

std::string processTestExpectedIds(const std::string& id) {
    return id + "\n" + id + "\n" + id + "\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\nGid:\t" +
           id + "\t" + id + "\t" + id + "\t" + id + "\nGroups:\t" + id + " \n";
}

TEST(ProcessTest, NiceAndIoniceApplyAsRootAndUnderASwitchedUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("ionice");
    int nice = std::min(getpriority(PRIO_PROCESS, 0) + 5, 19);
    EventLoop loop;

    Process asRoot(loop);
    asRoot.exec("sh", {"-c", processTestPriorityScript()}, 20, {"PATH=/usr/bin:/bin"}, "", {}, 5, 3);
    asRoot.startWatchers();
    ASSERT_TRUE(processTestFinish(loop, asRoot));
    std::string rootPrefix = std::to_string(nice) + "\nbest-effort: prio 3\n0\n0\n";
    EXPECT_EQ(asRoot.stdoutData().substr(0, rootPrefix.size()), rootPrefix) << asRoot.stderrData();

    // Only the switching thread becomes nobody; its child keeps nobody for
    // good, without root's groups.
    Process asNobody(loop);
    std::string failure;
    std::thread switched([&] {
        if (!Daemon::changeUser(false, 65534, 65534)) {
            failure = "switch failed";
            return;
        }
        try {
            asNobody.exec("sh", {"-c", processTestPriorityScript()}, 20, {"PATH=/usr/bin:/bin"}, "", {}, 5,
                          3);
            asNobody.startWatchers();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!Daemon::restoreUser()) failure += " restore failed";
    });
    switched.join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(geteuid(), 0u);
    ASSERT_TRUE(processTestFinish(loop, asNobody));
    EXPECT_EQ(asNobody.stdoutData(),
              std::to_string(nice) + "\nbest-effort: prio 3\n" + processTestExpectedIds("65534"))
        << asNobody.stderrData();
    EXPECT_EQ(asNobody.stderrData(), "");
}

// A customer's program in root's session could push input into the terminal
// the agent was started from (TIOCSTI): a child that runs as another user
// leads a session of its own; root's children stay in the caller's.
TEST(ProcessTest, ChildOfASwitchedThreadLeadsItsOwnSession) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    EventLoop loop;
    for (bool switched : {false, true}) {
        SCOPED_TRACE(switched ? "switched" : "root");
        Process p(loop);
        ASSERT_EQ(
            processTestStartOnThread(p, switched, "sh", {"-c", "echo $$; cut -d' ' -f6 /proc/$$/stat"}, 20),
            "");
        ASSERT_TRUE(processTestFinish(loop, p));
        std::istringstream out(p.stdoutData());
        pid_t pid = 0, sid = 0;
        out >> pid >> sid;
        ASSERT_GT(pid, 0) << p.stdoutData() << p.stderrData();
        EXPECT_EQ(p.exitCode(), 0);
        if (switched)
            EXPECT_EQ(sid, pid);
        else
            EXPECT_EQ(sid, getsid(0));
    }
}

// The signal comes when the starting thread ends, also for a child that took
// another user's ids for good (a change of ids clears an earlier request).
TEST(ProcessTest, ParentDeathSignalComesWhenTheStartingThreadEnds) {
    EventLoop loop;
    for (bool switched : {false, true}) {
        if (switched && geteuid() != 0) GTEST_SKIP() << "needs root";
        SCOPED_TRACE(switched ? "switched" : "as it is");
        qvtest::TempDir dir;
        chmod(dir.path().c_str(), 0755);
        const std::string fifo = dir.file("started");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
        Process p(loop);
        p.setParentDeathSignal(SIGKILL);
        // The thread ends once the child runs its program, after its request:
        // where the child is forked without its parent waiting for the exec
        // (the sanitizer builds), a thread that ended first would leave the
        // request to the process's other threads.
        bool started = false;
        auto awaitStart = [&] {
            UniqueFd in(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            pollfd pfd{in.get(), POLLIN, 0};
            started = in.valid() && poll(&pfd, 1, 30000) == 1;
        };
        ASSERT_EQ(processTestStartOnThread(p, switched, "sh", {"-c", "echo >\"$0\"; exec sleep 60", fifo},
                                           120, awaitStart),
                  "");
        ASSERT_TRUE(started);
        ASSERT_TRUE(processTestFinish(loop, p, 50)) << p.stderrData();
        EXPECT_EQ(p.signal(), SIGKILL) << p.stderrData();
        EXPECT_FALSE(p.timedOut());
    }
}

TEST(ProcessTest, TimeOutKillsTheWholeGroupEvenWithAGrandchildHoldingStdout) {
    EventLoop loop;
    Process p(loop);
    // Long enough for the shell to report its child on a loaded machine.
    p.exec("sh", {"-c", "sleep 30 & echo $!; wait"}, 3);
    p.startWatchers();
    ASSERT_TRUE(processTestFinish(loop, p, 10));
    EXPECT_TRUE(p.timedOut());
    EXPECT_EQ(p.signal(), 9);
    pid_t grandchild = std::atoi(p.stdoutData().c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(qvtest::runUntil(
        loop, [&] { return processTestGone(grandchild); }, 5));
}

// The child ends at once but leaves a pipe holder behind: the time-out
// stays armed until the run is complete, kills what is left of the group,
// and completes the run even when the holder left the group (setsid).
TEST(ProcessTest, TimeOutCompletesARunWhosePipesOutliveTheChild) {
    struct Case {
        const char* label;
        const char* script;
        bool escapes;
    } cases[] = {
        {"grandchild in the group", "sleep 30 & echo $!; exit 0", false},
        {"grandchild in its own session", "setsid sleep 30 & echo $!; exit 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EventLoop loop;
        Process p(loop);
        p.exec("sh", {"-c", c.script}, 1);
        p.startWatchers();
        ASSERT_TRUE(processTestFinish(loop, p, 10));
        EXPECT_TRUE(p.timedOut());
        EXPECT_EQ(p.exitCode(), 0);
        pid_t grandchild = std::atoi(p.stdoutData().c_str());
        ASSERT_GT(grandchild, 0);
        if (c.escapes) {
            EXPECT_FALSE(processTestGone(grandchild));
            ::kill(grandchild, SIGKILL);
        } else {
            EXPECT_TRUE(qvtest::runUntil(
                loop, [&] { return processTestGone(grandchild); }, 5));
        }
    }
}

// With a drain grace, a run whose child has ended completes soon after,
// not at the time-out, whoever holds its pipes; the child's own exit status
// stands.
TEST(ProcessTest, DrainGraceCompletesARunWhosePipesOutliveTheChild) {
    struct Case {
        const char* label;
        const char* script;
        bool escapes;
    } cases[] = {
        {"grandchild in the group", "sleep 300 & echo $!; exit 3", false},
        {"grandchild in its own session", "setsid sleep 300 & echo $!; exit 3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EventLoop loop;
        Process p(loop);
        p.setDrainGrace(1);
        p.exec("sh", {"-c", c.script}, 3600);
        p.startWatchers();
        ASSERT_TRUE(processTestFinish(loop, p, 60));
        EXPECT_FALSE(p.timedOut());
        EXPECT_EQ(p.exitCode(), 3);
        pid_t grandchild = std::atoi(p.stdoutData().c_str());
        ASSERT_GT(grandchild, 0);
        if (c.escapes) {
            ::kill(grandchild, SIGKILL);
        } else {
            EXPECT_TRUE(qvtest::runUntil(
                loop, [&] { return processTestGone(grandchild); }, 5));
        }
    }
}

TEST(ProcessTest, DestructionKillsTheGroupAndReportsNothing) {
    EventLoop loop;
    auto p = std::make_unique<Process>(loop);
    p->exec("sh", {"-c", "sleep 30 & echo $! $$; wait"}, 30);
    p->startWatchers();
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return p->stdoutData().find('\n') != std::string::npos; }));
    std::istringstream in(p->stdoutData());
    pid_t grandchild = 0, child = 0;
    in >> grandchild >> child;
    ASSERT_GT(child, 0);
    p.reset();
    EXPECT_TRUE(
        qvtest::runUntil(loop, [&] { return processTestGone(child) && processTestGone(grandchild); }));
}

TEST(ProcessTest, ChildEndingBeforeStartWatchersIsNotLost) {
    // An earlier test's ended child may still wait to be reaped; the wait
    // below must find this test's child.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    EventLoop loop;
    Process p(loop);
    p.exec("sh", {"-c", "exit 3"}, 20);
    // Wait until it is a zombie; the loop's turns must leave it (nobody but
    // the process reaps it) before anyone watches for its end.
    siginfo_t info = {};
    ASSERT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);
    pid_t pid = info.si_pid;
    for (int i = 0; i < 5; ++i) qvtest::runOnce(loop);
    // Other children are reaped beside the held one.
    std::set<int> reported;
    loop.watchChild(0, [&](int child, int) { reported.insert(child); });
    pid_t other = fork();
    if (other == 0) _exit(0);
    ASSERT_GT(other, 0);
    EventLoop::registerChild(other);
    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return reported.count(other) == 1; }));
    info = {};
    EXPECT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, pid);
    EXPECT_EQ(reported.count(pid), 0u);
    p.startWatchers();
    ASSERT_TRUE(processTestFinish(loop, p));
    EXPECT_EQ(p.exitCode(), 3);
}

TEST(ProcessTest, StartFromAnotherThreadWhileTheLoopRuns) {
    EventLoop loop;
    Process p(loop);
    std::atomic<bool> started{false};
    std::string failure;
    std::thread worker([&] {
        try {
            p.exec("cat", {}, 20);
            p.writeStdin("from a worker");
            p.startWatchers();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        started = true;
        loop.wakeup();
    });
    while (!started) loop.run();
    worker.join();
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(processTestFinish(loop, p));
    EXPECT_EQ(p.stdoutData(), "from a worker");
}

TEST(ProcessTest, KillFromAnotherThreadAndDestructionBeforeStartOnAWorker) {
    EventLoop loop;
    Process p(loop);
    p.exec("sleep", {"30"}, 30);
    p.startWatchers();
    std::atomic<bool> done{false};
    pid_t unstarted = -1;
    std::thread worker([&] {
        p.kill(SIGTERM);
        // Made and destroyed on this thread without ever starting: killed, and
        // nothing of it stays with the loop.
        Process q(loop);
        q.exec("sh", {"-c", "echo $$; exec sleep 30"}, 30);
        char buf[32] = {};
        int fd = q.stdoutFd();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        ssize_t n = read(fd, buf, sizeof buf - 1);
        if (n > 0) unstarted = std::atoi(buf);
        done = true;
        loop.wakeup();
    });
    size_t watchersBefore = loop.watcherCount();
    while (!done) loop.run();
    worker.join();
    ASSERT_TRUE(processTestFinish(loop, p));
    EXPECT_EQ(p.signal(), SIGTERM);
    ASSERT_GT(unstarted, 0);
    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return processTestGone(unstarted); }));
    EXPECT_LE(loop.watcherCount(), watchersBefore);
}

TEST(ProcessTest, ChildOfAThreadWithBlockedSignalsCanBeSignalled) {
    EventLoop loop;
    Process p(loop);
    std::thread worker([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        p.exec("sh", {"-c", "kill -TERM $$"}, 20);
        p.startWatchers();
    });
    worker.join();
    ASSERT_TRUE(processTestFinish(loop, p));
    EXPECT_EQ(p.signal(), SIGTERM);
}

TEST(ProcessTest, JoinsAProducerToAConsumerThroughABlockingPipe) {
    EventLoop loop;
    auto producer = std::make_unique<Process>(loop);
    Process consumer(loop);
    producer->setStdoutUnread(true);
    producer->exec("printf", {"b\\na\\nc\\n"}, 20);
    const int readEnd = producer->stdoutFd();
    consumer.setStdinFd(producer->releaseStdoutFd());
    consumer.exec("sort", {}, 20);
    consumer.startWatchers();
    producer->startWatchers();
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return !producer->isRunning() && !consumer.isRunning(); }));
    EXPECT_EQ(consumer.stdoutData(), "a\nb\nc\n");
    EXPECT_EQ(producer->exitCode(), 0);
    EXPECT_EQ(consumer.exitCode(), 0);
    // The consumer's exec closed the read end, so its number is free again:
    // the producer must not close whoever reuses it.
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int reused = dup3(devNull, readEnd, O_CLOEXEC);
    close(devNull);
    ASSERT_EQ(reused, readEnd);
    producer.reset();
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "the producer closed a descriptor it had handed over";
    close(reused);
}

TEST(ProcessTest, UnusablePresetDescriptorEndsTheChildWith71AndSaysWhy) {
    EventLoop loop;
    Process p(loop);
    // Far above any descriptor this process has.
    p.setStdinFd(100000);
    p.exec("cat", {}, 20);
    p.startWatchers();
    ASSERT_TRUE(processTestFinish(loop, p));
    EXPECT_EQ(p.exitCode(), 71);
    EXPECT_EQ(p.stderrData(), "Failed to dup2 stdin (alternate fd): Bad file descriptor\n");
}

TEST(ProcessTest, MovedBeforeExecKeepsItsSettings) {
    EventLoop loop;
    Process source(loop, true, "group");
    source.setUmask(077);
    Process moved(std::move(source));
    EXPECT_EQ(moved.name(), "group");
    EXPECT_TRUE(moved.counted());
    EXPECT_EQ(source.name(), "");
    Process assigned(loop);
    assigned = std::move(moved);
    assigned.exec("sh", {"-c", "umask"}, 20);
    assigned.startWatchers();
    ASSERT_TRUE(processTestFinish(loop, assigned));
    EXPECT_EQ(assigned.stdoutData(), "0077\n");
    EXPECT_FALSE(source.isRunning());
}

TEST(ProcessTest, WriteStdinOutsideItsWindowIsLoggedAndDropped) {
    qvtest::LogCapture log;
    EventLoop loop;
    Process p(loop);
    p.writeStdin("before exec");
    p.exec("cat", {}, 20);
    p.writeStdin("kept");
    p.startWatchers();
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return p.stdoutData() == "kept"; }));
    p.writeStdin("after the drain");
    ASSERT_TRUE(processTestFinish(loop, p));
    EXPECT_EQ(p.stdoutData(), "kept");
    size_t lost = 0;
    for (const auto& line : log.got)
        if (line.find("Cannot write via STDIN to child process (already closed)") != std::string::npos)
            ++lost;
    EXPECT_EQ(lost, 2u);
}

TEST(ProcessTest, RunReturnsTheExitCodeAndThrowsItsTexts) {
    EventLoop loop;
    std::string out, err;
    EXPECT_EQ(Process::run(loop, "sh", {"-c", "cat; echo e >&2; exit 3"}, out, "in", &err), 3);
    EXPECT_EQ(out, "in");
    EXPECT_EQ(err, "e\n");
    EXPECT_EQ(qvtest::errorText([&] { Process::run(loop, "sleep", {"30"}, out, "", nullptr, 0.25); }),
              "sleep: timed out after 0.250000 seconds");
    EXPECT_EQ(qvtest::errorText([&] {
                  Process::run(loop, "sh", {"-c", "kill -TERM $$"}, out);
              }),
              "sh: killed by signal 15");
}

TEST(ProcessTest, RunReportsAFailureToStartAndLeavesNothingOpen) {
    EventLoop loop;
    // The two lowest free descriptors.
    int probe = open("/dev/null", O_RDONLY);
    int second = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    ASSERT_GT(second, probe);
    close(probe);
    close(second);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Room for the stdin pipe only: the stdout pipe fails, and the stdin
    // pipe must not stay open.
    struct rlimit tight = saved;
    tight.rlim_cur = rlim_t(second + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::string out;
    std::string text = qvtest::errorText([&] { Process::run(loop, "true", {}, out); });
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(text, "Err: Failed to create stdout pipe: Too many open files");
    int after = open("/dev/null", O_RDONLY);
    EXPECT_EQ(after, probe);
    close(after);
}

// Pid reuse: run inside a pid namespace of its own, where ns_last_pid would
// make a decoy get the pid of a reaped child, and with it the id of the
// group that the time-out and the destructor kill as root.
TEST(ProcessTest, EndedChildKeepsItsPidAndGroupUntilTheRunCompletes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("unshare");
    auto result = qvtest::runSelfUnder({"unshare", "-p", "-f", "--mount-proc"},
                                       "ProcessPidNamespace.DecoyNeverGetsTheChildsPid", "QV_PROCESS_PIDNS");
    QV_EXPECT_INNER_TESTS_PASSED(result, "pid namespace");
}

TEST(ProcessPidNamespace, DecoyNeverGetsTheChildsPid) {
    if (!getenv("QV_PROCESS_PIDNS")) GTEST_SKIP() << "runs inside the pid namespace test";
    EventLoop loop;
    for (const char* how : {"time-out", "kill", "destruction"}) {
        SCOPED_TRACE(how);
        auto p = std::make_unique<Process>(loop);
        // The grandchild leaves the group and keeps stderr open: the child
        // ends, the run stays incomplete and the time-out armed.
        p->exec("sh", {"-c", "echo $$; setsid sh -c 'echo left >&2; exec sleep 30' & exit 0"}, 30);
        p->startWatchers();
        ASSERT_TRUE(qvtest::runUntil(loop, [&] { return p->stderrData() == "left\n"; }));
        pid_t child = std::atoi(p->stdoutData().c_str());
        ASSERT_GT(child, 1);
        auto ended = [&] {
            siginfo_t info = {};
            return waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == child;
        };
        ASSERT_TRUE(qvtest::runUntil(loop, ended));
        for (int i = 0; i < 5; ++i) qvtest::runOnce(loop);
        ASSERT_TRUE(p->isRunning());
        // Still this process's zombie: its pid is taken.
        EXPECT_TRUE(ended());
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            last << child - 1;
            last.close();
            ASSERT_FALSE(last.fail()) << "cannot set ns_last_pid";
        }
        qvtest::ChildProcess decoy({"sleep", "30"});
        ASSERT_GT(decoy.pid(), 0);
        EXPECT_NE(decoy.pid(), child);

        if (std::string(how) == "time-out") {
            p->timeoutHandler();  // as the timer would
            ASSERT_TRUE(processTestFinish(loop, *p));
            EXPECT_TRUE(p->timedOut());
            EXPECT_EQ(p->exitCode(), 0);
        } else if (std::string(how) == "kill") {
            p->kill(SIGKILL);
            for (int i = 0; i < 5; ++i) qvtest::runOnce(loop);
            EXPECT_TRUE(p->isRunning());
            p.reset();
        } else {
            p.reset();
        }
        // Reaped once the run is over, by the loop once the object is gone.
        if (std::string(how) == "time-out")
            EXPECT_FALSE(ended());
        else
            EXPECT_TRUE(qvtest::runUntil(loop, [&] { return !ended(); }));
        EXPECT_TRUE(decoy.running());
    }
}

}  // namespace
