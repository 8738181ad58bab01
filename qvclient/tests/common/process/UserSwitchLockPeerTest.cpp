#include "common/process/UserSwitchLock.h"

#include "HalfReservedFs.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Signals every thread of the given process with tgkill, as the customer
// would, and prints one line per thread: its id and "sent" or the error name.
const char* const uslpSignalAll = R"(
import ctypes, errno, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
pid, nr = int(sys.argv[1]), int(sys.argv[2])
for tid in sorted(os.listdir('/proc/%d/task' % pid), key=int):
    ctypes.set_errno(0)
    r = libc.syscall(nr, pid, int(tid), int(signal.SIGURG))
    print(tid, 'sent' if r == 0 else errno.errorcode[ctypes.get_errno()])
)";

}  // namespace

// A switched thread kept its saved and real ids root: no process of the
// customer may signal it, nor any other thread of the agent (the customer
// once killed the whole agent with tgkill on the switched thread).
TEST(UserSwitchLockPeer, CustomerCannotSignalAnyThreadDuringASwitch) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    QV_REQUIRE_PROGRAM("runuser");
    QV_REQUIRE_PROGRAM("python3");
    std::promise<pid_t> switched;
    std::promise<void> release;
    std::thread holder([&, releaseF = release.get_future()] {
        UserSwitchLock guard("nobody", "");
        guard.lock();
        switched.set_value(pid_t(syscall(SYS_gettid)));
        releaseF.wait();
    });
    pid_t switchedTid = switched.get_future().get();
    auto res = qvtest::run({"runuser", "-u", "nobody", "--", "/usr/bin/python3", "-c", uslpSignalAll,
                            std::to_string(getpid()), std::to_string(SYS_tgkill)});
    release.set_value();
    holder.join();
    ASSERT_EQ(res.exitCode, 0) << res.err;
    std::istringstream lines(res.out);
    int threads = 0;
    bool sawSwitched = false;
    for (std::string tid, outcome; lines >> tid >> outcome; ++threads) {
        EXPECT_EQ(outcome, "EPERM") << "thread " << tid;
        sawSwitched = sawSwitched || tid == std::to_string(switchedTid);
    }
    EXPECT_GE(threads, 2) << res.out;
    EXPECT_TRUE(sawSwitched) << res.out;
}

TEST(UserSwitchLockPeer, RootReserveInAPrivateNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* program : {"unshare", "mount", "mkfs.ext4"}) QV_REQUIRE_PROGRAM(program);
    auto result = qvtest::runSelfUnder({"unshare", "-m", "--propagation", "private"},
                                       "UserSwitchLockMountNamespace.*", "QV_USL_MOUNTNS");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

// Work under the switch is the customer's: on a file system whose free
// space is reserved for root it ends with ENOSPC, as the customer's own
// writes would, and the reserve stays for root.
TEST(UserSwitchLockMountNamespace, SwitchedWriteStopsAtTheRootReserve) {
    if (!getenv("QV_USL_MOUNTNS")) GTEST_SKIP() << "runs inside the mount namespace test";
    qvtest::TempDir dir;
    std::string why;
    const std::string mnt = qvtest::mountHalfReservedFs(dir, why);
    ASSERT_NE(mnt, "") << why;
    ASSERT_EQ(chmod(mnt.c_str(), 01777), 0);

    int error = 0;
    std::thread customer([&] {
        UserSwitchLock guard("nobody", "");
        guard.lock();
        int fd = open((mnt + "/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd == -1) {
            error = errno;
            return;
        }
        std::string chunk(64 * 1024, 'x');
        // Bounded: 8 MiB would be more than the whole file system.
        for (int i = 0; i < 128 && error == 0; ++i) {
            if (write(fd, chunk.data(), chunk.size()) < 0 || fsync(fd) != 0) error = errno;
        }
        close(fd);
    });
    customer.join();
    EXPECT_EQ(error, ENOSPC) << strerror(error);
    struct statvfs st {};
    ASSERT_EQ(statvfs(mnt.c_str(), &st), 0);
    // Less than a chunk left for the customer, root's reserve still there.
    EXPECT_LT(st.f_bavail * st.f_frsize, 64u * 1024);
    EXPECT_GT(st.f_bfree * st.f_frsize, 1024u * 1024);
    int fd = open((mnt + "/root").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_NE(fd, -1);
    std::string chunk(64 * 1024, 'r');
    EXPECT_EQ(write(fd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    EXPECT_EQ(umount(mnt.c_str()), 0);
}
