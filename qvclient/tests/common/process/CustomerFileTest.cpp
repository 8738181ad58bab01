#include "common/process/CustomerFile.h"

#include "Util/UniqueFd.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr uid_t cfNobody = 65534;
constexpr gid_t cfNogroup = 65534;
// The daemon group of every Debian system: a group the customer is not in.
constexpr gid_t cfDaemonGroup = 1;

class CustomerFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "switches to nobody: root only";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        home = dir.file("home");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), cfNobody, cfNogroup), 0);
        homeFd = UniqueFd(open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(homeFd.valid());
    }

    qvtest::TempDir dir;
    std::string home;
    UniqueFd homeFd;
};

}  // namespace

TEST_F(CustomerFileTest, MakeDirectoryHandsOverOnlyWhatTheCustomerMade) {
    const UniqueFd made(
        CustomerFile::makeDirectory(homeFd.get(), "apps", cfNobody, cfNogroup, cfDaemonGroup, 0750));
    ASSERT_TRUE(made.valid()) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(made.get(), &st), 0);
    EXPECT_EQ(st.st_uid, cfNobody);
    EXPECT_EQ(st.st_gid, cfDaemonGroup);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(CustomerFile::makeDirectory(homeFd.get(), "apps", cfNobody, cfNogroup, cfNogroup, 0750), -1);
    EXPECT_EQ(errno, EEXIST);

    // In a directory only root may change, root makes it: nobody could
    // exchange it there.
    const std::string rootOnly = dir.file("rootonly");
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0755), 0);
    const UniqueFd rootFd(open(rootOnly.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd there(
        CustomerFile::makeDirectory(rootFd.get(), "site", cfNobody, cfNogroup, cfNogroup, 0755));
    ASSERT_TRUE(there.valid()) << strerror(errno);
    ASSERT_EQ(fstat(there.get(), &st), 0);
    EXPECT_EQ(st.st_uid, cfNobody);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // A directory nobody may not write to elsewhere: the customer's own
    // rights refuse it, root does not step in.
    const std::string closed = home + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
    ASSERT_EQ(chown(closed.c_str(), 54321, 54321), 0);
    const UniqueFd closedFd(open(closed.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(CustomerFile::makeDirectory(closedFd.get(), "x", cfNobody, cfNogroup, cfNogroup, 0755), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(std::filesystem::exists(closed + "/x"));
}

// The customer exchanges the new directory with a directory of root's
// right after it is made, before it is opened: here exactly then, in a
// child traced at its system calls. Root's directory is never handed over.
TEST_F(CustomerFileTest, MakeDirectoryRefusesADirectoryExchangedInBetween) {
    const std::string root = home + "/private";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    int result[2];
    ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        const int fd =
            CustomerFile::makeDirectory(homeFd.get(), "new", cfNobody, cfNogroup, cfDaemonGroup, 0750);
        const int err = fd >= 0 ? 0 : errno;
        (void)!write(result[1], &err, sizeof err);
        _exit(0);
    }
    close(result[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
    bool made = false, exchanged = false;
    for (;;) {
        ASSERT_EQ(ptrace(PTRACE_SYSCALL, child, nullptr, nullptr), 0);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        struct __ptrace_syscall_info info {};
        ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info), 0);
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        if (info.entry.nr == SYS_mkdirat) made = true;
        if (made && !exchanged && info.entry.nr == SYS_openat) {
            ASSERT_EQ(renameat2(homeFd.get(), "new", homeFd.get(), "private", RENAME_EXCHANGE), 0);
            exchanged = true;
        }
    }
    int err = -1;
    ASSERT_EQ(read(result[0], &err, sizeof err), ssize_t(sizeof err));
    close(result[0]);
    ASSERT_TRUE(exchanged);
    EXPECT_EQ(err, EPERM);
    // Root's directory, now under the new name, is as it was.
    struct stat st {};
    ASSERT_EQ(lstat((home + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A file lease its owner holds makes every open of the file wait for the
// holder, up to the lease-break time: the customer's file fails at once.
TEST_F(CustomerFileTest, OpenFailsAtOnceOnALeasedFile) {
    const std::string path = home + "/leased";
    UniqueFd holder(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(holder.valid());
    // The break notice goes to this process: it must not end it.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGIO, &ignore, &old), 0);
    ASSERT_EQ(fcntl(holder.get(), F_SETLEASE, F_WRLCK), 0) << strerror(errno);
    const auto start = std::chrono::steady_clock::now();
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_WRONLY | O_TRUNC}) {
        EXPECT_EQ(CustomerFile::open(homeFd.get(), "leased", flags), -1) << flags;
        EXPECT_EQ(errno, EWOULDBLOCK) << flags;
    }
    // Below the lease-break time that a single wait for the holder takes.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(std::stoi(qvtest::readFile("/proc/sys/fs/lease-break-time"))));
    EXPECT_EQ(fcntl(holder.get(), F_SETLEASE, F_UNLCK), 0);
    holder.reset();
    sigaction(SIGIO, &old, nullptr);
}
