/*
 * Tests a log file whose callers write to the descriptor themselves, with LogFd supplying the open
 * file, a lock and the reopening after rotation. Messages about the rotation go to the Log
 * channels, where LogCapture collects them, and not into the file itself. Reopening keeps the
 * descriptor number and runs the callbacks; when it fails, the old file stays in use.
 */
#include "Util/LogChannel.h"
#include "Util/LogFd.h"

#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <string>
#include <vector>

namespace {

using Collect = qvtest::LogCapture;

void writeLine(LogFd& log, const std::string& line) {
    log.lock();
    ASSERT_EQ(write(log.fd(), line.data(), line.size()), ssize_t(line.size()));
    log.unlock();
}

TEST(LogFdTest, CreatesWith0644AndRotatesOntoSameDescriptorWith0600) {
    mode_t old = umask(022);
    qvtest::TempDir dir;
    std::string path = dir.file("access.log");
    Collect collect;
    LogFd log(path);
    EXPECT_EQ(qvtest::fileMode(path), 0644u);
    std::vector<int> calls;
    // Packs descriptor and callback into one number, so descriptor 5 would give 51 and 52; this
    // shows order and argument together.
    log.reOpenCallback([&](int fd) { calls.push_back(fd * 10 + 1); });
    log.reOpenCallback([&](int fd) { calls.push_back(fd * 10 + 2); });
    int fd = log.fd();
    writeLine(log, "GET /old\n");

    ASSERT_EQ(unlink(path.c_str()), 0);
    // The unlinked file still took the first line; reopen() creates the path anew, which is why
    // the content below is the second line alone.
    ASSERT_TRUE(log.reopen());
    writeLine(log, "GET /new\n");
    umask(old);

    EXPECT_EQ(log.fd(), fd);
    // A rotated log handed to every later child would let it write there.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(calls, (std::vector<int>{fd * 10 + 1, fd * 10 + 2}));
    EXPECT_EQ(qvtest::fileMode(path), 0600u);
    EXPECT_EQ(qvtest::readFile(path), "GET /new\n");
    EXPECT_EQ(collect.got,
              (std::vector<std::string>{"INFO Closing log file (" + path + ") for rotation",
                                        "INFO Opened new log file (" + path + ") after rotation"}));
}

TEST(LogFdTest, FailuresGiveExactTexts) {
    qvtest::TempDir dir;
    std::string missing = dir.file("nodir/access.log");
    try {
        LogFd log(missing);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Can't open log file '" + missing + "' for writing: No such file or directory");
    }

    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0700), 0);
    std::string path = dir.file("logs/access.log");
    Collect collect;
    LogFd log(path);
    // The open descriptor follows the moved directory, but the path no longer has a parent to
    // create a file in.
    ASSERT_EQ(rename(dir.file("logs").c_str(), dir.file("gone").c_str()), 0);
    EXPECT_FALSE(log.reopen());
    writeLine(log, "kept\n");
    EXPECT_EQ(qvtest::readFile(dir.file("gone/access.log")), "kept\n");
    EXPECT_EQ(collect.got, (std::vector<std::string>{"ERR Re-opening log file '" + path +
                                                     "' failed: No such file or directory"}));
}

}  // namespace
