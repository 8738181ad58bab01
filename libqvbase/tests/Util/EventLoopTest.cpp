/*
 * Tests EventLoop and its watchers against the real kernel: threads, signals and forked children.
 * Callbacks run on the thread that runs the loop, while other threads reach it through wakeup()
 * and the static functions for child pids. Most of the work concerns reaping, where the loop
 * competes for exit statuses with code that calls waitpid() itself. A pid may be registered as
 * ignored, so that its status is kept in a table, registered as a child, so that it is reported at
 * once, or left unregistered, so that it is reaped after a grace.
 */
#include "Util/EventLoop.h"

#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherChild.h"
#include "Util/EventWatcherIO.h"
#include "Util/EventWatcherSignal.h"
#include "Util/EventWatcherTimer.h"
#include "Util/LoopThread.h"
#include "support/EventLoopTestSupport.h"

#include <ev.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Serves as a disposition that is neither SIG_IGN nor SIG_DFL, recognised by its address.
void customHandler(int) {}

// The child only exits, which is all vfork() allows.
__attribute__((noinline)) int vforkExiting(int code) {
    // The child borrows the parent's memory and stack until it exits, so it must not return from
    // this function. _exit() also keeps it from running the parent's exit handlers and flushing
    // its stdio buffers. A failed vfork() hands -1 to the caller.
    int pid = vfork();
    if (pid == 0) _exit(code);
    return pid;
}

using Handler = void (*)(int);

Handler currentHandler(int signum) {
    struct sigaction sa = {};
    // A null new action makes sigaction() a plain query that changes nothing.
    sigaction(signum, nullptr, &sa);
    return sa.sa_handler;
}

void setHandler(int signum, Handler handler) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(signum, &sa, nullptr);
}

// True once the thread sleeps in the kernel (the loop polls), at most a minute.
bool waitUntilSleeping(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    // kReadyWait is in seconds as a floating-point number, which the clock's whole ticks do not
    // accept without a cast.
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(qvtest::kReadyWait));
    while (Clock::now() < until) {
        std::ifstream f(path);
        std::string line;
        std::getline(f, line);
        // The command name stands in parentheses and may itself contain spaces or a closing one,
        // so the last one is searched. In "12 (a) b) S 1" the state letter is two characters after
        // it.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(EventLoopTest, TimerArmedFromAnotherThreadWakesBlockedRun) {
    EventLoop loop;
    // The loop runs on this thread, so this is the thread the other one has to watch.
    const pid_t loopTid = gettid();
    Clock::time_point armed, fired;
    std::atomic<bool> done{false};
    auto* timer = loop.watchTimer(
        3600,
        [&](int) {
            fired = Clock::now();
            done = true;
        },
        false, false);
    std::thread other([&] {
        // Arming before the loop sleeps would prove nothing, as the poll would then start with the
        // new timeout.
        EXPECT_TRUE(waitUntilSleeping(loopTid));
        armed = Clock::now();
        timer->set(0.001);
        // The sleeping poll still has its old timeout, so it has to be woken to take the new one
        // into account.
        loop.wakeup();
    });
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return done.load(); }));
    // The join also orders the other thread's plain write to armed before the read below.
    other.join();
    // A missed wake-up leaves the timer to the guard's minute.
    EXPECT_LT(fired - armed, std::chrono::seconds(30));
}

TEST(EventLoopTest, WakeupReturnsBlockedRunWithoutCallbacks) {
    EventLoop loop;
    int calls = 0;
    auto* idle = loop.watchTimer(3600, [&](int) { ++calls; });
    auto start = Clock::now();
    // There is no wait for the loop to sleep here: a wake-up sent before run() begins must make it
    // return as well.
    std::thread other([&] { loop.wakeup(); });
    loop.run();
    other.join();
    // Without the wake-up the run blocks for most of a minute (the loop's
    // longest sleep) or the timer's hour.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(calls, 0);
    delete idle;
}

