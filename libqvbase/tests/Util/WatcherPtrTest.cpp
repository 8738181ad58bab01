#include "Util/WatcherPtr.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "Util/EventWatcherTimer.h"
#include "support/EventLoopTestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace {

TEST(WatcherPtrTest, DeletesItsWatcherOnceHoweverOftenReleased) {
    EventLoop loop;
    WatcherPtr<EventWatcherTimer> a(loop.watchTimer(3600, [](int) {}));
    WatcherPtr<EventWatcherTimer> b(loop.watchTimer(3600, [](int) {}));
    ASSERT_EQ(loop.watcherCount(), 2u);

    WatcherPtr<EventWatcherTimer> moved(std::move(a));
    EXPECT_FALSE(a);
    a.reset();  // empty after the move: nothing happens
    EXPECT_EQ(loop.watcherCount(), 2u);

    moved = std::move(b);  // the watcher moved held before goes
    EXPECT_EQ(loop.watcherCount(), 1u);
    moved.reset();
    moved.reset();
    moved = nullptr;
    EXPECT_EQ(loop.watcherCount(), 0u);

    int fired = 0;
    WatcherPtr<EventWatcherTimer> timer;
    timer.reset(loop.watchTimer(0, [&](int) { ++fired; }));
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->getLoop(), &loop);
    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return fired == 1; }));
}

// An owner that outlives its loop, or whose loop deleted its watchers in
// hasForked(), must only forget the address (ASan reports a second delete).
TEST(WatcherPtrTest, OwnerOutlivingItsLoopOrHasForkedOnlyForgets) {
    WatcherPtr<EventWatcherTimer> survivor;
    {
        EventLoop loop;
        survivor.reset(loop.watchTimer(3600, [](int) {}));
        ASSERT_TRUE(survivor);
    }
    EXPECT_FALSE(survivor);
    EXPECT_EQ(survivor.get(), nullptr);
    survivor.reset();

    EventLoop loop;
    WatcherPtr<EventWatcherIO> io(loop.watchIO(0, 0, [](int) {}));
    int pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The parent's watcher is not ours to stop through the inherited loop.
        if (io) _exit(1);
        io.reset();
        if (loop.watcherCount() != 1) _exit(2);
        loop.hasForked();
        // Made in the child before hasForked(), deleted by it.
        WatcherPtr<EventWatcherTimer> early(loop.watchTimer(3600, [](int) {}));
        loop.hasForked();
        if (early || loop.watcherCount() != 0) _exit(3);
        early.reset();
        WatcherPtr<EventWatcherTimer> late(loop.watchTimer(3600, [](int) {}));
        if (!late) _exit(4);
        late.reset();
        _exit(loop.watcherCount() == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent still owns its watcher.
    EXPECT_TRUE(io);
    io.reset();
    EXPECT_EQ(loop.watcherCount(), 0u);
}

}  // namespace
