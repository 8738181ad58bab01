#include "Util/Pid.h"

#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

std::string pidFileError(const std::string& path) {
    try {
        Pid p(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(PidTest, CreatesLockedFileWithOwnPid) {
    qvtest::TempDir dir;
    // A stale file with a longer content is reused and cut to the new line.
    dir.write("d.pid", "12345678901234567890\n");
    Pid p(dir.file("d.pid"));
    EXPECT_GE(p.getFD(), 0);

    // Another process is refused with the holder's pid.
    EXPECT_EXIT(
        {
            fprintf(stderr, "%s\n", pidFileError(dir.file("d.pid")).c_str());
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "Can't lock PID file " + dir.file("d.pid") + " - already in use by PID " + std::to_string(getpid()));

    // Seen from another process, this one holds the lock.
    EXPECT_EXIT(
        {
            fprintf(stderr, "holder %d\n", int(Pid::lockHolder(dir.file("d.pid"))));
            _exit(0);
        },
        testing::ExitedWithCode(0), "holder " + std::to_string(getpid()) + "\n");

    // Reading the file here drops our record lock (any close of the file
    // does), so only after the lock was seen from outside.
    EXPECT_EQ(qvtest::readFile(dir.file("d.pid")), std::to_string(getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(stat(dir.file("d.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_TRUE(p.update());
    EXPECT_EQ(qvtest::readFile(dir.file("d.pid")), std::to_string(getpid()) + "\n");
    p.close();
    EXPECT_EQ(Pid::lockHolder(dir.file("d.pid")), 0);
    EXPECT_EQ(p.getFD(), -1);
    EXPECT_FALSE(p.update());
    EXPECT_EQ(p.getError(), "PID file not opened");
    p.remove();
    EXPECT_NE(access(dir.file("d.pid").c_str(), F_OK), 0);
    EXPECT_EQ(Pid::lockHolder(dir.file("d.pid")), 0);
}

TEST(PidTest, ResolvesTheDirectoryAndRefusesLinksAndMissingDirectories) {
    qvtest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("via").c_str()), 0);
    {
        Pid p(dir.file("via/x.pid"));
        EXPECT_EQ(p.getFilename(), dir.file("real/x.pid"));
    }
    ASSERT_EQ(symlink(dir.file("real/x.pid").c_str(), dir.file("real/link.pid").c_str()), 0);
    EXPECT_EQ(pidFileError(dir.file("real/link.pid")),
              "Existing PID file " + dir.file("real/link.pid") + " is not a regular file");
    EXPECT_EQ(pidFileError(dir.file("none/x.pid")),
              dir.file("none/x.pid") + ": realpath() failed: " + strerror(ENOENT));
}

}  // namespace