TEST(EventLoopTest, SignalDispositionComesBackAfterLastWatcher) {
    const Handler priors[] = {SIG_IGN, SIG_DFL, customHandler};
    for (Handler prior : priors) {
        SCOPED_TRACE(prior == SIG_IGN ? "SIG_IGN" : prior == SIG_DFL ? "SIG_DFL" : "custom");
        // Set before the first watcher exists, because this is the disposition the loop has to
        // remember and put back.
        setHandler(SIGUSR2, prior);
        EventLoop loop;
        std::vector<int> first, second;
        auto* w1 = loop.watchSignal(SIGUSR2, [&](int ev) { first.push_back(ev); });
        auto* w2 = loop.watchSignal(SIGUSR2, [&](int ev) { second.push_back(ev); });
        // With SIG_DFL as the prior disposition this would end the process if the watchers had not
        // installed a handler. The callbacks do not run here but later, inside the loop.
        raise(SIGUSR2);
        ASSERT_TRUE(qvtest::runUntil(loop, [&] { return !first.empty() && !second.empty(); }));
        // The event mask, not the signal number.
        EXPECT_EQ(first, std::vector<int>{EV_SIGNAL});
        EXPECT_EQ(second, std::vector<int>{EV_SIGNAL});

        delete w1;
        // One watcher is left, so the handler has to stay in place; putting the old one back now
        // would lose the next signal.
        EXPECT_NE(currentHandler(SIGUSR2), prior);
        raise(SIGUSR2);
        ASSERT_TRUE(qvtest::runUntil(loop, [&] { return second.size() == 2; }));
        // The deleted watcher has not seen the second signal.
        EXPECT_EQ(first.size(), 1u);

        delete w2;
        EXPECT_EQ(currentHandler(SIGUSR2), prior);
    }
    // Dispositions belong to the process, so the tests that follow would inherit the custom
    // handler.
    setHandler(SIGUSR2, SIG_DFL);
}

TEST(EventLoopTest, BreakFromCallbackEndsIterationAndNextRunBlocksAgain) {
    EventLoop loop;
    int calls = 0;
    loop.watchTimer(
        0.001,
        [&](int) {
            ++calls;
            loop.Break();
        },
        true);
    // A single run() waits for the timer and returns after its first firing, although the timer
    // repeats.
    loop.run();
    EXPECT_EQ(calls, 1);
    // Two more firings are needed, each of which breaks its own run; the first break must not have
    // stopped the loop for good.
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return calls == 3; }));
}

TEST(EventLoopTest, ExceptionFromCallbackLeavesRunAndLoopStaysUsable) {
    EventLoop loop;
    auto* bad = loop.watchTimerOneShot(0, [](int) { throw std::runtime_error("boom"); });
    // The exception is the sole way out of this loop, so a swallowed one shows up as a hang and
    // not as a pass.
    try {
        while (true) loop.run();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    // A one-shot whose callback threw still exists and can be deleted by its holder.
    delete bad;
    // Calling an empty std::function throws std::bad_function_call, which has to leave run() the
    // same way as an exception from the callback's own body.
    loop.watchTimerOneShot(0, std::function<void(int)>());
    auto runForever = [&] {
        while (true) loop.run();
    };
    EXPECT_THROW(runForever(), std::bad_function_call);
    bool ok = false;
    loop.watchTimerOneShot(0.001, [&](int) { ok = true; });
    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return ok; }));
}

TEST(EventLoopTest, DestructorAndHasForkedDeleteWatchers) {
    // Held by pointer so that the loop can be destroyed at a chosen point, with its watchers still
    // in place.
    auto loop = std::make_unique<EventLoop>();
    loop->watchTimer(3600, [](int) {});
    loop->watchAsync([] {});
    // An empty event mask on descriptor 0 is enough for a watcher that merely has to be counted.
    loop->watchIO(0, 0, [](int) {});
    EXPECT_EQ(loop->watcherCount(), 3u);
    loop.reset();  // ASan reports any watcher left behind

    // A second loop shares libev's default loop; destroying it keeps the first working.
    EventLoop first;
    {
        EventLoop second;
        second.watchTimer(3600, [](int) {});
    }
    // The timer is added after the second loop is gone, which shows that its destructor did not
    // take the shared libev loop down.
    bool fired = false;
    first.watchTimerOneShot(0.001, [&](int) { fired = true; });
    EXPECT_TRUE(qvtest::runUntil(first, [&] { return fired; }));
}

