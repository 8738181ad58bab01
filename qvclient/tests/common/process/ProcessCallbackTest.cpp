// The callback process: events to function objects, output read piecewise by
// the owner, flow control through watchStdout, and the exit callback only
// after the child's end and both streams' end.

#include "common/process/ProcessCallback.h"

#include "Util/EventLoop.h"
#include "support/EventLoopTestSupport.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Reads until the pipe is empty or ends, in pieces of `piece` bytes.
void callbackTestDrain(qvbackup::Process& p, bool stdoutStream, std::string& into, bool& ended,
                       size_t piece) {
    std::vector<char> buf(piece);
    for (;;) {
        ssize_t n =
            stdoutStream ? p.readStdout(buf.data(), buf.size()) : p.readStderr(buf.data(), buf.size());
        if (n > 0) {
            into.append(buf.data(), size_t(n));
            continue;
        }
        // Zero means the end of the stream. A negative result also stops the loop but leaves
        // `ended` alone, so a later callback can carry on from there.
        if (n == 0) ended = true;
        return;
    }
}

TEST(ProcessCallbackTest, ExitCallbackComesAfterBothStreamsWereReadToTheirEnd) {
    EventLoop loop;
    qvbackup::Process p(loop);
    std::string out, err;
    bool outEnded = false, errEnded = false;
    std::vector<std::string> events;
    // The pieces are smaller than the output, so a drain has to loop: the 11 bytes of hello-world
    // take at least four reads of up to 3 bytes.
    p.setStdoutCallback([&](qvbackup::Process& self) { callbackTestDrain(self, true, out, outEnded, 3); });
    p.setStderrCallback([&](qvbackup::Process& self) { callbackTestDrain(self, false, err, errEnded, 5); });
    p.setExitCallback([&](int code, int sig) {
        // The flags are read at the moment of the exit, so the one string shows the order too: a
        // stream not yet read to its end would lack its word.
        events.push_back("exit " + std::to_string(code) + " " + std::to_string(sig) +
                         (outEnded ? " out" : "") + (errEnded ? " err" : ""));
    });
    p.setTimeoutCallback([&] { events.push_back("timeout"); });
    p.exec("sh", {"-c", "printf hello-world; printf problems >&2; exit 4"}, 20);
    p.startWatchers();
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return !p.isRunning(); }));
    EXPECT_EQ(out, "hello-world");
    EXPECT_EQ(err, "problems");
    EXPECT_EQ(events, std::vector<std::string>{"exit 4 0 out err"});
    // Streamed output is not kept.
    EXPECT_EQ(p.stdoutData(), "");
}

TEST(ProcessCallbackTest, PausedStdoutHoldsBackTheExitUntilItIsResumedAndRead) {
    EventLoop loop;
    qvbackup::Process p(loop);
    std::string out, err;
    bool outEnded = false, errEnded = false, paused = false;
    int exits = 0;
    p.setStdoutCallback([&](qvbackup::Process& self) {
        if (!paused) {
            // The consumer is full: leave the data in the pipe.
            paused = true;
            self.watchStdout(false);
            return;
        }
        callbackTestDrain(self, true, out, outEnded, 4096);
    });
    p.setStderrCallback([&](qvbackup::Process& self) { callbackTestDrain(self, false, err, errEnded, 64); });
    p.setExitCallback([&](int, int) { ++exits; });
    // The shell reports its own pid on stderr, which stays watched while stdout is paused.
    p.exec("sh", {"-c", "echo $$ >&2; printf abcdef"}, 20);
    p.startWatchers();
    // Once stderr has ended, the whole pid line is in `err` and can be parsed.
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return paused && errEnded; }));
    pid_t child = std::atoi(err.c_str());
    ASSERT_GT(child, 0);
    // The child has ended (a zombie until the run completes) and its end
    // been seen; stdout still waits.
    ASSERT_TRUE(qvtest::runUntil(loop, [&] {
        // WNOWAIT leaves the zombie for the Process to reap. With WNOHANG, waitid also returns 0
        // when nothing has ended yet, hence the zeroed `info` and the check of si_pid.
        siginfo_t info = {};
        return waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
    }));
    // Two more passes give the loop the chance to run the exit callback too early.
    qvtest::runOnce(loop);
    qvtest::runOnce(loop);
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(p.isRunning());

    p.watchStdout(true);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return exits > 0; }));
    EXPECT_EQ(out, "abcdef");
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(p.isRunning());
}

