#include "Socket/Qvcp/QvcpTask.h"

#include "Util/EventLoop.h"

#include <gtest/gtest.h>

#include <set>

class Request;

namespace {

int64_t fakeNow = 1000;
int64_t fakeClock() {
    return fakeNow;
}

// Counts destructions so a test can see the registry drop a task.
class CountedTask : public QvcpTask {
public:
    explicit CountedTask(int* destroyed) : _destroyed(destroyed) {}
    ~CountedTask() override { ++*_destroyed; }

private:
    int* _destroyed;
};

class QvcpTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        TimeoutManager::setClock(fakeClock);
        QvcpTask::init(loop);
    }
    void TearDown() override {
        std::map<uint32_t, std::unique_ptr<QvcpTask>> left;
        {
            std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
            left.swap(QvcpTask::_tasksList);
        }
        left.clear();
        QvcpTask::_timeoutManager.release();
        TimeoutManager::setClock(nullptr);
    }
    EventLoop loop;
};

TEST_F(QvcpTaskTest, UnknownIds) {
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
    idle->enableTimeout(1);
    claimed->enableTimeout(1);
    EXPECT_EQ(QvcpTask::getTask(claimedId), claimed);  // stops its time-out

    fakeNow += 1;
    QvcpTask::_timeoutManager.timerHandler(0);
    EXPECT_FALSE(QvcpTask::hasTask(idleId));
    EXPECT_TRUE(QvcpTask::hasTask(claimedId));
    EXPECT_EQ(destroyed, 1);
}

TEST_F(QvcpTaskTest, CompleteSparesProcessingTask) {
    QvcpTask* t = QvcpTask::addTask(std::make_unique<QvcpTask>());
    uint32_t id = t->getId();
    t->startProcessing();
    EXPECT_TRUE(QvcpTask::isProcessing(id));
    t->complete();
    EXPECT_TRUE(QvcpTask::hasTask(id));
    t->stopProcessing();
    t->complete();
    EXPECT_FALSE(QvcpTask::hasTask(id));

    t = QvcpTask::addTask(std::make_unique<QvcpTask>());
    id = t->getId();
    t->abort(Qvcp::STATUS_INTERNAL_ERROR, "gone");
    EXPECT_FALSE(QvcpTask::hasTask(id));
}

TEST_F(QvcpTaskTest, ExistedFor) {
    Request* a = reinterpret_cast<Request*>(0x1000);
    QvcpTask::addHadTask(a);
    EXPECT_TRUE(QvcpTask::existedFor(a, false));
    EXPECT_TRUE(QvcpTask::existedFor(a, false));
    EXPECT_TRUE(QvcpTask::existedFor(a, true));
    EXPECT_FALSE(QvcpTask::existedFor(a, true));
}

}  // namespace
