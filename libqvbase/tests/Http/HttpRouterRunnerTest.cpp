// Handler runners on worker threads that hand their request on (reroute, the
// body stage after the header stage) while they are still running.
#include "Http/HttpRouter.h"

#include "Http/HttpConnection.h"
#include "Http/HttpExchange.h"
#include "Http/HttpRequest.h"
#include "Http/HttpResponse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using httptest::Reply;

// Lets a worker wait until the test opens it; wait() tells whether to go on.
class RunnerGate {
public:
    void open(bool goOn = true) {
        {
            std::lock_guard<std::mutex> lock(_mtx);
            _open = true;
            _goOn = goOn;
        }
        _cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(_mtx);
        _cv.wait_for(lock, std::chrono::seconds(10), [this] { return _open; });
        return _open && _goOn;
    }

private:
    std::mutex _mtx;
    std::condition_variable _cv;
    bool _open = false;
    bool _goOn = true;
};

// Each queued stage runs on a thread of its own that is joined only at the
// end: after its stage a runner shares nothing with the loop but what the
// library itself orders, so a sanitizer sees any late touch of the request.
class HttpRouterRunnerTest : public httptest::HttpExchangeTest {
protected:
    HttpRouterRunnerTest() : router([this](HttpRequest& r) { spawn(r); }) {}
    ~HttpRouterRunnerTest() override {
        joinJobs();
        manager.reset();
    }

    void spawn(HttpRequest& r) {
        std::lock_guard<std::mutex> lock(jobsMtx);
        size_t n = jobs.size();
        jobs.emplace_back([this, &r, n] {
            if (n < gates.size() && !gates[n]->wait()) return;
            HttpRouter::execJobqueue(r);
        });
    }
    size_t jobCount() {
        std::lock_guard<std::mutex> lock(jobsMtx);
        return jobs.size();
    }
    void joinJob(size_t n) {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(jobsMtx);
            t = std::move(jobs[n]);
        }
        if (t.joinable()) t.join();
    }
    void joinJobs() {
        for (size_t n = 0; n < jobCount(); ++n) joinJob(n);
    }
    // Runs the loop until everything spooled before now has run on it (a
    // finish() included).
    void drainSpooled() {
        bool reached = false;
        manager->spoolAsyncCallback([&reached] { reached = true; });
        ASSERT_TRUE(runUntil([&] { return reached; }));
    }
    int openRouter() {
        return open([this](HttpRequest& r) { return router.preflightRoute(r); },
                    [this](HttpRequest& r) { return router.completeRoute(r); });
    }
    // Gates for the first jobs, set before serving starts.
    void gateJobs(size_t count) {
        while (gates.size() < count) gates.push_back(std::make_unique<RunnerGate>());
    }

    HttpRouter router;
    std::vector<std::unique_ptr<RunnerGate>> gates;
    std::mutex jobsMtx;
    std::vector<std::thread> jobs;
};

// The runner that called reroute still read the request after its handler
// returned, though the next worker had answered and finished it by then
// (use after free, and a second finish when it found it done).
TEST_F(HttpRouterRunnerTest, RerouteRunnerReadRequestAnotherWorkerFinished) {
    RunnerGate handedOn;
    router.get("/old", true, [&](HttpRequest& r) {
        router.reroute(r, Http::GET, "/new");
        handedOn.wait();
    });
    router.get("/new", false, [](HttpRequest& r) {
        HttpResponse res(r);
        res.add("new");
        r.answer(res);
    });
    int fd = openRouter();
    Reply first = exchange(fd, "GET /old HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(first.body, "new");
    joinJob(1);      // the re-queued stage finished the request
    drainSpooled();  // and the loop deleted it
    handedOn.open();
    joinJob(0);
    drainSpooled();
    // The connection goes on with exactly one answer per request.
    Reply second = exchange(fd, "GET /new HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(second.body, "new");
    EXPECT_EQ(pending[fd], "");
    EXPECT_EQ(manager->openConnections(), 1u);
}

// The client went away after the handler had rerouted its request: the
// runner found it aborted and finished it, while the re-queued stage still
// held it; that stage then ran on a freed request.
TEST_F(HttpRouterRunnerTest, RerouteRunnerFinishedAbortedRequestStillQueued) {
    gateJobs(2);  // the second job is the re-queued stage
    RunnerGate aborted;
    std::atomic<HttpConnection*> conn{nullptr};
    std::atomic<bool> newRan{false};
    router.get("/old", true, [&](HttpRequest& r) {
        conn = &HttpConnection::of(r);
        router.reroute(r, Http::GET, "/new");
        aborted.wait();
    });
    router.get("/new", false, [&](HttpRequest&) { newRan = true; });
    int fd = openRouter();
    ASSERT_EQ(write(fd, "GET /old HTTP/1.1\r\nHost: h\r\n\r\n", 30), 30);
    gates[0]->open();
    ASSERT_TRUE(runUntil([&] { return jobCount() == 2; }));
    close(fd);
    clients.clear();
    // Reading is paused while the handler runs: the connection learns of
    // the close as its socket would report it.
    conn.load()->socketClosedHandler();
    aborted.open();
    joinJob(0);
    drainSpooled();
    for (int i = 0; i < 5; ++i) runOnce();
    // The aborted request still belongs to the queued stage.
    bool kept = manager->openConnections() == 1u;
    EXPECT_TRUE(kept);
    gates[1]->open(kept);
    joinJob(1);
    drainSpooled();        // the queued stage finished it
    EXPECT_FALSE(newRan);  // an aborted request runs no handler
}

// The header-stage runner resumed reading and then read the request, while
// the loop could hand the body stage to another worker that answered and
// finished it (ThreadSanitizer reports the late read).
TEST_F(HttpRouterRunnerTest, HeaderRunnerReadRequestAfterResumingRead) {
    router.post(
        "/up", true,
        [](HttpRequest& r) {
            HttpResponse res(r);
            res.add("got " + std::string(r.getData().begin(), r.getData().end()));
            r.answer(res);
        },
        [](HttpRequest& r) { r.setMaxBodySize(16); });
    int fd = openRouter();
    for (int i = 0; i < 20; ++i) {
        Reply up = exchange(fd, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
        ASSERT_EQ(up.body, "got hello") << i;
    }
    drainSpooled();
    EXPECT_EQ(jobCount(), 40u);
    EXPECT_EQ(pending[fd], "");
}

// A header-stage handler that answers (a refusal) ends the request: no body
// stage runs for it and the connection serves the next request.
TEST_F(HttpRouterRunnerTest, HeaderStageAnswerEndsTheRequest) {
    std::atomic<int> bodyRuns{0};
    router.post(
        "/up", true,
        [&](HttpRequest& r) {
            ++bodyRuns;
            HttpResponse res(r);
            res.add("ok");
            r.answer(res);
        },
        [](HttpRequest& r) {
            if (r.getHeader("x-deny").empty()) return;
            HttpResponse res(r);
            res.setStatus(Http::FORBIDDEN);
            res.add("no");
            r.answer(res);
        });
    int fd = openRouter();
    Reply denied = exchange(fd, "POST /up HTTP/1.1\r\nHost: h\r\nX-Deny: 1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(denied.status, 403);
    drainSpooled();
    joinJobs();
    Reply ok = exchange(fd, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(ok.body, "ok");
    drainSpooled();
    joinJobs();
    EXPECT_EQ(jobCount(), 3u);  // header stage; header and body stage
    EXPECT_EQ(bodyRuns, 1);
    EXPECT_EQ(pending[fd], "");
}

}  // namespace
