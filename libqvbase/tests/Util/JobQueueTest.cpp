// The job queue's pool of threads: growth, shrinking, stop and destruction
// while jobs run, and the dispatch of jobs to worker types. Threads meet on
// a condition variable; the loop wakes when a thread ends.
#include "Util/JobQueue.h"

#include "Util/EventLoop.h"
#include "Util/Log.h"
#include "support/EventLoopTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the workers of one test saw. A JSON job {"id": n} is recorded when it
// starts and then waits while the gate is closed; {"throw": true} fails.
struct JobQueueBoard {
    std::mutex mtx;
    std::condition_variable cv;
    bool gateOpen = true;
    std::set<int> released;
    std::vector<int> started;
    std::set<std::thread::id> threads;
    int finished = 0;
    int made = 0;
    int destroyed = 0;
    std::vector<std::string> kinds;

    void runJob(const json& job) {
        std::unique_lock<std::mutex> lock(mtx);
        started.push_back(job.value("id", -1));
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
        const int id = job.value("id", -1);
        cv.wait(lock, [this, id] { return gateOpen || released.count(id) > 0; });
        if (job.value("throw", false)) throw std::runtime_error("job " + std::to_string(job.value("id", -1)));
        finished++;
        cv.notify_all();
    }
    // Lets job id end while the gate stays closed.
    void release(int id) {
        std::lock_guard<std::mutex> lock(mtx);
        released.insert(id);
        cv.notify_all();
    }
    // In a waitFor() predicate, which holds the lock.
    bool startedLocked(int id) const {
        return std::find(started.begin(), started.end(), id) != started.end();
    }
    bool hasStarted(int id) {
        std::lock_guard<std::mutex> lock(mtx);
        return startedLocked(id);
    }
    void setGate(bool open) {
        std::lock_guard<std::mutex> lock(mtx);
        gateOpen = open;
        cv.notify_all();
    }
    // A guard against a hang, not a wait for time: the condition is
    // signalled by the threads.
    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait), pred);
    }
    void note(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mtx);
        kinds.push_back(kind);
    }
};

class JobQueueTestWorker : public JobQueueWorker<JobQueueTestWorker> {
public:
    explicit JobQueueTestWorker(JobQueueBoard& board) : _board(board) {
        std::lock_guard<std::mutex> lock(_board.mtx);
        _board.made++;
    }
    ~JobQueueTestWorker() override {
        std::lock_guard<std::mutex> lock(_board.mtx);
        _board.destroyed++;
        _board.cv.notify_all();
    }
    void handleJob(const json& job) {
        if (job.value("current", false))
            _board.note(WorkerBase::current() == this ? "current is this worker" : "current is another");
        _board.runJob(job);
    }
    void handleJob(QvcpRequest*) { _board.note("qvcp"); }
    void handleJob(Request*) { _board.note("request"); }
    void handleJob(WebsocketRequest*) { _board.note("websocket"); }
    void handleJob(const Payload::DbFunction&) { _board.note("db"); }
    void handleJob(const Payload::Function& f) {
        _board.note("function");
        f();
    }

private:
    JobQueueBoard& _board;
};

// A subclass is not the type that supplied the handlers.
class JobQueueDerivedWorker : public JobQueueTestWorker {
public:
    using JobQueueTestWorker::JobQueueTestWorker;
};

class JobQueueTest : public ::testing::Test {
protected:
    std::unique_ptr<JobQueue<JobQueueTestWorker>> makeQueue(uint32_t initial, uint32_t maxIdle,
                                                            uint32_t max) {
        auto q = std::make_unique<JobQueue<JobQueueTestWorker>>(&loop, initial, maxIdle, max);
        q->run([this] { return std::make_unique<JobQueueTestWorker>(board); });
        return q;
    }
    static json job(int id) { return json{{"id", id}}; }
    bool runUntil(const std::function<bool()>& pred) { return qvtest::runUntil(loop, pred); }
    // The idle count changes without waking anything; threads get there
    // promptly once they are the last ones left.
    static bool settles(const std::function<bool()>& pred) {
        auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(qvtest::kReadyWait));
        while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        return pred();
    }

    EventLoop loop;
    JobQueueBoard board;
};

