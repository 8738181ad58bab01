/*
 * Drives HttpConnection through real client sockets: connection limits, keep-alive, the access
 * log, error replies, request bodies, and handlers that finish later or on other threads. A
 * request passes two hooks, headerReady and then complete, and either calls
 * HttpConnection::runHandler at once and returns PROCEED, or queues that call for a worker and
 * returns DEFERRED. A connection works on one request at a time, so pipelined requests wait until
 * the current one is finished. The server only moves on while the test waits in helpers such as
 * runUntil(), settle() or answers().
 */
#include "Http/HttpConnection.h"

#include "DB/DBException.h"
#include "Http/HttpException.h"
#include "Http/basic_Object.h"
#include "HttpTestSupport.h"
#include "Socket/ChunkQueue.h"
#include "Socket/RequestConsumer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

using namespace httptest;

namespace {

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class HttpConnectionTest : public ServerTest {};

TEST_F(HttpConnectionTest, FortyFirstConnectionFromOneAddressGetsNoAnswer) {
    // The limit belongs to the class, not to one connection, and is set before the first client
    // connects.
    HttpConnection::setMaxConnectionsPerIp(40);
    std::vector<std::unique_ptr<Client>> clients;
    // All 41 are connected before any of them sends, so the last one, index 40, is the one over
    // the limit.
    for (int i = 0; i < 41; ++i) clients.push_back(connect());
    for (auto& c : clients) c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    for (int i = 0; i < 40; ++i) ASSERT_EQ(answers(*clients[i], 1).size(), 1u) << i;
    EXPECT_TRUE(closes(*clients[40]));
    EXPECT_EQ(clients[40]->in, "");
    EXPECT_TRUE(
        log.has("127.0.0.1: rejecting connection due to connection limit (41 connections active, max=40)"));

    // The refused one counts until it is gone; then one more fits.
    clients[40].reset();
    clients[0].reset();
    // Of 41 connections two were dropped, leaving 39, and the new one makes 40. Connecting before
    // the server has noticed both closes would make 41 and be refused again.
    runUntil([&] { return manager->openConnections() == 39; });
    settle();
    auto again = connect();
    again->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(answers(*again, 1).size(), 1u);
}

TEST_F(HttpConnectionTest, KeepaliveCountZeroClosesAfterTheFirstAnswer) {
    HttpConnection* conn = nullptr;
    auto c = connect(&conn);
    // Set on the server's side of the connection before anything is sent. With 0 the first answer
    // is already the last, so the second request in the same write gets none.
    conn->setKeepaliveCount(0);
    c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(closes(*c));
    auto got = splitResponses(c->in);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("Connection: close\r\n"), std::string::npos);
}

TEST_F(HttpConnectionTest, AccessLogHasOneLinePerCompleteRequestWithClientBytesEscaped) {
    qvtest::TempDir dir;
    const std::string path = dir.path() + "/access.log";
    accessLog = std::make_unique<LogFd>(path);
    auto c = connect();
    // Quotes, backslashes and the tab have to appear in the log as \x22, \x5c and \x09, so a
    // client cannot end a quoted field early. The %22 in the path is plain text and stays as it
    // was sent.
    c->send("GET /a%22b?x=\"\\ HTTP/1.1\r\nHost: a\r\nReferer: \"x\" \\y\r\nUser-Agent: ua\tz\r\n\r\n");
    ASSERT_EQ(answers(*c, 1).size(), 1u);
    // The blank line that ends the header is missing, so this request never becomes complete and
    // must not be logged.
    c->send("GET /incomplete HTTP/1.1\r\n");
    settle();
    manager.reset();  // the unfinished request goes with its connection
    std::string log = readFile(path);
    // regex_match has to cover the whole file, so a second line for the incomplete request would
    // fail here.
    EXPECT_TRUE(std::regex_match(
        log,
        std::regex("127\\.0\\.0\\.1 - - \\[\\d\\d/[A-Z][a-z]{2}/\\d{4}:\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\\] "
                   "\"GET /a%22b\\?x=\\\\x22\\\\x5c HTTP/1\\.1\" 200 \\d+ \\d+ "
                   "\"\\\\x22x\\\\x22 \\\\x5cy\" \"ua\\\\x09z\"\n")))
        << log;
}

// Handlers and the exception table of runHandler.
struct ThrowRow {
    const char* name;
    // Called inside the handler, so the exception passes through runHandler as it would from real
    // handler code.
    std::function<void()> thrower;
    int status;
    std::string shown;   // expected in the body ("" = not checked)
    std::string hidden;  // must not be in the body
    bool staysOpen;
};

