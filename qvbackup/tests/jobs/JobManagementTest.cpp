// The job registry and the job base against the Python QVCP peer as agent.
#include "BackupTestSupport.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/WatcherPtr.h"
#include "jobs/Job.h"
#include "jobs/JobManagement.h"
#include "jobs/JobsTestSupport.h"

#include <unistd.h>

#include <cstdlib>

namespace {

// A job that ends when the test says so, and tells when it is destroyed.
class ProbeJob : public Jobs::Job {
public:
    ProbeJob(uint32_t taskId, bool* destroyed) : Job(taskId, "backup"), destroyed(destroyed) {}
    ~ProbeJob() override { *destroyed = true; }
    bool start() override { return true; }
    void end(bool ok, std::string text, std::optional<bool> permanent = std::nullopt) {
        success = ok;
        finished = true;
        detail = std::move(text);
        permanentError = permanent;
        finish();
    }

private:
    bool* destroyed;
};

class JobManagementTest : public backuptest::AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        JobManagement::init();
    }
    void TearDown() override {
        backuptest::dropAllJobs();
        AgentFixture::TearDown();
    }
    ProbeJob* add(uint32_t taskId, bool* destroyed) {
        auto job = std::make_unique<ProbeJob>(taskId, destroyed);
        ProbeJob* raw = job.get();
        JobManagement::activeJobs.push_back(std::move(job));
        return raw;
    }
};

TEST_F(JobManagementTest, FinishSendsTheStatusAndDestroysOnALaterTurn) {
    bool destroyed = false;
    ProbeJob* job = add(42, &destroyed);
    EXPECT_TRUE(JobManagement::hasActiveJobs());
    EXPECT_EQ(job->getResult(), (json{{"running", true}}));

    job->end(true, "OK");
    // Still alive inside the call that finished it, but no longer active.
    EXPECT_FALSE(destroyed);
    EXPECT_FALSE(JobManagement::hasActiveJobs());
    EXPECT_EQ(JobManagement::finishedJobs.size(), 1u);
    EXPECT_EQ(job->getResult(), (json{{"running", false}, {"success", true}, {"detail", "OK"}}));
    job->finish();  // a second end sends nothing

    json status = nextPacket("backup.backup.status");
    ASSERT_FALSE(status.is_null());
    EXPECT_EQ(status["task"], 42);
    EXPECT_EQ(status["json"], (json{{"running", false}, {"success", true}, {"detail", "OK"}}));
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(JobManagement::finishedJobs.empty());
    EXPECT_TRUE(nextPacket("", 0.3).is_null());
    EXPECT_TRUE(log.contains("INFO Job finished 42"));
}

TEST_F(JobManagementTest, ResultRecords) {
    struct Case {
        bool ok;
        std::string detail;
        std::optional<bool> permanent;
        json record;
    } cases[] = {
        {true, "", std::nullopt, {{"running", false}, {"success", true}}},
        {false, "", std::nullopt, {{"running", false}, {"success", false}}},
        {false,
         "disk full",
         false,
         {{"running", false}, {"success", false}, {"detail", "disk full"}, {"permanentError", false}}},
        {false,
         "gone",
         true,
         {{"running", false}, {"success", false}, {"detail", "gone"}, {"permanentError", true}}},
    };
    uint32_t task = 1;
    for (auto& c : cases) {
        bool destroyed = false;
        add(task, &destroyed)->end(c.ok, c.detail, c.permanent);
        json status = nextPacket("backup.backup.status");
        EXPECT_EQ(status["task"], task);
        EXPECT_EQ(status["json"], c.record) << c.record;
        ++task;
    }
}

// Two jobs ending in one turn go in one cleanup run, after both packets.
TEST_F(JobManagementTest, TwoJobsEndingTogetherAreDestroyedTogether) {
    bool first = false, second = false;
    ProbeJob* a = add(7, &first);
    ProbeJob* b = add(7, &second);  // one task id, two jobs
    a->end(true, "OK");
    EXPECT_TRUE(JobManagement::hasActiveJobs());
    b->end(false, "broken");
    EXPECT_FALSE(JobManagement::hasActiveJobs());
    EXPECT_FALSE(first || second);
    ASSERT_TRUE(runUntil([&] { return first && second; }));
    json p1 = nextPacket("backup.backup.status");
    json p2 = nextPacket("backup.backup.status");
    EXPECT_EQ(p1["json"]["success"], true);
    EXPECT_EQ(p2["json"]["detail"], "broken");
}

TEST_F(JobManagementTest, UnlistedJobSendsButIsNotTaken) {
    bool destroyed = false;
    ProbeJob outside(9, &destroyed);
    outside.end(true, "OK");
    EXPECT_TRUE(JobManagement::finishedJobs.empty());
    EXPECT_EQ(nextPacket("backup.backup.status")["task"], 9);
    EXPECT_FALSE(destroyed);
}

TEST_F(JobManagementTest, RemoveDestroysAtOnceAndShutdownStopsTheCleanup) {
    bool destroyed = false;
    ProbeJob* job = add(3, &destroyed);
    JobManagement::remove(job);
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(JobManagement::hasActiveJobs());

    bool later = false;
    JobManagement::shutdown();
    add(4, &later)->end(true, "OK");
    EXPECT_FALSE(nextPacket("backup.backup.status").is_null());
    EXPECT_FALSE(later);  // stays listed until the process ends
    EXPECT_EQ(JobManagement::finishedJobs.size(), 1u);
    backuptest::dropAllJobs();  // the end of the process
    EXPECT_TRUE(later);
}

// Set when the agent link is destroyed; a plain flag stays readable at exit.
bool agentLinkGone = false;

class ExitProbeLink : public ProtocolClient {
public:
    ExitProbeLink() : ProtocolClient("QVCP", *workerLoop, nullptr, [](SocketClient&) {}) {}
    ~ExitProbeLink() override { agentLinkGone = true; }
};

// A job that, like a running one, has a watcher on the loop, and ends the
// process with 3 when it is destroyed after the agent link (and so after the
// loop, which goes last).
class LoopBoundJob : public Jobs::Job {
public:
    LoopBoundJob() : Job(1, "backup"), timer(workerLoop->watchTimer(3600, [](int) {})) {}
    ~LoopBoundJob() override {
        if (agentLinkGone) _exit(3);
    }
    bool start() override { return true; }

private:
    WatcherPtr<EventWatcherTimer> timer;
};

TEST(JobManagementAtExit, JobsStillListedGoBeforeTheAgentLinkAndTheLoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            workerLoop = std::make_unique<EventLoop>();
            Socket::init(*workerLoop);
            SocketClient::init(*workerLoop);
            agentClient = std::make_unique<ExitProbeLink>();
            JobManagement::init();
            JobManagement::activeJobs.push_back(std::make_unique<LoopBoundJob>());
            auto finished = std::make_unique<LoopBoundJob>();
            Jobs::Job* raw = finished.get();
            JobManagement::activeJobs.push_back(std::move(finished));
            JobManagement::retire(raw);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
