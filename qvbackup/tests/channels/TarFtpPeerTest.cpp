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

// A hand-made archive in her own FTPS storage, restored by root, is judged
// as what others wrote, wherever it lands, and lands as the target's owner
// or not at all: into a directory of root's (only root writes it, or
// everyone, sticky) nothing of hers may be root's, so it does not land and
// the restore says so; into her directory her set-uid file of root's lands
// hers without its bit, her device not at all, and nothing goes into
// another account's directory there.
TEST_F(TarFtpPeer, RootRestoreFromHerStorageIsJudgedAsWhatOthersWrote) {
    const std::string script = R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w') as t:
    def add(name, mode, kind=tarfile.REGTYPE, data=b'#!/bin/sh\n'):
        info = tarfile.TarInfo(name)
        info.mode, info.uid, info.gid, info.type = mode, 0, 0, kind
        info.devmajor, info.devminor = 1, 1
        info.size = len(data) if kind == tarfile.REGTYPE else 0
        t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    add('id', 0o4755)
    add('mem', 0o666, tarfile.CHRTYPE)
    add('proj', 0o755, tarfile.DIRTYPE)
    add('proj/evil.php', 0o644)
)";
    std::filesystem::create_directories(server.home() + "/backups/h1");
    const std::string archive = server.home() + "/backups/h1/crafted.tar";
    std::ofstream(dir.file("craft.py")) << script;
    backuptest::runCommand("/usr/bin/python3 " + dir.file("craft.py") + " " + archive);
    ASSERT_TRUE(std::filesystem::exists(archive));
    ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
    json restore = storage("crafted.tar");
    restore["compress"] = false;
    restore["user"] = "root";
    const std::string landing = dir.file("rootdst");
    ASSERT_EQ(mkdir(landing.c_str(), 0755), 0);
    // Into a directory of root's: nothing of hers lands as root's.
    EXPECT_FALSE(operate("restore", restore, landing));
    EXPECT_NE(channel->getError().find("it would be root's where others write"), std::string::npos)
        << channel->getError();
    EXPECT_TRUE(std::filesystem::is_empty(landing));

    // Into her directory, which holds another account's directory: what
    // lands is hers, and nothing goes into the other account's.
    struct passwd daemonUser = *getpwnam("daemon");
    struct passwd nobody = *getpwnam("nobody");
    const std::string hers = dir.file("herdst");
    ASSERT_EQ(mkdir(hers.c_str(), 0755), 0);
    ASSERT_EQ(chown(hers.c_str(), daemonUser.pw_uid, daemonUser.pw_gid), 0);
    ASSERT_EQ(mkdir((hers + "/proj").c_str(), 0755), 0);
    ASSERT_EQ(chown((hers + "/proj").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    EXPECT_FALSE(operate("restore", restore, hers));
    EXPECT_NE(channel->getError().find("'proj': it would land in another account's directory"),
              std::string::npos)
        << channel->getError();
    EXPECT_TRUE(std::filesystem::is_empty(hers + "/proj"));
    struct stat st {};
    ASSERT_EQ(lstat((hers + "/id").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, daemonUser.pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(std::filesystem::exists(hers + "/mem"));

    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    EXPECT_FALSE(operate("restore", restore, shared));
    EXPECT_NE(channel->getError().find("it would be root's where others write"), std::string::npos)
        << channel->getError();
    EXPECT_TRUE(std::filesystem::is_empty(shared));
}

}  // namespace