TEST_F(JobQueueTest, BurstGrowsToTheMaximumAndShrinksBackToTheIdleMaximum) {
    auto q = makeQueue(3, 3, 10);
    EXPECT_EQ(q->runningThreads(), 3u);
    ASSERT_TRUE(settles([&] { return q->idleThreads() == 3; }));

    // Three busy threads, then a burst: each push starts a thread while none
    // is idle, up to ten.
    board.setGate(false);
    for (int i = 0; i < 3; i++) q->push(job(i));
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 3; }));
    EXPECT_EQ(q->idleThreads(), 0u);
    for (int i = 3; i < 23; i++) q->push(job(i));
    EXPECT_EQ(q->runningThreads(), 10u);
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 10; }));
    {
        // The first ten in push order are the ones running; the rest wait.
        std::lock_guard<std::mutex> lock(board.mtx);
        EXPECT_EQ(std::set<int>(board.started.begin(), board.started.end()),
                  (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
    EXPECT_EQ(q->runningThreads(), 10u);

    board.setGate(true);
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 23; }));
    // Surplus threads end when three wait; the loop joins them.
    ASSERT_TRUE(runUntil([&] { return q->runningThreads() == 3; }));
    ASSERT_TRUE(settles([&] { return q->idleThreads() == 3; }));
    {
        // The ended threads handed their workers to the queue.
        std::lock_guard<std::mutex> lock(board.mtx);
        EXPECT_EQ(board.threads.size(), 10u);
        EXPECT_EQ(board.made, 10);
        EXPECT_EQ(board.destroyed, 0);
    }
    // An idle thread takes the next job: no new worker is made.
    q->push(job(99));
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 24; }));
    // A second burst starts new threads again, which take over the kept
    // workers instead of making new ones.
    board.setGate(false);
    for (int i = 100; i < 103; i++) q->push(job(i));
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 27; }));
    for (int i = 103; i < 110; i++) q->push(job(i));
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() > 27; }));
    EXPECT_GT(q->runningThreads(), 3u);
    board.setGate(true);
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 34; }));
    {
        std::lock_guard<std::mutex> lock(board.mtx);
        EXPECT_EQ(board.made, 10);
        EXPECT_EQ(board.destroyed, 0);
    }
    q.reset();
    EXPECT_EQ(board.made, 10);
    EXPECT_EQ(board.destroyed, 10);
}

TEST_F(JobQueueTest, PoolSizesWithoutWork) {
    struct Case {
        uint32_t initial, maxIdle, max;
        uint32_t settled;
    };
    // Idle maximum 0 keeps no thread; surplus initial threads end at once.
    for (Case c : {Case{1, 0, 4, 0}, Case{5, 2, 10, 2}, Case{0, 3, 10, 0}}) {
        SCOPED_TRACE(testing::Message() << c.initial << "/" << c.maxIdle << "/" << c.max);
        auto q = makeQueue(c.initial, c.maxIdle, c.max);
        ASSERT_TRUE(runUntil([&] { return q->runningThreads() == c.settled; }));
        ASSERT_TRUE(settles([&] { return q->idleThreads() == c.settled; }));
    }
}

TEST_F(JobQueueTest, WithoutIdleThreadsEachPushStartsAThread) {
    auto q = makeQueue(1, 0, 4);
    ASSERT_TRUE(runUntil([&] { return q->runningThreads() == 0; }));
    for (int i = 0; i < 3; i++) {
        q->push(job(i));
        ASSERT_TRUE(board.waitFor([&] { return board.finished == i + 1; }));
        ASSERT_TRUE(runUntil([&] { return q->runningThreads() == 0; }));
    }
    std::lock_guard<std::mutex> lock(board.mtx);
    // Each new thread took over the worker the last one left.
    EXPECT_EQ(board.made, 1);
    EXPECT_EQ(board.destroyed, 0);
    EXPECT_EQ(board.started, (std::vector<int>{0, 1, 2}));
}

