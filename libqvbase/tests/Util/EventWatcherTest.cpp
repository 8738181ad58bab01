/*
 * Exercises the event loop and its watchers against real pipes, sockets, files, timers and
 * threads. A test builds its own EventLoop, registers watchers whose callbacks record into
 * captured locals, then drives the loop with runOnce, runUntil or run() and compares what was
 * recorded. Interest changes made with set() on an I/O watcher are queued until a later iteration,
 * so much of the code is about what happens between queueing and applying: order, deletion, fed
 * events and other threads. Callbacks run inside loop iterations, which is why plain locals
 * suffice where no second thread touches them.
 */
#include "Util/EventWatcher.h"

#include "Util/Date.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherIO.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/EventWatcherPeriodic.h"
#include "Util/EventWatcherStat.h"
#include "Util/EventWatcherTimer.h"
#include "Util/LogChannel.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <ev.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvtest::runOnce;
using qvtest::runUntil;

// Owns both ends of a pipe: fd[0] is the read end, fd[1] the write end. Do not copy it, as both
// copies would close the same descriptors.
struct Pipe {
    int fd[2];
    Pipe() {
        // The ASSERT macros cannot be used in a constructor, so a failure throws, and gtest
        // reports that as a failed test.
        if (pipe(fd) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    // Nothing in these tests reads the byte back, so after one put() the read end stays readable
    // until the pipe is closed.
    void put() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
};

TEST(EventWatcherTest, IoWatcherCreatedWithoutEventsStartsAfterQueuedSet) {
    EventLoop loop;
    Pipe p;
    std::vector<int> got;
    auto* io = loop.watchIO(p.fd[0], 0, [&](int ev) { got.push_back(ev); });
    p.put();
    // The byte is already waiting, but with an interest mask of 0 the iteration must report
    // nothing.
    runOnce(loop);
    EXPECT_TRUE(got.empty());
    io->set(EV_READ);
    EXPECT_TRUE(got.empty());  // applied by the next iteration only
    ASSERT_TRUE(runUntil(loop, [&] { return !got.empty(); }));
    EXPECT_EQ(got.front(), EV_READ);
}

TEST(EventWatcherTest, QueuedIoChangesApplyInOrder) {
    EventLoop loop;
    int sp[2];
    // A fresh stream socket is writable at once and has nothing to read, so the callback can get
    // EV_WRITE without any traffic.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    std::vector<int> got;
    auto* io = loop.watchIO(sp[0], EV_READ, [&](int ev) { got.push_back(ev); });
    io->set(EV_READ | EV_WRITE);
    io->set(EV_WRITE);  // the second wins
    ASSERT_TRUE(runUntil(loop, [&] { return !got.empty(); }));
    EXPECT_EQ(got.front(), EV_WRITE);
    close(sp[0]);
    close(sp[1]);
}

TEST(EventWatcherTest, IoChangeWithDescriptorMovesWatcher) {
    EventLoop loop;
    Pipe a, b;
    std::vector<int> got;
    auto* io = loop.watchIO(a.fd[0], EV_READ, [&](int ev) { got.push_back(ev); });
    io->set(b.fd[0], EV_READ);
    // This iteration applies the move to the second pipe. The byte goes into the first one
    // afterwards, so a watcher still attached there would show up as a recorded event.
    runOnce(loop);
    a.put();
    runOnce(loop);
    EXPECT_TRUE(got.empty());
    b.put();
    ASSERT_TRUE(runUntil(loop, [&] { return !got.empty(); }));
    EXPECT_EQ(got.front(), EV_READ);
}

TEST(EventWatcherTest, IoChangeForDeletedWatcherIsDropped) {
    EventLoop loop;
    Pipe p;
    int calls = 0;
    auto* io = loop.watchIO(p.fd[0], 0, [&](int) { ++calls; });
    io->set(EV_READ);
    // No iteration has run since set(), so the change is still queued when its watcher goes away.
    delete io;
    // A new watcher at the same address must not inherit the change.
    auto* next = loop.watchIO(p.fd[0], 0, [&](int) { ++calls; });
    // Makes the descriptor readable, so that a wrongly applied EV_READ would be seen as a call.
    p.put();
    runOnce(loop);
    EXPECT_EQ(calls, 0);
    delete next;
}

TEST(EventWatcherTest, FeedRunsCallbackWithFedMaskAndLeavesWatcherStarted) {
    EventLoop loop;
    Pipe p;
    std::vector<int> got;
    auto* io = loop.watchIO(p.fd[0], EV_READ, [&](int ev) { got.push_back(ev); });
    io->stop();
    // The read end of a pipe never becomes writable by itself, so EV_WRITE in the callback can
    // come from feed() alone.
    io->feed(EV_WRITE);
    loop.run();  // must not block after the fed event
    ASSERT_EQ(got, std::vector<int>{EV_WRITE});
    p.put();
    // The watcher was stopped before the feed, yet it reports the new byte: feeding has left it
    // started with its old EV_READ interest.
    ASSERT_TRUE(runUntil(loop, [&] { return got.size() == 2; }));
    EXPECT_EQ(got[1], EV_READ);
}

// A worker fed a read event after the loop thread had queued an interest
// change (a send() adding write interest); applying the change stopped the
// watcher and libev dropped the pending event, so the read never ran.
TEST(EventWatcherTest, FedEventLostWhenEarlierQueuedInterestChangeIsApplied) {
    struct Row {
        int interest;
        int fed;
    };
    // The rows cover a change to the same mask, a change to 0 that leaves no interest, and a wider
    // mask combined with an event that is not I/O.
    for (Row row : {Row{EV_READ, EV_READ}, Row{0, EV_READ}, Row{EV_READ | EV_WRITE, EV_CUSTOM}}) {
        SCOPED_TRACE(row.interest);
        EventLoop loop;
        Pipe p;  // stays empty: only the fed event can run the callback
        std::vector<int> got;
        auto* io = loop.watchIO(p.fd[0], EV_READ, [&](int ev) { got.push_back(ev); });
        io->set(row.interest);
        // Joining at once fixes the order: the interest change is queued first, the event is fed
        // second, and the loop runs after both.
        std::thread([&] {
            io->feed(row.fed);
            loop.wakeup();
        }).join();
        EXPECT_TRUE(runUntil(
            loop, [&] { return !got.empty(); }, 1.0));
        EXPECT_EQ(got, std::vector<int>{row.fed});
    }
}

// Two feeds before an iteration are merged into one call whose mask is the OR of both, so neither
// event is lost and the callback does not run twice.
TEST(EventWatcherTest, FedEventLostWhenFedAgainBeforeItRan) {
    EventLoop loop;
    Pipe p;
    std::vector<int> got;
    auto* io = loop.watchIO(p.fd[0], EV_READ, [&](int ev) { got.push_back(ev); });
    io->feed(EV_READ);
    io->feed(EV_CUSTOM);
    EXPECT_TRUE(runUntil(
        loop, [&] { return !got.empty(); }, 1.0));
    EXPECT_EQ(got, std::vector<int>{EV_READ | EV_CUSTOM});
}

// A worker feeds and changes the interest in turns while the loop applies the
// changes: every fed event runs (none lost in the stop/start of a change) and
// the watcher is never re-set while started (libev would abort).
TEST(EventWatcherTest, FedEventsFromWorkerAllRunAcrossInterestChanges) {
    EventLoop loop;
    Pipe p;
    std::atomic<int> calls{0};
    auto* io = loop.watchIO(p.fd[0], EV_READ, [&](int ev) {
        if (ev & EV_CUSTOM) ++calls;
    });
    constexpr int rounds = 200;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int i = 0; i < rounds && !stop; ++i) {
            // Must be read before feeding. If the loop ran the callback between feed() and this
            // read, the worker would wait for a further call that never comes.
            int before = calls.load();
            // Alternates the mask so that a round always changes it: round 0 goes from EV_READ to
            // EV_READ | EV_WRITE, round 1 goes back. Because the worker waits for the callback
            // before the next round, fed events cannot merge and the total must equal the number
            // of rounds.
            io->set(i % 2 ? EV_READ : EV_READ | EV_WRITE);
            io->feed(EV_CUSTOM);
            loop.wakeup();
            while (calls.load() == before && !stop) std::this_thread::yield();
        }
    });
    EXPECT_TRUE(runUntil(
        loop, [&] { return calls.load() == rounds; }, 10.0));
    // If the loop gave up early, the worker may still be spinning on the counter. The flag lets it
    // out, so that join() returns.
    stop = true;
    worker.join();
    EXPECT_EQ(calls.load(), rounds);
}

