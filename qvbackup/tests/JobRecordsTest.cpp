// The running jobs on disk, as a worker that dies leaves them and the next
// one reads them back.
#include "JobRecords.h"
#include "guards/RestoreStaging.h"

#include "Socket/Qvcp/QvcpPacket.h"
#include "Util/Json.h"
#include "Util/UniqueFd.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Two jobs under one id, one of them writing two files; the worker dies.
// The next one ends both jobs once each and removes only the very files
// they made, as their owner: a file swapped in under the same name stays,
// and so does one in a directory its owner may not change.
TEST(JobRecords, NextWorkerEndsEachJobAndRemovesOnlyItsOwnPartialFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    qvtest::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string store = dir.file("store");
    const std::string locked = dir.file("locked");
    for (const std::string& d : {store, locked}) std::filesystem::create_directory(d);
    ASSERT_EQ(chown(store.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto make = [&](const std::string& path) {
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
        EXPECT_TRUE(fd.valid()) << path;
        EXPECT_EQ(fchown(fd.get(), nobody->pw_uid, nobody->pw_gid), 0);
        return fd;
    };

    {
        JobRecords records;
        records.open(dir.file("jobs"));
        records.add(7, "backup");
        records.add(7, "restore");
        records.add(8, "delete");
        UniqueFd archive = make(store + "/daily.tar");
        UniqueFd list = make(store + "/daily.tar.filelist");
        UniqueFd other = make(locked + "/x.tar");
        records.addOutput(7, store, "daily.tar", nobody->pw_uid, nobody->pw_gid, archive.get());
        records.addOutput(7, store, "daily.tar.filelist", nobody->pw_uid, nobody->pw_gid, list.get());
        records.addOutput(7, locked, "x.tar", nobody->pw_uid, nobody->pw_gid, other.get());
        // Job 8 ended: its record goes.
        records.remove(8, "delete");
        EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{"7.json"});
        struct stat st {};
        ASSERT_EQ(stat(dir.file("jobs").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The worker dies here: nothing more is written.
    }
    // Someone put another file in the list's place. The old one stays open,
    // so that the new one cannot get its inode number again.
    UniqueFd oldList(open((store + "/daily.tar.filelist").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(oldList.valid());
    std::filesystem::remove(store + "/daily.tar.filelist");
    make(store + "/daily.tar.filelist");
    std::ofstream(dir.file("jobs/9.json")) << "{not json";

    JobRecords next;
    next.open(dir.file("jobs"));
    std::vector<std::pair<uint64_t, std::string>> ended;
    next.recover([&](uint64_t id, const std::string& kind) {
        ended.emplace_back(id, kind);
        return true;
    });
    EXPECT_EQ(ended, (std::vector<std::pair<uint64_t, std::string>>{{7, "backup"}, {7, "restore"}}));
    EXPECT_EQ(names(store), std::vector<std::string>{"daily.tar.filelist"});
    EXPECT_EQ(names(locked), std::vector<std::string>{"x.tar"});
    EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{});
}

// A root restore's private directories, named in the record of a worker
// that died: the next worker empties and removes them by descriptors, in a
// customer's directory too, following no link out of them. One the customer
// moved away and replaced under its name by a directory of hers stays, and
// so does hers; a name reached through her link is not walked.
TEST(JobRecords, NextWorkerRemovesTheRestoreDirectoriesOfItsJobs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    qvtest::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string cust = dir.file("cust");
    for (const std::string& d : {cust, dir.file("outside")}) std::filesystem::create_directory(d);
    ASSERT_EQ(chown(cust.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::ofstream(dir.file("outside/keep")) << "kept\n";
    const std::string linked = dir.file("linked");
    ASSERT_EQ(symlink(cust.c_str(), linked.c_str()), 0);
    ASSERT_EQ(lchown(linked.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto stage = [&](const std::string& in, const char* name) {
        const std::string path = in + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        std::filesystem::create_directories(path + "/site/sub");
        std::ofstream(path + "/site/sub/partial") << "partial\n";
        EXPECT_EQ(symlink(dir.file("outside").c_str(), (path + "/site/out").c_str()), 0);
        return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    };
    {
        JobRecords records;
        records.open(dir.file("jobs"));
        records.add(7, "restore");
        UniqueFd inCustomers = stage(cust, ".qvbackup-restore.a");
        UniqueFd inRoots = stage(dir.path(), ".qvbackup-restore.b");
        UniqueFd replaced = stage(cust, ".qvbackup-restore.c");
        UniqueFd throughLink = stage(cust, ".qvbackup-restore.d");
        records.addStaging(7, cust, ".qvbackup-restore.a", inCustomers.get());
        records.addStaging(7, dir.path(), ".qvbackup-restore.b", inRoots.get());
        records.addStaging(7, cust, ".qvbackup-restore.c", replaced.get());
        records.addStaging(7, linked, ".qvbackup-restore.d", throughLink.get());
        // The worker dies here.
    }
    ASSERT_EQ(rename((cust + "/.qvbackup-restore.c").c_str(), (cust + "/moved").c_str()), 0);
    ASSERT_EQ(mkdir((cust + "/.qvbackup-restore.c").c_str(), 0700), 0);
    ASSERT_EQ(chown((cust + "/.qvbackup-restore.c").c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    JobRecords next;
    next.open(dir.file("jobs"));
    std::vector<std::pair<uint64_t, std::string>> ended;
    next.recover(
        [&](uint64_t id, const std::string& kind) {
            ended.emplace_back(id, kind);
            return true;
        },
        {}, RestoreStaging::removeLeftover);
    EXPECT_EQ(ended, (std::vector<std::pair<uint64_t, std::string>>{{7, "restore"}}));
    EXPECT_EQ(names(cust), (std::vector<std::string>{".qvbackup-restore.c", ".qvbackup-restore.d", "moved"}));
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"cust", "jobs", "linked", "outside"}));
    EXPECT_EQ(qvtest::readFile(dir.file("outside/keep")), "kept\n");
    EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{});
}

// An upload's entry comes back whole after the job's end, once; its file
// goes when the upload is done.
TEST(JobRecords, UploadsComeBackAfterTheFinalStatus) {
    qvtest::TempDir dir;
    const json upload = {{"ftp", {{"host", "h"}, {"password", "secret"}}}};
    {
        JobRecords records;
        records.open(dir.file("jobs"));
        records.addUpload(3, upload);
        records.addUpload(4, upload);
        records.uploadDone(4, upload);
        EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{"3.json"});
        struct stat st {};
        ASSERT_EQ(stat(dir.file("jobs/3.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        records.add(3, "backup");
    }
    JobRecords next;
    next.open(dir.file("jobs"));
    std::vector<std::string> events;
    next.recover(
        [&](uint64_t id, const std::string& kind) {
            events.push_back(std::to_string(id) + kind);
            return true;
        },
        [&](uint64_t id, const json& got) {
            EXPECT_EQ(got, upload);
            events.push_back(std::to_string(id) + "upload");
        });
    EXPECT_EQ(events, (std::vector<std::string>{"3backup", "3upload"}));
    EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{});
}

// A final status that waits for the agent's link keeps its job's kind on
// disk: the worker after one that died before sending it reports the job
// again, and its record goes only once that status went out.
TEST(JobRecords, OwedStatusesStayRecordedUntilSent) {
    qvtest::TempDir dir;
    {
        JobRecords records;
        records.open(dir.file("jobs"));
        records.add(5, "backup");
        records.add(6, "delete");
        records.statusOwed(5, "backup");
        records.remove(6, "delete");
        EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{"5.json"});
        // The worker dies before the agent answered.
    }
    std::vector<uint64_t> ended;
    JobRecords next;
    next.open(dir.file("jobs"));
    next.recover([&](uint64_t id, const std::string& kind) {
        EXPECT_EQ(kind, "backup");
        ended.push_back(id);
        return false;
    });
    EXPECT_EQ(ended, std::vector<uint64_t>{5});
    EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{"5.json"});
    EXPECT_EQ(next.owedStatuses(), 1u);
    next.statusesSent();
    EXPECT_EQ(next.owedStatuses(), 0u);
    EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{});
}

// The agent refused final statuses while the panel was away: they were
// forgotten. Now a refused status is recorded on disk again (a worker that
// dies leaves its job to the next), kept whole and sent again, and goes
// only once the agent says the panel's link took it. What went out on a
// link to the agent that was then lost is sent again too; what waited in
// this worker's own link goes out behind its "auth_ok" anyway.
TEST(JobRecords, RefusedFinalStatusesAreKeptRecordedAndSentAgainUntilTaken) {
    qvtest::TempDir dir;
    JobRecords records;
    records.open(dir.file("jobs"));
    auto status = [](uint32_t id, const std::string& kind, const json& data) {
        auto packet = std::make_unique<QvcpPacket>("backup." + kind + ".status", data, 1);
        packet->setTaskId(id);
        return packet;
    };
    records.statusSent(*status(5, "backup", {{"running", false}, {"success", true}, {"name", "a-5"}}), false);
    records.statusSent(*status(6, "restore", {{"running", false}, {"success", true}}), false);
    records.statusSent(*status(7, "backup", {{"running", false}, {"success", false}}), true);
    EXPECT_EQ(records.unconfirmedStatuses(), 3u);
    EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{});

    EXPECT_TRUE(records.statusRefused(5, "backup.backup.status"));
    EXPECT_FALSE(records.statusRefused(5, "backup.restore.status"));
    EXPECT_FALSE(records.statusRefused(9, "backup.backup.status"));
    records.statusRelayed(6, "backup.restore.status");
    EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{"5.json"});

    std::vector<std::pair<uint32_t, std::string>> resent;
    auto collect = [&](const QvcpPacket& p) {
        resent.emplace_back(p.getTaskId(),
                            p.getCmd() + " " + std::string(p.getData().begin(), p.getData().end()));
        return true;
    };
    // The link to the agent goes: 7 waits in this worker's own link.
    records.agentLinkLost();
    EXPECT_EQ(records.resendRefused([](const QvcpPacket&) { return false; }), 0u);
    EXPECT_EQ(records.resendRefused(collect), 1u);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0], std::make_pair(uint32_t(5), std::string(R"(backup.backup.status {"name":"a-5",)"
                                                                 R"("running":false,"success":true})")));
    EXPECT_EQ(records.refusedStatuses(), 0u);
    // Refused once more: recorded only once.
    EXPECT_TRUE(records.statusRefused(5, "backup.backup.status"));
    records.agentLinkAuthenticated();
    records.agentLinkLost();
    EXPECT_EQ(records.refusedStatuses(), 2u);
    records.statusRelayed(5, "backup.backup.status");
    records.statusRelayed(7, "backup.backup.status");
    EXPECT_EQ(records.unconfirmedStatuses(), 0u);
    EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{});
}