TEST(EventLoopTest, HasForkedInChildDropsWatchersAndRestoresSignals) {
    // Differs from the default, so a child that merely reset the signal would fail the check for
    // exit code 2.
    setHandler(SIGUSR2, SIG_IGN);
    EventLoop loop;
    loop.watchSignal(SIGUSR2, [](int) {});
    loop.watchTimer(
        0.001, [](int) {}, true);
    EXPECT_NE(currentHandler(SIGUSR2), SIG_IGN);

    int pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child starts with copies of the parent's watchers and signal handlers. hasForked()
        // has to drop both before the child can use a loop of its own; the exit code tells the
        // parent which step failed.
        loop.hasForked();
        if (loop.watcherCount() != 0) _exit(1);
        if (currentHandler(SIGUSR2) != SIG_IGN) _exit(2);
        EventLoop own;
        bool fired = false;
        own.watchTimerOneShot(0, [&](int) { fired = true; });
        while (!fired) own.run();
        // Leaves without running the test framework's teardown, which belongs to the parent.
        _exit(0);
    }
    int gotPid = 0, gotStatus = -1;
    // The child may have ended before this line; it still has to be reported. The status is the
    // raw one from wait, hence the WIFEXITED macros below.
    loop.watchChild(pid, [&](int p, int status) {
        gotPid = p;
        gotStatus = status;
    });
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return gotPid != 0; }));
    EXPECT_EQ(gotPid, pid);
    ASSERT_TRUE(WIFEXITED(gotStatus));
    EXPECT_EQ(WEXITSTATUS(gotStatus), 0);
    setHandler(SIGUSR2, SIG_DFL);
}

TEST(EventLoopTest, IgnoredPidTableKeepsFirstRecordAndRejectsUnknownPids) {
    const int pid = 0x7ffffff0;  // never a child of ours
    EventLoop::registerIgnorePid(pid);
    // A registered pid without a status yet reads as not exited, which differs from an unknown
    // pid: that one throws, as at the end.
    EXPECT_EQ(EventLoop::getIgnoredStatus(pid), std::make_pair(false, 0));
    EventLoop::registerIgnorePid(pid);
    EXPECT_EQ(EventLoop::getIgnoredStatus(pid), std::make_pair(false, 0));
    EventLoop::releaseIgnorePid(pid);
    // Releasing a pid that is already gone is allowed, so cleanup code need not keep track.
    EventLoop::releaseIgnorePid(pid);
    EXPECT_THROW(EventLoop::getIgnoredStatus(pid), std::out_of_range);
}

TEST(EventLoopTest, LoopKeepsStatusOfRegisteredChildAndReportsOthers) {
    EventLoop loop;
    std::map<int, int> reported;
    // Pid 0 watches for children in general instead of a particular one.
    loop.watchChild(0, [&](int pid, int status) { reported[pid] = status; });

    int registered;
    {
        // Held from before the fork until the pid is registered. Without it the loop could reap
        // the child in between, find no entry for it and hand the status to the watcher instead of
        // the table.
        auto reaping = EventLoop::lockReaping();
        registered = fork();
        ASSERT_GE(registered, 0);
        if (registered == 0) _exit(7);
        EventLoop::registerIgnorePid(registered);
    }
    int other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) _exit(9);
    // Registered as a child, its end is passed to the watchers without waiting for the grace.
    EventLoop::registerChild(other);

    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return EventLoop::getIgnoredStatus(registered).first && reported.count(other); }));
    int status = EventLoop::getIgnoredStatus(registered).second;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // The loop has already reaped the child, so the kernel knows nothing of it any more and the
    // table holds the one remaining copy of the status.
    EXPECT_EQ(waitpid(registered, &status, 0), -1);
    EXPECT_EQ(errno, ECHILD);
    // The kernel may give the same pid to a later child, which must not meet this old record.
    EventLoop::releaseIgnorePid(registered);

    EXPECT_EQ(reported.count(registered), 0u);
    ASSERT_TRUE(WIFEXITED(reported[other]));
    EXPECT_EQ(WEXITSTATUS(reported[other]), 9);
}

