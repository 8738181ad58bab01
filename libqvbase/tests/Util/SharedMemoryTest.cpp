/*
 * Runs SharedMemory against real System V segments of the host: creating, attaching, replacing
 * leftovers, removing orphans and refusing a segment of another user. The key comes from the
 * directory of the given path, so statOf can look up the same segment on its own, and a fresh
 * temporary directory for each test keeps the tests apart. A segment outlives its object, so each
 * test that creates one also sees to its removal.
 */
#include "Util/SharedMemory.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// ftok uses only the low 8 bits of this number, which are 53.
constexpr uint32_t project = 4661;

struct shmid_ds statOf(const std::string& dir) {
    struct shmid_ds ds {};
    // Without IPC_CREAT this only finds an existing segment. The size may be smaller than the real
    // one, so 1 fits a segment of any size.
    int id = shmget(ftok(dir.c_str(), int(project)), 1, 0);
    EXPECT_NE(id, -1) << strerror(errno);
    EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    return ds;
}

std::string shmError(const std::string& path, bool create) {
    try {
        SharedMemory shm(path, project, 280, create);
        // Reached only when the constructor did not throw; removing the segment keeps an
        // unexpected success from leaving it on the host.
        shm.remove();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(SharedMemoryTest, CreatesAttachableSegmentSharedByItsDirectory) {
    qvtest::TempDir dir;
    SharedMemory owner(dir.file("a.pid"), project, 280, true);
    EXPECT_EQ(owner.detach(), 0);
    auto* p = static_cast<char*>(owner.attach());
    // A second attach returns the same address and adds no attachment, which the count of 1 below
    // confirms.
    EXPECT_EQ(owner.attach(), p);
    strcpy(p, "hello");

    auto ds = statOf(dir.path());
    EXPECT_EQ(ds.shm_segsz, 280u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0640u);
    EXPECT_EQ(ds.shm_nattch, 1u);

    // Another pid file in the same directory reaches the same segment.
    SharedMemory reader(dir.file("b.pid"), project, 280, false);
    EXPECT_STREQ(static_cast<char*>(reader.attach()), "hello");

    // owner and reader are still attached, so the segment counts as in use and is not replaced.
    EXPECT_EQ(shmError(dir.file("a.pid"), true),
              "Can't create shared memory segment (another process still running)");
    EXPECT_EQ(owner.remove(), 0);
}

TEST(SharedMemoryTest, LeftoverSegmentIsReplacedOnCreate) {
    qvtest::TempDir dir;
    { SharedMemory dead(dir.file("x.pid"), project, 100, true); }  // left behind, nobody attached
    EXPECT_EQ(statOf(dir.path()).shm_segsz, 100u);
    // The new size is larger on purpose: shmget can't open a 100 byte segment as 280 bytes, so the
    // old one has to go first.
    SharedMemory fresh(dir.file("x.pid"), project, 280, true);
    EXPECT_EQ(statOf(dir.path()).shm_segsz, 280u);
    fresh.remove();
}

TEST(SharedMemoryTest, OpeningAnOrphanRemovesIt) {
    qvtest::TempDir dir;
    { SharedMemory dead(dir.file("x.pid"), project, 280, true); }
    EXPECT_EQ(shmError(dir.file("x.pid"), false), "Removed orphaned shared memory segment!");
    // The second attempt finds nothing at all, which proves that the first one really removed the
    // segment.
    EXPECT_EQ(shmError(dir.file("x.pid"), false),
              std::string("Can't get shared memory segment: ") + strerror(ENOENT));
}

// While no daemon ran, any user could make the segment with the daemon's key
// and a pid of its choice: the start was refused, status reported that pid
// and stop signalled it.
TEST(SharedMemoryTest, SegmentOfAnotherUserIsRefusedAndReplacedOnCreate) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a segment as another user";
    qvtest::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        // The group must go first: after setuid the child no longer has the right to change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        int id = shmget(ftok(dir.path().c_str(), int(project)), 280, IPC_CREAT | 0644);
        if (id == -1) _exit(2);
        void* p = shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) _exit(3);
        *static_cast<uint32_t*>(p) = 1;
        char c = 0;
        // The byte tells the parent that the segment is ready. The read then keeps the child
        // attached until the parent closes hold[1], which ends it with 0; this works only because
        // the child closed its own copy of that end.
        if (write(ready[1], &c, 1) != 1 || read(hold[0], &c, 1) < 0) _exit(4);
        _exit(0);
    }
    // With this copy closed, the read below returns 0 if the child exits early, instead of waiting
    // forever.
    close(ready[1]);
    close(hold[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);  // planted and attached

    const std::string foreign = "owner uid 65534, creator uid 65534, mode 0644";
    EXPECT_EQ(shmError(dir.file("x.pid"), false),
              "Shared memory segment not made by this daemon (" + foreign + ")");
    {
        qvtest::LogCapture log;
        // The child is still attached, yet the segment is replaced: being in use protects only a
        // segment of our own.
        SharedMemory mine(dir.file("x.pid"), project, 280, true);
        EXPECT_TRUE(
            log.contains("WARNING Removing a shared memory segment not made by us (" + foreign + ")"));
        auto ds = statOf(dir.path());
        EXPECT_EQ(ds.shm_perm.uid, 0u);
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0640u);
        mine.remove();
    }
    close(hold[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    close(ready[0]);
}

TEST(SharedMemoryTest, MissingDirectoryFailsInFtok) {
    qvtest::TempDir dir;
    EXPECT_EQ(shmError(dir.file("none/x.pid"), true), std::string("ftok() failed: ") + strerror(ENOENT));
}

}  // namespace
