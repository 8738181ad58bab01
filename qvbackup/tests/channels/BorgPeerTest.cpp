// The borg channel with the real borg and a local repository, run as nobody.
#include "ChannelPeerSuite.h"
#include "channels/Borg.h"

#include <sys/stat.h>
#include <unistd.h>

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
        channel->rootCacheBaseDir = f.file("rootcache");
        // The store is nobody's, standing for the tools' account's.
        channel->toolsAccount = "nobody";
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

namespace {

using BorgPeer = ChannelPeerSuite<BorgKind>;

// A borg run killed with SIGKILL (a worker killed with its tools) leaves its
// repository and cache locks behind. borg takes a lock over when its holder
// ran on this host and is gone; the host id comes from the host unless
// BORG_HOST_ID is set, which the channel's environment does not: the next
// job on the repository runs.
TEST_F(BorgPeer, ALockLeftByAKilledRunDoesNotStopTheNextJob) {
    ASSERT_TRUE(run("init", storage(""))) << channel->getError();
    const std::string fifo = file("src/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(chown(fifo.c_str(), uid, getpwuid(uid)->pw_gid), 0);
    // The channel's own borg, with its environment, made to read the FIFO's
    // data: its open blocks with both locks held.
    const std::string bin = file("bin");
    std::filesystem::create_directory(bin);
    chmod(bin.c_str(), 0755);
    const std::string stub =
        dir.write("bin/borg",
                  "#!/bin/sh\n[ \"$2\" = create ] && { shift 2; exec /usr/bin/borg --log-json "
                  "create --read-special \"$@\"; }\nexec /usr/bin/borg \"$@\"\n");
    ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    start("backup", storage("held"), {"fifo"});
    setenv("PATH", path.c_str(), 1);

    // The holder's pid, from its entry in the repository's lock.
    auto holder = [&]() -> pid_t {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(file("store/repo/lock.exclusive"), ec)) {
            const std::string name = e.path().filename().string();
            const size_t dot = name.rfind('.');
            const size_t dash = name.rfind('-');
            if (dot != std::string::npos && dash != std::string::npos && dash > dot)
                return pid_t(std::stol(name.substr(dot + 1, dash - dot - 1)));
        }
        return -1;
    };
    pid_t held = -1;
    {
        WatcherPtr<EventWatcherTimer> tick(workerLoop->watchTimer(
            0.05, [](int) {}, true));
        ASSERT_TRUE(runUntil([&] { return (held = holder()) > 0; }, 60)) << "borg never took the lock";
    }
    std::ifstream stat("/proc/" + std::to_string(held) + "/stat");
    std::string pid, comm, state;
    long ppid = 0;
    ASSERT_TRUE(stat >> pid >> comm >> state >> ppid);
    ASSERT_EQ(ppid, getpid()) << "the lock is not the channel's borg's";
    ASSERT_EQ(kill(held, SIGKILL), 0);
    EXPECT_FALSE(finish("backup"));
    ASSERT_EQ(holder(), held);

    EXPECT_TRUE(run("backup", storage("daily"), {"a"})) << channel->getError();
    EXPECT_EQ(holder(), -1);
}

}  // namespace

namespace {

// A root job whose request names a customer's cacheBaseDir, where the
// customer planted borg's cache and configuration as links to root's
// directories: root's borg neither writes there nor reads what the customer
// put in place; its base lies where only root can change it.
TEST_F(BorgPeer, RootJobTakesNoBaseFromACustomersCacheDirectory) {
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const char* d : {"rootonly", "rootonly/cache", "rootonly/config", "cache", "cache/borg"})
        ASSERT_EQ(mkdir(file(d).c_str(), 0700), 0) << d;
    ASSERT_EQ(symlink(file("rootonly/cache").c_str(), file("cache/borg/.cache").c_str()), 0);
    ASSERT_EQ(symlink(file("rootonly/config").c_str(), file("cache/borg/.config").c_str()), 0);
    for (const char* d : {"cache", "cache/borg", "cache/borg/.cache", "cache/borg/.config"})
        ASSERT_EQ(lchown(file(d).c_str(), nobody->pw_uid, nobody->pw_gid), 0) << d;
    json root = storage("");
    root["user"] = "root";
    ASSERT_TRUE(run("init", root)) << channel->getError();
    root["name"] = "daily";
    ASSERT_TRUE(run("backup", root, {"a", "sub"})) << channel->getError();
    ASSERT_TRUE(run("restore", root)) << channel->getError();
    std::filesystem::remove(file("src/skipped"));
    EXPECT_EQ(sums(file("dst")), sums(file("src")));
    EXPECT_TRUE(std::filesystem::is_empty(file("rootonly/cache")));
    EXPECT_TRUE(std::filesystem::is_empty(file("rootonly/config")));
    // borg's cache and security records went to root's own base.
    EXPECT_FALSE(std::filesystem::is_empty(file("rootcache/0/borg/.cache/borg")));
    EXPECT_FALSE(std::filesystem::is_empty(file("rootcache/0/borg/.config/borg/security")));
    struct stat st {};
    ASSERT_EQ(stat(file("rootcache/0").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace

namespace {

// The customer's own restore into a target where a file of root's stands in
// the way: borg warns that it could not write the file and ends with its
// warning status; the job fails with borg's words, it is no success.
TEST_F(BorgPeer, ARestoreThatCouldNotWriteAFileFailsWithBorgsMessage) {
    ASSERT_TRUE(run("init", storage(""))) << channel->getError();
    ASSERT_TRUE(run("backup", storage("daily"), {"a", "sub"})) << channel->getError();
    // Root's directory, with root's files, in her target.
    ASSERT_EQ(mkdir(file("dst/sub").c_str(), 0755), 0);
    std::ofstream(file("dst/sub/big")) << "root's\n";
    EXPECT_FALSE(run("restore", storage("daily")));
    const std::string error = channel->getError();
    EXPECT_EQ(error.rfind("Borg process returned with status code 1 (jobId: 7)\n", 0), 0u) << error;
    EXPECT_NE(error.find("sub/big: open: [Errno 13] Permission denied"), std::string::npos) << error;
    EXPECT_EQ(qvtest::readFile(file("dst/sub/big")), "root's\n");
    // What she could write came back.
    EXPECT_EQ(qvtest::readFile(file("dst/a")), "alpha\n");
}

}  // namespace

namespace {

// The customer's own restore of one file under the daemon's umask (077):
// the directory borg makes on its way is open as tar run directly would
// make it, so her site stays readable to the web server.
TEST_F(BorgPeer, ACustomersOnePathRestoreMakesItsParentsOpen) {
    ASSERT_TRUE(run("init", storage(""))) << channel->getError();
    ASSERT_TRUE(run("backup", storage("daily"), {"a", "sub"})) << channel->getError();
    const mode_t mask = umask(077);
    const bool restored = run("restore", storage("daily"), {"sub/big"});
    umask(mask);
    ASSERT_TRUE(restored) << channel->getError();
    struct stat st {};
    ASSERT_EQ(stat(file("dst/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