TEST_F(HttpConnectionTest, EachExceptionTypeGetsItsStatusAndKeepAlive) {
    // The texts of Http::exception, InputException and ObjectExistsException reach the client;
    // those starting with "secret-" must not. InputException, standard exceptions and unknown
    // types also close the connection, while the others keep it open.
    const std::vector<ThrowRow> rows = {
        {"http",
         [] {
             throw Http::exception(Http::FORBIDDEN, "no entry", {{"X-Why", "t"}});
         },
         403, "no entry", "", true},
        {"input",
         [] {
             throw basic_Object::InputException("bad field", json{{"field", "a"}});
         },
         400, "bad field", "", false},
        {"not available", [] { throw basic_Object::NotAvailableException("secret-na"); }, 503, "",
         "secret-na", true},
        {"not found", [] { throw basic_Object::NotFoundException("secret-nf"); }, 404, "", "secret-nf", true},
        {"exists", [] { throw basic_Object::ObjectExistsException("already there"); }, 409, "already there",
         "", true},
        {"database", [] { throw DB::DBException("secret-db", "SELECT 1"); }, 500, "", "secret-db", true},
        {"standard", [] { throw std::logic_error("secret-std"); }, 500, "", "secret-std", false},
        {"anything", [] { throw 42; }, 500, "", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        handler = [&row](HttpRequest&) { row.thrower(); };
        // Some rows end their connection, so each row gets a new one.
        auto c = connect();
        c->send("GET /t HTTP/1.1\r\nHost: a\r\n\r\n");
        auto got = answers(*c, 1);
        ASSERT_EQ(got.size(), 1u);
        // The status code follows the nine characters of "HTTP/1.1 ", hence position 9 and length
        // 3.
        EXPECT_EQ(statusLine(got[0]).substr(9, 3), std::to_string(row.status));
        if (!row.shown.empty()) {
            EXPECT_NE(got[0].find(row.shown), std::string::npos) << got[0];
        }
        if (!row.hidden.empty()) {
            EXPECT_EQ(got[0].find(row.hidden), std::string::npos) << got[0];
        }
        // That a connection stays open can only be shown by waiting for a close that does not
        // come, so this wait is kept short.
        if (row.staysOpen)
            EXPECT_FALSE(closes(*c, 0.2));
        else
            EXPECT_TRUE(closes(*c));
    }
    // The statement is hidden from the client but has to be found in the log.
    EXPECT_TRUE(log.has("SQL: SELECT 1"));
    EXPECT_TRUE(log.has("Unknown exception, METHOD: GET URL: /t"));
}

TEST_F(HttpConnectionTest, BodiesByContentType) {
    json seen;
    jsonHandler = [&](HttpRequest& r, json& data) {
        seen = data;
        r.answer(HttpResponse(r));
    };
    std::string form;
    handler = [&](HttpRequest& r) {
        // The parameter "a" comes in the URL as "q" and in the form body as "1"; the expected "1|x
        // y" shows that the body wins and that "+" is decoded to a space.
        form = r["a"] + "|" + r["b"];
        r.answer(HttpResponse(r));
    };
    struct Row {
        std::string type, body;
        int status;
        std::string message;
    } rows[] = {
        {"application/json", "{\"k\":1}", 200, ""},
        {"Application/JSON; charset=utf-8", "{\"k\":2}", 200, ""},
        {"application/json", "[1]", 400, "JSON object expected"},
        {"application/json", "{", 400, "JSON parser error"},
        {"application/x-www-form-urlencoded", "a=1&b=x+y", 200, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        auto c = connect();
        c->send("POST /?a=q HTTP/1.1\r\nHost: a\r\nContent-Type: " + row.type +
                "\r\nContent-Length: " + std::to_string(row.body.size()) + "\r\n\r\n" + row.body);
        auto got = answers(*c, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(statusLine(got[0]).substr(9, 3), std::to_string(row.status));
        if (!row.message.empty()) {
            EXPECT_NE(got[0].find(row.message), std::string::npos);
        }
    }
    // The two refused JSON bodies come after {"k":2}, so a handler run for either of them would
    // have overwritten this value.
    EXPECT_EQ(seen, json({{"k", 2}}));
    EXPECT_EQ(form, "1|x y");

    // A route with only a JSON handler refuses a form body.
    handler = nullptr;
    auto c = connect();
    c->send(
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 3\r\n\r\na=1");
    auto got = answers(*c, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(statusLine(got[0]), "HTTP/1.1 415 Unsupported Media Type");
}

TEST_F(HttpConnectionTest, UnansweredRequestStaysUntilFinished) {
    std::vector<HttpRequest*> held;
    // Returning without an answer keeps the request alive, which is why its address may be stored
    // here.
    handler = [&](HttpRequest& r) { held.push_back(&r); };
    auto c = connect();
    c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(runUntil([&] { return !held.empty(); }));
    settle();
    c->drain();
    EXPECT_EQ(c->in, "");
    // Both requests arrived in one write, yet only the first has reached the handler.
    ASSERT_EQ(held.size(), 1u);
    HttpRequest& first = *held[0];
    first.answer(HttpResponse(first));
    // The answer was given outside the handler, so the test reports the end of the request itself;
    // the reference is not used after this call.
    HttpConnection::of(first).finish(first);
    // Only now the pipelined second request is read.
    ASSERT_TRUE(runUntil([&] { return held.size() == 2; }));
    // Two answers are asked for but only one can come, since the second request is held and never
    // answered.
    EXPECT_EQ(answers(*c, 2).size(), 1u);
}

TEST_F(HttpConnectionTest, HeaderStageRunsOnceAndTheCompleteStageOnce) {
    int headerRuns = 0, completeRuns = 0;
    // The last argument of runHandler is the handler for the header stage. Each hook passes only
    // the handler of its own stage and leaves the others empty.
    headerReady = [&](HttpRequest& r) {
        HttpConnection::runHandler(r, {}, {}, [&](HttpRequest&) { ++headerRuns; });
        return Http::PROCEED;
    };
    complete = [&](HttpRequest& r) {
        ++completeRuns;
        HttpConnection::runHandler(r, handler, {}, {});
        return Http::PROCEED;
    };
    auto c = connect();
    c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(answers(*c, 1).size(), 1u);
    // Gives a wrongly repeated stage the time to run before the counters are compared.
    settle();
    EXPECT_EQ(headerRuns, 1);
    EXPECT_EQ(completeRuns, 1);
}

// A job queue of worker threads, as an embedding program has one.
class Workers {
public:
    explicit Workers(int n) {
        for (int i = 0; i < n; ++i)
            _threads.emplace_back([this] {
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock<std::mutex> lock(_mtx);
                        // The predicate is checked under the lock, so neither a job pushed nor a
                        // stop set before the wait began is missed.
                        _cv.wait(lock, [&] { return _stop || !_jobs.empty(); });
                        // An empty queue here means that _stop is set. Jobs still queued at that
                        // point are run first, so every pushed job is done before the destructor
                        // returns.
                        if (_jobs.empty()) return;
                        job = std::move(_jobs.front());
                        _jobs.pop_front();
                    }
                    // Runs without the lock, so that other workers can take jobs and the loop can
                    // push new ones meanwhile.
                    job();
                }
            });
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(_mtx);
            _stop = true;
        }
        // Every worker has to wake up to see _stop; waking only one would leave join() waiting for
        // the others.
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

private:
    std::mutex _mtx;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _jobs;
    bool _stop = false;
    // Declared last so that the mutex, the condition and the queue exist before the first thread
    // starts using them.
    std::vector<std::thread> _threads;
};

class HttpConnectionThreadsTest : public ServerTest {};

TEST_F(HttpConnectionThreadsTest, QueuedStagesRunOnWorkersAndAnswerInOrder) {
    Workers workers(3);
    std::atomic<int> offLoop{0};
    const auto loopThread = std::this_thread::get_id();
    headerReady = [&](HttpRequest& r) {
        // The job runs after this hook has returned, so it carries the request's address by value.
        workers.push([&, req = &r] {
            HttpConnection::runHandler(*req, {}, {}, [&](HttpRequest&) {
                if (std::this_thread::get_id() != loopThread) ++offLoop;
            });
        });
        return Http::DEFERRED;
    };
    complete = [&](HttpRequest& r) {
        workers.push([&, req = &r] { HttpConnection::runHandler(*req, handler, {}, {}); });
        return Http::DEFERRED;
    };
    auto c = connect();
    std::string all;
    // The three body bytes have to be consumed with their request; left over, "abc" would be read
    // as the start of the next request line.
    for (int i = 0; i < 20; ++i)
        all += "POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc";
    c->send(all);
    auto got = answers(*c, 20);
    ASSERT_EQ(got.size(), 20u) << log.all() << c->in;
    // Three workers take the jobs, but answer i has to belong to request i.
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(got[i].find("path=/" + std::to_string(i) + "\n"), std::string::npos);
    EXPECT_EQ(offLoop.load(), 20);
}

TEST_F(HttpConnectionThreadsTest, PeerClosesWhileAWorkerHoldsTheRequest) {
    Workers workers(1);
    std::mutex gate;
    // The test holds the gate from the start, so the worker's handler stops at its own lock and
    // keeps the request in use while the client leaves.
    std::unique_lock<std::mutex> closed(gate);
    // The value -1 means that the handler has not answered yet.
    std::atomic<int> result{-1};
    complete = [&](HttpRequest& r) {
        workers.push([&, req = &r] {
            HttpConnection::runHandler(*req,
                                       [&](HttpRequest& q) {
                                           std::lock_guard<std::mutex> wait(gate);
                                           HttpResponse res(q);
                                           res.add(std::string(100, 'x'));
                                           result = q.answer(res);
                                       },
                                       {}, {});
        });
        return Http::DEFERRED;
    };
    auto c = connect();
    c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    settle();
    c.reset();
    // The condition is never true, so the loop simply runs for the whole time and can notice that
    // the client has gone while the worker is still blocked.
    runUntil([&] { return false; }, 0.2);
    closed.unlock();
    // Whether the answer still met an open socket is up to the kernel; the
    // connection goes either way, after the worker is done with it.
    EXPECT_TRUE(runUntil([&] { return manager->openConnections() == 0 && result != -1; }));
}

// Takes the connection's input after an upgrade: echoes each line, and ends
// at "quit".
class EchoConsumer : public RequestConsumer {
public:
    explicit EchoConsumer(HttpRequest& r) : _request(r) {}
    // Returns how many bytes were used up; the rest is offered again with later input. For
    // "one\ntw" that is 4, and "tw" becomes "two" once "o\n" arrives.
    size_t ioRead(const uint8_t* data, size_t length, bool, bool&, bool& ending) override {
        std::string in(reinterpret_cast<const char*>(data), length);
        size_t used = 0;
        for (auto lf = in.find('\n'); lf != std::string::npos && !ending; lf = in.find('\n', used)) {
            std::string line = in.substr(used, lf - used);
            used = lf + 1;
            if (line == "quit") {
                // Also stops the loop, so lines after "quit" are not echoed.
                ending = true;
                HttpConnection::of(_request).finish(_request);
            } else {
                ChunkQueue q;
                q.add("echo " + line + "\n");
                HttpConnection::of(_request).sendRaw(q);
            }
        }
        return used;
    }
    void connectionBufferEmptyHandler() override {}
    void abort() override {}

private:
    HttpRequest& _request;
};

TEST_F(HttpConnectionThreadsTest, ConsumerInstalledFromAWorkerGetsTheInput) {
    Workers workers(1);
    complete = [&](HttpRequest& r) {
        workers.push([req = &r] {
            HttpConnection::runHandler(*req,
                                       [](HttpRequest& q) {
                                           HttpResponse res(q);
                                           res.setStatus(Http::SWITCHING_PROTOCOLS);
                                           res.addHeader("Upgrade", "echo");
                                           res.addHeader("Connection", "Upgrade");
                                           // Answer first: once the consumer is in, the loop may end
                                           // and delete the request at any time.
                                           q.answer(res);
                                           q.setConsumer(std::make_unique<EchoConsumer>(q));
                                       },
                                       {}, {});
        });
        return Http::DEFERRED;
    };
    auto c = connect();
    c->send("GET /up HTTP/1.1\r\nHost: a\r\n\r\n");
    // The client waits for the end of the 101 header before it sends lines for the echo.
    ASSERT_TRUE(runUntil([&] {
        c->drain();
        return c->in.find("\r\n\r\n") != std::string::npos;
    }));
    EXPECT_EQ(fixDate(c->in),
              "HTTP/1.1 101 Switching Protocols\r\nDate: D\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
    // Drops the header so that the last comparison sees only the echoed lines.
    c->in.clear();
    // The second line is split over two sends to check that an unfinished line is kept.
    c->send("one\ntw");
    c->send("o\nquit\n");
    EXPECT_TRUE(closes(*c));
    EXPECT_EQ(c->in, "echo one\necho two\n");
}

}  // namespace
