/*
 * Runs the router with a job queue of real threads while the test thread drives the event loop.
 * The fixture's queue function counts each job and pushes a call of execJobqueue to the workers;
 * routes registered with true go that way, and those with false run directly on the loop. Handlers
 * record their thread in a map guarded by a mutex, so a test can tell afterwards where a stage
 * ran. Requests are passed to the workers by reference, so teardown must stop the workers before
 * the connections go.
 */
#include "Http/HttpRouter.h"

#include "Http/HttpExchange.h"
#include "Http/HttpRequest.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using httptest::Reply;

// A job queue with its own worker threads, jobs taken in order.
class Workers {
public:
    explicit Workers(int count) {
        // Threads start in the constructor body, when the mutex, the queue and the stop flag
        // already exist.
        for (int i = 0; i < count; ++i) _threads.emplace_back([this] { work(); });
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(_mtx);
            // Set under the mutex, so a worker cannot miss it between testing the condition and
            // going to sleep.
            _stop = true;
        }
        _cv.notify_all();
        for (auto& t : _threads) t.join();
    }
    void push(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(_mtx);
            _jobs.push_back(std::move(job));
        }
        _cv.notify_one();
    }
    bool isWorker(std::thread::id id) const {
        // Needs no lock: the vector is filled in the constructor and its elements stay in place
        // until the destructor has joined them.
        for (auto& t : _threads)
            if (t.get_id() == id) return true;
        return false;
    }

private:
    void work() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(_mtx);
                _cv.wait(lock, [this] { return _stop || !_jobs.empty(); });
                // An empty queue here means stop was set. Jobs still waiting at that point are run
                // first, so destruction drains the queue.
                if (_jobs.empty()) return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            // Runs without the lock, since a job may push another one, as a reroute does, and
            // would otherwise block on the mutex its own thread holds.
            job();
        }
    }

    std::mutex _mtx;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _jobs;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

class HttpRouterQueueTest : public httptest::HttpExchangeTest {
protected:
    explicit HttpRouterQueueTest(int workers = 1)
        : pool(std::make_unique<Workers>(workers)), router([this](HttpRequest& r) {
              // Counted before the push, so the count is already raised when a worker starts the
              // job.
              ++queued;
              pool->push([&r] { HttpRouter::execJobqueue(r); });
          }) {}
    ~HttpRouterQueueTest() override {
        // A worker may still be finishing a request that was answered: the
        // workers end first, then the connections with their requests, then
        // the router.
        pool.reset();
        manager.reset();
    }

    int openRouter() {
        return open([this](HttpRequest& r) { return router.preflightRoute(r); },
                    [this](HttpRequest& r) { return router.completeRoute(r); });
    }

    // Records the thread a stage ran on.
    void ranOn(const std::string& stage) {
        std::lock_guard<std::mutex> lock(mtx);
        threads[stage].insert(std::this_thread::get_id());
    }
    bool onlyWorkers(const std::string& stage) {
        std::lock_guard<std::mutex> lock(mtx);
        // A stage that never ran has to fail; the loop below would accept an empty set.
        if (threads[stage].empty()) return false;
        for (auto id : threads[stage])
            if (!pool->isWorker(id)) return false;
        return true;
    }

    std::atomic<int> queued{0};
    std::unique_ptr<Workers> pool;
    HttpRouter router;
    std::mutex mtx;
    std::map<std::string, std::set<std::thread::id>> threads;
};

