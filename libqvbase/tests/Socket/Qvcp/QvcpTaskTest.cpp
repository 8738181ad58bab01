/*
 * Exercises the static task registry of QvcpTask: adding, claiming, completing, aborting and
 * timing out tasks. Time is moved by hand: a test raises qvtest::fakeNow and calls the time-out
 * manager's timerHandler, so a time-out falls at an exact point. Subclasses of QvcpTask count
 * their destructions, which shows when a task really goes and on whose behalf. Registry and
 * time-out manager are static, so the fixture binds them to a fresh loop before each test and
 * empties them afterwards.
 */
#include "Socket/Qvcp/QvcpTask.h"

#include "Util/EventLoop.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

// Declaration only: ExistedFor needs the pointer type, not the class.
class Request;

namespace {

// Counts destructions so a test can see the registry drop a task.
class CountedTask : public QvcpTask {
public:
    // The counter is borrowed. A task left for TearDown would write to a local of a test body that
    // has already returned, so tests using this class remove their tasks themselves.
    explicit CountedTask(int* destroyed) : _destroyed(destroyed) {}
    ~CountedTask() override { ++*_destroyed; }

private:
    int* _destroyed;
};

class QvcpTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With the clock at 1000, enableTimeout(1) is due at 1001, so a test gets there with one
        // increment.
        qvtest::fakeNow = 1000;
        TimeoutManager::setClock(qvtest::fakeClock);
        QvcpTask::init(loop);
    }
    void TearDown() override {
        // The tasks are swapped out under the lock and destroyed after it is released. The mutex
        // is not recursive, so a task destructor that took it would otherwise deadlock.
        std::map<uint32_t, std::unique_ptr<QvcpTask>> left;
        {
            std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
            left.swap(QvcpTask::_tasksList);
        }
        left.clear();
        // The manager is static and outlives this fixture, so it is released while the loop it was
        // bound to still exists.
        QvcpTask::_timeoutManager.release();
        TimeoutManager::setClock(nullptr);
    }
    EventLoop loop;
};

TEST_F(QvcpTaskTest, UnknownIds) {
    // FAIL() returns from the test if nothing is thrown; an exception of another type leaves the
    // body and fails the test as well.
    try {
        QvcpTask::getTask(4711);
        FAIL();
    } catch (const Qvcp::exception& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_STREQ(e.what(), "Qvcp-Task not found: 4711");
    }
    EXPECT_FALSE(QvcpTask::isProcessing(4711));
    EXPECT_FALSE(QvcpTask::hasTask(4711));
    QvcpTask::removeTask(4711);
    EXPECT_EQ(QvcpTask::getEvLoop(), &loop);
}

TEST_F(QvcpTaskTest, IdsAreNonZeroAndUnique) {
    std::set<uint32_t> ids;
    // The set swallows duplicates, so a single repeated id would leave 199 entries.
    for (int i = 0; i < 200; i++) {
        QvcpTask* t = QvcpTask::addTask(std::make_unique<QvcpTask>());
        EXPECT_NE(t->getId(), 0u);
        EXPECT_NE(t->getRandom(), 0u);
        ids.insert(t->getId());
    }
    EXPECT_EQ(ids.size(), 200u);
}

TEST_F(QvcpTaskTest, UnclaimedTaskTimesOutClaimedOneStays) {
    int destroyed = 0;
    QvcpTask* idle = QvcpTask::addTask(std::make_unique<CountedTask>(&destroyed));
    QvcpTask* claimed = QvcpTask::addTask(std::make_unique<CountedTask>(&destroyed));
    uint32_t idleId = idle->getId(), claimedId = claimed->getId();
    // Both tasks get the same deadline, 1001, so the getTask call below is the one difference
    // between them.
    idle->enableTimeout(1);
    claimed->enableTimeout(1);
    EXPECT_EQ(QvcpTask::getTask(claimedId), claimed);  // stops its time-out

    qvtest::fakeNow += 1;
    QvcpTask::_timeoutManager.timerHandler(0);
    EXPECT_FALSE(QvcpTask::hasTask(idleId));
    EXPECT_TRUE(QvcpTask::hasTask(claimedId));
    EXPECT_EQ(destroyed, 1);
    QvcpTask::removeTask(claimedId);  // before `destroyed` goes out of scope
    EXPECT_EQ(destroyed, 2);
}

