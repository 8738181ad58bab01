#include "Util/SharedMemory.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr uint32_t project = 4661;

struct shmid_ds statOf(const std::string& dir) {
    struct shmid_ds ds {};
    int id = shmget(ftok(dir.c_str(), int(project)), 1, 0);
    EXPECT_NE(id, -1) << strerror(errno);
    EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    return ds;
}

std::string shmError(const std::string& path, bool create) {
    try {
        SharedMemory shm(path, project, 280, create);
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
    EXPECT_EQ(owner.attach(), p);
    strcpy(p, "hello");

    auto ds = statOf(dir.path());
    EXPECT_EQ(ds.shm_segsz, 280u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0640u);
    EXPECT_EQ(ds.shm_nattch, 1u);

    // Another pid file in the same directory reaches the same segment.
    SharedMemory reader(dir.file("b.pid"), project, 280, false);
    EXPECT_STREQ(static_cast<char*>(reader.attach()), "hello");

    EXPECT_EQ(shmError(dir.file("a.pid"), true),
              "Can't create shared memory segment (another process still running)");
    EXPECT_EQ(owner.remove(), 0);
}

TEST(SharedMemoryTest, LeftoverSegmentIsReplacedOnCreate) {
    qvtest::TempDir dir;
    { SharedMemory dead(dir.file("x.pid"), project, 100, true); }  // left behind, nobody attached
    EXPECT_EQ(statOf(dir.path()).shm_segsz, 100u);
    SharedMemory fresh(dir.file("x.pid"), project, 280, true);
    EXPECT_EQ(statOf(dir.path()).shm_segsz, 280u);
    fresh.remove();
}

TEST(SharedMemoryTest, OpeningAnOrphanRemovesIt) {
    qvtest::TempDir dir;
    { SharedMemory dead(dir.file("x.pid"), project, 280, true); }
    EXPECT_EQ(shmError(dir.file("x.pid"), false), "Removed orphaned shared memory segment!");
    EXPECT_EQ(shmError(dir.file("x.pid"), false),
              std::string("Can't get shared memory segment: ") + strerror(ENOENT));
}

TEST(SharedMemoryTest, MissingDirectoryFailsInFtok) {
    qvtest::TempDir dir;
    EXPECT_EQ(shmError(dir.file("none/x.pid"), true), std::string("ftok() failed: ") + strerror(ENOENT));
}

}  // namespace