TEST_F(JobQueueTest, StopWaitsForRunningJobsAndRunsThePendingOnes) {
    auto q = makeQueue(2, 2, 2);
    board.setGate(false);
    for (int i = 0; i < 7; i++) q->push(job(i));
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 2; }));

    std::mutex m;
    std::condition_variable cv;
    bool stopping = false, stopped = false;
    int finishedAtStop = -1;
    std::thread owner([&] {
        {
            std::lock_guard<std::mutex> lock(m);
            stopping = true;
        }
        cv.notify_all();
        q->stop();
        std::lock_guard<std::mutex> lock(board.mtx);
        finishedAtStop = board.finished;
        stopped = true;
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stopping; });
    }
    board.setGate(true);
    owner.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(finishedAtStop, 7);
    EXPECT_EQ(q->runningThreads(), 0u);
    EXPECT_EQ(board.destroyed, 2);
    // A second stop and the destructor find nothing left.
    q->stop();
    q.reset();
    EXPECT_EQ(board.made, 2);
}

TEST_F(JobQueueTest, StopWithoutThreadsReturnsAtOnce) {
    JobQueue<JobQueueTestWorker> unstarted(&loop, 3, 3, 10);
    unstarted.stop();
    EXPECT_EQ(unstarted.runningThreads(), 0u);
    auto q = makeQueue(0, 0, 10);
    q->stop();
    EXPECT_EQ(board.made, 0);
}

TEST_F(JobQueueTest, PushAfterStopIsNeverRunAndIsDeletedWithTheQueue) {
    auto q = makeQueue(2, 2, 4);
    q->stop();
    q->push(job(1));
    EXPECT_EQ(q->runningThreads(), 0u);
    q.reset();
    EXPECT_TRUE(board.started.empty());
}

TEST_F(JobQueueTest, JobPushedJustBeforeStopIsNotDropped) {
    // The thread that push wakes may not have taken the job yet when stop()
    // comes; it must still run it.
    for (int i = 0; i < 100; i++) {
        auto q = makeQueue(1, 1, 1);
        ASSERT_TRUE(settles([&] { return q->idleThreads() == 1; }));
        q->push(job(i));
        q->stop();
        ASSERT_EQ(board.finished, i + 1) << "round " << i;
    }
}

TEST_F(JobQueueTest, DestroyedFromAnotherThreadWhileAJobRuns) {
    auto q = makeQueue(3, 3, 10);
    board.setGate(false);
    q->push(job(1));
    q->push(job(2));
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 2; }));
    std::atomic<bool> gone{false};
    std::thread other([&] {
        q.reset();
        gone = true;
    });
    board.setGate(true);
    other.join();
    EXPECT_TRUE(gone);
    EXPECT_EQ(board.finished, 2);
    EXPECT_EQ(board.destroyed, board.made);
}

TEST_F(JobQueueTest, AThrowingJobIsLoggedAndItsThreadGoesOn) {
    qvtest::LogCapture log;
    auto q = makeQueue(1, 1, 1);
    q->push(json{{"id", 1}, {"throw", true}});
    q->push(job(2));
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 1; }));
    q->stop();
    EXPECT_TRUE(log.contains("ERR Job queue job failed: job 1"));
    EXPECT_EQ(board.started, (std::vector<int>{1, 2}));
    EXPECT_EQ(board.made, 1);
}

TEST_F(JobQueueTest, AFailingFactoryEndsItsThreadAndRunsNothing) {
    qvtest::LogCapture log;
    JobQueue<JobQueueTestWorker> q(&loop, 2, 2, 2);
    q.run([]() -> std::unique_ptr<JobQueueTestWorker> { throw std::runtime_error("no state"); });
    ASSERT_TRUE(runUntil([&] { return q.runningThreads() == 0; }));
    q.stop();
    EXPECT_EQ(std::count(log.got.begin(), log.got.end(), "ERR Job queue worker could not be made: no state"),
              2);
}