// Runs `meanwhile` on another thread after the time-out manager has taken
// the task off its list and before the task decides anything: the window in
// which the manager no longer holds its lock.
class DueTask : public QvcpTask {
public:
    DueTask(int* destroyed, std::function<void()> meanwhile)
        : _destroyed(destroyed), _meanwhile(std::move(meanwhile)) {}
    ~DueTask() override { ++*_destroyed; }
    void timeoutHandler() override {
        // Joining before the base handler runs makes the order certain: whatever the other thread
        // does is finished when the task decides. It would hang if the caller held a lock that
        // `_meanwhile` needs.
        std::thread(_meanwhile).join();
        QvcpTask::timeoutHandler();
    }

private:
    int* _destroyed;
    std::function<void()> _meanwhile;
};

// getTask stopped the time-out only after it had released the registry lock:
// a time-out that was already due destroyed the task it had just returned.
TEST_F(QvcpTaskTest, GetTaskClaimsTaskAgainstDueTimeout) {
    int destroyed = 0;
    QvcpTask* claimed = nullptr;
    uint32_t id = 0;
    // The lambda takes id by reference because the id is known only after addTask; it is filled in
    // before timerHandler can run the lambda.
    QvcpTask* t =
        QvcpTask::addTask(std::make_unique<DueTask>(&destroyed, [&] { claimed = QvcpTask::getTask(id); }));
    id = t->getId();
    t->enableTimeout(1);
    qvtest::fakeNow += 1;
    QvcpTask::_timeoutManager.timerHandler(0);
    EXPECT_EQ(claimed, t);
    EXPECT_TRUE(QvcpTask::hasTask(id));
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(claimed->getId(), id);
    QvcpTask::removeTask(id);  // before `destroyed` goes out of scope
    EXPECT_EQ(destroyed, 1);
}

