/*
 * Checks the quota calls and the Lua functions built on them against a made-up mount table and a
 * fake quotactl. The fixture installs the fake, and table() writes the mount lines; a quota call
 * then finds the device for the mount point and passes its request to the fake. Tests look at the
 * recorded calls and stored limits, or write figures into the fake before reading them back. The
 * hooks and the `kernel` pointer are global, so the destructor has to put them back. One test
 * switches to the real table and kernel on purpose.
 */
#include "common/host/Quota.h"

#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "support/TestSupport.h"

#include <linux/dqblk_xfs.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using qvtest::eval;

namespace {

// The kernel here has no quota support: the calls go to this stand-in,
// which records them and answers like a file system with quotas would.
struct FakeKernel {
    struct Call {
        // The full command with the quota type packed in, so tests compare it with QCMD(...) and
        // not with the bare subcommand.
        int cmd;
        std::string special;
        int id;
    };
    std::vector<Call> calls;
    unsigned xfsFlags = 0;  // Q_XGETQSTAT answer
    int fail = 0;           // errno for the limit calls
    // What the last set call passed in, and what the next get call answers. Tests also write usage
    // figures here, which no set call would.
    fs_disk_quota xfs{};
    dqblk generic{};
};
// The hook is a plain function and cannot carry a fixture, so it finds the current fake here. Set
// only while a QuotaTest object lives.
FakeKernel* kernel = nullptr;

int fakeQuotactl(int cmd, const char* special, int id, char* addr) {
    kernel->calls.push_back({cmd, special, id});
    // QCMD shifts the subcommand up and puts the quota type in the low bits. The generic
    // subcommands reach the top bit once shifted, which makes cmd negative; going through unsigned
    // keeps the sign bit from being copied down, so the switch labels match.
    int sub = static_cast<int>(static_cast<unsigned>(cmd) >> SUBCMDSHIFT);
    // Answered ahead of the `fail` check, so a test can let the state query work and still make
    // the limit call fail.
    if (sub == Q_XGETQSTAT) {
        auto* st = reinterpret_cast<fs_quota_stat*>(addr);
        st->qs_flags = static_cast<uint16_t>(kernel->xfsFlags);
        return 0;
    }
    if (kernel->fail) {
        errno = kernel->fail;
        return -1;
    }
    switch (sub) {
        // Copies the whole structure, so a test can also see the fields the caller left at zero.
        case Q_XSETQLIM:
            memcpy(&kernel->xfs, addr, sizeof kernel->xfs);
            return 0;
        case Q_XGETQUOTA:
            memcpy(addr, &kernel->xfs, sizeof kernel->xfs);
            return 0;
        case Q_SETQUOTA:
            memcpy(&kernel->generic, addr, sizeof kernel->generic);
            return 0;
        case Q_GETQUOTA:
            memcpy(addr, &kernel->generic, sizeof kernel->generic);
            return 0;
    }
    errno = EINVAL;
    return -1;
}

class QuotaTest : public qvtest::LuaTest {
protected:
    QuotaTest() {
        kernel = &fake;
        quota_set_ctl(fakeQuotactl);
        mount = dir.file("mp");
        // The directory has to exist, because the lookup rejects a path that is missing or not a
        // directory.
        mkdir(mount.c_str(), 0755);
    }
    // Runs before the members go, so neither the hooks nor `kernel` still refer to the fake or the
    // table file when those are destroyed.
    ~QuotaTest() override {
        quota_set_ctl(nullptr);
        quota_set_mount_tables(nullptr, nullptr);
        kernel = nullptr;
    }
    // Uses a mount table of the given lines ("<MP>" stands for the mount
    // point; no random temporary name holds '<').
    void table(const std::string& lines) {
        std::string text = lines;
        // Continues behind the inserted path, so replaced text is not searched again.
        for (size_t p = 0; (p = text.find("<MP>", p)) != std::string::npos; p += mount.size())
            text.replace(p, 4, mount);
        tablePath = dir.write("mounts", text);
        // The path sits in a member so that the pointer handed over stays valid for the calls of
        // the test. The second table does not exist, which keeps the machine's own mounts out of
        // the result.
        quota_set_mount_tables(tablePath.c_str(), "/nonexistent/mtab");
    }
    // Gives the device or "error: " and the message as one string to compare. isXfs starts at -1
    // so that a lookup which never sets it differs from a 0 for "not XFS". The device belongs to
    // the caller and is copied before it is freed; free accepts the null of a failed lookup.
    std::string device(int kind, int* xfs = nullptr) {
        char entry[1024];
        const char* err = nullptr;
        int isXfs = -1;
        char* dev = quota_find_device(mount.c_str(), kind, entry, &err, &isXfs);
        if (xfs) *xfs = isXfs;
        std::string r = dev ? std::string(dev) : std::string("error: ") + (err ? err : "(none)");
        free(dev);
        return r;
    }

