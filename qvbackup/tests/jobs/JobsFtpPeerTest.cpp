// The jobs with a tar archive on a private vsftpd over explicit TLS: init,
// backup, restore and delete, each answered once and reported once.
#include "BackupTestSupport.h"
#include "Util/cURLpp.h"
#include "channels/FtpTestSupport.h"
#include "channels/FtpsServer.h"
#include "jobs/BackupJob.h"
#include "jobs/DeleteJob.h"
#include "jobs/InitJob.h"
#include "jobs/JobsTestSupport.h"
#include "jobs/RestoreJob.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using backuptest::runCommand;

// Takes one archive through its whole life on a real FTP server: the storage is initialised, a
// small tree is backed up, restored elsewhere and compared, and the archive is deleted twice.
// operate() runs one job of a given kind and returns its final record, checking on the way that it
// was reported once. The steps build on each other, so their order matters.
class JobsFtpPeer : public backuptest::AgentFixture {
protected:
    void SetUp() override {
        // Checked before the base fixture starts anything, so a skipped test has no loop. In CI a
        // missing server is a failure, so that the test cannot drop out unnoticed.
        if (!backuptest::FtpsServer::available()) {
            if (qvtest::inCi()) FAIL() << "vsftpd is not installed or not root";
            GTEST_SKIP() << "vsftpd is not installed or not root (scripts/install-deps)";
        }
        AgentFixture::SetUp();
        cURLpp::init(workerLoop.get(), CURL_GLOBAL_ALL);
        JobManagement::init();
        ASSERT_EQ(server.start(), "");
        struct passwd* pw = getpwnam("daemon");
        ASSERT_NE(pw, nullptr);
        // The storage's user is "daemon", who must be able to pass through this directory and, by
        // the chown below, write to dst.
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"src", "src/sub", "dst"}) std::filesystem::create_directory(dir.file(d));
        ASSERT_EQ(chown(dir.file("dst").c_str(), pw->pw_uid, pw->pw_gid), 0);
        std::ofstream(dir.file("src/a")) << "alpha\n";
        // 1 MiB of random bytes hardly shrinks under gzip, so the compressed archive stays large
        // too.
        std::ofstream(dir.file("src/sub/big"), std::ios::binary) << backuptest::randomBytes(1 << 20, 5);
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skip or a failure in SetUp as well; without a loop
        // there is nothing to take down.
        if (!workerLoop) return;
        backuptest::dropAllJobs();
        // After the jobs, which may have transfers going, and before the loop it was initialised
        // with.
        cURLpp::cleanup();
        AgentFixture::TearDown();
    }
    json request(const std::string& name, const std::string& basepath) {
        json storage = server.config();
        storage.update({{"type", "tar"},
                        {"protocol", "ftps"},
                        {"path", "backups/h1"},
                        {"name", name},
                        {"compress", true},
                        {"user", "daemon"}});
        return {{"cacheBaseDir", dir.file("cache")},
                {"storage", storage},
                {"target", {{"type", "files"}, {"basepath", basepath}, {"paths", {"a", "sub"}}}}};
    }
    // The one final record of a task, after at most one "running" answer.
    json operate(const std::string& kind, uint32_t task, const json& req) {
        if (kind == "init") runCommand<Jobs::InitJob>(kind, task, req);
        if (kind == "backup") runCommand<Jobs::BackupJob>(kind, task, req);
        if (kind == "restore") runCommand<Jobs::RestoreJob>(kind, task, req);
        if (kind == "delete") runCommand<Jobs::DeleteJob>(kind, task, req);
        auto ofTask = [&](const json& e) {
            return e.value("event", "") == "packet" && e.value("cmd", "") == "backup." + kind + ".status" &&
                   e.value("task", 0u) == task;
        };
        std::vector<json> got;
        for (json p; !(p = peer->waitFor(workerLoop.get(), ofTask, 60)).is_null();) {
            got.push_back(p["json"]);
            if (!p["json"].value("running", false)) break;
        }
        json extra = peer->waitFor(workerLoop.get(), ofTask, 0.3);
        if (!extra.is_null()) got.push_back(extra["json"]);
        // One packet, or two with a running answer first; anything else is a failure.
        EXPECT_TRUE(got.size() == 1 || (got.size() == 2 && got[0]["running"] == true))
            << kind << " " << json(got);
        // back() on an empty list is undefined, so a wrong count returns null, which the callers'
        // checks refuse too.
        if (got.empty() || got.size() > 2) return json();
        EXPECT_EQ(got.back()["running"], false) << kind;
        return got.back();
    }
    std::string sums(const std::string& tree) {
        // Relative paths in sorted order, so two trees give the same text just when their file
        // names and contents agree.
        return backuptest::runCommand("cd " + tree + " && find . -type f | sort | xargs sha256sum");
    }

    // A member, so it outlives TearDown: jobs and transfers are gone before the server is.
    backuptest::FtpsServer server;
};

TEST_F(JobsFtpPeer, InitBackupRestoreDelete) {
    const json ok = {{"running", false}, {"success", true}, {"detail", "OK"}};
    EXPECT_EQ(operate("init", 1, request("", dir.file("src"))), ok);
    json backup = operate("backup", 2, request("daily", dir.file("src")));
    EXPECT_EQ(backup["success"], true) << backup;
    // The request said "daily"; the suffix comes from the tar type with compression, and later
    // steps must use this full name.
    EXPECT_EQ(backup["name"], "daily.tar.gz");
    const std::string archive = server.home() + "/backups/h1/daily.tar.gz";
    // An ASSERT, since file_size throws when the file is missing.
    ASSERT_TRUE(std::filesystem::exists(archive));
    EXPECT_EQ(backup["archiveSize"], std::filesystem::file_size(archive));

    EXPECT_EQ(operate("restore", 3, request("daily.tar.gz", dir.file("dst"))), ok);
    EXPECT_EQ(sums(dir.file("dst")), sums(dir.file("src")));

    EXPECT_EQ(operate("delete", 4, request("daily.tar.gz", dir.file("src"))), ok);
    EXPECT_FALSE(std::filesystem::exists(archive));
    // No file list may stay behind beside the deleted archive.
    EXPECT_FALSE(std::filesystem::exists(archive + ".filelist"));
    // Deleting it again: the storage says there is nothing to retry.
    json again = operate("delete", 5, request("daily.tar.gz", dir.file("src")));
    EXPECT_EQ(again["success"], false);
    EXPECT_EQ(again["permanentError"], true) << again;
}

}  // namespace