TEST_F(JobQueueTest, EachKindReachesItsHandlerOnlyForTheExactType) {
    JobQueueTestWorker worker(board);
    bool called = false;
    invokeJobQueueWorker(&worker, static_cast<QvcpRequest*>(nullptr));
    invokeJobQueueWorker(&worker, static_cast<Request*>(nullptr));
    invokeJobQueueWorker(&worker, static_cast<WebsocketRequest*>(nullptr));
    invokeJobQueueWorker(&worker, [](DB::Connection&) {});
    invokeJobQueueWorker(&worker, [&] { called = true; });
    EXPECT_EQ(board.kinds, (std::vector<std::string>{"qvcp", "request", "websocket", "db", "function"}));
    EXPECT_TRUE(called);

    JobQueueDerivedWorker derived(board);
    called = false;
    invokeJobQueueWorker(&derived, [&] { called = true; });
    invokeJobQueueWorker(&derived, job(5));
    EXPECT_FALSE(called);
    EXPECT_EQ(board.kinds.size(), 5u);
    EXPECT_TRUE(board.started.empty());
}

TEST_F(JobQueueTest, AJobSeesItsThreadsWorkerAsCurrent) {
    EXPECT_EQ(WorkerBase::current(), nullptr);
    auto q = makeQueue(1, 1, 1);
    q->push(json{{"id", 1}, {"current", true}});
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 1; }));
    q->stop();
    EXPECT_EQ(board.kinds, std::vector<std::string>{"current is this worker"});
    EXPECT_EQ(WorkerBase::current(), nullptr);
}

// A local user's job waited behind every job the panel had queued before it.
TEST_F(JobQueueTest, LanesTakeTurns) {
    auto q = makeQueue(1, 1, 1);
    board.setGate(false);
    q->push(job(1));
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 1; }));
    for (int id = 2; id <= 4; ++id) q->push(job(id));
    q->push(job(10), 1);
    q->push(job(11), 1);
    q->push(job(20), 7);  // past the last lane: the last
    board.setGate(true);
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 7; }));
    q->stop();
    EXPECT_EQ(board.started, (std::vector<int>{1, 10, 20, 2, 11, 3, 4}));
}

// One customer's flood held every thread; another's command waited for all
// of it.
TEST_F(JobQueueTest, AnotherOwnersJobStartsWhileOneOwnersFloodIsQueued) {
    auto q = makeQueue(1, 1, 8);
    q->setOwnerShare(2);
    board.setGate(false);
    // One at a time until a holds its share, so that each has its thread.
    for (size_t id = 1; id <= 2; ++id) {
        q->push(job(int(id)), 0, JobOwner{"account:a"});
        ASSERT_TRUE(board.waitFor([&] { return board.started.size() == id; }));
    }
    for (int id = 3; id <= 20; ++id) q->push(job(id), 0, JobOwner{"account:a"});
    q->push(job(100), 0, JobOwner{"account:b"});
    // b's job starts while a's wait; a holds its share, not the pool.
    ASSERT_TRUE(board.waitFor(
        [&] { return std::find(board.started.begin(), board.started.end(), 100) != board.started.end(); }));
    {
        std::lock_guard<std::mutex> lock(board.mtx);
        EXPECT_EQ(board.started.size(), 3u);
    }
    EXPECT_EQ(q->runningOf("account:a"), 2u);
    EXPECT_EQ(q->runningOf("account:b"), 1u);
    // A held-back job holds no thread: the pool did not grow for the 18
    // (one more than the running three where the first thread was not yet
    // idle when a's first job came).
    EXPECT_LE(q->runningThreads(), 4u);
    board.setGate(true);
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 21; }));
    q->stop();
}

// Owners take turns within a lane: the second owner's jobs do not wait
// behind the first one's queue, nor does a third's behind both.
TEST_F(JobQueueTest, OwnersTakeTurnsWithinALane) {
    auto q = makeQueue(1, 1, 1);
    board.setGate(false);
    q->push(job(0));
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 1; }));
    for (int id = 1; id <= 3; ++id) q->push(job(id), 0, JobOwner{"a"});
    for (int id = 11; id <= 12; ++id) q->push(job(id), 0, JobOwner{"b"});
    q->push(job(21), 0, JobOwner{"c"});
    board.setGate(true);
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 7; }));
    q->stop();
    EXPECT_EQ(board.started, (std::vector<int>{0, 1, 11, 21, 2, 12, 3}));
}

