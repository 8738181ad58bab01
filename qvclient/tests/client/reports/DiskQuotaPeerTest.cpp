#include "client/reports/DiskQuota.h"

#include "support/TestSupport.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

// Real file systems on loop images, mounted in a mount namespace of the
// test's own (unshare -m): whatever is mounted goes away with it, and the
// loop devices with their last mount.

namespace {

std::string diskQuotaPeerFailure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

std::string diskQuotaPeerDevice(const std::string& path,
                                const DiskQuota::System& system = DiskQuota::System::host()) {
    DiskQuota q(DiskQuota::Group, "root", path, system);
    try {
        return q.findDevice();
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

// The lines of /proc/mounts that name the mount point.
std::string diskQuotaPeerMountLines(const std::string& mountPoint) {
    std::ifstream in("/proc/mounts");
    std::string line, found;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, dir;
        fields >> source >> dir;
        if (dir == mountPoint) found += line + "\n";
    }
    return found;
}

}  // namespace

TEST(DiskQuotaMounts, RealMountsInAPrivateNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* program : {"unshare", "mount", "mkfs.ext4", "mkfs.xfs"}) QV_REQUIRE_PROGRAM(program);
    auto result = qvtest::runSelfUnder({"unshare", "-m", "--propagation", "private"},
                                       "DiskQuotaMountNamespace.*", "QV_DISKQUOTA_MOUNTNS");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

TEST(DiskQuotaMountNamespace, LastEntryWinsAndXfsWithoutQuotaIsRefused) {
    if (!getenv("QV_DISKQUOTA_MOUNTNS")) GTEST_SKIP() << "runs inside the mount namespace test";
    qvtest::TempDir dir;
    const std::string ext4 = dir.file("ext4.img"), xfs = dir.file("xfs.img");
    const std::string m1 = dir.file("m1"), m2 = dir.file("m2"), bind = dir.file("bind"), mx = dir.file("mx");
    for (const std::string& d : {m1, m2, bind, mx}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(qvtest::run({"truncate", "-s", "4M", ext4}).exitCode, 0);
    auto made = qvtest::run({"mkfs.ext4", "-q", "-F", ext4});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // mkfs.xfs refuses images below 300 MB unless it believes it runs in
    // the file-system test suite.
    ASSERT_EQ(qvtest::run({"truncate", "-s", "16M", xfs}).exitCode, 0);
    setenv("TEST_DIR", dir.path().c_str(), 1);
    setenv("TEST_DEV", xfs.c_str(), 1);
    setenv("QA_CHECK_FS", "1", 1);
    made = qvtest::run({"mkfs.xfs", "-q", "-f", xfs});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    // "-o loop" has the loop devices released with their last mount.
    auto mounted = qvtest::run({"mount", "-o", "loop", ext4, m1});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    mounted = qvtest::run({"mount", "-o", "loop", xfs, mx});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    struct stat st;
    ASSERT_EQ(stat(m1.c_str(), &st), 0);
    const std::string loop = "/dev/loop" + std::to_string(minor(st.st_dev));
    ASSERT_EQ(major(st.st_dev), 7u) << "not on a loop device";
    ASSERT_EQ(mkdir((m1 + "/sub").c_str(), 0755), 0);

    // The same file system a second time, under a node and a link of our own
    // naming the loop device: one more entry with the same device number.
    const std::string node = dir.file("node"), link = dir.file("link");
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, st.st_dev), 0);
    ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);
    ASSERT_EQ(mount(link.c_str(), m2.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);
    ASSERT_NE(diskQuotaPeerMountLines(m2).find(link + " "), std::string::npos) << diskQuotaPeerMountLines(m2);

    // The last entry is the link's, resolved to the node; a bind mount of a
    // subdirectory added after it names the loop device again.
    EXPECT_EQ(diskQuotaPeerDevice(m1), node);
    EXPECT_EQ(diskQuotaPeerDevice(m2 + "/sub"), node);
    ASSERT_EQ(mount(m1.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    EXPECT_EQ(diskQuotaPeerDevice(m2), loop);
    EXPECT_EQ(diskQuotaPeerDevice(bind), loop);

    // xfs without quotas is listed "noquota"; without that option the
    // kernel's own answer to Q_XGETQSTAT refuses it as well.
    const std::string xfsLines = diskQuotaPeerMountLines(mx);
    ASSERT_FALSE(xfsLines.empty());
    EXPECT_EQ(diskQuotaPeerDevice(mx), "error: group quota not enabled");
    std::string edited = xfsLines;
    for (size_t p; (p = edited.find("noquota")) != std::string::npos;) edited.replace(p, 7, "rw");
    DiskQuota::System real = DiskQuota::System::host();
    real.mountTable = dir.write("xfs-mounts", edited);
    EXPECT_EQ(diskQuotaPeerDevice(mx, real), "error: group quota not enabled") << edited;

    // The quota calls themselves fail on this kernel, with their own texts.
    DiskQuota q(DiskQuota::Group, "root", m1, DiskQuota::System::host());
    EXPECT_EQ(diskQuotaPeerFailure([&] { q.load(); }), "Could not get quota");
    EXPECT_EQ(diskQuotaPeerFailure([&] { q.save(); }), "Could not set quota");
}