TEST(EventWatcherTest, TimerStartsOnlyWhenAskedAndSetMakesItOneShot) {
    EventLoop loop;
    int idle = 0, repeating = 0;
    auto* stopped = loop.watchTimer(
        0.001, [&](int) { ++idle; }, false, false);
    auto* rep = loop.watchTimer(
        0.001, [&](int) { ++repeating; }, true);
    // Two firings of the repeating timer give the stopped one, with the same interval, enough time
    // to show itself if it had been started.
    ASSERT_TRUE(runUntil(loop, [&] { return repeating >= 2; }));
    EXPECT_EQ(idle, 0);

    stopped->stop();  // stop on a stopped watcher: nothing
    stopped->set(0.001);
    ASSERT_TRUE(runUntil(loop, [&] { return idle == 1; }));
    stopped->start();  // fired, restart with its one-shot setting
    stopped->start();  // twice: still one timer
    ASSERT_TRUE(runUntil(loop, [&] { return idle == 2; }));

    // set() with just an interval turns the repeating timer into a one-shot: one more firing, then
    // silence.
    rep->set(0.001);
    int before = repeating;
    ASSERT_TRUE(runUntil(loop, [&] { return repeating == before + 1; }));
    bool later = false;
    // Waits 20 times the 0.001 interval, long enough for a timer that still repeated to fire
    // again.
    loop.watchTimerOneShot(0.02, [&](int) { later = true; });
    ASSERT_TRUE(runUntil(loop, [&] { return later; }));
    EXPECT_EQ(repeating, before + 1);
}