// An account's key commands waited on its lock on shared threads: with a
// share of one they queue behind each other, holding no thread, and other
// owners' jobs run beside them.
TEST_F(JobQueueTest, AnOwnerWithAShareOfOneRunsOneJobAtATime) {
    auto q = makeQueue(1, 1, 6);
    board.setGate(false);
    q->push(job(1), 0, JobOwner{"ssh-keys:a", 1});
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 1; }));
    for (int id = 2; id <= 8; ++id) q->push(job(id), 0, JobOwner{"ssh-keys:a", 1});
    q->push(job(100), 0, JobOwner{"account:b"});
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 2; }));
    EXPECT_EQ(q->runningOf("ssh-keys:a"), 1u);
    EXPECT_EQ(q->runningOf("account:b"), 1u);
    EXPECT_LE(q->runningThreads(), 3u);
    board.setGate(true);
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 9; }));
    // stop() drains what was held back.
    q->stop();
    EXPECT_EQ(board.finished, 9);
}

// One source of work must leave threads to the other.
TEST_F(JobQueueTest, ALaneKeptToItsShareLeavesThreadsToTheOther) {
    auto q = makeQueue(1, 1, 3);
    q->setLaneShare(0, 2);
    board.setGate(false);
    for (size_t id = 1; id <= 2; ++id) {
        q->push(job(int(id)), 0);
        ASSERT_TRUE(board.waitFor([&] { return board.started.size() == id; }));
    }
    for (int id = 3; id <= 5; ++id) q->push(job(id), 0);
    q->push(job(100), 1, JobOwner{"uid:0"});
    ASSERT_TRUE(board.waitFor(
        [&] { return std::find(board.started.begin(), board.started.end(), 100) != board.started.end(); }));
    {
        std::lock_guard<std::mutex> lock(board.mtx);
        EXPECT_EQ(board.started.size(), 3u);
    }
    board.setGate(true);
    // Stopping with held-back jobs still runs them all.
    q->stop();
    EXPECT_EQ(board.finished, 6);
}

// Pushes that came in one read each saw the idle threads that an earlier
// push had already woken, so six slow jobs ran on three threads.
TEST_F(JobQueueTest, ABurstPromisesAThreadToEveryJobItQueues) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        board.started.clear();
        auto q = makeQueue(3, 3, 10);
        ASSERT_TRUE(settles([&] { return q->idleThreads() == 3; }));
        board.setGate(false);
        for (int id = 0; id < 6; ++id) q->push(job(id), 0, JobOwner{"account:" + std::to_string(id)});
        EXPECT_EQ(q->runningThreads(), 6u);
        ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 6; }));
        board.setGate(true);
        q->stop();
    }
}

// A burst counted every queued job as nothing running, so each push was
// promised a thread of its own: 60 jobs of one owner, or of no owner, grew
// the pool to its maximum and made a worker for each thread (in the agent a
// Lua state), which the idle time then threw away. A burst now starts no
// more threads than it may run: its share, or the lane's places.
TEST_F(JobQueueTest, ABurstStartsNoMoreThreadsThanItMayRun) {
    const struct {
        const char* what;
        std::function<JobOwner(int)> owner;
        unsigned runs;
    } cases[] = {
        {"one owner", [](int) { return JobOwner{"account:a"}; }, 3},
        // The places less those kept for customers with nothing running.
        {"no owner", [](int) { return JobOwner{}; }, 7},
        {"one customer's many names",
         [](int i) {
             return JobOwner{"db:s/" + std::to_string(i), 1, "her"};
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.started.clear();
        board.released.clear();
        board.made = 0;
        auto q = makeQueue(0, 12, 67);
        q->setOwnerShare(3);
        q->setLaneShare(0, 9);
        q->setLaneReserve(0, 2);
        q->setLaneGrowth(0, 55);
        board.setGate(false);
        for (int id = 0; id < 60; ++id) q->push(job(id), 0, c.owner(id));
        ASSERT_TRUE(board.waitFor([&] { return board.started.size() == c.runs; }));
        EXPECT_EQ(q->runningThreads(), c.runs);
        // One ends: one more starts, on the thread it frees.
        board.release(0);
        ASSERT_TRUE(board.waitFor([&] { return board.started.size() == c.runs + 1; }));
        EXPECT_EQ(q->runningThreads(), c.runs);
        {
            std::lock_guard<std::mutex> lock(board.mtx);
            EXPECT_EQ(board.made, int(c.runs));
        }
        board.setGate(true);
        q->stop();
        EXPECT_EQ(board.finished, 60);
        board.finished = 0;
    }
}

// Three customers with four slow copies each held the panel's nine places;
// a fourth customer's command waited for one of them to end.
TEST_F(JobQueueTest, ACustomerWithNothingRunningGetsAReservedPlace) {
    auto q = makeQueue(3, 3, 10);
    q->setLaneShare(0, 9);
    q->setLaneReserve(0, 1);
    board.setGate(false);
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 4; ++j) q->push(job(10 * c + j), 0, JobOwner{"account:" + std::to_string(c)});
    // They hold what is not kept: eight places, three at most each.
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 8; }));
    for (int c = 0; c < 3; ++c) EXPECT_LE(q->runningOf("account:" + std::to_string(c)), 3u);
    q->push(job(100), 0, JobOwner{"account:new"});
    ASSERT_TRUE(board.waitFor([&] { return board.startedLocked(100); }));
    // The lane is full now: another newcomer waits for a place, and gets
    // the first one freed ahead of the customers that already run jobs.
    q->push(job(200), 0, JobOwner{"account:later"});
    board.release(0);
    ASSERT_TRUE(board.waitFor([&] { return board.startedLocked(200); }));
    {
        std::lock_guard<std::mutex> lock(board.mtx);
        EXPECT_EQ(board.started.size(), 10u);
    }
    board.setGate(true);
    q->stop();
    EXPECT_EQ(board.finished, 14);
}

