// The tar channel with GNU tar over the FTPS transport to a private vsftpd:
// a backup, then a restore that gives the same tree back.
#include "ChannelPeerSupport.h"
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

class TarFtpPeer : public backuptest::ChannelFixture {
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
        if (workerLoop) cURLpp::cleanup();
        ChannelFixture::TearDown();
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
        return ChannelFixture::operate(
            [](const std::string& statusName, Channels::Channel::FinishedCb report) {
                return std::make_unique<Channels::Tar>(7, statusName, std::move(report));
            },
            kind, target, basePath, paths);
    }

    backuptest::FtpsServer server;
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
