// The watch of a root backup's tool: a tool held on a file of hers (in an
// open that never returns, as restic's open of a FIFO she swapped in) is
// ended and the file and her part named; a tool that makes progress, or
// waits on something outside the backup, is left alone; one that reads her
// file slowly is ended once her share is spent. What counts is the file's
// owner, not the tree it lies in: her file in root's directory is hers, a
// file of root's in her part is root's.
#include "guards/StallWatch.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(StallWatchTest, AToolHeldOnHerFileIsEndedAndHerPartNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    qvtest::TempDir dir;
    for (const char* d : {"base", "base/her", "base/roots", "outside"})
        std::filesystem::create_directory(dir.file(d));
    for (const char* fifo : {"base/her/fifo", "base/roots/fifo", "outside/fifo"})
        ASSERT_EQ(mkfifo(dir.file(fifo).c_str(), 0644), 0);
    std::ofstream(dir.file("base/her/file")) << "data";
    ASSERT_EQ(mkfifo(dir.file("base/roots/hers").c_str(), 0644), 0);
    for (const char* hers : {"base/her", "base/her/fifo", "base/her/file", "base/roots/hers"})
        ASSERT_EQ(lchown(dir.file(hers).c_str(), 65534, 65534), 0);
    const auto stallTime = StallWatch::stallTime;
    StallWatch::stallTime = 300ms;
    struct Row {
        const char* name;
        std::string open;  // the file the tool opens, then reads again and again
        bool blocks;       // the open never returns
        std::optional<StallWatch::Stall> stall;
    } rows[] = {
        {"her FIFO, opened without O_NONBLOCK", dir.file("base/her/fifo"), true,
         StallWatch::Stall{"her/fifo", "her", "", 65534}},
        {"her FIFO in root's directory: hers all the same", dir.file("base/roots/hers"), true,
         StallWatch::Stall{"roots/hers", "", "", 65534}},
        {"a FIFO of root's own: the file alone", dir.file("base/roots/fifo"), true,
         StallWatch::Stall{"roots/fifo", "", "", std::nullopt}},
        {"her file read again and again", dir.file("base/her/file"), false, std::nullopt},
        {"a FIFO outside the base: the time-out's", dir.file("outside/fifo"), true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int base = open(dir.file("base").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(base, 0);
        const pid_t tool = fork();
        ASSERT_GE(tool, 0);
        if (tool == 0) {
            const int fd = open(row.open.c_str(), O_RDONLY | O_CLOEXEC);
            char byte;
            const auto end = std::chrono::steady_clock::now() + 1500ms;
            while (fd >= 0 && std::chrono::steady_clock::now() < end) (void)pread(fd, &byte, 1, 0);
            _exit(0);
        }
        StallWatch watch(base, 1, {"her"});
        close(base);
        watch.start(tool);
        // Ended by the watch, or by itself after its reads; a generous bound.
        siginfo_t info{};
        const auto deadline = std::chrono::steady_clock::now() + (row.stall ? 30s : 3s);
        while (std::chrono::steady_clock::now() < deadline) {
            info = {};
            ASSERT_EQ(waitid(P_PID, id_t(tool), &info, WEXITED | WNOHANG | WNOWAIT), 0);
            if (info.si_pid != 0) break;
            std::this_thread::sleep_for(20ms);
        }
        const std::optional<StallWatch::Stall> stall = watch.stop();
        kill(tool, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(tool, &status, 0), tool);
        ASSERT_EQ(stall.has_value(), row.stall.has_value());
        if (row.stall) {
            EXPECT_EQ(stall->file, row.stall->file);
            EXPECT_EQ(stall->part, row.stall->part);
            EXPECT_EQ(stall->owner, row.stall->owner);
            EXPECT_TRUE(WIFSIGNALED(status));
        } else if (!row.blocks) {
            EXPECT_TRUE(WIFEXITED(status));
        }
    }
    EXPECT_EQ(StallWatch::leftOutWhy("her/fifo", "her"),
              "the tool made no progress on her/fifo for 1 s: not stored");
    StallWatch::stallTime = stallTime;
}

// A file of hers that answers, a byte at a time: the tool makes progress,
// so only her share of the job's time ends it; the same trickle of root's
// own is counted against root's tree and ends the tool too, naming the file
// alone; her file read at a disk's speed costs no share.
TEST(StallWatchTest, SlowReadsPastTheirOwnersShareEndTheTool) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    qvtest::TempDir dir;
    for (const char* d : {"base", "base/her", "base/roots"}) std::filesystem::create_directory(dir.file(d));
    for (const char* fifo : {"base/her/fifo", "base/roots/fifo"})
        ASSERT_EQ(mkfifo(dir.file(fifo).c_str(), 0644), 0);
    {
        std::ofstream big(dir.file("base/her/big"));
        big << std::string(size_t(4) << 20, 'x');
    }
    for (const char* hers : {"base/her", "base/her/fifo", "base/her/big"})
        ASSERT_EQ(lchown(dir.file(hers).c_str(), 65534, 65534), 0);
    struct Row {
        const char* name;
        const char* file;
        bool trickle;  // fed a byte every 50 ms, else read at speed
        std::optional<StallWatch::Stall> stall;
    } rows[] = {
        {"her trickle", "base/her/fifo", true,
         StallWatch::Stall{"her/fifo", "her", StallWatch::pastShareWhy("her/fifo", 1s), 65534}},
        {"a trickle of root's own", "base/roots/fifo", true,
         StallWatch::Stall{"roots/fifo", "", StallWatch::pastShareWhy("it", 1s), std::nullopt}},
        {"her file at speed", "base/her/big", false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int base = open(dir.file("base").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(base, 0);
        const std::string path = dir.file(row.file);
        const pid_t tool = fork();
        ASSERT_GE(tool, 0);
        if (tool == 0) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            static char buffer[65536];
            const auto end = std::chrono::steady_clock::now() + 4s;
            off_t at = 0;
            while (fd >= 0 && std::chrono::steady_clock::now() < end) {
                const ssize_t n = row.trickle ? read(fd, buffer, 1) : pread(fd, buffer, sizeof buffer, at);
                if (row.trickle && n <= 0) break;
                at = n > 0 ? (at + n) % (off_t(4) << 20) : 0;
            }
            _exit(0);
        }
        StallWatch watch(base, 1, {"her"}, 1s);
        close(base);
        watch.start(tool);
        const int feed = row.trickle ? open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        siginfo_t info{};
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            info = {};
            ASSERT_EQ(waitid(P_PID, id_t(tool), &info, WEXITED | WNOHANG | WNOWAIT), 0);
            if (info.si_pid != 0) break;
            if (feed >= 0) (void)!write(feed, "x", 1);
            std::this_thread::sleep_for(50ms);
        }
        if (feed >= 0) close(feed);
        const std::optional<StallWatch::Stall> stall = watch.stop();
        kill(tool, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(tool, &status, 0), tool);
        ASSERT_EQ(stall.has_value(), row.stall.has_value());
        if (row.stall) {
            EXPECT_EQ(stall->file, row.stall->file);
            EXPECT_EQ(stall->part, row.stall->part);
            EXPECT_EQ(stall->why, row.stall->why);
            EXPECT_EQ(stall->owner, row.stall->owner);
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            EXPECT_TRUE(WIFEXITED(status));
        }
    }
    EXPECT_EQ(
        StallWatch::pastShareWhy("her/fifo", 1500ms),
        "the tool read her/fifo too slowly: the tree's share of the job's time (2 s) is spent: not stored");
}

