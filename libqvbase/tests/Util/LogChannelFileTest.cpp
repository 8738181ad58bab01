/*
 * Checks a log channel that appends to a file: the line format, the mode of new files, reopening
 * after rotation and writes from many threads. A channel registers itself with Log when built, so
 * a plain Log::log() call reaches it, and the tests then read the file back line by line. For a
 * rotation the file or its directory is renamed first and reOpen() called afterwards; until then
 * the channel still holds the old file.
 */
#include "Util/LogChannelFile.h"

#include "support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(qvtest::readFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The descriptor this process has open on path, -1 when none.
int fdOpenOn(const std::string& path) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Entries can vanish during the walk, so an unreadable link counts as no match instead of
        // throwing. The link shows a file's current name: after a rename the old path matches
        // nothing until a new file is opened there.
        if (std::filesystem::read_symlink(e.path(), ec) == path) return std::stoi(e.path().filename());
    }
    return -1;
}

// The umask belongs to the whole process, so the destructor restores it for the tests that follow.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : _old(umask(m)) {}
    ~UmaskGuard() { umask(_old); }

private:
    mode_t _old;
};

std::string today() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[16];
    strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

TEST(LogChannelFileTest, LineFormatAppendingAndMode) {
    UmaskGuard u(022);
    qvtest::TempDir dir;
    std::string path = dir.write("app.log", "earlier line\n");
    chmod(path.c_str(), 0600);
    std::string fresh = dir.file("fresh.log");
    // The date is taken on both sides of the log call; if midnight falls between them, the
    // comparison below is skipped.
    std::string before = today();
    {
        LogChannelFile existing(path, Log::INFO, {});
        LogChannelFile created(fresh, Log::INFO, {});
        Log::log(Log::INFO, 0, nullptr, 0, "Started");
    }
    std::string after = today();
    auto l = lines(path);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "earlier line");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        l[1], m, std::regex(R"(\[(\d+)\] \[(\d{4}-\d\d-\d\d) \d\d:\d\d:\d\d\.\d{6}\] \[INFO\] Started)")))
        << l[1];
    EXPECT_EQ(std::stoi(m[1]), getpid());
    if (before == after) {
        EXPECT_EQ(m[2], before);
    }
    EXPECT_EQ(qvtest::fileMode(fresh), 0600u);
    EXPECT_EQ(lines(fresh).size(), 1u);
}

TEST(LogChannelFileTest, MissingDirectoryRaisesAndLeavesNothingRegistered) {
    qvtest::TempDir dir;
    std::string path = dir.file("no/such/dir/app.log");
    // The channel dies with the exception, and an entry left in the list would point at a dead
    // object that the next log call would use.
    size_t registered = Log::channels.size();
    try {
        LogChannelFile channel(path, Log::INFO, {});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Can't open log file '" + path + "' for writing: No such file or directory");
    }
    EXPECT_EQ(Log::channels.size(), registered);
}

TEST(LogChannelFileTest, RotationKeepsDescriptorNumberAndCallsCallbacksInOrder) {
    UmaskGuard u(022);
    qvtest::TempDir dir;
    std::string path = dir.file("app.log"), rotated = dir.file("app.log.1");
    LogChannelFile channel(path, Log::INFO, {});
    std::vector<std::pair<std::string, int>> calls;
    channel.reOpenCallback([&](int fd) { calls.emplace_back("first", fd); });
    channel.reOpenCallback([&](int fd) { calls.emplace_back("second", fd); });
    int fd = fdOpenOn(path);
    ASSERT_GE(fd, 0);

    Log::log(Log::INFO, 0, nullptr, 0, "before");
    // Renaming comes first: the descriptor follows the file, so the closing message lands in
    // app.log.1 and reOpen() finds the path free for a new file.
    ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
    ASSERT_TRUE(channel.reOpen());
    Log::log(Log::INFO, 0, nullptr, 0, "after");

    // The new file takes over the old descriptor number, so code that stored the number keeps
    // writing to the right place.
    EXPECT_EQ(fdOpenOn(path), fd);
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, int>>{{"first", fd}, {"second", fd}}));
    auto old = lines(rotated), now = lines(path);
    ASSERT_EQ(old.size(), 2u);
    EXPECT_TRUE(old[0].ends_with("[INFO] before"));
    EXPECT_TRUE(old[1].ends_with("[INFO] Closing log file for rotation"));
    ASSERT_EQ(now.size(), 2u);
    EXPECT_TRUE(now[0].ends_with("[INFO] Opened new log file after rotation"));
    EXPECT_TRUE(now[1].ends_with("[INFO] after"));
    EXPECT_EQ(qvtest::fileMode(path), 0600u);
}

TEST(LogChannelFileTest, FailedReOpenReportsAndKeepsWritingToOldFile) {
    qvtest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0700), 0);
    std::string path = dir.file("logs/app.log");
    LogChannelFile channel(path, Log::INFO, {});
    bool called = false;
    channel.reOpenCallback([&](int) { called = true; });
    // The directory goes away, so the path cannot be created again.
    ASSERT_EQ(rename(dir.file("logs").c_str(), dir.file("old").c_str()), 0);
    EXPECT_FALSE(channel.reOpen());
    Log::log(Log::INFO, 0, nullptr, 0, "still here");
    EXPECT_FALSE(called);
    // Both the error and the next message went through the old descriptor, which stays valid
    // although the directory has moved.
    auto old = lines(dir.file("old/app.log"));
    ASSERT_EQ(old.size(), 2u);
    EXPECT_TRUE(
        old[0].ends_with("[ERR] Re-opening log file '" + path + "' failed: No such file or directory"))
        << old[0];
    EXPECT_TRUE(old[1].ends_with("[INFO] still here"));
}

TEST(LogChannelFileTest, ConcurrentWritersNeverTearLines) {
    // Two channels on one file stand for a supervisor and its worker sharing
    // the log; threads also call the channels directly, bypassing the
    // front end's serialisation.
    qvtest::TempDir dir;
    std::string path = dir.file("app.log");
    LogChannelFile a(path, Log::DEBUG, {}), b(path, Log::DEBUG, {});
    const int threads = 8, perThread = 2000;
    // A fixed run of 100 characters at the end lets the pattern below notice a line cut short or
    // mixed with another.
    const std::string pad(100, 'p');
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                std::string msg = "t" + std::to_string(t) + " n" + std::to_string(i) + " " + pad;
                if (i % 3 == 0)
                    Log::log(Log::INFO, 0, "w.cpp", 1, msg);  // reaches both channels
                else
                    (i % 3 == 1 ? a : b).log(Log::INFO, "w.cpp", 1, msg);
            }
        });
    for (auto& th : pool) th.join();

    std::regex re(
        R"(\[\d+\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[w\.cpp:1\] \[INFO\] t(\d+) n(\d+) p{100})");
    std::map<std::pair<int, int>, int> seen;
    size_t count = 0;
    for (const auto& l : lines(path)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, re)) << l;
        ++seen[{std::stoi(m[1]), std::stoi(m[2])}];
        ++count;
    }
    // Every third message goes to both channels and makes two lines. For i = 0, 3, ... 1998 that
    // is (2000 + 2) / 3 = 667 extra lines a thread, so 8 * 2667 = 21336 in all.
    EXPECT_EQ(count, size_t(threads) * (perThread + (perThread + 2) / 3));
    // Looking up a lost message creates an entry of 0, so a loss fails here with its thread and
    // number, as a duplicate does.
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i) ASSERT_EQ((seen[{t, i}]), i % 3 == 0 ? 2 : 1) << t << " " << i;
}

}  // namespace
