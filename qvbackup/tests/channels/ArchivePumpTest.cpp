#include "channels/ArchivePump.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/WatcherPtr.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Channels::ArchivePump;

struct Pump {
    EventLoop loop;
    std::vector<std::string> failures;
    std::unique_ptr<ArchivePump> pump;
    UniqueFd tool;

    Pump(int file, ArchivePump::Direction direction,
         Channels::FileFlusher::Calls calls = Channels::FileFlusher::defaultCalls()) {
        pump = std::make_unique<ArchivePump>(
            loop, file, direction, "archive", [this](const std::string& text) { failures.push_back(text); },
            std::move(calls));
        tool = pump->takeToolEnd();
        // The test plays the tool on the loop's own thread.
        fcntl(tool.get(), F_SETFL, fcntl(tool.get(), F_GETFL) | O_NONBLOCK);
        pump->start();
    }
    // The tool's end, to the pump's answer (which may come later, on the
    // loop).
    bool ended() {
        std::optional<bool> result;
        pump->toolEnded([&result](bool ok) { result = ok; });
        EXPECT_TRUE(qvtest::runUntil(
            loop, [&] { return result.has_value(); }, 60));
        return result.value_or(false);
    }
};

// What the tool writes reaches the file; what a process that kept the tool's
// end writes after the tool's end does not, and does not hold the pump. A
// file the kernel will not splice into (appending) takes the same bytes
// through the buffer.
TEST(ArchivePump, TakesWhatThePipeHoldsAtTheToolsEndAndNoMore) {
    for (int append : {0, O_APPEND}) {
        SCOPED_TRACE(append);
        qvtest::TempDir dir;
        UniqueFd file(open(dir.file("archive").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | append, 0600));
        ASSERT_TRUE(file.valid());
        Pump p(file.get(), ArchivePump::Direction::intoFile);
        const std::string first(3000000, 'a');
        size_t written = 0;
        ASSERT_TRUE(qvtest::runUntil(
            p.loop,
            [&] {
                ssize_t n = write(p.tool.get(), first.data() + written, first.size() - written);
                if (n > 0) written += size_t(n);
                return written == first.size();
            },
            60));
        // The rest is still in the pipe: the tool has ended, the holder has not.
        ASSERT_EQ(write(p.tool.get(), "tail", 4), 4);
        EXPECT_TRUE(p.ended());
        EXPECT_TRUE(qvtest::readFile(dir.file("archive")) == first + "tail");
        EXPECT_EQ(p.pump->bytes(), first.size() + 4);
        EXPECT_EQ(write(p.tool.get(), "later", 5), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_EQ(qvtest::readFile(dir.file("archive")).size(), first.size() + 4);
        EXPECT_TRUE(p.failures.empty());
    }
}

// A storage that takes nothing (full): the first failed write fails the run,
// once, with the reason; the tool's end then reports the failure too.
TEST(ArchivePump, AFailedWriteFailsOnce) {
    UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    Pump p(full.get(), ArchivePump::Direction::intoFile);
    ASSERT_EQ(write(p.tool.get(), "data", 4), 4);
    ASSERT_TRUE(qvtest::runUntil(
        p.loop, [&] { return !p.failures.empty(); }, 60));
    qvtest::runUntil(
        p.loop, [] { return false; }, 0.1);
    EXPECT_EQ(p.failures, std::vector<std::string>{"Failed to write the archive: No space left on device"});
    EXPECT_FALSE(p.ended());
    EXPECT_EQ(p.pump->error(), "Failed to write the archive: No space left on device");
    // Data the loop has not moved yet: the failure shows at the tool's end.
    Pump again(full.get(), ArchivePump::Direction::intoFile);
    ASSERT_EQ(write(again.tool.get(), "data", 4), 4);
    EXPECT_FALSE(again.ended());
    EXPECT_EQ(again.pump->error(), "Failed to write the archive: No space left on device");
    EXPECT_TRUE(again.failures.empty());
}

// A restore's archive is fed whole into the pipe, which closes at its end;
// a tool that stops reading leaves the pump waiting, not the loop.
TEST(ArchivePump, FeedsTheArchiveAndEndsIt) {
    qvtest::TempDir dir;
    const std::string content(1 << 20, 'z');
    dir.write("archive", content);
    UniqueFd file(open(dir.file("archive").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    Pump p(file.get(), ArchivePump::Direction::fromFile);
    std::string got;
    bool ended = false;
    char block[65536];
    ASSERT_TRUE(qvtest::runUntil(
        p.loop,
        [&] {
            ssize_t n;
            while ((n = read(p.tool.get(), block, sizeof(block))) > 0) got.append(block, size_t(n));
            ended = n == 0;
            return ended;
        },
        60));
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
    EXPECT_TRUE(p.ended());

    // A reader that never reads: one event moves at most the pipe's room.
    Pump stalled(file.get(), ArchivePump::Direction::fromFile);
    ASSERT_EQ(lseek(file.get(), 0, SEEK_SET), 0);
    qvtest::runUntil(
        stalled.loop, [] { return false; }, 0.2);
    EXPECT_LE(stalled.pump->bytes(), uint64_t(fcntl(stalled.tool.get(), F_GETPIPE_SZ)));
    EXPECT_TRUE(stalled.ended());
    EXPECT_TRUE(stalled.failures.empty());
}

// The write-back every few MiB and the flush at the end wait for the disk
// (block allocation on a busy file system): they run on a thread of the
// pump's own, and the loop goes on serving others while they wait. Here both
// block until the test lets them go; a timer of the loop still fires, and
// the tool's end is answered only after the flush.
TEST(ArchivePump, TheFlushesWaitOffTheLoopThread) {
    qvtest::TempDir dir;
    UniqueFd file(open(dir.file("archive").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> writeBacks{0};
        std::atomic<int> flushes{0};
        std::atomic<bool> onLoopThread{false};
        std::thread::id loopThread = std::this_thread::get_id();
        void wait() {
            if (std::this_thread::get_id() == loopThread) onLoopThread = true;
            std::unique_lock<std::mutex> lock(mutex);
            opened.wait(lock, [this] { return open; });
        }
    };
    // Shared with the flusher's thread, which may outlive the pump.
    auto gate = std::make_shared<Gate>();
    Channels::FileFlusher::Calls calls{[gate](int, uint64_t, uint64_t) {
                                           ++gate->writeBacks;
                                           gate->wait();
                                           return 0;
                                       },
                                       [gate](int) {
                                           ++gate->flushes;
                                           gate->wait();
                                           return 0;
                                       }};
    Pump p(file.get(), ArchivePump::Direction::intoFile, calls);
    const std::string data(20 << 20, 'd');
    size_t written = 0;
    ASSERT_TRUE(qvtest::runUntil(
        p.loop,
        [&] {
            ssize_t n = write(p.tool.get(), data.data() + written, data.size() - written);
            if (n > 0) written += size_t(n);
            return written == data.size();
        },
        60));
    EXPECT_GE(gate->writeBacks.load(), 1);
    std::optional<bool> result;
    p.pump->toolEnded([&result](bool ok) { result = ok; });
    // The loop serves a timer while the flush is held.
    bool ticked = false;
    WatcherPtr<EventWatcherTimer> tick(p.loop.watchTimer(
        0.01, [&ticked](int) { ticked = true; }, false, true));
    EXPECT_TRUE(qvtest::runUntil(
        p.loop, [&] { return ticked; }, 60));
    // Held behind the write-back the thread waits in.
    EXPECT_FALSE(result.has_value());
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    EXPECT_TRUE(qvtest::runUntil(
        p.loop, [&] { return result.has_value(); }, 60));
    EXPECT_EQ(result, std::optional<bool>(true));
    EXPECT_EQ(gate->flushes.load(), 1);
    EXPECT_FALSE(gate->onLoopThread.load());
    EXPECT_EQ(qvtest::readFile(dir.file("archive")).size(), data.size());
}

}  // namespace