// A worker that dies while its finished jobs' statuses wait (refused by the
// agent, or held for its "auth_ok") left only their kinds: the next worker
// reported "ended unexpectedly" in place of how they ended. The status
// itself is kept in the record now and comes back whole; a kept status the
// next worker cannot send out either stays kept.
TEST(JobRecords, ANextWorkerSendsTheKeptFinalStatusNotAGuess) {
    qvtest::TempDir dir;
    const json refused = {{"running", false}, {"success", true}, {"name", "a-5"}};
    const json held = {{"running", false}, {"success", false}, {"detail", "disk full"}};
    {
        JobRecords records;
        records.open(dir.file("jobs"));
        QvcpPacket packet("backup.backup.status", refused, 1);
        packet.setTaskId(5);
        records.statusSent(packet, false);
        EXPECT_TRUE(records.statusRefused(5, "backup.backup.status"));
        records.add(6, "restore");
        records.keepStatus(6, "restore", held);
        records.statusOwed(6, "restore");
        // Only a recorded kind keeps a status; an oversized one keeps the kind.
        records.keepStatus(7, "backup", held);
        records.add(8, "delete");
        records.keepStatus(8, "delete", {{"detail", std::string(JobRecords::maxKeptStatus, 'x')}});
        // Nor do kept statuses make a record too large for the next worker.
        records.add(9, "backup");
        for (int i = 0; i < 8; ++i) records.addUpload(9, {{"login", std::string(7000, char('a' + i))}});
        records.keepStatus(9, "backup", {{"detail", std::string(JobRecords::maxKeptStatus - 100, 'y')}});
        EXPECT_EQ(names(dir.file("jobs")),
                  (std::vector<std::string>{"5.json", "6.json", "8.json", "9.json"}));
        // The worker dies.
    }
    std::vector<std::string> guessed, kept;
    auto recoverOnce = [&](JobRecords& next, bool out) {
        next.open(dir.file("jobs"));
        next.recover(
            [&](uint64_t id, const std::string& kind) {
                guessed.push_back(std::to_string(id) + " " + kind);
                return true;
            },
            {}, {},
            [&](uint64_t id, const std::string& kind, const json& status) {
                kept.push_back(std::to_string(id) + " " + kind + " " + status.dump());
                return out;
            });
        std::sort(kept.begin(), kept.end());
    };
    {
        JobRecords next;
        recoverOnce(next, false);
        std::sort(guessed.begin(), guessed.end());
        EXPECT_EQ(guessed, (std::vector<std::string>{"8 delete", "9 backup"}));
        EXPECT_EQ(kept, (std::vector<std::string>{"5 backup " + refused.dump(), "6 restore " + held.dump()}));
        EXPECT_EQ(names(dir.file("jobs")), (std::vector<std::string>{"5.json", "6.json"}));
        // This one dies too before the agent answered.
    }
    guessed.clear();
    kept.clear();
    JobRecords last;
    recoverOnce(last, true);
    EXPECT_EQ(guessed, std::vector<std::string>{});
    EXPECT_EQ(kept, (std::vector<std::string>{"5 backup " + refused.dump(), "6 restore " + held.dump()}));
    EXPECT_EQ(names(dir.file("jobs")), std::vector<std::string>{});
}

// Before open() nothing is written; the outputs are still removed on demand.
TEST(JobRecords, WithoutADirectoryOnlyMemory) {
    qvtest::TempDir dir;
    JobRecords records;
    records.add(1, "backup");
    UniqueFd fd(open(dir.file("a").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    records.addOutput(1, dir.path(), "a", geteuid(), getegid(), fd.get());
    records.removeOutputs(1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
    records.remove(1, "backup");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{});
}

}  // namespace
