// The borg channel with the real borg and a local repository, run as nobody.
#include "BackupTestSupport.h"
#include "channels/Borg.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class BorgPeer : public backuptest::AgentFixture {
protected:
    void SetUp() override {
        if (system("borg --version >/dev/null 2>&1") != 0) {
            if (getenv("CI") && std::string(getenv("CI")) == "true") FAIL() << "borg is not installed";
            GTEST_SKIP() << "borg is not installed (scripts/install-deps)";
        }
        AgentFixture::SetUp();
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
        std::ofstream(dir.file("src/skipped")) << "not selected\n";
    }
    void TearDown() override {
        channel.reset();
        if (workerLoop) AgentFixture::TearDown();
    }
    json storage(const std::string& name) {
        return {{"protocol", "local"},
                {"path", dir.file("store/repo")},
                {"password", "repo-pass"},
                {"user", "nobody"},
                {"name", name}};
    }
    bool operate(const std::string& kind, const json& target, const std::list<std::string>& paths = {}) {
        reports.clear();
        channel =
            std::make_unique<Channels::Borg>(dir.file("cache"), 7, "backup." + kind,
                                             [this](bool ok, std::optional<bool>) { reports.push_back(ok); });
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
        EXPECT_TRUE(runUntil([&] { return !reports.empty(); }, 120)) << kind;
        runUntil([] { return false; }, 0.2);
        EXPECT_EQ(reports.size(), 1u) << kind;
        return !reports.empty() && reports[0];
    }
    std::string borg(const std::string& args) {
        return backuptest::runCommand("BORG_PASSPHRASE=repo-pass BORG_BASE_DIR=" + dir.file("rootbase") +
                                      " borg " + args);
    }
    std::string sums(const std::string& tree) {
        return backuptest::runCommand("cd " + tree + " && find . -type f | sort | xargs sha256sum");
    }

    std::unique_ptr<Channels::Borg> channel;
    std::vector<bool> reports;
};

TEST_F(BorgPeer, InitBackupRestoreDelete) {
    ASSERT_TRUE(operate("init", storage(""))) << channel->getError();
    ASSERT_TRUE(operate("backup", storage("daily"), {"a", "sub", "gone"})) << channel->getError();
    ASSERT_TRUE(channel->getDataSize().has_value());
    ASSERT_TRUE(channel->getArchiveSize().has_value());
    // borg's create statistics count the archive's metadata as well; the
    // archive's own figures are the files alone.
    json info = json::parse(borg("info --json " + dir.file("store/repo") + "::daily"));
    EXPECT_EQ(info["archives"][0]["stats"]["original_size"], 6u + 300000u);
    EXPECT_GE(*channel->getDataSize(), 6u + 300000u);
    EXPECT_LT(*channel->getDataSize(), 6u + 300000u + 4096u);
    EXPECT_GT(*channel->getArchiveSize(), 0u);

    ASSERT_TRUE(operate("restore", storage("daily"))) << channel->getError();
    std::filesystem::remove(dir.file("src/skipped"));
    EXPECT_EQ(sums(dir.file("dst")), sums(dir.file("src")));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("dst/sub/big").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);

    // A second backup under the same name fails with borg's ERROR line.
    EXPECT_FALSE(operate("backup", storage("daily"), {"a"}));
    EXPECT_EQ(channel->getError().rfind("Borg process returned with status code 2 (jobId: 7)\n", 0), 0u)
        << channel->getError();
    EXPECT_NE(channel->getError().find("already exists"), std::string::npos) << channel->getError();

    ASSERT_TRUE(operate("delete", storage("daily"))) << channel->getError();
    EXPECT_EQ(json::parse(borg("list --json " + dir.file("store/repo")))["archives"], json::array());
}

}  // namespace