TEST(EventLoopTest, SigchldSignalWatcherFiresAndLeavesReapingInPlace) {
    EventLoop loop;
    std::vector<int> signals;
    std::map<int, int> reported;
    loop.watchChild(0, [&](int pid, int status) { reported[pid] = status; });
    // The loop's reaping depends on the same signal, so both users have to be served by one
    // SIGCHLD.
    auto* sig = loop.watchSignal(SIGCHLD, [&](int ev) { signals.push_back(ev); });
    int first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) _exit(3);
    EventLoop::registerChild(first);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return reported.count(first) && !signals.empty(); }));
    EXPECT_EQ(signals.front(), EV_SIGNAL);

    // Removing the last signal watcher normally puts the old disposition back; for SIGCHLD that
    // must not switch off reaping, which the second child proves.
    delete sig;
    int second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) _exit(4);
    EventLoop::registerChild(second);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return reported.count(second) > 0; }));
    EXPECT_EQ(WEXITSTATUS(reported[second]), 4);
}

// A thread forks, registers and waits while the loop reaps beside it with a
// watcher for any child: every status must arrive exactly once, on its own path
// (those of children nobody registered after the grace).
// vfork() returns only after the child has exited, so every child is already a
// zombie when it is registered: the widest window the loop could steal it in
// (and full forks are slow on some virtual machines).
TEST(EventLoopTest, ThousandForkRegisterWaitCyclesLoseNoStatus) {
    constexpr int cycles = 1000;
    constexpr int unregisteredEvery = 10;
    EventLoop loop;
    std::map<int, int> reported;
    loop.watchChild(0, [&](int pid, int status) { reported[pid] = status; });

    std::atomic<bool> workerDone{false};
    std::vector<std::string> failures;
    std::map<int, int> unregistered;  // pid -> exit code
    int viaTable = 0;
    std::thread worker([&] {
        for (int i = 0; i < cycles; ++i) {
            // Codes run from 0 to 119, so a status swapped between neighbouring cycles is noticed,
            // and 200 stays free for the unregistered children.
            const int code = i % 120;
            int pid;
            {
                // Covers the fork and the registration together, so the loop cannot take the
                // zombie before its pid is in the table.
                auto reaping = EventLoop::lockReaping();
                pid = vforkExiting(code);
                if (pid < 0) {
                    failures.push_back("fork failed");
                    break;
                }
                EventLoop::registerIgnorePid(pid);
            }
            int status = 0;
            int r;
            do r = waitpid(pid, &status, 0);
            while (r == -1 && errno == EINTR);
            // ECHILD means the loop was faster. The status must then already be in the table,
            // since the child can no longer be waited for.
            if (r == -1 && errno == ECHILD) {
                auto [exited, kept] = EventLoop::getIgnoredStatus(pid);
                if (!exited) failures.push_back("lost status of cycle " + std::to_string(i));
                status = kept;
                ++viaTable;
            } else if (r != pid) {
                failures.push_back("waitpid failed in cycle " + std::to_string(i));
            }
            // Done in each cycle before the next fork, as a reused pid would otherwise find the
            // old entry.
            EventLoop::releaseIgnorePid(pid);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != code)
                failures.push_back("wrong status in cycle " + std::to_string(i));
            // Every tenth cycle, 100 in all, adds a child without registration, whose status
            // belongs to the watcher.
            if (i % unregisteredEvery == 0) {
                int plain = vforkExiting(200);
                if (plain > 0) unregistered[plain] = 200;
            }
        }
        workerDone = true;
        // Sent after the flag is set: the loop may be blocked in run() and looks at the flag only
        // once that returns.
        loop.wakeup();
    });
    while (!workerDone) loop.run();
    // failures and unregistered are plain containers filled by the worker, so they may be read
    // only after this.
    worker.join();
    // Those nobody registered come after the grace.
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return reported.size() >= unregistered.size(); }));

    // gtest builds the message on failure alone, so front() is not called on an empty list.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    // Equal counts show that no registered child ended up with the watcher.
    EXPECT_EQ(reported.size(), unregistered.size());
    for (const auto& [pid, code] : unregistered) {
        ASSERT_EQ(reported.count(pid), 1u) << "pid " << pid << " not reported";
        EXPECT_TRUE(WIFEXITED(reported[pid]) && WEXITSTATUS(reported[pid]) == code);
    }
    // Which side reaps first is a race, so the number is recorded and not checked.
    RecordProperty("statuses_kept_by_loop", viaTable);
}