// A worker removes (or aborts) a task whose time-out is due: the manager
// still calls the task afterwards, so the worker must not destroy it.
TEST_F(QvcpTaskTest, RemoveOnWorkerDuringDueTimeoutDestroysOnLoop) {
    struct Case {
        const char* name;
        std::function<void(uint32_t)> remove;
    } cases[] = {
        {"removeTask", [](uint32_t id) { QvcpTask::removeTask(id); }},
        {"abortTask",
         [](uint32_t id) { EXPECT_TRUE(QvcpTask::abortTask(id, Qvcp::STATUS_INTERNAL_ERROR, "x")); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The -1 tells a worker that never ran from one that saw no destruction.
        int destroyed = 0, destroyedByWorker = -1;
        uint32_t id = 0;
        QvcpTask* t = QvcpTask::addTask(std::make_unique<DueTask>(&destroyed, [&] {
            c.remove(id);
            destroyedByWorker = destroyed;
        }));
        id = t->getId();
        t->enableTimeout(1);
        qvtest::fakeNow += 1;
        QvcpTask::_timeoutManager.timerHandler(0);
        EXPECT_EQ(destroyedByWorker, 0);
        EXPECT_FALSE(QvcpTask::hasTask(id));
        // The destruction is left to the loop. Waiting for it also keeps the locals captured by
        // the task alive until the task is gone.
        EXPECT_TRUE(qvtest::runUntil(loop, [&] { return destroyed == 1; }));
    }
}

// Workers claim, use and complete tasks, or fail them twice at once, while
// the loop thread times them out.
TEST_F(QvcpTaskTest, ConcurrentTimeoutsAndAborts) {
    // The counters are atomic because aborts and destructions can happen on a worker as well as on
    // the loop thread.
    class Counting : public QvcpTask {
    public:
        Counting(std::atomic<int>& aborts, std::atomic<int>& destroyed)
            : _aborts(aborts), _destroyed(destroyed) {}
        ~Counting() override { _destroyed++; }
        void abort(Qvcp::Status status, const std::string& message) override {
            _aborts++;
            QvcpTask::abort(status, message);
        }

    private:
        std::atomic<int>& _aborts;
        std::atomic<int>& _destroyed;
    };
    constexpr int TASKS = 64;
    std::atomic<int> aborts{0}, destroyed{0}, finished{0};
    std::vector<uint32_t> ids;
    for (int i = 0; i < TASKS; i++) {
        QvcpTask* t = QvcpTask::addTask(std::make_unique<Counting>(aborts, destroyed));
        ids.push_back(t->getId());
        t->enableTimeout(0);  // due at once
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < TASKS; i++) {
        uint32_t id = ids[size_t(i)];
        // Even tasks get one worker that claims them, odd ones two that abort the same id at once.
        if (i % 2 == 0) {
            workers.emplace_back([&, id] {
                try {
                    QvcpTask* t = QvcpTask::getTask(id);
                    t->startProcessing();
                    EXPECT_TRUE(QvcpTask::isProcessing(id));
                    // Must come before complete(), which leaves a task that is still processing in
                    // the registry.
                    t->stopProcessing();
                    t->complete();
                } catch (const Qvcp::exception&) {
                    // Timed out first.
                }
                // Outside the try block, so a worker that lost to the time-out is counted too; the
                // wakeup makes the loop look at the condition again.
                finished++;
                loop.wakeup();
            });
        } else {
            for (int k = 0; k < 2; k++)
                workers.emplace_back([&, id] {
                    QvcpTask::abortTask(id, Qvcp::STATUS_INTERNAL_ERROR, "failed");
                    finished++;
                    loop.wakeup();
                });
        }
    }
    // 32 claiming workers plus 2 * 32 aborting ones make 96.
    constexpr int WORKERS = TASKS / 2 + TASKS;
    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return finished == WORKERS && destroyed == TASKS; }));
    for (auto& w : workers) w.join();
    // 64 workers try to abort 32 tasks, so a higher count would mean that both calls for one id
    // had got through.
    EXPECT_LE(aborts.load(), TASKS / 2);
    for (uint32_t id : ids) EXPECT_FALSE(QvcpTask::hasTask(id));
}

TEST_F(QvcpTaskTest, CompleteSparesProcessingTask) {
    QvcpTask* t = QvcpTask::addTask(std::make_unique<QvcpTask>());
    uint32_t id = t->getId();
    t->startProcessing();
    EXPECT_TRUE(QvcpTask::isProcessing(id));
    t->complete();
    EXPECT_TRUE(QvcpTask::hasTask(id));
    t->stopProcessing();
    // From here t dangles, so the check goes through the id.
    t->complete();
    EXPECT_FALSE(QvcpTask::hasTask(id));

    t = QvcpTask::addTask(std::make_unique<QvcpTask>());
    id = t->getId();
    t->abort(Qvcp::STATUS_INTERNAL_ERROR, "gone");
    EXPECT_FALSE(QvcpTask::hasTask(id));
}

TEST_F(QvcpTaskTest, ExistedFor) {
    // A made-up address: it serves as a key and points to no object.
    Request* a = reinterpret_cast<Request*>(0x1000);
    QvcpTask::addHadTask(a);
    EXPECT_TRUE(QvcpTask::existedFor(a, false));
    EXPECT_TRUE(QvcpTask::existedFor(a, false));
    // Passing true also uses up the record, so the next query finds nothing; passing false leaves
    // it in place.
    EXPECT_TRUE(QvcpTask::existedFor(a, true));
    EXPECT_FALSE(QvcpTask::existedFor(a, true));
}

}  // namespace