    FakeKernel fake;
    qvtest::TempDir dir;
    std::string mount;
    std::string tablePath;
};

TEST_F(QuotaTest, FindsTheLastQuotaEntryOfTheDirectorysFileSystem) {
    dir.write("disk", "");
    ASSERT_EQ(symlink(dir.file("disk").c_str(), dir.file("by-uuid").c_str()), 0);
    // The first line is passed over as its mount point does not exist. The next two both match and
    // the later one wins; the last matches too but has noquota. The winner's device is a link, so
    // the answer is its target, "disk".
    table("/dev/other " + dir.path() +
          "/missing ext4 rw 0 0\n"
          "/dev/first <MP> ext4 rw,usrquota 0 0\n" +
          dir.file("by-uuid") +
          " <MP> ext4 rw 0 0\n"
          "/dev/skipped <MP> ext4 rw,noquota 0 0\n");
    int xfs;
    EXPECT_EQ(device(QUOTA_KIND_USER, &xfs), dir.file("disk"));
    EXPECT_EQ(xfs, 0);
    // For ext4 the mount options decide, without asking the kernel.
    EXPECT_TRUE(fake.calls.empty());

    table("/dev/sda1 <MP> ext4 rw,noquota 0 0\n");
    EXPECT_EQ(device(QUOTA_KIND_USER), "error: user quota not enabled");
    EXPECT_EQ(device(QUOTA_KIND_GROUP), "error: group quota not enabled");
    // The entry matches, but resolving its device fails, and the system's error is what comes
    // back.
    table("/dev/gone <MP> ext4 rw 0 0\n");
    EXPECT_EQ(device(QUOTA_KIND_USER), "error: No such file or directory");
}

TEST_F(QuotaTest, ErrorPathsOnTheRealMountTable) {
    std::string file = dir.write("file", "");
    char entry[1024];
    const char* err = nullptr;
    EXPECT_EQ(quota_find_device(file.c_str(), QUOTA_KIND_USER, entry, &err, nullptr), nullptr);
    EXPECT_STREQ(err, "Supplied path is not a directory");
    EXPECT_EQ(quota_find_device(dir.file("none").c_str(), QUOTA_KIND_USER, entry, &err, nullptr), nullptr);
    EXPECT_STREQ(err, "No such file or directory");
    // Without an error pointer nothing breaks either.
    EXPECT_EQ(quota_find_device(file.c_str(), QUOTA_KIND_USER, entry, nullptr, nullptr), nullptr);

    quota_set_mount_tables(dir.file("none1").c_str(), dir.file("none2").c_str());
    // The message names the usual two tables even when others were set.
    EXPECT_EQ(quota_find_device(dir.path().c_str(), QUOTA_KIND_USER, entry, &err, nullptr), nullptr);
    EXPECT_STREQ(err, "Can't open mount table at /proc/mounts or /etc/mtab");

    // The real table and the real kernel, which has no quotas for this
    // directory (overlay, tmpfs or quotas off): a clean error, never success.
    quota_set_mount_tables(nullptr, nullptr);
    // Null puts the real call back, so the fake records nothing from here on.
    quota_set_ctl(nullptr);
    quota_info info{};
    // Cleared so that the text checked below can only come from this call.
    err = nullptr;
    EXPECT_EQ(quota_get(QUOTA_KIND_USER, "nobody", dir.path().c_str(), &info, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STRNE(err, "");
    // A null error pointer is accepted by the setter as well.
    EXPECT_EQ(quota_set(QUOTA_KIND_GROUP, "nogroup", dir.path().c_str(), 1, nullptr), -1);
}

// Lua's getGroupQuota/setGroupQuota stat()ed through a link in a customer's
// home: her link chose the file system, and so whose usage was reported or
// limited. The path is walked as quota.request walks it.
TEST_F(QuotaTest, ALinkACustomerCanChangeChoosesNoFileSystem) {
    // The device exists, so the link is the only thing left that can make the calls fail.
    const std::string disk = dir.write("sda1", "");
    table(disk + " <MP> ext4 rw 0 0\n");
    const std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask; chmod makes the directory writable for everyone in fact.
    ASSERT_EQ(chmod(home.c_str(), 0777), 0);
    ASSERT_EQ(symlink(mount.c_str(), (home + "/web").c_str()), 0);
    const char* err = nullptr;
    quota_info info{};
    EXPECT_EQ(quota_get(QUOTA_KIND_GROUP, "root", (home + "/web").c_str(), &info, &err), -1);
    EXPECT_STREQ(err, strerror(ELOOP));
    EXPECT_EQ(quota_set(QUOTA_KIND_GROUP, "root", (home + "/web").c_str(), 1, &err), -1);
    EXPECT_STREQ(err, strerror(ELOOP));
    // Both calls were refused before anything reached the kernel.
    EXPECT_TRUE(fake.calls.empty());
    // A link only root can change is followed, as before.
    const std::string rootOnly = dir.file("fixed");
    // The link has the same target as before. What differs is the mode of the directory that holds
    // it: 0755 leaves others no way to replace the link.
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0755), 0);
    ASSERT_EQ(symlink(mount.c_str(), (rootOnly + "/web").c_str()), 0);
    EXPECT_EQ(quota_get(QUOTA_KIND_GROUP, "root", (rootOnly + "/web").c_str(), &info, &err), 0)
        << (err ? err : "");
}

TEST_F(QuotaTest, NamesAreResolvedByKind) {
    table("/dev/sda1 <MP> ext4 rw 0 0\n");
    dir.write("sda1", "");
    const char* err = nullptr;
    quota_info info{};
    // An empty group name has its own message, while an empty user name is looked up and reported
    // as unknown.
    EXPECT_EQ(quota_get(QUOTA_KIND_GROUP, "", mount.c_str(), &info, &err), -1);
    EXPECT_STREQ(err, "Empty/invalid group name");
    EXPECT_EQ(quota_get(QUOTA_KIND_USER, "", mount.c_str(), &info, &err), -1);
    EXPECT_STREQ(err, "Unknown user");
    EXPECT_EQ(quota_set(QUOTA_KIND_GROUP, "no-such-group-q", mount.c_str(), 1, &err), -1);
    EXPECT_STREQ(err, "Unknown group");
    uid_t uid;
    gid_t gid;
    EXPECT_EQ(quota_uid_by_name("nobody", &uid, nullptr), 0);
    // Needs a system where nobody and nogroup exist with id 65534, as on Debian.
    EXPECT_EQ(uid, 65534u);
    EXPECT_EQ(quota_gid_by_name("nogroup", &gid, nullptr), 0);
    EXPECT_EQ(gid, 65534u);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(QuotaTest, XfsLimitsInBasicBlocksThroughTheLoopDevice) {
    std::string dev = dir.write("xfs1", "");
    table(dev + " <MP> xfs rw,loop=/dev/loop7,noatime 0 0\n");
    // The state query says that only user quotas are counted, so the group request ends after that
    // one call and never asks for limits.
    fake.xfsFlags = FS_QUOTA_UDQ_ACCT;  // user accounting only
    const char* err = nullptr;
    quota_info info{};
    EXPECT_EQ(quota_get(QUOTA_KIND_GROUP, "nogroup", mount.c_str(), &info, &err), -1);
    EXPECT_STREQ(err, "group quota not enabled");
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].cmd, static_cast<int>(QCMD(Q_XGETQSTAT, GRPQUOTA)));
    EXPECT_EQ(fake.calls[0].special, "/dev/loop7");