// What a run the watch ended leaves out next: the owner's entries, all at
// once (her ten directories cost one run), never another account's; a
// later file of hers alone; root's own file alone, the ninth failing the
// job.
TEST(StallWatchTest, AStallLeavesOutItsOwnersEntriesOnce) {
    using LeftOut = PreStartResult::LeftOut;
    PreStartResult found;
    found.parts = {"bk1", "bk2"};
    found.leftOut = {{"tmp/d3/holed", "sparse: not stored", false},
                     {"bk2/site/big", "sparse: not stored", false}};
    for (int d = 0; d < 10; ++d) found.owned[1001].entries.push_back({"tmp/d" + std::to_string(d), {}, true});
    found.owned[1001].entries.push_back({"bk2/site/team/hers", {}, false});
    found.owned[1001].entries.push_back({"bk1", {}, true});
    found.owned[1002].entries.push_back({"bk2", {}, true});
    StallWatch::Counts stalls;
    std::string error;
    const auto stallTime = StallWatch::stallTime;
    StallWatch::stallTime = 1s;
    const std::string why = "the tool made no progress on tmp/d7/leased for 1 s: not stored";
    ASSERT_TRUE(StallWatch::leaveOut({"tmp/d7/leased", "", "", 1001}, found, stalls, "Restic", 1, error));
    EXPECT_EQ(found.parts, std::vector<std::string>{"bk2"});
    std::vector<std::string> lines;
    for (const LeftOut& entry : found.leftOut) lines.push_back(entry.line());
    std::vector<std::string> expected = {"bk2/site/big (sparse: not stored)"};
    for (int d = 0; d < 10; ++d) expected.push_back("tmp/d" + std::to_string(d) + " (" + why + ")");
    expected.push_back("bk2/site/team/hers (" + why + ")");
    expected.push_back("bk1 (" + why + ")");
    EXPECT_EQ(lines, expected);

    // Hers again (a file the walk did not name): that file alone, a few
    // times; never his tree.
    for (size_t i = 0; i < StallWatch::maxStalledFiles; ++i)
        ASSERT_TRUE(StallWatch::leaveOut({"bk2/site/new" + std::to_string(i), "bk2", "", 1001}, found, stalls,
                                         "Restic", 1, error));
    EXPECT_EQ(found.leftOut.back().line(),
              "bk2/site/new7 (the tool made no progress on bk2/site/new7 for 1 s: not stored)");
    EXPECT_EQ(found.parts, std::vector<std::string>{"bk2"});
    EXPECT_FALSE(StallWatch::leaveOut({"bk2/site/new8", "bk2", "", 1001}, found, stalls, "Restic", 1, error));
    EXPECT_EQ(error, "Restic made no progress on bk2/site/new8 of uid 1001 (jobId: 1)");

    // Root's own: the file alone, eight times; the ninth fails the job.
    error.clear();
    for (size_t i = 0; i < StallWatch::maxStalledFiles; ++i)
        ASSERT_TRUE(StallWatch::leaveOut(
            {"etc/slow" + std::to_string(i), "", StallWatch::pastShareWhy("it", 2s), std::nullopt}, found,
            stalls, "Borg", 1, error));
    EXPECT_EQ(
        found.leftOut.back().line(),
        "etc/slow7 (the tool read it too slowly: the tree's share of the job's time (2 s) is spent: not "
        "stored)");
    EXPECT_FALSE(StallWatch::leaveOut({"etc/slow8", "", "", std::nullopt}, found, stalls, "Borg", 1, error));
    EXPECT_EQ(error, "Borg made no progress on etc/slow8 (jobId: 1)");
    StallWatch::stallTime = stallTime;
}

