#include "Socket/ChunkQueue.h"

#include "Socket/WriterInterface.h"
#include "support/TestSupport.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records what the queue offers and takes up to `accept` bytes of it.
class FakeWriter : public WriterInterface {
public:
    ssize_t accept = -2;  // -2: everything offered
    std::vector<int> vectorCounts;
    std::vector<size_t> fileCounts;
    std::vector<off_t> fileOffsets;
    std::string got;

    ssize_t write(const void* d, size_t n) override {
        got.append(static_cast<const char*>(d), n);
        return ssize_t(n);
    }
    ssize_t writev(const iovec* v, int count) override {
        vectorCounts.push_back(count);
        std::string offered;
        for (int i = 0; i < count; ++i) offered.append(static_cast<const char*>(v[i].iov_base), v[i].iov_len);
        return take(offered);
    }
    ssize_t sendfile(int fd, off_t offset, size_t count) override {
        fileCounts.push_back(count);
        fileOffsets.push_back(offset);
        std::string buf(count, '\0');
        ssize_t r = ::pread(fd, buf.data(), count, offset);
        if (r < 0) return -1;
        buf.resize(size_t(r));
        return take(buf);
    }

private:
    ssize_t take(const std::string& offered) {
        size_t n =
            accept == -2 ? offered.size() : std::min(offered.size(), size_t(std::max<ssize_t>(accept, 0)));
        if (accept == -1) return -1;
        got.append(offered, 0, n);
        return ssize_t(n);
    }
};

// A file of `size` bytes of a known pattern; returns an open descriptor.
int patternFile(const qvtest::TempDir& dir, size_t size, std::string* content = nullptr) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char('a' + i % 26);
    if (content) *content = s;
    int fd = ::open(dir.write("f" + std::to_string(size), s).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    ::lseek(fd, 77, SEEK_SET);  // add() must rewind it
    return fd;
}

