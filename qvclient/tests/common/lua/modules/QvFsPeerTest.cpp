#include "common/lua/QvLua.h"

#include "HalfReservedFs.h"
#include "LuaTestSupport.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

using qvtest::eval;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr off_t kSparseSize = 20 << 20;

using qvtest::all;
using qvtest::q;

// 20 MiB that hold a few bytes at both ends and a hole between.
void makeSparse(const std::string& path, uid_t owner) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, kSparseSize - 4), 4);
    close(fd);
    ASSERT_EQ(chown(path.c_str(), owner, owner == 0 ? 0 : kNogroup), 0);
}

void makeDense(const std::string& path, size_t size, uid_t owner) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ASSERT_NE(fd, -1);
    std::string chunk(64 * 1024, 'd');
    for (size_t done = 0; done < size; done += chunk.size())
        ASSERT_EQ(write(fd, chunk.data(), std::min(chunk.size(), size - done)),
                  ssize_t(std::min(chunk.size(), size - done)));
    close(fd);
    ASSERT_EQ(chown(path.c_str(), owner, owner == 0 ? 0 : kNogroup), 0);
}

}  // namespace

TEST(QvFsPeer, CopiesOnALoopFileSystemInAPrivateNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* program : {"unshare", "mount", "mkfs.ext4"}) QV_REQUIRE_PROGRAM(program);
    auto result = qvtest::runSelfUnder({"unshare", "-m", "--propagation", "private"}, "QvFsMountNamespace.*",
                                       "QV_FS_MOUNTNS");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

// A customer's sparse file of 20 MiB became 20 MiB written as root into the
// root reserve (a 1 GiB one filled the file system). On an 8 MiB file system
// with half of it reserved for root: the holes stay holes, and the copy is
// written as the file's owner, so the owner's copy of a dense file stops at
// the reserve and leaves nothing behind, while root's still fits.
TEST(QvFsMountNamespace, CopyAndMoveWriteAsTheOwnerAndKeepHoles) {
    if (!getenv("QV_FS_MOUNTNS")) GTEST_SKIP() << "runs inside the mount namespace test";
    qvtest::TempDir dir;
    std::string error;
    const std::string mnt = qvtest::mountHalfReservedFs(dir, error), cust = mnt + "/cust";
    ASSERT_NE(mnt, "") << error;
    ASSERT_EQ(mkdir(cust.c_str(), 0755), 0);
    ASSERT_EQ(chown(cust.c_str(), kNobody, kNogroup), 0);
    QvLua lua;

    // Copy and the move across file systems, each of a sparse source.
    makeSparse(dir.file("sparse"), kNobody);
    makeSparse(dir.file("tomove"), kNobody);
    EXPECT_EQ(all(lua, "QV.fs.copy(" + q(dir.file("sparse")) + ", " + q(cust + "/copied") + ")"), "true");
    EXPECT_EQ(all(lua, "QV.fs.rename(" + q(dir.file("tomove")) + ", " + q(cust + "/moved") + ")"), "true");
    EXPECT_FALSE(std::filesystem::exists(dir.file("tomove")));
    for (const char* name : {"/copied", "/moved"}) {
        SCOPED_TRACE(name);
        std::string path = cust + name;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, kSparseSize);
        EXPECT_LT(st.st_blocks * 512, 256 * 1024);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNogroup);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        std::string text = qvtest::readFile(path);
        ASSERT_EQ(text.size(), size_t(kSparseSize));
        EXPECT_EQ(text.substr(0, 4), "head");
        EXPECT_EQ(text.substr(text.size() - 4), "tail");
        EXPECT_EQ(text.find_first_not_of('\0', 4), text.size() - 4);
    }

    // More than the owner may still use, less than is free for root.
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(mnt.c_str(), &vfs), 0);
    const size_t avail = vfs.f_bavail * vfs.f_frsize, free = vfs.f_bfree * vfs.f_frsize;
    const size_t dense = avail + 512 * 1024;
    ASSERT_LT(dense + 512 * 1024, free);
    makeDense(dir.file("dense"), dense, kNobody);
    const std::string full = "nil|No space left on device|28";
    EXPECT_EQ(all(lua, "QV.fs.copy(" + q(dir.file("dense")) + ", " + q(cust + "/big") + ")"), full);
    EXPECT_EQ(all(lua, "QV.fs.rename(" + q(dir.file("dense")) + ", " + q(cust + "/big") + ")"), full);
    EXPECT_TRUE(std::filesystem::exists(dir.file("dense")));
    EXPECT_EQ(eval(lua, "return QV.fs.filecount(" + q(cust) + ")"), "2");

    ASSERT_EQ(chown(dir.file("dense").c_str(), 0, 0), 0);
    EXPECT_EQ(all(lua, "QV.fs.copy(" + q(dir.file("dense")) + ", " + q(mnt + "/rootcopy") + ")"), "true");
    EXPECT_EQ(std::filesystem::file_size(mnt + "/rootcopy"), dense);
    EXPECT_EQ(umount(mnt.c_str()), 0);
}