// Where the tool reads listed entries, a file of hers that no walk named
// turns the listing on instead of counting: her first stall on one (with
// her entries) or her next; only one met after that counts among the few.
TEST(StallWatchTest, HerUnnamedFileTurnsTheListingOnRatherThanCount) {
    const auto stallTime = StallWatch::stallTime;
    StallWatch::stallTime = 1s;
    std::string error;
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "her first stall on a named file" : "her first stall on a new one");
        PreStartResult found;
        found.owned[1001].entries.push_back({"tmp/d0", {}, true});
        StallWatch::Counts stalls;
        ASSERT_TRUE(StallWatch::leaveOut({named ? "tmp/d0/f" : "tmp/n1", "", "", 1001}, found, stalls,
                                         "Restic", 1, error, true));
        EXPECT_EQ(found.listed, !named);
        EXPECT_EQ(found.owned[1001].why, "the tool made no progress on " +
                                             std::string(named ? "tmp/d0/f" : "tmp/n1") +
                                             " for 1 s: not stored");
        ASSERT_TRUE(StallWatch::leaveOut({"tmp/n2", "", "", 1001}, found, stalls, "Restic", 1, error, true));
        EXPECT_TRUE(found.listed);
        EXPECT_EQ(stalls.others, named ? 0u : 1u);
        EXPECT_EQ(found.leftOut.back().line(),
                  "tmp/n2 (the tool made no progress on tmp/n2 for 1 s: not stored)");
        // Listed already: each such stall names its file as swapped in;
        // past the few, all directories without the sticky bit go once,
        // then the job fails.
        PreStartResult listed = found;
        listed.swapped.clear();
        StallWatch::Counts swaps;
        for (size_t i = 0; i <= StallWatch::maxStalledFiles; ++i)
            ASSERT_TRUE(StallWatch::leaveOut({"team/s" + std::to_string(i), "", "", 1001}, listed, swaps,
                                             "Restic", 1, error, true));
        EXPECT_TRUE(listed.unstickyOut);
        ASSERT_EQ(listed.swapped.size(), StallWatch::maxStalledFiles + 1);
        EXPECT_EQ(
            listed.swapped[0].line(),
            "team/s0 (the tool made no progress on team/s0 for 1 s (swapped in by uid 1001): not stored)");
        EXPECT_FALSE(
            StallWatch::leaveOut({"team/s9", "", "", 1001}, listed, swaps, "Restic", 1, error, true));
        // Without a list (borg, tar): counted.
        PreStartResult plain = found;
        plain.listed = false;
        StallWatch::Counts counted;
        ASSERT_TRUE(StallWatch::leaveOut({"tmp/n3", "", "", 1001}, plain, counted, "Borg", 1, error));
        EXPECT_FALSE(plain.listed);
        EXPECT_EQ(counted.others, 1u);
    }
    StallWatch::stallTime = stallTime;
}

}  // namespace