TEST(ProcessCallbackTest, TimeOutCallbackRunsBeforeTheExitWithSignal9) {
    EventLoop loop;
    qvbackup::Process p(loop);
    std::vector<std::string> events;
    p.setTimeoutCallback([&] { events.push_back("timeout"); });
    p.setExitCallback([&](int code, int sig) {
        events.push_back("exit " + std::to_string(code) + " " + std::to_string(sig));
    });
    p.exec("sleep", {"30"}, 0.2);
    p.startWatchers();
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return !p.isRunning(); }));
    // The limit of 0.2 s strikes long before sleep is done. A child ended by a signal reports -1
    // as its code, next to the signal's number.
    EXPECT_EQ(events, (std::vector<std::string>{"timeout", "exit -1 9"}));
    EXPECT_TRUE(p.timedOut());
}

TEST(ProcessCallbackTest, StreamsWithoutCallbackAreCollected) {
    EventLoop loop;
    qvbackup::Process p(loop);
    std::string seenAtExit;
    // Read inside the callback, so both texts must be complete by the time it runs, not just
    // later.
    p.setExitCallback([&](int, int) { seenAtExit = p.stdoutData() + "|" + p.stderrData(); });
    p.exec("sh", {"-c", "echo out; echo err >&2"}, 20);
    p.startWatchers();
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return !p.isRunning(); }));
    EXPECT_EQ(seenAtExit, "out\n|err\n");
}

TEST(ProcessCallbackTest, WatchingAStreamWithoutWatcherDoesNothing) {
    EventLoop loop;
    qvbackup::Process p(loop);
    // Nobody watches stdout now, so the exit must not wait for its end, and both watchStdout()
    // calls below must leave the run undisturbed.
    p.setStdoutUnread(true);
    int exits = 0;
    p.setExitCallback([&](int code, int) { exits += code == 0; });
    p.exec("sh", {"-c", "echo gone"}, 20);
    p.watchStdout(false);
    p.watchStdout(true);
    p.startWatchers();
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return exits == 1; }));
    // The output waits at the read end for whoever the caller gives it to.
    char buf[16];
    // "gone" and its newline make 5 bytes; the pipe keeps them after the child's end.
    EXPECT_EQ(read(p.stdoutFd(), buf, sizeof buf), 5);
}

TEST(ProcessCallbackTest, LargeOutputArrivesWholeInSmallReads) {
    EventLoop loop;
    qvbackup::Process p(loop);
    size_t total = 0;
    bool ended = false;
    p.setStdoutCallback([&](qvbackup::Process& self) {
        char buf[4096];
        for (;;) {
            ssize_t n = self.readStdout(buf, sizeof buf);
            if (n > 0) {
                total += size_t(n);
                continue;
            }
            // Set anew on each drain: false when the pipe is merely empty, true on the drain that
            // meets the end.
            ended = n == 0;
            return;
        }
    });
    // 16 MiB is far more than a pipe holds by default, so head blocks until the callback makes
    // room; with a 4096-byte buffer that takes at least 4096 reads.
    p.exec("head", {"-c", "16777216", "/dev/zero"}, 60);
    p.startWatchers();
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return !p.isRunning(); }, 60));
    EXPECT_TRUE(ended);
    EXPECT_EQ(total, 16777216u);
    EXPECT_EQ(p.exitCode(), 0);
}

}  // namespace