// Five busy customers (three with four slow jobs, two with one) held every
// place of the lane, reserve included: three more customers waited for
// seconds. The lane grows a thread for each customer with nothing running,
// and only for them, up to its growth.
TEST_F(JobQueueTest, TheLaneGrowsForCustomersWithNothingRunningAndOnlyForThem) {
    auto q = makeQueue(3, 3, 16);
    q->setOwnerShare(3);
    q->setLaneShare(0, 9);
    q->setLaneReserve(0, 2);
    q->setLaneGrowth(0, 5);
    board.setGate(false);
    for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 4; ++j) q->push(job(10 * c + j), 0, JobOwner{"account:" + std::to_string(c)});
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 7; }));
    q->push(job(40), 0, JobOwner{"account:e"});
    q->push(job(50), 0, JobOwner{"account:f"});
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 9; }));
    for (int id : {60, 70, 80}) q->push(job(id), 0, JobOwner{"account:" + std::to_string(id)});
    ASSERT_TRUE(board.waitFor(
        [&] { return board.startedLocked(60) && board.startedLocked(70) && board.startedLocked(80); }));
    // The busy customers' waiting jobs take none of the growth.
    board.release(40);
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 1; }));
    EXPECT_EQ(q->runningOf("account:0") + q->runningOf("account:1") + q->runningOf("account:2"), 7u);
    // Growth is bounded: nine places and five more (one was freed).
    for (int id = 100; id < 110; ++id) q->push(job(id), 0, JobOwner{"account:" + std::to_string(id)});
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 15; }));
    EXPECT_FALSE(board.hasStarted(103));
    board.setGate(true);
    q->stop();
    EXPECT_EQ(board.finished, 27);
}

// The threads and workers a burst made stayed for good; with an idle time
// they end once they have waited that long, down to the initial number, and
// take the workers kept for reuse with them.
TEST_F(JobQueueTest, ThreadsIdleForTheIdleTimeEndWithTheirWorkers) {
    auto q = std::make_unique<JobQueue<JobQueueTestWorker>>(&loop, 2, 12, 12);
    q->setIdleTime(std::chrono::milliseconds(200));
    q->run([this] { return std::make_unique<JobQueueTestWorker>(board); });
    board.setGate(false);
    for (int id = 0; id < 12; ++id) q->push(job(id), 0, JobOwner{"account:" + std::to_string(id)});
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 12; }));
    board.setGate(true);
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 12; }));
    ASSERT_TRUE(runUntil([&] { return q->runningThreads() == 2; }));
    ASSERT_TRUE(board.waitFor([&] { return board.destroyed == 10; }));
    EXPECT_EQ(board.made, 12);
    // The two left still serve, and stay.
    q->push(job(99));
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 13; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(q->runningThreads(), 2u);
    q.reset();
    EXPECT_EQ(board.destroyed, 12);
}

