// The library's server worker: queued HTTP requests and websocket messages on
// real connections, and database jobs with a pooled SQLite connection.
#include "Util/QvServerJobQueueWorker.h"

#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/DbPool.h"
#include "Http/HttpExchange.h"
#include "Http/HttpRequest.h"
#include "Http/HttpResponse.h"
#include "Http/HttpRouter.h"
#include "Http/WebsocketConnection.h"
#include "Http/WebsocketPacket.h"
#include "Http/WebsocketRequest.h"
#include "Http/WebsocketTestSupport.h"
#include "Util/JobQueue.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Serves HTTP requests through a router that hands queued routes to a job queue. The router's
// callback pushes only the request's address, so the request must stay alive in its connection
// until a worker has finished with it.
class QvServerJobQueueWorkerHttpTest : public httptest::HttpExchangeTest {
protected:
    // The callback reads queue through this at the time of a request, so it always uses the member
    // as it then stands.
    QvServerJobQueueWorkerHttpTest()
        : queue(std::make_unique<JobQueue<QvServerJobQueueWorker>>(&loop, 1, 1, 2)),
          router([this](HttpRequest& r) { queue->push(static_cast<Request*>(&r)); }) {
        queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
    }
    ~QvServerJobQueueWorkerHttpTest() override {
        // Workers first: a queued request points into its connection.
        queue.reset();
        // manager comes from the base class and would otherwise outlive router, which the
        // callbacks given to open() use.
        manager.reset();
    }

    // Held by pointer so that the destructor can end the queue ahead of the other members.
    std::unique_ptr<JobQueue<QvServerJobQueueWorker>> queue;
    HttpRouter router;
    // Guards ranOn and sawCurrent, which the worker writes and the test thread reads.
    std::mutex mtx;
    std::thread::id ranOn;
    bool sawCurrent = false;
};

