// The restic channel with the real restic and a local repository, run as
// nobody.
#include "BackupTestSupport.h"
#include "channels/Restic.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class ResticPeer : public backuptest::AgentFixture {
protected:
    void SetUp() override {
        if (system("restic version >/dev/null 2>&1") != 0) {
            if (getenv("CI") && std::string(getenv("CI")) == "true") FAIL() << "restic is not installed";
            GTEST_SKIP() << "restic is not installed (scripts/install-deps)";
        }
        AgentFixture::SetUp();
        Channels::Restic::resetVersionCheck();
        struct passwd* pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"run", "store", "src", "src/sub", "dst"}) {
            std::filesystem::create_directory(dir.file(d));
            ASSERT_EQ(chown(dir.file(d).c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        chmod(dir.file("run").c_str(), 0777);
        std::ofstream(dir.file("src/a")) << "alpha\n";
        std::string big(300000, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7919 % 251);
        std::ofstream(dir.file("src/sub/big"), std::ios::binary) << big;
        std::ofstream(dir.file("src/sub/empty")).close();
        std::ofstream(dir.file("src/skipped")) << "not selected\n";
    }
    void TearDown() override {
        channel.reset();
        Channels::Restic::resetVersionCheck();
        if (workerLoop) AgentFixture::TearDown();
    }
    json storage(const std::string& name, const std::string& password = "repo-pass") {
        return {{"protocol", "local"},
                {"path", dir.file("store/repo")},
                {"password", password},
                {"user", "nobody"},
                {"name", name}};
    }
    // Runs one operation to its single report.
    bool operate(const std::string& kind, const json& target, const std::list<std::string>& paths = {}) {
        reports.clear();
        channel = std::make_unique<Channels::Restic>(
            7, "backup." + kind, [this](bool ok, std::optional<bool>) { reports.push_back(ok); });
        channel->runDir = dir.file("run") + "/";
        if (kind == "init") {
            channel->prepareInit(target);
            channel->startInit();
        } else if (kind == "backup") {
            channel->prepareBackup(target);
            channel->startBackup(dir.file("src"), paths);
        } else if (kind == "restore") {
            channel->prepareRestore(target);
            channel->startRestore(dir.file("dst"), paths);
        } else {
            channel->prepareDelete(target);
            channel->startDelete();
        }
        EXPECT_TRUE(runUntil([&] { return !reports.empty(); }, 60)) << kind;
        runUntil([] { return false; }, 0.2);
        EXPECT_EQ(reports.size(), 1u) << kind;
        return !reports.empty() && reports[0];
    }
    std::string restic(const std::string& args) {
        return backuptest::runCommand("RESTIC_PASSWORD=repo-pass RESTIC_CACHE_DIR=" + dir.file("run") +
                                      " RESTIC_REPOSITORY=" + dir.file("store/repo") + " restic " + args);
    }
    std::string sums(const std::string& tree) {
        return backuptest::runCommand("cd " + tree + " && find . -type f | sort | xargs sha256sum");
    }

    std::unique_ptr<Channels::Restic> channel;
    std::vector<bool> reports;
};

TEST_F(ResticPeer, InitBackupRestoreDelete) {
    ASSERT_TRUE(operate("init", storage(""))) << channel->getError();
    struct stat st {};
    ASSERT_EQ(stat(dir.file("store/repo/config").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);  // made by the user, not root

    ASSERT_TRUE(operate("backup", storage("daily"), {"a", "sub", "gone"})) << channel->getError();
    std::string snapshot = channel->getArchiveName();
    ASSERT_TRUE(channel->getDataSize().has_value());
    json snapshots = json::parse(restic("snapshots --json"));
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0]["short_id"], snapshot);  // the summary names the short id
    EXPECT_EQ(snapshots[0]["tags"], (json{"daily"}));
    json stats = json::parse(restic("stats --json --mode restore-size " + snapshot));
    EXPECT_EQ(stats["total_size"], *channel->getDataSize());
    EXPECT_EQ(*channel->getDataSize(), 6u + 300000u);

    ASSERT_TRUE(operate("restore", storage(snapshot))) << channel->getError();
    std::filesystem::remove(dir.file("src/skipped"));
    EXPECT_EQ(sums(dir.file("dst")), sums(dir.file("src")));
    EXPECT_EQ(sums(dir.file("dst")).find("skipped"), std::string::npos);
    ASSERT_EQ(stat(dir.file("dst/sub/big").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);

    ASSERT_TRUE(operate("delete", storage(snapshot))) << channel->getError();
    EXPECT_EQ(json::parse(restic("snapshots --json")), json::array());
}

TEST_F(ResticPeer, WrongPasswordFailsWithResticsReason) {
    ASSERT_TRUE(operate("init", storage("")));
    EXPECT_FALSE(operate("backup", storage("x", "wrong"), {"a"}));
    const std::string error = channel->getError();
    EXPECT_EQ(error.rfind("Restic process returned with status code 1 (jobId: 7)\n", 0), 0u) << error;
    EXPECT_NE(error.find("wrong password"), std::string::npos) << error;
    EXPECT_EQ(error.find("repo-pass"), std::string::npos);
}

}  // namespace