// The C library's system() and pclose() wait for their own children, which
// nobody registers: the loop reaping beside them must leave them their status,
// also to a pclose() that comes a moment after the command ended.
TEST(EventLoopTest, SystemAndPcloseOfOtherThreadsKeepTheirStatus) {
    constexpr int threads = 4;
    constexpr int rounds = 25;
    EventLoop loop;
    std::map<int, int> reported;
    loop.watchChild(0, [&](int pid, int status) { reported[pid] = status; });

    std::atomic<int> running{threads};
    // Each thread writes to its own list, so no lock is needed, and the lists are read after the
    // joins.
    std::vector<std::vector<std::string>> failures(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto fail = [&](const std::string& what, int i, int status) {
                failures[t].push_back(what + " in round " + std::to_string(i) + ": " +
                                      std::to_string(status));
            };
            for (int i = 0; i < rounds; ++i) {
                int status = system("exit 3");
                if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 3) fail("system", i, status);
                FILE* out = popen("echo x; exit 5", "r");
                if (!out) {
                    fail("popen", i, errno);
                    continue;
                }
                char line[16];
                // Reads to the end of the output, so that the command is not cut off by a closed
                // pipe before it reaches its exit code.
                while (fgets(line, sizeof line, out)) {
                }
                // Once per thread the command has long ended when pclose comes.
                if (i == rounds / 2) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                // The pause before this has to stay shorter than the loop's grace, or the loop
                // would rightly reap the command itself.
                status = pclose(out);
                if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 5) fail("pclose", i, status);
            }
            // The count goes down before the wake-up, so the loop sees the new value when its run
            // returns.
            --running;
            loop.wakeup();
        });
    }
    while (running > 0) loop.run();
    for (auto& worker : workers) worker.join();
    for (const auto& list : failures)
        EXPECT_TRUE(list.empty()) << list.size() << " lost statuses, first: " << list.front();
    EXPECT_TRUE(reported.empty()) << reported.size() << " children taken from their waiters";
}

// A registered child is reported at once, also one that ended before its
// registration landed (its SIGCHLD found it unregistered and comes no more);
// an ended child nobody registered, and an orphan handed to this process as
// subreaper, only after the grace: then it is reaped, not left a zombie.
TEST(EventLoopTest, RegisteredChildrenAtOnceOthersAfterTheGrace) {
    using Seconds = std::chrono::duration<double>;
    // In a process of its own: the subreaper flag stays there.
    pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        // Orphaned descendants are now handed to this process instead of init. The exit codes from
        // 10 upwards name the step that failed, as gtest's assertions would not reach the parent.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(10);
        EventLoop loop;
        std::map<int, std::pair<int, Clock::time_point>> reported;
        loop.watchChild(0, [&](int pid, int status) { reported[pid] = {status, Clock::now()}; });
        const auto start = Clock::now();

        // Left unregistered at first, so that its SIGCHLD finds no entry; it is registered further
        // down.
        int early = fork();
        if (early == 0) _exit(6);
        // Stays unregistered for the whole test and has to wait out the grace.
        int plain = fork();
        if (plain == 0) _exit(7);
        // The middle child leaves a grandchild behind, which comes to us and
        // ends when `hold` closes.
        int hold[2], link[2];
        if (pipe(hold) != 0 || pipe(link) != 0) _exit(11);
        int middle = fork();
        if (middle == 0) {
            // Closed before the grandchild is forked. If it inherited the write end, its own copy
            // would keep the pipe open and its read() would never see the end.
            close(hold[1]);
            close(link[0]);
            int grandchild = fork();
            if (grandchild == 0) {
                char c;
                while (read(hold[0], &c, 1) > 0) {
                }
                _exit(8);
            }
            // Passes on the grandchild's pid, which the tester cannot learn otherwise, and then
            // exits, which makes the grandchild an orphan.
            _exit(write(link[1], &grandchild, sizeof grandchild) == sizeof grandchild ? 0 : 1);
        }
        close(hold[0]);
        // With this copy closed, the read below ends instead of blocking if the middle child dies
        // without writing.
        close(link[1]);
        int orphan = 0;
        if (read(link[0], &orphan, sizeof orphan) != sizeof orphan) _exit(12);
        EventLoop::registerChild(middle);

        // The early one has ended and the loop has seen its SIGCHLD.
        siginfo_t info = {};
        // WNOWAIT waits for the end but leaves the zombie in place for the loop to reap.
        if (waitid(P_PID, id_t(early), &info, WEXITED | WNOWAIT) != 0) _exit(13);
        for (int i = 0; i < 5; ++i) qvtest::runOnce(loop);
        if (reported.count(early)) _exit(14);
        const auto registeredAt = Clock::now();
        // Registers the pid as well. No further SIGCHLD will come for it, so the loop has to look
        // for the ended child on its own account.
        loop.watchChild(early, [](int, int) {});
        if (!qvtest::runUntil(loop, [&] { return reported.count(early) && reported.count(middle); }))
            _exit(15);
        // Measured from the registration; waiting as long as the grace would mean it was treated
        // as a stray.
        if (Seconds(reported[early].second - registeredAt).count() >= EventLoop::kStrayGrace) _exit(16);
        if (WEXITSTATUS(reported[early].first) != 6 || WEXITSTATUS(reported[middle].first) != 0) _exit(17);

        close(hold[1]);  // the orphan ends now
        if (!qvtest::runUntil(loop, [&] { return reported.count(plain) && reported.count(orphan); }))
            _exit(18);
        // start lies before both deaths, so a full grace counted from a death is also a full grace
        // counted from start.
        for (int pid : {plain, orphan})
            if (Seconds(reported[pid].second - start).count() < EventLoop::kStrayGrace) _exit(19);
        if (WEXITSTATUS(reported[plain].first) != 7 || WEXITSTATUS(reported[orphan].first) != 8) _exit(20);
        // ECHILD says that no children remain, not even zombies; a living child would make the
        // call return 0 because of WNOHANG.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != -1 || errno != ECHILD) _exit(21);
        _exit(0);
    }
    int status = 0;
    // This process has no loop running in the test, so a plain waitpid() gets the status.
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