TEST(EventWatcherTest, PeriodicInPastFiresOnceAndRepeatingKeepsFiring) {
    EventLoop loop;
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    int once = 0, repeating = 0;
    // An absolute time already past with interval 0 is due at once and fires a single time.
    loop.watchPeriodic(now - 60, 0, [&](int) { ++once; });
    auto* rep = loop.watchPeriodic(0, 0.005, [&](int ev) {
        EXPECT_EQ(ev, EV_PERIODIC);
        ++repeating;
    });
    ASSERT_TRUE(runUntil(loop, [&] { return repeating >= 3; }));
    EXPECT_EQ(once, 1);
    // Moves the watcher an hour ahead and drops its interval, so the next iteration must not call
    // it.
    rep->set(now + 3600, 0);
    int before = repeating;
    runOnce(loop);
    EXPECT_EQ(repeating, before);
}

TEST(EventWatcherTest, PeriodicAtADateFiresOnceAtThatTime) {
    EventLoop loop;
    long now =
        long(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    int past = 0, future = 0;
    loop.watchPeriodic(Date(now - 60), [&](int) { ++past; });
    auto* later = loop.watchPeriodic(Date(now + 3600), [&](int) { ++future; });
    ASSERT_TRUE(runUntil(loop, [&] { return past == 1; }));
    runOnce(loop);
    EXPECT_EQ(past, 1);
    EXPECT_EQ(future, 0);
    // Moving the date from an hour ahead to one second ago makes the watcher due, which also
    // proves that it was still active.
    later->set(Date(now - 1));
    ASSERT_TRUE(runUntil(loop, [&] { return future == 1; }));
}

TEST(EventWatcherTest, StatWatcherPassesCurrentThenPreviousData) {
    qvtest::TempDir dir;
    const std::string path = dir.write("watched", "abc");
    EventLoop loop;
    std::vector<std::pair<struct stat, struct stat>> got;
    // The watcher has to exist before the file is changed, since the 3 bytes of "abc" are the
    // previous state that the first report is compared with.
    loop.watchStat(
        path, [&](int, struct stat cur, struct stat prev) { got.emplace_back(cur, prev); }, 0.01);
    {
        // The inner scope closes the stream and so flushes it before the loop looks: 3 bytes plus
        // the 7 appended make 10.
        std::ofstream f(path, std::ios::app);
        f << "defghij";
    }
    ASSERT_TRUE(runUntil(loop, [&] { return !got.empty(); }));
    EXPECT_EQ(got.back().first.st_size, 10);
    EXPECT_EQ(got.back().second.st_size, 3);

    size_t seen = got.size();
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(runUntil(loop, [&] { return got.size() > seen; }));
    // libev reports a path that no longer exists with a link count of 0, while the previous data
    // still holds the last known size.
    EXPECT_EQ(got.back().first.st_nlink, 0u);
    EXPECT_EQ(got.back().second.st_size, 10);
}

TEST(EventWatcherTest, AsyncFromOtherThreadCoalescesAndDeletesAfterCall) {
    EventLoop loop;
    int calls = 0;
    loop.watchAsync([&] { ++calls; }, false);
    auto* once = loop.watchAsync([&] { ++calls; }, true);
    size_t count = loop.watcherCount();
    std::thread other([&] {
        once->trigger();
        once->trigger();
    });
    // Both triggers must be in before the loop runs. They then merge into one call, and no trigger
    // can reach the watcher after it has deleted itself.
    other.join();
    ASSERT_TRUE(runUntil(loop, [&] { return calls == 1; }));
    runOnce(loop);
    EXPECT_EQ(calls, 1);
    // The untriggered watcher remains, and the one created with true is gone after its call.
    EXPECT_EQ(loop.watcherCount(), count - 1);
}

TEST(EventWatcherTest, AsyncTriggeredWhileLoopSleeps) {
    EventLoop loop;
    std::atomic<bool> called{false};
    auto* async = loop.watchAsync([&] { called = true; });
    std::thread other([&] { async->trigger(); });
    ASSERT_TRUE(runUntil(loop, [&] { return called.load(); }));
    other.join();
}

TEST(EventWatcherTest, CallbackMayDeleteItsOwnWatcher) {
    EventLoop loop;
    size_t before = loop.watcherCount();
    EventWatcherTimer* self = nullptr;
    bool done = false;
    // The callback captures self by reference because the pointer is assigned after the closure
    // has been built; a copy would still be null.
    self = loop.watchTimer(
        0.001,
        [&](int) {
            // Set before the delete, since the watcher owns the callback and its captures go with
            // it.
            done = true;
            delete self;
        },
        true);
    ASSERT_TRUE(runUntil(loop, [&] { return done; }));
    EXPECT_EQ(loop.watcherCount(), before);
}

TEST(EventWatcherTest, SecondFailureOfAnIterationIsLogged) {
    // Keeps the message texts in memory. It is declared before the loop runs, so that a failure
    // logged during the iteration is caught.
    struct Capture : LogChannel {
        Capture() : LogChannel(Log::DEBUG, {}) {}
        void log(Log::level_t, const char*, unsigned, const std::string& msg) override {
            lines.push_back(msg);
        }
        std::vector<std::string> lines;
    } capture;
    EventLoop loop;
    Pipe p;
    p.put();
    // Both ready in the same iteration.
    loop.watchIO(p.fd[0], EV_READ, [](int) { throw std::runtime_error("first"); });
    loop.watchIO(p.fd[0], EV_READ, [](int) { throw std::runtime_error("second"); });
    std::string thrown;
    try {
        // One exception leaves run(), and the other can only be logged, as a single call cannot
        // throw both.
        loop.run();
    } catch (const std::runtime_error& e) {
        thrown = e.what();
    }
    ASSERT_FALSE(thrown.empty());
    ASSERT_EQ(capture.lines.size(), 1u);
    // The order in which the two watchers run is not fixed, so the logged text is expected to be
    // whichever one was not thrown.
    EXPECT_EQ(capture.lines[0],
              "Event callback failed: " + std::string(thrown == "first" ? "second" : "first"));
}

// Another thread deletes an I/O watcher that has a queued change. While its
// members are being destroyed (the callback's captures go last), the loop
// runs iterations: it must neither apply the change to the dying object nor
// start it, nor call it.
TEST(EventWatcherTest, IoWatcherDeletedOnAnotherThreadWithQueuedChangeIsNeverApplied) {
    EventLoop loop;
    Pipe p;
    std::mutex m;
    std::condition_variable cv;
    bool dying = false, iterated = false;
    std::atomic<int> calls{0};
    // A shared_ptr with a deleter calls it even for a null pointer, so this works as a hook on the
    // destruction of the callback's captures. The wait releases the mutex and has a time limit, so
    // that a failure cannot hang the deleting thread.
    std::shared_ptr<void> guard(nullptr, [&](void*) {
        std::unique_lock<std::mutex> lock(m);
        dying = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait), [&] { return iterated; });
    });
    auto* io = loop.watchIO(p.fd[0], 0, [guard, &calls](int) { ++calls; });
    // Drops the test's own reference. The callback's copy is now the last one, so the hook fires
    // inside the delete on the other thread.
    guard.reset();
    io->set(EV_READ);
    std::thread deleter([io] { delete io; });
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(
            cv.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait), [&] { return dying; }));
    }
    // From here until iterated is set, the watcher is half destroyed. The byte makes sure that a
    // watcher started by mistake would also be called.
    p.put();
    runOnce(loop);
    runOnce(loop);
    {
        std::lock_guard<std::mutex> lock(m);
        iterated = true;
    }
    cv.notify_all();
    deleter.join();
    runOnce(loop);  // libev would now look at a freed ev_io had it been started
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(loop.watcherCount(), 0u);
}

}  // namespace
