// Root's checks before its tool starts run off the worker's loop thread: the
// loop answers meanwhile, and a job cancelled during its check starts nothing.
#include "FakeToolFixture.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/WatcherPtr.h"
#include "channels/Borg.h"
#include "channels/Restic.h"
#include "channels/Tar.h"
#include "guards/PreStart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

// Holds each check thread at its start until opened; records where the
// threads are.
class Gate {
public:
    Gate() {
        current = this;
        PreStart::testBefore = [] { current->before(); };
        PreStart::testAfter = [] { current->after(); };
    }
    ~Gate() {
        // The thread has left its last hook (waitLeft) before the hooks go.
        waitLeft();
        PreStart::testBefore = nullptr;
        PreStart::testAfter = nullptr;
        current = nullptr;
    }
    void openIt() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool hasEntered() {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
    }
    bool hasLeft() {
        std::lock_guard<std::mutex> lock(mutex);
        return left;
    }
    bool waitLeft() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!entered) return true;
        return changed.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait),
                                [this] { return left; });
    }

private:
    void before() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        // Bounded: a check on the loop thread would wait here for the loop's
        // own timer; it goes on after the limit, and the order shows it.
        changed.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait / 2),
                         [this] { return open; });
    }
    void after() {
        std::lock_guard<std::mutex> lock(mutex);
        left = true;
        changed.notify_all();
    }

    static inline Gate* current = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    bool left = false;
};

class PreStartFake : public backuptest::FakeToolFixture {
protected:
    PreStartFake() : FakeToolFixture("restic") {}
    void SetUp() override {
        FakeToolFixture::SetUp();
        // The fake answers as borg too.
        std::filesystem::copy_file(dir.file("bin/restic"), dir.file("bin/borg"));
        Channels::Restic::resetVersionCheck();
        // Root's store, as root's jobs may use it.
        std::filesystem::create_directory(dir.file("store"));
        chmod(dir.file("store").c_str(), 0700);
        std::ofstream(base() + "/b") << "x";
    }
    void TearDown() override {
        channel.reset();
        Channels::Restic::resetVersionCheck();
        FakeToolFixture::TearDown();
    }
    // A root backup of base()'s "b" into the store by tool.
    void startBackup(const std::string& tool) {
        auto report = [this](bool ok, std::optional<bool> permanent) {
            reports.push_back({ok, permanent, channel->getError()});
        };
        json storage = {{"protocol", "local"},
                        {"path", dir.file("store") + "/repo"},
                        {"password", "s3cret-repo"},
                        {"user", "root"},
                        {"name", "n1"}};
        if (tool == "restic") {
            auto restic = std::make_unique<Channels::Restic>(7, "backup.backup", report);
            restic->runDir = dir.file("run") + "/";
            restic->knownHostsDir = dir.file("known") + "/";
            restic->cacheBaseDir = dir.file("cache");
            channel = std::move(restic);
        } else if (tool == "borg") {
            auto borg = std::make_unique<Channels::Borg>(dir.file("cache"), 7, "backup.backup", report);
            borg->runDir = dir.file("run") + "/";
            borg->knownHostsDir = dir.file("known") + "/";
            borg->rootCacheBaseDir = dir.file("rootcache");
            channel = std::move(borg);
        } else {
            auto tar = std::make_unique<Channels::Tar>(7, "backup.backup", report);
            tar->transportAccount = "daemon";
            storage = {{"protocol", "local"},
                       {"path", dir.file("store")},
                       {"name", "daily"},
                       {"compress", false},
                       {"user", "root"}};
            channel = std::move(tar);
        }
        channel->prepareBackup(storage);
        channel->startBackup(base(), {"b"});
    }
    // startBackup(tool) afresh, until its check is held at the gate.
    bool startHeld(const std::string& tool, Gate& gate) {
        resetCalls();
        reports.clear();
        startBackup(tool);
        return runUntil([&] { return gate.hasEntered(); });
    }
    // The tool's runs other than "version".
    size_t runs() {
        size_t n = 0;
        for (const json& call : calls())
            if (call["argv"].size() < 2 || call["argv"][1] != "version") ++n;
        return n;
    }

    std::unique_ptr<Channels::Channel> channel;
};

TEST_F(PreStartFake, TheLoopAnswersWhileRootsStorageIsChecked) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* tool : {"restic", "borg"}) {
        SCOPED_TRACE(tool);
        Gate gate;
        ASSERT_TRUE(startHeld(tool, gate));
        // The loop runs a timer of its own while the check is held; only
        // then is the check let go.
        bool leftBeforeTimer = true;
        size_t runsAtTimer = 1;
        WatcherPtr<EventWatcherOneShotTimer> timer(workerLoop->watchTimerOneShot(0, [&](int) {
            leftBeforeTimer = gate.hasLeft();
            runsAtTimer = runs();
            gate.openIt();
        }));
        settle();
        EXPECT_FALSE(leftBeforeTimer);
        EXPECT_EQ(runsAtTimer, 0u);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0].ok) << reports[0].error;
        EXPECT_EQ(runs(), 1u);
        EXPECT_TRUE(gate.waitLeft());
        channel.reset();
    }
}

// Destroyed during its check (the job cancelled, the worker going down): the
// check ends on its own thread, its result is dropped, and no tool starts.
TEST_F(PreStartFake, AJobDestroyedDuringItsCheckStartsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* tool : {"restic", "borg", "tar"}) {
        SCOPED_TRACE(tool);
        Gate gate;
        ASSERT_TRUE(startHeld(tool, gate));
        channel.reset();
        gate.openIt();
        ASSERT_TRUE(gate.waitLeft());
        // Whatever the thread might still have woken.
        runUntil([] { return false; }, 0.3);
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(runs(), 0u);
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("store")));
    }
}

// A refusal found off the loop thread is the job's error, as before.
TEST_F(PreStartFake, ARefusalComesBackAsTheJobsError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    chmod(dir.file("store").c_str(), 0777);
    for (const char* tool : {"restic", "borg", "tar"}) {
        SCOPED_TRACE(tool);
        resetCalls();
        reports.clear();
        startBackup(tool);
        settle();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].ok);
        const std::string path = dir.file("store") + (std::string(tool) == "tar" ? "" : "/repo");
        EXPECT_EQ(reports[0].error, "Refused the storage (" + path + "): others than root can change '" +
                                        dir.file("store") + "'");
        EXPECT_EQ(runs(), 0u);
        channel.reset();
    }
}

// A check that makes no progress (her directory whose listing never
// answers, here a check held at its start) does not hold the job: after
// the watch's stall time the job fails with why, no tool starts, and the
// check's late result, once it comes, changes nothing.
TEST_F(PreStartFake, ACheckThatMakesNoProgressFailsTheJobInsteadOfHoldingIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto stallTime = PreStart::stallTime;
    PreStart::stallTime = std::chrono::seconds(1);
    for (const char* tool : {"restic", "borg", "tar"}) {
        SCOPED_TRACE(tool);
        Gate gate;
        ASSERT_TRUE(startHeld(tool, gate));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(runUntil([&] { return !reports.empty(); }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_FALSE(gate.hasLeft());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].ok);
        EXPECT_NE(reports[0].error.find("The checks before the tool's start made no progress for 1 s"),
                  std::string::npos)
            << reports[0].error;
        gate.openIt();
        ASSERT_TRUE(gate.waitLeft());
        runUntil([] { return false; }, 0.3);
        EXPECT_EQ(reports.size(), 1u);
        EXPECT_EQ(runs(), 0u);
        channel.reset();
    }
    PreStart::stallTime = stallTime;
}

}  // namespace
