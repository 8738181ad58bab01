#pragma once

// What every backup channel does with its real tool and a local store, as a
// type-parameterised suite. The tool runs as Kind::account, which owns the
// source, the store and the restore's destination. A channel joins by
// defining a kind and instantiating the suite in one test file:
//
//   struct Kind {
//       static constexpr const char* program;   // missing: skipped (a failure under CI)
//       static constexpr const char* account;   // the tool's user
//       // The error's first line after a wrong password (null: the store
//       // keeps none) and the tool's words for it.
//       static constexpr const char* wrongPasswordLine;
//       static constexpr const char* wrongPasswordText;
//       // The error's first line after a SIGKILL of the tool.
//       static constexpr const char* killedLine;
//       static void setUp(ChannelFixture&);     // after the common tree, also:
//       static void tearDown();
//       static std::unique_ptr<Channels::Channel> make(ChannelFixture&, const std::string& statusName,
//                                                      Channels::Channel::FinishedCb);
//       static json storage(ChannelFixture&, const std::string& name, const std::string& password);
//       // The tool's own view of each step, checked by InitBackupRestoreDelete.
//       static void initialised(ChannelFixture&);
//       static void backedUp(ChannelFixture&);
//       static void beforeDelete(ChannelFixture&);
//       static void deleted(ChannelFixture&);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, ChannelPeerSuite, ::testing::Types<Kind>);

#include "ChannelPeerSupport.h"
#include "Util/EventWatcherTimer.h"
#include "Util/WatcherPtr.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace backuptest {

// size bytes that do not compress, the same on every run.
inline std::string noise(size_t size) {
    std::mt19937 gen(42);
    std::string out(size, '\0');
    for (char& c : out) c = char(gen());
    return out;
}

// A child of this process that has stopped itself; -1 when there is none.
inline pid_t stoppedChild() {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string pid, comm, state;
        long ppid = 0;
        if (in >> pid >> comm >> state >> ppid && state == "T" && ppid == getpid()) return std::stoi(pid);
    }
    return -1;
}

// A local repository, as the restic and borg channels take it, that the
// tool uses as nobody.
inline json localRepository(const ChannelFixture& f, const std::string& name, const std::string& password) {
    return {{"protocol", "local"},
            {"path", f.file("store/repo")},
            {"password", password},
            {"user", "nobody"},
            {"name", name}};
}

}  // namespace backuptest

template <typename Kind>
class ChannelPeerSuite : public backuptest::ChannelFixture {
protected:
    void SetUp() override {
        QV_REQUIRE_PROGRAM(Kind::program);
        ChannelFixture::SetUp();
        if (HasFatalFailure()) return;
        struct passwd* pw = getpwnam(Kind::account);
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"run", "store", "src", "src/sub", "dst"}) {
            std::filesystem::create_directory(dir.file(d));
            ASSERT_EQ(chown(dir.file(d).c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        chmod(dir.file("run").c_str(), 0777);
        std::ofstream(dir.file("src/a")) << "alpha\n";
        std::ofstream(dir.file("src/sub/big"), std::ios::binary) << backuptest::noise(300000);
        std::ofstream(dir.file("src/sub/empty")).close();
        std::ofstream(dir.file("src/skipped")) << "not selected\n";
        Kind::setUp(*this);
    }
    void TearDown() override {
        ChannelFixture::TearDown();
        Kind::tearDown();
        if (!path.empty()) setenv("PATH", path.c_str(), 1);
    }
    // One operation on the source (a backup) or the destination.
    bool run(const std::string& kind, const json& storage, const std::list<std::string>& paths = {}) {
        start(kind, storage, paths);
        return finish(kind);
    }
    void start(const std::string& kind, const json& storage, const std::list<std::string>& paths = {}) {
        ChannelFixture::start(
            [this](const std::string& statusName, Channels::Channel::FinishedCb report) {
                return Kind::make(*this, statusName, std::move(report));
            },
            kind, storage, dir.file(kind == "restore" ? "dst" : "src"), paths);
    }
    json storage(const std::string& name, const std::string& password = "repo-pass") {
        return Kind::storage(*this, name, password);
    }
    // The tool, found first on the PATH, stops itself at its start until a
    // test ends it.
    void holdTool() {
        const std::string bin = dir.file("bin");
        std::filesystem::create_directory(bin);
        chmod(bin.c_str(), 0755);
        const std::string stub =
            dir.write("bin/" + std::string(Kind::program),
                      "#!/bin/sh\nkill -STOP $$\nexec /usr/bin/" + std::string(Kind::program) + " \"$@\"\n");
        ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
        path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (bin + ":" + path).c_str(), 1);
    }
    void releaseTool() {
        setenv("PATH", path.c_str(), 1);
        path.clear();
    }

    uid_t uid = 0;

private:
    std::string path;
};

TYPED_TEST_SUITE_P(ChannelPeerSuite);

