// The tar channel with GNU tar over the FTPS transport to a private vsftpd:
// a backup, then a restore that gives the same tree back.
#include "BackupTestSupport.h"
#include "FtpTestSupport.h"
#include "FtpsServer.h"
#include "Util/cURLpp.h"
#include "channels/Tar.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

class TarFtpPeer : public backuptest::AgentFixture {
protected:
    void SetUp() override {
        if (!backuptest::FtpsServer::available()) {
            if (qvtest::inCi()) FAIL() << "vsftpd is not installed or not root";
            GTEST_SKIP() << "vsftpd is not installed or not root (scripts/install-deps)";
        }
        AgentFixture::SetUp();
        cURLpp::init(workerLoop.get(), CURL_GLOBAL_ALL);
        ASSERT_EQ(server.start(), "");
        ASSERT_NE(getpwnam("daemon"), nullptr);
        struct passwd daemonUser = *getpwnam("daemon");
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"src", "src/sub", "dst"}) std::filesystem::create_directory(dir.file(d));
        ASSERT_EQ(chown(dir.file("dst").c_str(), daemonUser.pw_uid, daemonUser.pw_gid), 0);
        std::ofstream(dir.file("src/a")) << "alpha\n";
        std::ofstream(dir.file("src/sub/big"), std::ios::binary) << backuptest::randomBytes(2 << 20, 11);
        std::ofstream(dir.file("src/sub/empty")).close();
    }
    void TearDown() override {
        channel.reset();
        if (workerLoop) {
            cURLpp::cleanup();
            AgentFixture::TearDown();
        }
    }
    json storage(const std::string& name) {
        json s = server.config();
        s.update({{"protocol", "ftps"},
                  {"path", "backups/h1"},
                  {"name", name},
                  {"compress", true},
                  {"user", "daemon"}});
        return s;
    }
    bool operate(const std::string& kind, const json& target, const std::string& basePath,
                 const std::list<std::string>& paths = {}) {
        reports.clear();
        channel = std::make_unique<Channels::Tar>(
            7, "backup." + kind, [this](bool ok, std::optional<bool>) { reports.push_back(ok); });
        if (kind == "backup") {
            channel->prepareBackup(target);
            channel->startBackup(basePath, paths);
        } else {
            channel->prepareRestore(target);
            channel->startRestore(basePath, paths);
        }
        EXPECT_TRUE(runUntil([&] { return !reports.empty(); }, 60)) << kind;
        runUntil([] { return false; }, 0.3);
        EXPECT_EQ(reports.size(), 1u) << kind;
        return !reports.empty() && reports[0];
    }
    std::string sums(const std::string& tree) {
        return backuptest::runCommand("cd " + tree + " && find . -type f | sort | xargs sha256sum");
    }

    backuptest::FtpsServer server;
    std::unique_ptr<Channels::Tar> channel;
    std::vector<bool> reports;
};

TEST_F(TarFtpPeer, BackupThenRestoreGivesTheSameTree) {
    ASSERT_TRUE(operate("backup", storage("daily"), dir.file("src"), {"a", "sub"})) << channel->getError();
    const std::string archive = server.home() + "/backups/h1/daily.tar.gz";
    ASSERT_TRUE(std::filesystem::exists(archive));
    EXPECT_EQ(channel->getArchiveSize(), std::filesystem::file_size(archive));
    std::string listing = qvtest::readFile(archive + ".filelist");
    EXPECT_NE(listing.find("sub/big"), std::string::npos) << listing;

    ASSERT_TRUE(operate("restore", storage("daily.tar.gz"), dir.file("dst"))) << channel->getError();
    EXPECT_EQ(sums(dir.file("dst")), sums(dir.file("src")));
}

}  // namespace
