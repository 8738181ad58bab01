#include "Util/ChildManager.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherChild.h"
#include "Util/ManagedChild.h"
#include "Util/cURLpp.h"
#include "support/LogCapture.h"

#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

namespace {

class ExitingWorker : public ManagedChild {
public:
    ExitingWorker() : ManagedChild("exiting") {}
    void run() override { _exit(0); }
};

// The first run starts a program with a parent-death signal, as the
// backup worker starts its tools; the program puts a helper in a session of
// its own (as restic does with ssh). The worker reports the helper's pid and
// dies at once. Later runs end at once.
class OrphanMakingWorker : public ManagedChild {
public:
    OrphanMakingWorker(int report, std::string marker)
        : ManagedChild("orphans"), report(report), marker(std::move(marker)) {}
    void run() override {
        if (access(marker.c_str(), F_OK) == 0) _exit(0);
        close(open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        int out[2];
        if (pipe(out) != 0) _exit(1);
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], 1);
            execl("/bin/sh", "sh", "-c", "setsid sleep 3600 & echo $!; exec sleep 3600", nullptr);
            _exit(127);
        }
        close(out[1]);
        char line[32];
        ssize_t n = read(out[0], line, sizeof line);
        if (n > 0 && write(report, line, size_t(n)) != n) _exit(1);
        raise(SIGKILL);
    }

private:
    int report;
    std::string marker;
};

// A worker killed with -9 takes its programs (parent-death signal), but
// their helpers in other sessions used to live on under init: the manager
// that ends orphans adopts and ends them.
TEST(ChildManagerTest, EndsWhatADeadWorkersProgramsLeft) {
    qvtest::TempDir dir;
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    // The supervisor in a process of its own: the subreaper flag stays there.
    pid_t supervisor = fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
        close(pids[0]);
        EventLoop loop;
        ChildManager manager(loop, nullptr);
        manager.endOrphans();
        OrphanMakingWorker worker(pids[1], dir.file("ran"));
        manager.add(&worker);
        for (;;) {
            if (!manager.run()) _exit(0);
            loop.run();
        }
    }
    close(pids[1]);
    pollfd ready{pids[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 60000), 1);
    char line[32] = {};
    ASSERT_GT(read(pids[0], line, sizeof line - 1), 0);
    close(pids[0]);
    const pid_t helper = std::atoi(line);
    ASSERT_GT(helper, 0);
    int pidfd = int(syscall(SYS_pidfd_open, helper, 0));
    if (pidfd >= 0) {
        pollfd gone{pidfd, POLLIN, 0};
        EXPECT_EQ(poll(&gone, 1, 60000), 1) << "the helper " << helper << " lives on";
        close(pidfd);
    } else {
        EXPECT_EQ(errno, ESRCH);
    }
    kill(helper, SIGKILL);
    kill(supervisor, SIGKILL);
    waitpid(supervisor, nullptr, 0);
}

class KilledWorker : public ManagedChild {
public:
    KilledWorker() : ManagedChild("killed") {}
    void run() override { raise(SIGKILL); }
};

// True while this process has a child, running or not yet reaped.
bool anyChild() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The pause before a respawn used to sleep on the loop thread, so the worker
// was queued again before the loop could serve anything else.
TEST(ChildManagerTest, RespawnPauseDoesNotBlockTheLoopThread) {
    EventLoop loop;
    ExitingWorker worker;
    int reaped = 0;
    {
        ChildManager manager(loop, nullptr);
        loop.watchChild(0, [&reaped](int, int) { ++reaped; });
        manager.add(&worker);

        ASSERT_TRUE(manager.run());
        while (reaped == 0) loop.run();
        // Right after the reaping the worker waits: nothing is forked, and the
        // manager is not empty, so the main loop goes on.
        ASSERT_TRUE(manager.run());
        EXPECT_FALSE(anyChild());
        EXPECT_FALSE(manager.empty());

        // The timer queues it again; the next run forks it.
        while (reaped == 1) {
            ASSERT_TRUE(manager.run());
            loop.run();
        }
        // A stop during the pause drops the pending respawn.
        EXPECT_FALSE(manager.empty());
        manager.shutdown(false);
        EXPECT_TRUE(manager.empty());
        ASSERT_TRUE(manager.run());
        EXPECT_FALSE(anyChild());
        cURLpp::cleanup();
    }
}

// A worker the OOM killer ended left only a DEBUG line behind.
TEST(ChildManagerTest, SignalledWorkerIsLoggedAsWarning) {
    EventLoop loop;
    KilledWorker worker;
    qvtest::LogCapture log;
    int reaped = 0;
    {
        ChildManager manager(loop, nullptr);
        loop.watchChild(0, [&reaped](int, int) { ++reaped; });
        manager.add(&worker);
        ASSERT_TRUE(manager.run());
        while (reaped == 0) loop.run();
        size_t warned = 0;
        for (const std::string& line : log.got)
            if (line.rfind("WARNING worker ", 0) == 0 &&
                line.find(" ended by signal 9, restarting") != std::string::npos)
                ++warned;
        EXPECT_EQ(warned, 1u) << ::testing::PrintToString(log.got);
        manager.shutdown(false);
        ASSERT_TRUE(manager.run());
        EXPECT_FALSE(anyChild());
        cURLpp::cleanup();
    }
}

}  // namespace
