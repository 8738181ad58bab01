#include "channels/ArchivePump.h"

#include "Util/EventLoop.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Channels::ArchivePump;

struct Pump {
    EventLoop loop;
    std::vector<std::string> failures;
    std::unique_ptr<ArchivePump> pump;
    UniqueFd tool;

    Pump(int file, ArchivePump::Direction direction) {
        pump = std::make_unique<ArchivePump>(loop, file, direction, "archive",
                                             [this](const std::string& text) { failures.push_back(text); });
        tool = pump->takeToolEnd();
        // The test plays the tool on the loop's own thread.
        fcntl(tool.get(), F_SETFL, fcntl(tool.get(), F_GETFL) | O_NONBLOCK);
        pump->start();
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
        EXPECT_TRUE(p.pump->toolEnded());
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
    EXPECT_FALSE(p.pump->toolEnded());
    EXPECT_EQ(p.pump->error(), "Failed to write the archive: No space left on device");
    // Data the loop has not moved yet: the failure shows at the tool's end.
    Pump again(full.get(), ArchivePump::Direction::intoFile);
    ASSERT_EQ(write(again.tool.get(), "data", 4), 4);
    EXPECT_FALSE(again.pump->toolEnded());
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
    EXPECT_TRUE(p.pump->toolEnded());

    // A reader that never reads: one event moves at most the pipe's room.
    Pump stalled(file.get(), ArchivePump::Direction::fromFile);
    ASSERT_EQ(lseek(file.get(), 0, SEEK_SET), 0);
    qvtest::runUntil(
        stalled.loop, [] { return false; }, 0.2);
    EXPECT_LE(stalled.pump->bytes(), uint64_t(fcntl(stalled.tool.get(), F_GETPIPE_SZ)));
    EXPECT_TRUE(stalled.pump->toolEnded());
    EXPECT_TRUE(stalled.failures.empty());
}

}  // namespace
