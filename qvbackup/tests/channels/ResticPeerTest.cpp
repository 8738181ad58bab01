// The restic channel with the real restic and a local repository, run as
// nobody.
#include "ChannelPeerSuite.h"
#include "channels/Restic.h"

#include <pwd.h>

#include <sys/stat.h>
#include <filesystem>

namespace {

using backuptest::ChannelFixture;

std::string restic(ChannelFixture& f, const std::string& args) {
    return backuptest::runCommand("RESTIC_PASSWORD=repo-pass RESTIC_CACHE_DIR=" + f.file("run") +
                                  " RESTIC_REPOSITORY=" + f.file("store/repo") + " restic " + args);
}

struct ResticKind {
    static constexpr const char* program = "restic";
    static constexpr const char* account = "nobody";
    static constexpr const char* wrongPasswordLine = "Restic process returned with status code 1 (jobId: 7)";
    static constexpr const char* wrongPasswordText = "wrong password";
    static constexpr const char* killedLine = "Restic process received signal 9 and exited (jobId: 7)";

    static void setUp(ChannelFixture&) { Channels::Restic::resetVersionCheck(); }
    static void tearDown() { Channels::Restic::resetVersionCheck(); }
    static std::unique_ptr<Channels::Channel> make(ChannelFixture& f, const std::string& statusName,
                                                   Channels::Channel::FinishedCb report) {
        auto channel = std::make_unique<Channels::Restic>(7, statusName, std::move(report));
        channel->runDir = f.file("run") + "/";
        channel->cacheBaseDir = f.file("cache");
        return channel;
    }
    static json storage(ChannelFixture& f, const std::string& name, const std::string& password) {
        return backuptest::localRepository(f, name, password);
    }
    static void initialised(ChannelFixture& f) {
        struct stat st {};
        ASSERT_EQ(stat(f.file("store/repo/config").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);  // made by the user, not root
    }
    static void backedUp(ChannelFixture& f) {
        const std::string snapshot = f.channel->getArchiveName();
        ASSERT_TRUE(f.channel->getDataSize().has_value());
        json snapshots = json::parse(restic(f, "snapshots --json"));
        ASSERT_EQ(snapshots.size(), 1u);
        EXPECT_EQ(snapshots[0]["short_id"], snapshot);  // the summary names the short id
        EXPECT_EQ(snapshots[0]["tags"], (json{"daily"}));
        json stats = json::parse(restic(f, "stats --json --mode restore-size " + snapshot));
        EXPECT_EQ(stats["total_size"], *f.channel->getDataSize());
        EXPECT_EQ(*f.channel->getDataSize(), 6u + 300000u);
        // The user's own cache on disk took restic's index, so the next run
        // need not read the repository again.
        const std::string cache = f.file("cache/" + std::to_string(getpwnam("nobody")->pw_uid));
        struct stat st {};
        ASSERT_EQ(stat(cache.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_FALSE(std::filesystem::is_empty(cache));
    }
    static void beforeDelete(ChannelFixture&) {}
    static void deleted(ChannelFixture& f) {
        EXPECT_EQ(json::parse(restic(f, "snapshots --json")), json::array());
    }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Restic, ChannelPeerSuite, ::testing::Types<ResticKind>);

namespace {

using ResticPeer = ChannelPeerSuite<ResticKind>;

// The daemons run under umask 077: the way to each user's cache stays open
// to the user, so restic keeps its index there instead of running without a
// cache.
TEST_F(ResticPeer, TheUsersCacheWorksUnderTheDaemonsUmask) {
    const mode_t mask = umask(077);
    const bool initialised = run("init", storage(""));
    const bool backedUp = initialised && run("backup", storage("daily"), {"a", "sub"});
    umask(mask);
    ASSERT_TRUE(initialised && backedUp) << channel->getError();
    struct stat st {};
    ASSERT_EQ(stat(file("cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    const std::string cache = file("cache/" + std::to_string(uid));
    EXPECT_FALSE(std::filesystem::is_empty(cache));
    EXPECT_EQ(channel->getError().find("cache"), std::string::npos) << channel->getError();
}

}  // namespace