// libev calls these from C: an exception must never unwind through it.
TEST(EventLoopTest, ReaperAndOtherLibevCallbacksCannotThrowIntoLibev) {
    // noexcept does not evaluate its operand, so the null arguments are never used. What is
    // checked is the declaration, and dropping noexcept from one of these fails the test.
    EXPECT_TRUE(noexcept(EventLoop::reaperCb(nullptr, nullptr, 0)));
    EXPECT_TRUE(noexcept(EventLoop::wakeupHdlr(nullptr, nullptr, 0)));
    EXPECT_TRUE(noexcept(EventLoop::releaseMtxCb(nullptr)));
    EXPECT_TRUE(noexcept(EventLoop::acquireMtxCb(nullptr)));
}

TEST(EventLoopTest, IsLoopThreadOnlyOnTheThreadThatRunsTheLoop) {
    EventLoop loop;
    // Holds before the first run(): the thread that created the loop already counts as its thread.
    EXPECT_TRUE(loop.isLoopThread());
    // Starts as true, so the check fails if the thread does not write its answer.
    bool other = true;
    std::thread([&] { other = loop.isLoopThread(); }).join();
    EXPECT_FALSE(other);
}

TEST(EventLoopTest, LoopThreadAssertionAbortsOnAnotherThreadInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "loop-thread assertions are compiled out of release builds";
#else
    // This style runs the test binary anew for the dying process instead of carrying on in a bare
    // fork, which suits statements that start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EventLoop loop;
    // The macro accepts the loop itself as well as a pointer to it, and does nothing on the right
    // thread.
    QV_ASSERT_LOOP_THREAD(loop);
    QV_ASSERT_LOOP_THREAD(&loop);
    // The thread is started inside the statement, so it exists in the dying process alone.
    EXPECT_DEATH(std::thread([&] { QV_ASSERT_LOOP_THREAD(&loop); }).join(),
                 "called outside the event loop's thread");
    // run() carries the assertion itself; the pattern expects the source file and the function
    // name in the message.
    EXPECT_DEATH(std::thread([&] { loop.run(); }).join(), "EventLoop.cpp:.*run");
#endif
}

}  // namespace