// A share that stays at its maximum however many customers join lets the
// first ones take every place freed while a newcomer's job waits.
TEST_F(JobQueueTest, SharesShrinkAsCustomersJoin) {
    auto q = makeQueue(1, 1, 6);
    q->setOwnerShare(3);
    board.setGate(false);
    for (int id = 1; id <= 4; ++id) q->push(job(id), 0, JobOwner{"a"});
    for (int id = 11; id <= 14; ++id) q->push(job(id), 0, JobOwner{"b"});
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 6; }));
    q->push(job(21), 0, JobOwner{"c"});
    // Three customers: two places each. a's freed place is c's, not a's.
    board.release(1);
    ASSERT_TRUE(board.waitFor([&] { return board.startedLocked(21); }));
    EXPECT_FALSE(board.hasStarted(4));
    EXPECT_EQ(q->runningOf("a"), 2u);
    // c leaves: the shares grow back and a's fourth job starts.
    board.release(21);
    board.release(2);
    ASSERT_TRUE(board.waitFor([&] { return board.startedLocked(4); }));
    board.setGate(true);
    q->stop();
    EXPECT_EQ(board.finished, 9);
}

// An account's key commands were an owner of their own, one more thread
// beside the account's share.
TEST_F(JobQueueTest, KeysOfOneCustomerShareTheCustomersShare) {
    auto q = makeQueue(1, 1, 8);
    q->setOwnerShare(2);
    board.setGate(false);
    q->push(job(1), 0, JobOwner{"account:a"});
    q->push(job(2), 0, JobOwner{"account:a"});
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 2; }));
    q->push(job(3), 0, JobOwner{"ssh-keys:a", 1, "account:a"});
    q->push(job(100), 0, JobOwner{"account:b"});
    ASSERT_TRUE(board.waitFor([&] { return board.startedLocked(100); }));
    EXPECT_FALSE(board.hasStarted(3));
    EXPECT_EQ(q->runningOfCustomer("account:a"), 2u);
    board.release(1);
    ASSERT_TRUE(board.waitFor([&] { return board.startedLocked(3); }));
    EXPECT_EQ(q->runningOf("ssh-keys:a"), 1u);
    board.setGate(true);
    q->stop();
}

// Root's way in: the other lanes together fill every thread they may, and
// hold back more; a job of the priority lane still starts at once, and
// before the jobs held back once a thread frees up.
TEST_F(JobQueueTest, PriorityLaneKeepsItsThreadsWhenTheOtherLanesAreFull) {
    auto q = makeQueue(1, 1, 4);
    q->setPriorityLane(2, 1);
    board.setGate(false);
    for (int id = 1; id <= 3; ++id) q->push(job(id), id % 2, JobOwner{"uid:" + std::to_string(id)});
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 3; }));
    for (int id = 4; id <= 9; ++id) q->push(job(id), id % 2, JobOwner{"uid:" + std::to_string(id)});
    q->push(job(100), 2, JobOwner{"uid:0"});
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 4; }));
    {
        std::lock_guard<std::mutex> lock(board.mtx);
        EXPECT_EQ(board.started.back(), 100);
    }
    EXPECT_LE(q->runningThreads(), 4u);
    // Taken first once a thread is free again, before every held job. One
    // thread frees up, so the order cannot hang on which of several freed
    // threads records its job first.
    q->push(job(101), 2, JobOwner{"uid:999"});
    board.release(1);
    ASSERT_TRUE(board.waitFor([&] { return board.started.size() == 5; }));
    {
        std::lock_guard<std::mutex> lock(board.mtx);
        EXPECT_EQ(board.started.back(), 101) << "the priority job waited behind the held ones";
    }
    board.setGate(true);
    ASSERT_TRUE(board.waitFor([&] { return board.finished == 11; }));
    q->stop();
}

using JobQueueDeathTest = JobQueueTest;

TEST_F(JobQueueDeathTest, AJobWithoutAWorkerAborts) {
    EXPECT_DEATH(invokeJobQueueWorker(nullptr, json::object()),
                 "call JobQueue::run\\(\\) and supply a factory function!");
}

}  // namespace
