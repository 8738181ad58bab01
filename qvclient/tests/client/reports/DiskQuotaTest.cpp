/*
 * Exercises DiskQuota, which finds the device behind a directory and reads or sets its limits, and
 * the quota report built on it. The tests write their own mount tables and pass in a quotactl
 * replacement that works on records in memory, so they can set what the kernel answers and then
 * check which commands reached it. The last fixture connects the server link to one end of a
 * socket pair and reads the report packet at the other. Mount table and kernel record have to be
 * set up before the operation under test.
 */
#include "client/link/ServerLink.h"
#include "client/reports/DiskQuota.h"
#include "client/reports/QuotaReport.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpTestSupport.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <linux/dqblk_xfs.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using json = nlohmann::json;

namespace {

// The kernel here has no quotas: this stand-in records every quotactl call
// and keeps one quota record per interface the way the kernel applies the
// masks (QIF_BLIMITS sets both block limits, FS_DQ_BHARD only the hard one).
struct DiskQuotaKernel {
    // `cmd` is kept as passed, with sub-command and quota type packed together, so tests can
    // compare it with a QCMD value.
    struct Call {
        int cmd;
        std::string device;
        int id;
    };
    std::vector<Call> calls;
    // Accounting is on for both kinds by default, so an xfs entry is accepted unless a test
    // changes this.
    uint16_t xfsState = FS_QUOTA_GDQ_ACCT | FS_QUOTA_UDQ_ACCT;
    // Each of these flags makes its group of sub-commands fail with EPERM, as at the end of
    // operator().
    bool failState = false;
    bool failGet = false;
    bool failSet = false;
    // The two records use different units: `generic` has limits in kilobytes and usage in bytes,
    // `xfs` has both in 512-byte blocks. Neither is divided by id, kind or device, so all calls
    // see the same values.
    dqblk generic{};
    fs_disk_quota xfs{};

    int operator()(int cmd, const char* device, int id, caddr_t addr) {
        // Recorded before the outcome is decided, so failed calls are listed as well.
        calls.push_back({cmd, device, id});
        // The cast to unsigned matters: Q_GETQUOTA and its relatives set the top bit once shifted
        // into a command, and a signed shift would drag that bit along and match no case.
        const int sub = static_cast<int>(static_cast<unsigned>(cmd) >> SUBCMDSHIFT);
        switch (sub) {
            case Q_XGETQSTAT:
                if (failState) break;
                reinterpret_cast<fs_quota_stat*>(addr)->qs_flags = xfsState;
                return 0;
            case Q_GETQUOTA:
                if (failGet) break;
                // Copies the whole record including dqb_valid, so the test decides which fields
                // the reader may use.
                memcpy(addr, &generic, sizeof generic);
                return 0;
            case Q_XGETQUOTA:
                if (failGet) break;
                memcpy(addr, &xfs, sizeof xfs);
                return 0;
            case Q_SETQUOTA: {
                if (failSet) break;
                auto* q = reinterpret_cast<dqblk*>(addr);
                // Only the block limits are taken over, and dqb_valid of the stored record stays
                // as the test set it.
                if (q->dqb_valid & QIF_BLIMITS) {
                    generic.dqb_bhardlimit = q->dqb_bhardlimit;
                    generic.dqb_bsoftlimit = q->dqb_bsoftlimit;
                }
                return 0;
            }
            case Q_XSETQLIM: {
                if (failSet) break;
                auto* d = reinterpret_cast<fs_disk_quota*>(addr);
                if (d->d_fieldmask & FS_DQ_BHARD) xfs.d_blk_hardlimit = d->d_blk_hardlimit;
                if (d->d_fieldmask & FS_DQ_BSOFT) xfs.d_blk_softlimit = d->d_blk_softlimit;
                return 0;
            }
        }
        // Reached through a failure flag or by a sub-command without a case; the caller sees -1
        // and errno, as from the real call.
        errno = EPERM;
        return -1;
    }
    // The sub-commands called, in order.
    std::vector<int> subs() const {
        std::vector<int> r;
        for (const Call& c : calls)
            r.push_back(static_cast<int>(static_cast<unsigned>(c.cmd) >> SUBCMDSHIFT));
        return r;
    }
};

// A directory "mp" on the temp dir's file system and a mount table of the
// test's own; "<MP>" in a table line stands for the directory (no random
// temporary name holds '<').
class DiskQuotaTest : public ::testing::Test {
protected:
    DiskQuotaTest() {
        mount = dir.file("mp");
        mkdir(mount.c_str(), 0755);
        disk = dir.write("disk", "");
        // std::ref makes every copy of `system` call this one kernel. A plain copy would record
        // its calls where the tests cannot see them.
        system.quotactl = std::ref(kernel);
        system.mountTable = dir.file("mounts");
        // Nothing creates this file here, so the fallback table is unreadable unless a test writes
        // it.
        system.fallbackTable = dir.file("no-mtab");
    }
    void table(std::string lines) {
        // The search goes on behind the inserted path, and 4 is the length of "<MP>".
        for (size_t p = 0; (p = lines.find("<MP>", p)) != std::string::npos; p += mount.size())
            lines.replace(p, 4, mount);
        dir.write("mounts", lines);
    }
    // The device found for the mount point, or "error: <message>".
    std::string device(DiskQuota::Kind kind = DiskQuota::Group, bool* xfs = nullptr) {
        // A new object for each call, so a changed table, kernel state or `system` takes effect at
        // the next call.
        DiskQuota q(kind, "root", mount, system);
        try {
            std::string d = q.findDevice();
            // Written only on success; after an error the caller's flag keeps its old value.
            if (xfs) *xfs = q.xfs();
            return d;
        } catch (const std::runtime_error& e) {
            return std::string("error: ") + e.what();
        }
    }
    std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        // Makes an operation that unexpectedly succeeds show up as a plain text mismatch.
        return "(no error)";
    }