    fake.calls.clear();
    ASSERT_EQ(quota_set(QUOTA_KIND_USER, "nobody", mount.c_str(), 1048576, &err), 0) << err;
    // First the state query, then the limit call.
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[1].cmd, static_cast<int>(QCMD(Q_XSETQLIM, USRQUOTA)));
    // The limit call names the device from the table, unlike the state query above, which went to
    // the one in the loop= option.
    EXPECT_EQ(fake.calls[1].special, dev);
    EXPECT_EQ(fake.calls[1].id, 65534);
    // The field mask tells the kernel which fields to take, so only the hard block limit is
    // changed.
    EXPECT_EQ(fake.xfs.d_fieldmask, FS_DQ_BHARD);
    // XFS counts in blocks of 512 bytes, two to a kB: 1048576 kB become 2097152 blocks.
    EXPECT_EQ(fake.xfs.d_blk_hardlimit, 2097152u);
    EXPECT_EQ(fake.xfs.d_blk_softlimit, 0u);

    // Usage made up in blocks: 300 come back as 150 kB and the soft limit of 1000 as 500 kB. Inode
    // counts are not halved. The hard limit is still the one set above, so it makes the round
    // trip.
    fake.xfs.d_bcount = 300;
    fake.xfs.d_blk_softlimit = 1000;
    fake.xfs.d_icount = 12;
    fake.xfs.d_ino_hardlimit = 50;
    ASSERT_EQ(quota_get(QUOTA_KIND_USER, "nobody", mount.c_str(), &info, &err), 0);
    EXPECT_EQ(info.kb_hard, 1048576u);
    EXPECT_EQ(info.kb_soft, 500u);
    EXPECT_EQ(info.kb_used, 150u);
    EXPECT_EQ(info.n_hard, 50u);
    EXPECT_EQ(info.n_used, 12u);
    EXPECT_EQ(quota_get(QUOTA_KIND_USER, "nobody", mount.c_str(), nullptr, &err), -1);
    EXPECT_STREQ(err, "No pointer for response data");
}