TYPED_TEST_P(ChannelPeerSuite, InitBackupRestoreDelete) {
    auto& channel = this->channel;
    ASSERT_TRUE(this->run("init", this->storage(""))) << channel->getError();
    TypeParam::initialised(*this);

    ASSERT_TRUE(this->run("backup", this->storage("daily"), {"a", "sub", "gone"})) << channel->getError();
    const std::string archive = channel->getArchiveName();
    ASSERT_NE(archive, "");
    TypeParam::backedUp(*this);

    ASSERT_TRUE(this->run("restore", this->storage(archive))) << channel->getError();
    std::filesystem::remove(this->file("src/skipped"));
    EXPECT_EQ(this->sums(this->file("dst")), this->sums(this->file("src")));
    struct stat st {};
    ASSERT_EQ(stat(this->file("dst/sub/big").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, this->uid);  // written by the tool's user, not root

    TypeParam::beforeDelete(*this);
    ASSERT_TRUE(this->run("delete", this->storage(archive))) << channel->getError();
    TypeParam::deleted(*this);
}

TYPED_TEST_P(ChannelPeerSuite, WrongPasswordFailsWithTheToolsReason) {
    if (!TypeParam::wrongPasswordLine) GTEST_SKIP() << TypeParam::program << " keeps no password";
    ASSERT_TRUE(this->run("init", this->storage("")));
    EXPECT_FALSE(this->run("backup", this->storage("x", "wrong"), {"a"}));
    const std::string error = this->channel->getError();
    EXPECT_EQ(error.rfind(std::string(TypeParam::wrongPasswordLine) + "\n", 0), 0u) << error;
    EXPECT_NE(error.find(TypeParam::wrongPasswordText), std::string::npos) << error;
    EXPECT_EQ(error.find("repo-pass"), std::string::npos);
}

// The tool killed while the channel waits for it: one failed report that
// names the signal, and the store takes the next backup.
TYPED_TEST_P(ChannelPeerSuite, KilledMidwayFailsOnceAndTheStoreTakesTheNextBackup) {
    auto& channel = this->channel;
    ASSERT_TRUE(this->run("init", this->storage(""))) << channel->getError();
    this->holdTool();
    this->start("backup", this->storage("daily"), {"a", "sub"});
    pid_t held = -1;
    {
        // Nothing wakes the loop while the tool stands still: a tick lets the
        // wait look again.
        WatcherPtr<EventWatcherTimer> tick(workerLoop->watchTimer(
            0.02, [](int) {}, true));
        ASSERT_TRUE(this->runUntil([&] { return (held = backuptest::stoppedChild()) > 0; }, 60));
    }
    ASSERT_EQ(kill(held, SIGKILL), 0);
    EXPECT_FALSE(this->finish("backup"));
    EXPECT_EQ(channel->getError().rfind(TypeParam::killedLine, 0), 0u) << channel->getError();
    this->releaseTool();

    ASSERT_TRUE(this->run("backup", this->storage("again"), {"a", "sub"})) << channel->getError();
    ASSERT_TRUE(this->run("restore", this->storage(channel->getArchiveName()))) << channel->getError();
    std::filesystem::remove(this->file("src/skipped"));
    EXPECT_EQ(this->sums(this->file("dst")), this->sums(this->file("src")));
}

// Whether a job's error says that the archive does not hold path, in the
// words of the tool or of the daemon.
namespace backuptest {
inline bool saysNotInArchive(const std::string& error, const std::string& path) {
    return error.find("The archive does not hold '" + path + "'") != std::string::npos ||
           error.find("Include pattern '" + path + "' never matched.") != std::string::npos ||
           error.find(path + ": Not found in archive") != std::string::npos;
}
}  // namespace backuptest

// A path the archive does not hold restores nothing: the job fails and says
// so, beside a path it does hold.
TYPED_TEST_P(ChannelPeerSuite, ARestoreOfAPathTheArchiveDoesNotHoldFails) {
    auto& channel = this->channel;
    ASSERT_TRUE(this->run("init", this->storage(""))) << channel->getError();
    ASSERT_TRUE(this->run("backup", this->storage("daily"), {"a", "sub"})) << channel->getError();
    const std::string archive = channel->getArchiveName();
    for (const std::list<std::string>& paths : {std::list<std::string>{"nothere"}, {"a", "nothere"}}) {
        SCOPED_TRACE(paths.size());
        EXPECT_FALSE(this->run("restore", this->storage(archive), paths));
        EXPECT_TRUE(backuptest::saysNotInArchive(channel->getError(), "nothere")) << channel->getError();
    }
    // Already in the destination: still not restored, while a path the
    // archive holds and the destination had is restored over it.
    struct passwd* pw = getpwnam(TypeParam::account);
    ASSERT_NE(pw, nullptr);
    for (const char* name : {"nothere", "a"}) {
        std::ofstream(this->file("dst/") + name) << "before\n";
        ASSERT_EQ(chown(this->file(std::string("dst/") + name).c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    EXPECT_FALSE(this->run("restore", this->storage(archive), {"a", "nothere"}));
    EXPECT_TRUE(backuptest::saysNotInArchive(channel->getError(), "nothere")) << channel->getError();
    ASSERT_TRUE(this->run("restore", this->storage(archive), {"a"})) << channel->getError();
    std::ifstream restored(this->file("dst/a"));
    std::string line;
    EXPECT_TRUE(std::getline(restored, line) && line == "alpha") << line;
}

REGISTER_TYPED_TEST_SUITE_P(ChannelPeerSuite, InitBackupRestoreDelete, WrongPasswordFailsWithTheToolsReason,
                            KilledMidwayFailsOnceAndTheStoreTakesTheNextBackup,
                            ARestoreOfAPathTheArchiveDoesNotHoldFails);