    // Declared first and therefore destroyed last, after the members that hold paths inside it.
    qvtest::TempDir dir;
    std::string mount;
    std::string disk;
    DiskQuotaKernel kernel;
    DiskQuota::System system;
};

}  // namespace

TEST_F(DiskQuotaTest, LastMatchingEntryDecidesDeviceAndXfsFlag) {
    const std::string other = dir.write("other", "");
    ASSERT_EQ(symlink(disk.c_str(), dir.file("by-uuid").c_str()), 0);
    // Three lines name the mount point and are usable or not: the xfs one is accepted first, the
    // by-uuid one replaces it, and the last is passed over for its noquota option. So `disk` wins
    // although `other` stands in the final line.
    table("/proc proc proc rw 0 0\n" +                         // another file system
          other + " " + dir.file("gone") + " ext4 rw 0 0\n" +  // mount point missing
          other + " <MP> xfs rw 0 0\n" +                       // xfs with accounting
          dir.file("by-uuid") + " <MP> ext4 rw 0 0\n" + other + " <MP> ext4 rw,noquota 0 0\n");
    // Starts as true so that the check below proves it was reset by the ext4 entry.
    bool xfs = true;
    EXPECT_EQ(device(DiskQuota::Group, &xfs), disk);  // the symlink resolved
    EXPECT_FALSE(xfs);
    ASSERT_EQ(kernel.calls.size(), 1u);  // only the xfs entry is asked
    EXPECT_EQ(kernel.calls[0].cmd, static_cast<int>(QCMD(Q_XGETQSTAT, GRPQUOTA)));
    EXPECT_EQ(kernel.calls[0].device, other);

    // A gfs2 entry sets the same flag as xfs, and being last it wins over the ext4 one.
    table(disk + " <MP> ext4 rw 0 0\n" + other + " <MP> gfs2 rw 0 0\n");
    EXPECT_EQ(device(DiskQuota::Group, &xfs), other);
    EXPECT_TRUE(xfs);
}

TEST_F(DiskQuotaTest, XfsEntriesNeedAccountingOfTheKind) {
    table(disk + " <MP> xfs rw,loop=/dev/loop7,noatime 0 0\n");
    // Group quotas are enforced but not accounted here, user quotas are accounted. Only the
    // accounting bit counts, so the group is refused and the user accepted.
    kernel.xfsState = FS_QUOTA_UDQ_ACCT | FS_QUOTA_UDQ_ENFD | FS_QUOTA_GDQ_ENFD;
    EXPECT_EQ(device(DiskQuota::Group), "error: group quota not enabled");
    EXPECT_EQ(device(DiskQuota::User), disk);
    ASSERT_EQ(kernel.calls.size(), 2u);
    EXPECT_EQ(kernel.calls[0].device, "/dev/loop7");  // asked through the loop device
    EXPECT_EQ(kernel.calls[1].cmd, static_cast<int>(QCMD(Q_XGETQSTAT, USRQUOTA)));

    kernel.xfsState = FS_QUOTA_GDQ_ACCT;
    // The accounting bit alone would be enough, but a failing state query is treated like quotas
    // that are switched off.
    kernel.failState = true;  // the kernel without quota support
    EXPECT_EQ(device(DiskQuota::Group), "error: group quota not enabled");
    kernel.failState = false;
    table(disk + " <MP> xfs rw,loop 0 0\n");  // a loop option without value
    EXPECT_EQ(device(DiskQuota::Group), disk);
    EXPECT_EQ(kernel.calls.back().device, disk);
}