TEST_F(QuotaTest, GenericLimitsClearTheSoftLimitAndReadByValidMask) {
    dir.write("sda1", "");
    table(dir.file("sda1") + " <MP> ext4 rw,usrquota,grpquota 0 0\n");
    const char* err = nullptr;
    ASSERT_EQ(quota_set(QUOTA_KIND_GROUP, "nogroup", mount.c_str(), 2048, &err), 0) << err;
    // A single call: ext4 gets no state query.
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].cmd, static_cast<int>(QCMD(Q_SETQUOTA, GRPQUOTA)));
    EXPECT_EQ(fake.calls[0].special, dir.file("sda1"));
    // The generic interface counts limits in kB already, so 2048 is passed on unchanged.
    EXPECT_EQ(fake.generic.dqb_bhardlimit, 2048u);
    EXPECT_EQ(fake.generic.dqb_bsoftlimit, 0u);
    // This mask covers the hard and the soft block limit, so the zero soft limit is applied and
    // replaces an earlier one.
    EXPECT_EQ(fake.generic.dqb_valid, static_cast<uint32_t>(QIF_BLIMITS));

    // Usage is in bytes here and rounds down: 10245 bytes are 10 kB.
    fake.generic.dqb_curspace = 10 * 1024 + 5;
    fake.generic.dqb_curinodes = 7;
    fake.generic.dqb_ihardlimit = 99;
    // The fields hold 7 and 99, but without their valid bits they must read as 0.
    fake.generic.dqb_valid = QIF_BLIMITS | QIF_SPACE;  // inode figures not reported
    quota_info info{};
    ASSERT_EQ(quota_get(QUOTA_KIND_GROUP, "nogroup", mount.c_str(), &info, &err), 0);
    EXPECT_EQ(info.kb_hard, 2048u);
    EXPECT_EQ(info.kb_used, 10u);
    EXPECT_EQ(info.n_hard, 0u);
    EXPECT_EQ(info.n_used, 0u);

    fake.fail = ESRCH;
    EXPECT_EQ(quota_set(QUOTA_KIND_USER, "nobody", mount.c_str(), 1, &err), -1);
    EXPECT_STREQ(err, "No such process");
}

TEST_F(QuotaTest, LuaFunctionsReturnTheRecordOrTheMessage) {
    dir.write("sda1", "");
    table(dir.file("sda1") + " <MP> ext4 rw 0 0\n");
    QvLua lua;
    std::string mp = "'" + mount + "'";
    EXPECT_EQ(eval(lua, "return QV.fs.setUserQuota('nobody', " + mp + ", 4096)"), "true");
    // The set call stored a mask for block limits only; without the wider one the inode count of 3
    // would read as 0.
    fake.generic.dqb_valid = QIF_ALL;
    fake.generic.dqb_curinodes = 3;
    EXPECT_EQ(eval(lua, "local q = QV.fs.getUserQuota('nobody', " + mp +
                            ") return q.kb_hard .. ',' .. q.kb_soft .. ',' .. q.n_used .. ',' .. q.n_hard"),
              "4096,0,3,0");
    // A failed get returns nil and the message, with nothing after them.
    EXPECT_EQ(eval(lua, "local a, b, c = QV.fs.getGroupQuota('', " + mp +
                            ") return tostring(a) .. '|' .. b .. '|' .. tostring(c)"),
              "nil|Empty/invalid group name|nil");
    EXPECT_EQ(eval(lua, "local a, b = QV.fs.setGroupQuota('nogroup', '/nonexistent/q', 1) return b"),
              "No such file or directory");
}

}  // namespace
