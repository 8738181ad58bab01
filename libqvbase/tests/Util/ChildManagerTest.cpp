#include "Util/ChildManager.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherChild.h"
#include "Util/ManagedChild.h"
#include "Util/cURLpp.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace {

class ExitingWorker : public ManagedChild {
public:
    ExitingWorker() : ManagedChild("exiting") {}
    void run() override { _exit(0); }
};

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