bool fdOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(ChunkQueueTest, SendOnEmptyQueueIsEagain) {
    ChunkQueue q;
    FakeWriter w;
    errno = 0;
    EXPECT_EQ(q.send(w), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(q.empty());
}

TEST(ChunkQueueTest, BatchesAtMost32Vectors) {
    ChunkQueue q;
    std::string expect;
    for (int i = 0; i < 40; ++i) {
        q.add(std::string(1, char('A' + i % 26)));
        expect += char('A' + i % 26);
    }
    FakeWriter w;
    EXPECT_EQ(q.send(w), 32);
    EXPECT_EQ(q.send(w), 8);
    EXPECT_EQ(w.vectorCounts, (std::vector<int>{32, 8}));
    EXPECT_EQ(w.got, expect);
    EXPECT_TRUE(q.empty());
}

TEST(ChunkQueueTest, PartialWritesKeepProgress) {
    ChunkQueue q;
    q.add(new std::string("0123456789"));
    q.add(new std::vector<uint8_t>{'a', 'b'});
    static const char mem[] = "xyz";
    q.add(mem, 3);
    FakeWriter w;
    w.accept = 5;
    EXPECT_EQ(q.send(w), 5);
    EXPECT_EQ(q.size(), 10u);
    w.accept = 7;  // the rest of the first chunk and all of the second
    EXPECT_EQ(q.send(w), 7);
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(w.vectorCounts.back(), 3);
    w.accept = 0;
    EXPECT_EQ(q.send(w), 0);
    EXPECT_EQ(q.size(), 3u);
    w.accept = -1;
    EXPECT_EQ(q.send(w), -1);
    EXPECT_EQ(q.size(), 3u);
    w.accept = -2;
    EXPECT_EQ(q.send(w), 3);
    EXPECT_EQ(w.got, "0123456789abxyz");
    EXPECT_TRUE(q.empty());
}

// The output of many queues is summed by their counters instead of a walk:
// each counter must follow every way bytes come and go, or a user's budget
// drifts.
TEST(ChunkQueueTest, TalliesFollowAddsWritesMovesAndClears) {
    auto user = std::make_shared<std::atomic<size_t>>(0), all = std::make_shared<std::atomic<size_t>>(0);
    ChunkQueue q, other;
    q.add(std::string("before"));
    q.tallyInto(user, all);
    EXPECT_EQ(user->load(), 6u);
    q.add(new std::string("0123456789"));
    q.prepend(std::string("ab"));
    EXPECT_EQ(all->load(), 18u);
    FakeWriter w;
    w.accept = 5;
    q.send(w);
    EXPECT_EQ(user->load(), 13u);
    other.add(std::string("xyz"));
    q.add(other);
    EXPECT_EQ(all->load(), 16u);
    other.tallyInto(user);
    other.add(q);
    EXPECT_EQ(user->load(), 16u);
    EXPECT_EQ(all->load(), 0u);
    {
        ChunkQueue moved(std::move(other));
        EXPECT_EQ(user->load(), 0u);
    }
    q.add(std::string("four"));
    q.tallyInto(nullptr);
    EXPECT_EQ(all->load(), 0u);
    q.tallyInto(user, all);
    q.clear();
    EXPECT_EQ(user->load(), 0u);
    EXPECT_EQ(all->load(), 0u);
}

TEST(ChunkQueueTest, FileRangeGoesAloneInSteps) {
    qvtest::TempDir dir;
    std::string content;
    int fd = patternFile(dir, 5000, &content);
    ChunkQueue q;
    q.add("abc");
    EXPECT_EQ(q.add(fd, 5000), 5000u);
    q.add("x");
    EXPECT_EQ(q.size(), 5004u);
    EXPECT_FALSE(q.isCompressable());
    FakeWriter w;
    EXPECT_EQ(q.send(w), 3);
    EXPECT_EQ(q.send(w), 2048);
    EXPECT_EQ(q.send(w), 2048);
    EXPECT_TRUE(fdOpen(fd));
    EXPECT_EQ(q.send(w), 904);
    EXPECT_FALSE(fdOpen(fd));
    EXPECT_EQ(q.send(w), 1);
    EXPECT_EQ(w.fileCounts, (std::vector<size_t>{2048, 2048, 904}));
    EXPECT_EQ(w.fileOffsets, (std::vector<off_t>{0, 2048, 4096}));
    EXPECT_EQ(w.got, "abc" + content + "x");
    EXPECT_TRUE(q.empty());
}

TEST(ChunkQueueTest, ExhaustedChunksDoNotStallTheQueue) {
    qvtest::TempDir dir;
    int fd = patternFile(dir, 10);
    int emptyFd = patternFile(dir, 3);
    ChunkQueue q;
    q.add(new std::string());
    q.add(emptyFd, 0);
    q.add(fd, 10);
    EXPECT_FALSE(q.empty());
    FakeWriter w;
    EXPECT_EQ(q.send(w), 10);
    EXPECT_FALSE(fdOpen(emptyFd));
    EXPECT_FALSE(fdOpen(fd));
    EXPECT_TRUE(q.empty());
}

TEST(ChunkQueueTest, AddQueueMovesChunksAndOwnership) {
    qvtest::TempDir dir;
    int fd = patternFile(dir, 100);
    ChunkQueue a, b;
    a.add("head");
    b.add(new std::string("0123456789"));
    b.add(fd, 100);
    FakeWriter w;
    w.accept = 4;
    b.send(w);  // b keeps 6 + 100
    EXPECT_EQ(a.add(b), 106u);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(a.size(), 110u);
    b.clear();  // must not close what a now owns
    EXPECT_TRUE(fdOpen(fd));
    {
        ChunkQueue moved(std::move(a));
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(moved.size(), 110u);
        ChunkQueue assigned;
        assigned.add("old");
        assigned = std::move(moved);
        EXPECT_EQ(assigned.size(), 110u);
    }
    EXPECT_FALSE(fdOpen(fd));
}

// A notice is due exactly when the bytes queued before it are written, or
// when they can no longer be (cleared, moved away and destroyed); the write
// that finishes them makes the call, not a later one.
TEST(ChunkQueueTest, NoticeComesWhenEverythingBeforeItIsGone) {
    int calls = 0;
    ChunkQueue q;
    q.add("0123456789");
    q.addNotice([&] { ++calls; });
    q.add("tail");
    EXPECT_EQ(q.size(), 14u);
    FakeWriter w;
    w.accept = 9;
    q.send(w);
    EXPECT_EQ(calls, 0);
    w.accept = 1;
    q.send(w);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(q.size(), 4u);

    // A notice alone in an otherwise written queue fires at that write.
    q.addNotice([&] { ++calls; });
    w.accept = -2;
    q.send(w);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(w.got, "0123456789tail");

    // Output that is dropped unsent notifies too, once, wherever it went.
    q.add("x");
    q.addNotice([&] { ++calls; });
    q.clear();
    EXPECT_EQ(calls, 3);
    {
        ChunkQueue other;
        other.add("y");
        other.addNotice([&] { ++calls; });
        q.add(other);
        other.clear();
        EXPECT_EQ(calls, 3);
    }
    {
        ChunkQueue moved(std::move(q));
        EXPECT_EQ(calls, 3);
    }
    EXPECT_EQ(calls, 4);
}

// The bytes go, the notices stay uncalled and in order: they come due
// only where the queue they move to is written.
TEST(ChunkQueueTest, DropBytesKeepsTheNoticesForLater) {
    std::string order;
    ChunkQueue q;
    q.add("abc");
    q.addNotice([&] { order += '1'; });
    q.add(std::string(100, 'x'));
    q.addNotice([&] { order += '2'; });
    q.dropBytes();
    EXPECT_EQ(order, "");
    EXPECT_EQ(q.size(), 0u);
    EXPECT_FALSE(q.empty());

    ChunkQueue out;
    out.add("head");
    out.add(q);
    out.add("tail");
    FakeWriter w;
    w.accept = 3;
    out.send(w);
    EXPECT_EQ(order, "");
    w.accept = 1;
    out.send(w);
    EXPECT_EQ(order, "12");
    EXPECT_EQ(out.size(), 4u);
}

TEST(ChunkQueueTest, PrependGoesFirstAndClearClosesUnsentFiles) {
    qvtest::TempDir dir;
    int fd = patternFile(dir, 10);
    ChunkQueue q;
    q.add("body");
    q.prepend("head:");
    q.prepend(new std::string(">"));
    FakeWriter w;
    q.send(w);
    EXPECT_EQ(w.got, ">head:body");
    q.add(fd, 10);
    q.clear();
    EXPECT_FALSE(fdOpen(fd));
    EXPECT_TRUE(q.empty());
}

std::vector<uint8_t> drain(ChunkQueue& q) {
    FakeWriter w;
    while (q.send(w) > 0) {
    }
    return std::vector<uint8_t>(w.got.begin(), w.got.end());
}

TEST(ChunkQueueTest, CompressEmptyAndKnownBytes) {
    ChunkQueue empty;
    ASSERT_TRUE(empty.compress());
    EXPECT_EQ(drain(empty),
              (std::vector<uint8_t>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    ChunkQueue abc;
    abc.add("abc");
    ASSERT_TRUE(abc.compress());
    EXPECT_EQ(drain(abc), (std::vector<uint8_t>{0x1F, 0x8B, 8,    0,    0,    0,    0,    0, 0, 3, 0x4B, 0x4C,
                                                0x4A, 0x06, 0x00, 0xC2, 0x41, 0x24, 0x35, 3, 0, 0, 0}));
}

TEST(ChunkQueueTest, CompressTakesOnlyTheUnsentTail) {
    ChunkQueue q;
    q.add("XXabc");
    FakeWriter w;
    w.accept = 2;
    q.send(w);
    ASSERT_TRUE(q.compress());
    ChunkQueue abc;
    abc.add("abc");
    abc.compress();
    EXPECT_EQ(drain(q), drain(abc));
}

TEST(ChunkQueueTest, CompressRefusesFileRangesAndKeepsTheQueue) {
    qvtest::TempDir dir;
    int fd = patternFile(dir, 10);
    ChunkQueue q;
    q.add("abc");
    q.add(fd, 10);
    EXPECT_FALSE(q.compress());
    EXPECT_EQ(q.size(), 13u);
    EXPECT_TRUE(fdOpen(fd));
}

// Adding b to a locked a, then b; moving b into a locked b, then a. Two
// threads doing both between the same queues deadlocked. The race runs in a
// child process, so a deadlock fails the test instead of hanging it.
TEST(ChunkQueueTest, OppositeLockOrdersOfAddAndMoveDeadlocked) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ChunkQueue a, b;
        constexpr int ROUNDS = 200000;
        std::thread adder([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                b.add(std::string("x"));
                a.add(b);
            }
        });
        std::thread mover([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                b.add(std::string("y"));
                a = std::move(b);
            }
        });
        adder.join();
        mover.join();
        a.clear();
        b.clear();
        _exit(0);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "deadlock between add() and move assignment";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