TEST_F(QvServerJobQueueWorkerHttpTest, QueuedRouteRunsOnAWorkerThread) {
    // The handler notes its thread under the lock, releases it, and then answers from the worker.
    // The reply therefore cannot arrive before the notes are complete.
    router.get("/queued", true, [this](HttpRequest& r) {
        {
            std::lock_guard<std::mutex> lock(mtx);
            ranOn = std::this_thread::get_id();
            sawCurrent = QvServerJobQueueWorker::current() != nullptr;
        }
        HttpResponse res(r);
        res.add("from the queue");
        r.answer(res);
    });
    int fd = open([this](HttpRequest& r) { return router.preflightRoute(r); },
                  [this](HttpRequest& r) { return router.completeRoute(r); });
    httptest::Reply reply = exchange(fd, "GET /queued HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(reply.body, "from the queue");
    std::lock_guard<std::mutex> lock(mtx);
    // A default id would mean that the handler never stored one.
    EXPECT_NE(ranOn, std::thread::id());
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(sawCurrent);
    // current() depends on the calling thread: set inside the handler, null here on the test's own
    // thread.
    EXPECT_EQ(QvServerJobQueueWorker::current(), nullptr);
}

// The same arrangement for websocket messages. Here queue is the base class's hook for queued
// commands, and the job queue itself is called jobs.
class QvServerJobQueueWorkerWebsocketTest : public wstest::WebsocketTest {
protected:
    QvServerJobQueueWorkerWebsocketTest()
        : jobs(std::make_unique<JobQueue<QvServerJobQueueWorker>>(&loop, 1, 1, 2)) {
        jobs->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
        queue = [this](WebsocketRequest& r) { jobs->push(&r); };
    }
    ~QvServerJobQueueWorkerWebsocketTest() override {
        // Workers first: a queued message points into its websocket.
        jobs.reset();
        manager.reset();
    }

    std::unique_ptr<JobQueue<QvServerJobQueueWorker>> jobs;
    // Atomic because a worker sets it while the test thread reads it.
    std::atomic<bool> onWorker{false};
};

TEST_F(QvServerJobQueueWorkerWebsocketTest, QueuedCommandRunsOnAWorkerAndAnswers) {
    const auto main = std::this_thread::get_id();
    router.addCmd("/queued", true, [&](WebsocketRequest& r) {
        // Stored before the answer is sent, so the value is in place once the test has received
        // the frame.
        onWorker = std::this_thread::get_id() != main && QvServerJobQueueWorker::current() != nullptr;
        WebsocketPacket p(WebsocketPacket::TEXT);
        p.setData("queued answer");
        r.answer(p);
    });
    router.addCmd("/fails", true, [](WebsocketRequest&) { throw std::runtime_error("worker failure"); });
    auto c = open();
    c->send(wstest::textFrame("{\"cmd\":\"/queued\"}"));
    EXPECT_EQ(nextFrame(*c).payload, "queued answer");
    EXPECT_TRUE(onWorker);
    // The runner answers a failing handler; the worker thread goes on.
    c->send(wstest::textFrame("{\"cmd\":\"/fails\"}"));
    // The client gets the exception's text in an answer frame, so a failing command does not leave
    // it waiting.
    EXPECT_NE(nextFrame(*c).payload.find("worker failure"), std::string::npos);
    c->send(wstest::textFrame("{\"cmd\":\"/queued\"}"));
    EXPECT_EQ(nextFrame(*c).payload, "queued answer");
}

// Runs jobs by calling invokeJobQueueWorker() directly on the test's thread, with no queue or
// loop.
class QvServerJobQueueWorkerDbTest : public ::testing::Test {
protected:
    // The pool is shared static state. Without the cleanup a later test would find it still set
    // up, and the failure test below needs to start with none.
    ~QvServerJobQueueWorkerDbTest() override { DbPool::cleanup(); }
    QvServerJobQueueWorker worker;
    qvtest::TempDir dir;
    qvtest::LogCapture log;
};

TEST_F(QvServerJobQueueWorkerDbTest, DbJobRunsWithAPooledConnection) {
    DbPool::init("", dir.file("jobs.db"), "", "", "sqlite", "create", "");
    invokeJobQueueWorker(&worker, [](DB::Connection& c) { c.exec("CREATE TABLE done (n INTEGER)"); });
    // The connection went back to the pool: the next job gets one and sees
    // the first job's table.
    invokeJobQueueWorker(&worker, [](DB::Connection& c) { c.exec("INSERT INTO done VALUES (1)"); });
    // Database exceptions are logged and not thrown to the caller, so a failed CREATE or INSERT
    // would show only here.
    EXPECT_TRUE(log.got.empty()) << ::testing::PrintToString(log.got);
}

TEST_F(QvServerJobQueueWorkerDbTest, DatabaseFailuresAreLoggedAndOthersPassOn) {
    bool ran = false;
    // No pool has been set up yet, so the job is never called and the failure is logged instead.
    invokeJobQueueWorker(&worker, [&](DB::Connection&) { ran = true; });
    EXPECT_FALSE(ran);
    ASSERT_FALSE(log.got.empty());
    EXPECT_EQ(log.got[0],
              "EMERG Database exception while processing job: No database connection pool available.");
    EXPECT_EQ(log.where[0], "");

    DbPool::init("", dir.file("jobs.db"), "", "", "sqlite", "create", "");
    // Emptied so that the indexes below count from this job's first line.
    log.got.clear();
    invokeJobQueueWorker(&worker, [](DB::Connection&) {
        try {
            throw std::runtime_error("disk full");
        } catch (...) {
            // Must be thrown inside the catch block, since it attaches the exception being
            // handled. The log then follows the chain from the outside in, one line for each:
            // "insert failed", then "disk full".
            std::throw_with_nested(DB::DBException("insert failed"));
        }
    });
    ASSERT_GE(log.got.size(), 2u);
    EXPECT_EQ(log.got[0], "EMERG Database exception while processing job: insert failed");
    EXPECT_EQ(log.got[1], "EMERG - because of: disk full");

    // Only database exceptions are caught; a logic_error from the job reaches the caller.
    EXPECT_THROW(invokeJobQueueWorker(&worker, [](DB::Connection&) { throw std::logic_error("not ours"); }),
                 std::logic_error);
}

}  // namespace