TEST_F(DiskQuotaTest, FindDeviceErrors) {
    const std::string file = dir.write("file", "");
    // The mount point exists but its device does not, which gives the third case an error about
    // the device instead of the path.
    table(dir.file("gone-dev") + " <MP> ext4 rw 0 0\n");
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {file, "Not a directory: " + file},
        {dir.file("nothing"), "Could not stat " + dir.file("nothing")},
        {mount, "Could not stat " + dir.file("gone-dev")},
    };
    for (const Case& c : cases) {
        DiskQuota q(DiskQuota::Group, "root", c.path, system);
        EXPECT_EQ(failure([&] { q.findDevice(); }), c.error) << c.path;
    }
    // A link in a directory others can write (a customer's home) chose the
    // file system, and with it whose usage was reported: never followed.
    ASSERT_EQ(mkdir(dir.file("home").c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so the write permission for others has to be set
    // separately.
    ASSERT_EQ(chmod(dir.file("home").c_str(), 0777), 0);
    ASSERT_EQ(symlink("/", dir.file("home/web").c_str()), 0);
    DiskQuota planted(DiskQuota::Group, "root", dir.file("home/web"), system);
    EXPECT_NE(failure([&] { planted.findDevice(); }).find("web"), std::string::npos);
    // All failures so far came before any quotactl call.
    EXPECT_TRUE(kernel.calls.empty());

    // The link itself exists and only its target is missing, so the message is about resolving it,
    // unlike the absent device above.
    ASSERT_EQ(symlink(dir.file("dangling").c_str(), dir.file("link").c_str()), 0);
    table(dir.file("link") + " <MP> ext4 rw 0 0\n");
    EXPECT_EQ(device(), "error: Could not resolve realpath: " + dir.file("link"));

    // The only entry for the mount point is ruled out by noquota, and the message names the kind
    // that was asked for.
    table("/dev/sda1 <MP> ext4 rw,noquota 0 0\n");
    EXPECT_EQ(device(DiskQuota::User), "error: user quota not enabled");
    EXPECT_EQ(device(DiskQuota::Group), "error: group quota not enabled");

    // The second table stands in when the first cannot be read.
    dir.write("no-mtab", disk + " " + mount + " ext4 rw 0 0\n");
    system.mountTable = dir.file("no-mounts");
    EXPECT_EQ(device(), disk);
    system.fallbackTable = dir.file("no-mtab-either");
    // The text names the usual two paths even though other tables were configured.
    EXPECT_EQ(device(), "error: Could not read /proc/mounts or /etc/mtab");
}

TEST_F(DiskQuotaTest, XfsCountsHalfKilobyteBlocks) {
    table(disk + " <MP> xfs rw 0 0\n");
    // Two blocks make a kilobyte and odd counts are rounded down: 2000 gives 1000, 1001 gives 500
    // and 301 gives 150. Inode counts are passed on unchanged.
    kernel.xfs.d_blk_hardlimit = 2000;
    kernel.xfs.d_blk_softlimit = 1001;
    kernel.xfs.d_bcount = 301;
    kernel.xfs.d_ino_hardlimit = 50;
    kernel.xfs.d_ino_softlimit = 40;
    kernel.xfs.d_icount = 12;
    DiskQuota q(DiskQuota::Group, "root", mount, system);
    q.load();
    EXPECT_TRUE(q.xfs());
    EXPECT_EQ(q.kbHard(), 1000);
    EXPECT_EQ(q.kbSoft(), 500);
    EXPECT_EQ(q.kbUsed(), 150);
    EXPECT_EQ(q.nHard(), 50);
    EXPECT_EQ(q.nSoft(), 40);
    EXPECT_EQ(q.nUsed(), 12);
    EXPECT_EQ(kernel.calls.back().cmd, static_cast<int>(QCMD(Q_XGETQUOTA, GRPQUOTA)));
    EXPECT_EQ(kernel.calls.back().id, 0);

    kernel.xfs = {};
    // Differs from the soft limit loaded before, so a save that wrote the soft limit too would
    // replace it.
    kernel.xfs.d_blk_softlimit = 777;
    q.setKbHard(1048576);
    q.save();
    EXPECT_EQ(kernel.calls.back().cmd, static_cast<int>(QCMD(Q_XSETQLIM, GRPQUOTA)));
    // 1048576 KB are written as twice as many 512-byte blocks.
    EXPECT_EQ(kernel.xfs.d_blk_hardlimit, 2097152u);
    EXPECT_EQ(kernel.xfs.d_blk_softlimit, 777u);  // only the hard limit is written
}

TEST_F(DiskQuotaTest, GenericTakesOnlyWhatTheKernelMarksValid) {
    table(disk + " <MP> ext4 rw 0 0\n");
    // Bit 60 lies above the 54 bits that are kept, so 4000 remains.
    kernel.generic.dqb_bhardlimit = (uint64_t(1) << 60) | 4000;  // the 54-bit cut
    kernel.generic.dqb_bsoftlimit = 3000;
    // 6143 bytes, one short of 6 KB, which has to be rounded down to 5.
    kernel.generic.dqb_curspace = 5 * 1024 + 1023;
    kernel.generic.dqb_ihardlimit = 70;
    kernel.generic.dqb_isoftlimit = 60;
    kernel.generic.dqb_curinodes = 9;
    kernel.generic.dqb_valid = QIF_BLIMITS | QIF_SPACE | QIF_ILIMITS | QIF_INODES;
    DiskQuota q(DiskQuota::Group, "root", mount, system);
    q.load();
    EXPECT_FALSE(q.xfs());
    EXPECT_EQ(q.kbHard(), 4000);
    EXPECT_EQ(q.kbSoft(), 3000);
    EXPECT_EQ(q.kbUsed(), 5);
    EXPECT_EQ(q.nHard(), 70);
    EXPECT_EQ(q.nSoft(), 60);
    EXPECT_EQ(q.nUsed(), 9);

    // Values without their flag keep what they held.
    kernel.generic = {};
    // This limit and the inode count below come without their flags, so the second load must
    // ignore both and take only the 4096 bytes, which are 4 KB.
    kernel.generic.dqb_bhardlimit = 1;
    kernel.generic.dqb_curinodes = 2;
    kernel.generic.dqb_curspace = 4096;
    kernel.generic.dqb_valid = QIF_SPACE;
    q.load();
    EXPECT_EQ(q.kbHard(), 4000);
    EXPECT_EQ(q.kbUsed(), 4);
    EXPECT_EQ(q.nUsed(), 9);

    kernel.generic.dqb_bsoftlimit = 3000;
    // Bit 54 is the first one outside the kept range 0 to 53, so the cut applies when writing as
    // well and leaves 8000.
    q.setKbHard(int64_t((uint64_t(1) << 54) | 8000));
    q.save();
    EXPECT_EQ(kernel.calls.back().cmd, static_cast<int>(QCMD(Q_SETQUOTA, GRPQUOTA)));
    EXPECT_EQ(kernel.generic.dqb_bhardlimit, 8000u);
    EXPECT_EQ(kernel.generic.dqb_bsoftlimit, 0u);  // both block limits go together
}

TEST_F(DiskQuotaTest, LoadAndSaveErrors) {
    table(disk + " <MP> ext4 rw 0 0\n");
    DiskQuota q(DiskQuota::Group, "root", mount, system);
    kernel.failGet = true;
    EXPECT_EQ(failure([&] { q.load(); }), "Could not get quota");
    kernel.failSet = true;
    // Saving gets as far as the kernel although the load before it failed, so it does not depend
    // on a successful load.
    EXPECT_EQ(failure([&] { q.save(); }), "Could not set quota");
    DiskQuota user(DiskQuota::User, "nobody", mount, system);
    EXPECT_EQ(failure([&] { user.load(); }), "Could not get quota");
    EXPECT_EQ(kernel.calls.back().cmd, static_cast<int>(QCMD(Q_GETQUOTA, USRQUOTA)));
    // The name was turned into the user id of nobody, which this test expects to be 65534.
    EXPECT_EQ(kernel.calls.back().id, 65534);

    const size_t before = kernel.calls.size();
    DiskQuota nobody(DiskQuota::Group, "qv-no-such-group", mount, system);
    // The group is looked up before the kernel is asked, so an unknown name adds no call.
    EXPECT_EQ(failure([&] { nobody.load(); }), "group not found");
    EXPECT_EQ(kernel.calls.size(), before);
}

TEST_F(DiskQuotaTest, ReportSetsLimitsAndCarriesUsageReadBeforehand) {
    table(disk + " <MP> ext4 rw 0 0\n");
    const std::string file = dir.write("file", "");
    // The limit of 100 equals the first entry's quota and differs from the third's 250, so one of
    // the two has to cause a write and the other must not.
    kernel.generic.dqb_bhardlimit = 100;
    kernel.generic.dqb_bsoftlimit = 80;
    kernel.generic.dqb_curspace = 10240;
    kernel.generic.dqb_curinodes = 3;
    kernel.generic.dqb_valid = QIF_BLIMITS | QIF_SPACE | QIF_INODES;
    qvtest::LogCapture log;
    json report = collectQuotaReport(json::array({
                                         {{"group", "root"}, {"path", mount}, {"quota", 100}},
                                         {{"group", "root"}, {"path", file}, {"quota", 5}},
                                         {{"group", "root"}, {"path", mount}, {"quota", 250}},
                                     }),
                                     system);
    // The entry for the plain file is missing from the result. The others carry 10240 bytes as 10
    // KB, taken from the load that precedes any change of the limit.
    EXPECT_EQ(report, json::parse(R"([{"group":"root","kb_used":10,"n_used":3},
                                      {"group":"root","kb_used":10,"n_used":3}])"));
    // The equal limit wrote nothing; the failed entry only logged.
    EXPECT_EQ(kernel.subs(), (std::vector<int>{Q_GETQUOTA, Q_GETQUOTA, Q_SETQUOTA}));
    EXPECT_EQ(kernel.generic.dqb_bhardlimit, 250u);
    EXPECT_EQ(kernel.generic.dqb_bsoftlimit, 0u);
    EXPECT_TRUE(log.contains("ERR Quota operation for root at " + file + " failed: Not a directory: " + file))
        << ::testing::PrintToString(log.got);
}

TEST_F(DiskQuotaTest, AbsentOrNegativeQuotaRemovesTheLimit) {
    for (const std::string fs : {"ext4", "xfs"}) {
        table(disk + " <MP> " + fs + " rw 0 0\n");
        // A missing quota and a negative one have to lead to the same result.
        for (const json& entry : {json{{"group", "root"}, {"path", mount}},
                                  json{{"group", "root"}, {"path", mount}, {"quota", -5}}}) {
            SCOPED_TRACE(fs + " " + entry.dump());
            // Both records are filled again in each round, because the round before has cleared a
            // limit in one of them.
            kernel.generic = {};
            kernel.generic.dqb_bhardlimit = 100;
            kernel.generic.dqb_valid = QIF_BLIMITS;
            kernel.xfs = {};
            kernel.xfs.d_blk_hardlimit = 200;
            kernel.xfs.d_blk_softlimit = 160;
            // Removing a limit still gives a report entry for the group.
            EXPECT_EQ(collectQuotaReport(json::array({entry}), system).size(), 1u);
            if (fs == "xfs") {
                EXPECT_EQ(kernel.xfs.d_blk_hardlimit, 0u);
                EXPECT_EQ(kernel.xfs.d_blk_softlimit, 160u);  // XFS keeps the soft limit
            } else {
                EXPECT_EQ(kernel.generic.dqb_bhardlimit, 0u);
            }
        }
    }
}

TEST_F(DiskQuotaTest, ReportPayloadShapes) {
    table(disk + " <MP> ext4 rw 0 0\n");
    const json entry = {{"group", "root"}, {"path", mount}};
    qvtest::LogCapture log;
    EXPECT_EQ(collectQuotaReport(json::array(), system), json::array());
    // An empty array is a valid request and passes without the warning, while null gives the same
    // empty result with it.
    EXPECT_FALSE(log.contains("WARNING quota.request without array payload"));
    EXPECT_EQ(collectQuotaReport(json(nullptr), system), json::array());
    EXPECT_TRUE(log.contains("WARNING quota.request without array payload"));
    EXPECT_TRUE(kernel.calls.empty());
    // An object is walked by its member values and the keys are not used, so two members give two
    // report entries.
    EXPECT_EQ(collectQuotaReport(json{{"a", entry}, {"b", entry}}, system).size(), 2u);
    // A lone entry is an object too: its member values are no entries.
    EXPECT_THROW(collectQuotaReport(entry, system), json::type_error);
    EXPECT_THROW(collectQuotaReport(json("root"), system), json::type_error);
}

TEST_F(DiskQuotaTest, BadEntryMembersLeaveAsJsonErrors) {
    table(disk + " <MP> ext4 rw 0 0\n");
    const json good = {{"group", "root"}, {"path", mount}};
    const std::vector<json> bad = {
        json{{"path", mount}},
        json{{"group", 5}, {"path", mount}},
        json{{"group", "root"}},
        json{{"group", "root"}, {"path", mount}, {"quota", "100"}},
        json{{"group", "root"}, {"path", mount}, {"quota", true}},
        json(7),
    };
    for (const json& entry : bad) {
        // Cleared in each round, so the calls checked below can only come from the good entry of
        // this round.
        kernel.calls.clear();
        // The common base class is expected because a missing member and one of the wrong type
        // raise different JSON exceptions.
        EXPECT_THROW(collectQuotaReport(json::array({good, entry}), system), json::exception) << entry.dump();
        // The entry before it was carried out; no report leaves the function.
        EXPECT_FALSE(kernel.calls.empty());
    }
}

// A limit no 64-bit integer holds was converted with undefined results (the
// sanitizer build stopped the worker): it is refused, and the limits stay.
TEST_F(DiskQuotaTest, LimitBeyondAnIntegerIsRefused) {
    table(disk + " <MP> ext4 rw 0 0\n");
    // 9.3e18 lies just above the largest signed 64-bit value, about 9.22e18. The negative number
    // is refused as well, although a negative quota within range removes the limit.
    for (double quota : {1e300, -1e300, 9.3e18}) {
        kernel.calls.clear();
        json entry = {{"group", "root"}, {"path", mount}, {"quota", quota}};
        try {
            collectQuotaReport(json::array({entry}), system);
            // Reached only if no exception was thrown, which would otherwise let the test pass
            // unnoticed.
            ADD_FAILURE() << entry.dump();
        } catch (const Qvcp::exception& e) {
            EXPECT_STREQ(e.what(), "Number out of range for 'quota'");
        }
        // The number is checked before the quota is even read.
        EXPECT_TRUE(kernel.calls.empty()) << entry.dump();
    }
}

namespace {

// The server link over one end of a socket pair, the test playing the panel
// server on the other.
class QuotaReportLinkTest : public qvcptest::QvcpLoopTest {
protected:
    // The callback creates the connection and registers it with the manager. The link then gets
    // one end of the pair, and ServerLink has to know the link because sendQuotaReport takes no
    // connection argument.
    QuotaReportLinkTest()
        : link(
              "QVCP", loop,
              [](ConnectionManager* manager, Socket&& socket) -> Connection* {
                  auto* connection = new QvcpConnection(manager, std::move(socket));
                  manager->addConnection(connection);
                  return connection;
              },
              nullptr) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        panel = fds[1];
        link.setDisconnectCb([](ProtocolClient&) { return false; });
        link.connected(Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
        ServerLink::setClient(&link);
    }
    ~QuotaReportLinkTest() override {
        // Done before the members are destroyed, so ServerLink does not keep a pointer to a link
        // that is gone.
        ServerLink::setClient(nullptr);
        close(panel);
    }

    ProtocolClient link;
    int panel = -1;
};

}  // namespace

TEST_F(QuotaReportLinkTest, ReportGoesOutWithoutTaskIdAndNeverEmpty) {
    qvcptest::PeerReader reader(panel);
    const json report = json::parse(R"([{"group":"g1","kb_used":10,"n_used":3}])");
    // Sent first on purpose: had it gone out, it would be the first packet read below.
    sendQuotaReport(json::array());
    sendQuotaReport(report);
    qvcptest::Packet p;
    bool got = false;
    // Once a packet was taken, `got` stays true and the reader is not asked again, so `p` is not
    // overwritten.
    ASSERT_TRUE(runUntil([&] { return got = got || reader.take(p); }));
    EXPECT_EQ(p.cmd, "quota.report");  // the first packet: the empty one was not sent
    EXPECT_EQ(p.task, 0u);
    EXPECT_EQ(p.parsed(), report);

    ServerLink::setClient(nullptr);
    // Without a link an empty report returns quietly, because it is dropped before the link is
    // needed; one with entries throws.
    sendQuotaReport(json::array());
    EXPECT_EQ(qvtest::errorText([&] { sendQuotaReport(report); }), "No server link for quota.report");
}