TEST_F(HttpRouterQueueTest, BothStagesRunOnTheWorkers) {
    router.post(
        "/upload", true,
        [this](HttpRequest& r) {
            ranOn("handler");
            HttpResponse res(r);
            res.add("got " + std::string(r.getData().begin(), r.getData().end()));
            r.answer(res);
        },
        [this](HttpRequest& r) {
            ranOn("header");
            // The header stage has its own job ahead of the handler's, and sets a limit that the
            // five byte body stays within.
            r.setMaxBodySize(16);
        });
    router.get("/inline", false, [this](HttpRequest& r) {
        ranOn("inline");
        HttpResponse res(r);
        res.add("inline");
        r.answer(res);
    });

    int fd = openRouter();
    Reply up = exchange(fd, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(up.body, "got hello");
    // The keep-alive connection serves the next request after the queued one.
    Reply in = exchange(fd, "GET /inline HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(in.body, "inline");
    // Both jobs belong to the upload, one for the header stage and one for the handler; the inline
    // route adds none.
    EXPECT_EQ(queued, 2);
    EXPECT_TRUE(onlyWorkers("header"));
    EXPECT_TRUE(onlyWorkers("handler"));
    std::lock_guard<std::mutex> lock(mtx);
    // The loop is turned by this thread inside exchange, so an inline handler runs here.
    EXPECT_EQ(threads["inline"], std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(HttpRouterQueueTest, RerouteQueuesTheNewRoute) {
    // The embedding program's wrapper turns the exception into reroute().
    auto wrap = [this](HttpRouter::Handler h) {
        // h is copied into the lambda, which the router keeps after wrap has returned.
        return [this, h](HttpRequest& r) {
            try {
                h(r);
            } catch (const HttpRouter::RerouteException& e) {
                router.reroute(r, e);
            }
        };
    };
    router.post("/old/{id:^[0-9]+$}", true, wrap([](HttpRequest& r) {
                    throw HttpRouter::RerouteException(Http::PUT, "/new/" + r.uriVar("id") + "/x");
                }));
    router.addPath(Http::PUT, "/new/{n:^[0-9]+$}/*", false, [this](HttpRequest& r) {
        ranOn("new");
        HttpResponse res(r);
        // Variables of the first match survive the reroute: id comes from the old pattern, n and *
        // from the new one.
        res.add(Http::methodNames.at(r.getMethod()) + " " + r.getUri() + " id=" + r.uriVar("id") +
                " n=" + r.uriVar("n") + " *=" + r.uriVar("*"));
        r.answer(res);
    });
    router.get("/lost", true,
               wrap([](HttpRequest&) { throw HttpRouter::RerouteException(Http::GET, "/none"); }));

    int fd = openRouter();
    Reply r = exchange(fd, "POST /old/42 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.body, "PUT /new/42/x id=42 n=42 *=x");
    EXPECT_EQ(queued, 2);  // the new route is not queued itself, the reroute queues it
    EXPECT_TRUE(onlyWorkers("new"));

    Reply lost = exchange(fd, "GET /lost HTTP/1.1\r\nHost: h\r\nAccept: application/json\r\n\r\n");
    // A reroute to a path without a route ends in a 404 answer, so the client is not left waiting.
    EXPECT_EQ(lost.status, 404);

    // Built with an empty function as its queue: reroute calls it even for a route registered with
    // false, which raises bad_function_call.
    HttpRouter noQueue(nullptr);
    noQueue.get("/x", false, [](HttpRequest&) {});
    std::string what;
    int direct = open(nullptr, [&](HttpRequest& req) {
        try {
            noQueue.reroute(req, Http::GET, "/x");
        } catch (const std::bad_function_call&) {
            what = "bad_function_call";
        }
        // This callback takes the router's place on the connection, so it answers and finishes the
        // request itself.
        req.answer(HttpResponse(req));
        HttpConnection::of(req).finish(req);
        return Http::RouterStatus::PROCEED;
    });
    exchange(direct, "GET /y HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(what, "bad_function_call");
}

TEST_F(HttpRouterQueueTest, RequestWithoutRouteIsFinishedUnanswered) {
    int fd = open(nullptr, [](HttpRequest& r) {
        // Called directly on the loop with a request for which no route was ever looked up.
        HttpRouter::execJobqueue(r);
        return Http::RouterStatus::PROCEED;
    });
    ASSERT_EQ(write(fd, "GET / HTTP/1.0\r\n\r\n", 18), 18);
    // HTTP/1.0 without keep-alive: finishing closes the connection unanswered.
    EXPECT_TRUE(closedByServer(fd));
    EXPECT_EQ(pending[fd], "");
    EXPECT_TRUE(log.has("did not find a handler -> ignoring request."));
}

// The client goes away while a worker still runs the handler: the request
// is finished from the worker and the connection cleaned up on the loop.
TEST_F(HttpRouterQueueTest, ClientClosesWhileTheWorkerRuns) {
    std::mutex gate;
    // Locked before the request is sent, so the handler cannot answer until the client has gone.
    std::unique_lock<std::mutex> hold(gate);
    std::atomic<bool> answered{false};
    router.get("/slow", true, [&](HttpRequest& r) {
        std::lock_guard<std::mutex> wait(gate);
        HttpResponse res(r);
        res.add("late");
        r.answer(res);
        answered = true;
    });
    int fd = openRouter();
    ASSERT_EQ(write(fd, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n", 31), 31);
    // Once the job is counted, the loop has handed the request over, and the worker can get no
    // further than the gate.
    ASSERT_TRUE(runUntil([&] { return queued == 1; }));
    close(fd);
    clients.clear();
    // Gives the loop a turn to notice the close while the worker still holds the request.
    runOnce();
    hold.unlock();
    // The worker sets the flag, but the loop has to keep turning to remove the connection, so both
    // are awaited together.
    EXPECT_TRUE(runUntil([&] { return answered && manager->openConnections() == 0; }));
}

class HttpRouterQueueManyTest : public HttpRouterQueueTest {
protected:
    // Three workers for eight connections, so jobs have to wait for a free thread as well as run
    // side by side.
    HttpRouterQueueManyTest() : HttpRouterQueueTest(3) {}
};

// Several workers answer requests of several connections at once.
TEST_F(HttpRouterQueueManyTest, ParallelConnections) {
    router.get("/n/{n:^[0-9]+$}", true, [](HttpRequest& r) {
        HttpResponse res(r);
        res.add("n=" + r.uriVar("n"));
        r.answer(res);
    });
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) fds.push_back(openRouter());
    for (int round = 0; round < 3; ++round) {
        // All eight requests are written before an answer is read, which lets jobs of different
        // connections overlap.
        for (size_t i = 0; i < fds.size(); ++i) {
            // The number is unique to round and connection, for example 207 for round 2 and
            // connection 7, so an answer that is stale or on the wrong connection shows up.
            std::string req = "GET /n/" + std::to_string(round * 100 + i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
            ASSERT_EQ(write(fds[i], req.data(), req.size()), ssize_t(req.size()));
        }
        for (size_t i = 0; i < fds.size(); ++i)
            EXPECT_EQ(next(fds[i]).body, "n=" + std::to_string(round * 100 + i));
    }
    // Eight connections times three rounds, with one job for each request because the route has no
    // header stage.
    EXPECT_EQ(queued, 24);
}

}  // namespace
