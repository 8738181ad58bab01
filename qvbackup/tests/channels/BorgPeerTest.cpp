// The borg channel with the real borg and a local repository, run as nobody.
#include "ChannelPeerSuite.h"
#include "channels/Borg.h"

namespace {

using backuptest::ChannelFixture;

std::string borg(ChannelFixture& f, const std::string& args) {
    return backuptest::runCommand("BORG_PASSPHRASE=repo-pass BORG_BASE_DIR=" + f.file("rootbase") + " borg " +
                                  args);
}

struct BorgKind {
    static constexpr const char* program = "borg";
    static constexpr const char* account = "nobody";
    static constexpr const char* wrongPasswordLine = "Borg process returned with status code 2 (jobId: 7)";
    static constexpr const char* wrongPasswordText = "is incorrect";
    static constexpr const char* killedLine = "Borg process received signal 9 and exited (jobId: 7)";

    static void setUp(ChannelFixture&) {}
    static void tearDown() {}
    static std::unique_ptr<Channels::Channel> make(ChannelFixture& f, const std::string& statusName,
                                                   Channels::Channel::FinishedCb report) {
        auto channel = std::make_unique<Channels::Borg>(f.file("cache"), 7, statusName, std::move(report));
        channel->runDir = f.file("run") + "/";
        return channel;
    }
    static json storage(ChannelFixture& f, const std::string& name, const std::string& password) {
        return backuptest::localRepository(f, name, password);
    }
    static void initialised(ChannelFixture&) {}
    static void backedUp(ChannelFixture& f) {
        ASSERT_TRUE(f.channel->getDataSize().has_value());
        ASSERT_TRUE(f.channel->getArchiveSize().has_value());
        // borg's create statistics count the archive's metadata as well; the
        // archive's own figures are the files alone.
        json info = json::parse(borg(f, "info --json " + f.file("store/repo") + "::daily"));
        EXPECT_EQ(info["archives"][0]["stats"]["original_size"], 6u + 300000u);
        EXPECT_GE(*f.channel->getDataSize(), 6u + 300000u);
        EXPECT_LT(*f.channel->getDataSize(), 6u + 300000u + 4096u);
        EXPECT_GT(*f.channel->getArchiveSize(), 0u);
    }
    // A second backup under the same name fails with borg's ERROR line.
    static void beforeDelete(ChannelFixture& f) {
        EXPECT_FALSE(f.operate(make(f), "backup", storage(f, "daily", "repo-pass"), f.file("src"), {"a"}));
        EXPECT_EQ(f.channel->getError().rfind("Borg process returned with status code 2 (jobId: 7)\n", 0), 0u)
            << f.channel->getError();
        EXPECT_NE(f.channel->getError().find("already exists"), std::string::npos) << f.channel->getError();
    }
    static void deleted(ChannelFixture& f) {
        EXPECT_EQ(json::parse(borg(f, "list --json " + f.file("store/repo")))["archives"], json::array());
    }

    static ChannelFixture::Make make(ChannelFixture& f) {
        return [&f](const std::string& statusName, Channels::Channel::FinishedCb report) {
            return make(f, statusName, std::move(report));
        };
    }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Borg, ChannelPeerSuite, ::testing::Types<BorgKind>);
