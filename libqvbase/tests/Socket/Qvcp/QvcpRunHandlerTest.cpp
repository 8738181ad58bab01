/*
 * Checks what becomes of a request when its handler throws, is missing or succeeds. Packets go
 * through a socket pair into runHandler, directly or by way of a router and its job queue, and the
 * tests then look at the log and at what was sent back. A failure is logged; a reply follows if
 * the request has a task id or the error handler asks for one, but if the id belongs to a
 * registered task, that task is aborted instead. The log and the peer's descriptor are shared by
 * the runs of a test, so both have to be read in order.
 */
#include "DB/DBException.h"
#include "QvcpTestSupport.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpTask.h"

#include "Socket/Qvcp/QvcpRouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace qvcptest;

namespace {

// Writes the abort through pointers into the test's locals, because the task itself is gone by the
// time the test looks at the result.
class RecordingTask : public QvcpTask {
public:
    RecordingTask(int* status, std::string* message) : _status(status), _message(message) {}
    void abort(Qvcp::Status status, const std::string& message) override {
        *_status = status;
        *_message = message;
        QvcpTask::abort(status, message);
    }

private:
    int* _status;
    std::string* _message;
};

class RunHandlerTest : public PairTest {
protected:
    // Runs one request through runHandler and returns the packet sent before
    // a sentinel (empty command when nothing was sent).
    Packet run(const std::string& data, uint32_t task, const QvcpConnection::JsonHandler& handler,
               const QvcpConnection::ErrorHandler& errorHandler = nullptr,
               const QvcpConnection::BinaryHandler& binary = nullptr) {
        // Captures the arguments of run by reference, so it is valid only until run returns. A
        // test that feeds more packets afterwards has to set its own onRequest first.
        onRequest = [&](QvcpRequest& r) { QvcpConnection::runHandler(r, binary, handler, errorHandler); };
        feed(wire("QV.test", data, task));
        // Packets of one connection arrive in order, so the sentinel proves the absence of a reply
        // without waiting for a timeout: if it comes first, the handler run sent nothing.
        conn->send(QvcpPacket("SENTINEL", 1));
        PeerReader reader(peer);
        Packet p;
        EXPECT_TRUE(readPacket(reader, p));
        if (p.cmd == "SENTINEL") return Packet();
        // The sentinel has to follow directly, which also shows that there was no second reply.
        Packet s;
        EXPECT_TRUE(readPacket(reader, s));
        EXPECT_EQ(s.cmd, "SENTINEL");
        return p;
    }
};

// The task id decides about the reply: 0 gets none, any other value here gets one. The exception
// decides the level: JSON and database errors and status 400 are warnings, while status 503, other
// std exceptions and foreign types are EMERG.
TEST_F(RunHandlerTest, ExceptionTable) {
    const std::string good = "{\"password\":\"pw\",\"x\":1}";
    struct Case {
        const char* name;
        std::string data;
        uint32_t task;
        // Null for the broken payloads, because parsing fails before the handler is called.
        // Calling it would throw std::bad_function_call and give a different message.
        std::function<void()> thrower;
        std::string message;  // the log line and the reply's detail
        Log::level_t level;
        bool reply;
    } cases[] = {
        {"json, no task", "{bad", 0, nullptr,
         "QVCP exception (JSON): [json.exception.parse_error.101] parse error at line 1, column 2: syntax "
         "error "
         "while parsing object key - invalid literal (command: QV.test)",
         Log::WARNING, false},
        {"json, task", "{bad", 12, nullptr,
         "QVCP exception (JSON): [json.exception.parse_error.101] parse error at line 1, column 2: syntax "
         "error "
         "while parsing object key - invalid literal (command: QV.test, taskId: 12)",
         Log::WARNING, true},
        {"db with sql, no task", good, 0, [] { throw DB::DBException("boom", "SELECT 1"); },
         "Database exception: boom\nSQL: SELECT 1", Log::WARNING, false},
        {"db with sql, task", good, 12, [] { throw DB::DBException("boom", "SELECT 1"); },
         "Database exception: boom\nSQL: SELECT 1", Log::WARNING, true},
        {"db without message", good, 3, [] { throw DB::DBException(nullptr, nullptr); },
         "Database exception: (-null-)", Log::WARNING, true},
        {"qvcp 503, task", good, 12, [] { throw Qvcp::exception(Qvcp::STATUS_SERVICE_UNAVAILABLE, "down"); },
         "QVCP exception: down (command: QV.test, taskId: 12)", Log::EMERG, true},
        {"qvcp 400, no task", good, 0, [] { throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "bad value"); },
         "QVCP exception: bad value (command: QV.test)", Log::WARNING, false},
        {"std, no task", good, 0, [] { throw std::runtime_error("oops"); },
         "Uncaught exception: oops (command: QV.test)", Log::EMERG, false},
        {"std, task", good, 5, [] { throw std::logic_error("oops"); },
         "Uncaught exception: oops (command: QV.test, taskId: 5)", Log::EMERG, true},
        {"other type, no task", good, 0, [] { throw 42; }, "Unknown exception (command: QV.test)", Log::EMERG,
         false},
        {"other type, task", good, 9, [] { throw 42; }, "Unknown exception (command: QV.test, taskId: 9)",
         Log::EMERG, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below take lines[0] as this case's error, so nothing may be left from the
        // case before.
        log.clear();
        Packet p = run(c.data, c.task, [&](QvcpRequest&, json&) { c.thrower(); });
        auto lines = log.lines();
        ASSERT_GE(lines.size(), 1u);
        // The log line is kept to one line; the reply carries the text as it is.
        EXPECT_EQ(lines[0].msg, Log::escape(c.message));
        EXPECT_EQ(lines[0].level, c.level);
        // The payload with the password was part of the request, but neither the error line nor
        // the payload dump may repeat it.
        EXPECT_EQ(log.matching("\"pw\"").size(), 0u);
        if (!c.reply) {
            EXPECT_EQ(p.cmd, "");
            continue;
        }
        EXPECT_EQ(p.cmd, "QV.test.status");
        EXPECT_EQ(p.task, c.task);
        EXPECT_EQ(p.parsed(), json({{"success", false}, {"detail", c.message}}));
    }
}

TEST_F(RunHandlerTest, PayloadIsLoggedRedacted) {
    run("{\"password\":\"pw\",\"x\":1}", 0, [](QvcpRequest&, json&) { throw std::runtime_error("no"); });
    // The space after the colon is put in by the dump; the payload on the wire has none, so this
    // finds the dumped form.
    auto lines = log.matching("\"x\": 1");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Log::DEBUG);
    EXPECT_NE(lines[0].msg.find("\"password\": \"***\""), std::string::npos);
}

TEST_F(RunHandlerTest, DeepPayloadGetsAnErrorReplyAndNoCrash) {
    // The reproduction: a 65 KB payload 32,700 levels deep.
    std::string deep = "{\"service\":" + std::string(32700, '[') + std::string(32700, ']') + "}";
    bool ran = false;
    Packet p = run(deep, 12, [&](QvcpRequest&, json&) { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(p.cmd, "QV.test.status");
    // The object is level 1 and its opening text takes 11 bytes, so bracket n sits at byte 11 + n
    // and opens level n + 1. Bracket 200 opens level 201, the first one too deep, at byte 11 + 200
    // = 211.
    EXPECT_EQ(
        p.parsed()["detail"],
        "QVCP exception (JSON): JSON nested deeper than 200 levels at byte 211 (command: QV.test, taskId: "
        "12)");
}

TEST_F(RunHandlerTest, PayloadDumpIsBuiltOnlyForADebugChannel) {
    log.setLevel(Log::INFO);
    run("{\"password\":\"pw\",\"x\":1}", 0, [](QvcpRequest&, json&) { throw std::runtime_error("no"); });
    EXPECT_EQ(log.matching("\"x\": 1").size(), 0u);
    // The error line is logged at EMERG and passes the INFO level, so the missing dump is not due
    // to a silent log.
    EXPECT_EQ(log.matching("Uncaught exception: no").size(), 1u);
}

TEST_F(RunHandlerTest, ErrorHandlerSeesStdExceptionsAndAsksForReplies) {
    std::vector<std::string> seen;
    // details and reply are outputs. The requests below have task id 0 and would get no reply by
    // themselves; filling details is enough to cause one and adds its members to it, and so is
    // setting reply alone.
    auto errorHandler = [&](QvcpRequest&, const std::exception& e, json& details, bool& reply) {
        seen.push_back(e.what());
        if (std::string(e.what()) == "details") details = {{"code", 5}};
        if (std::string(e.what()) == "flag") reply = true;
    };
    Packet p = run(
        "{}", 0, [](QvcpRequest&, json&) { throw std::runtime_error("details"); }, errorHandler);
    EXPECT_EQ(p.parsed(), json({{"success", false},
                                {"code", 5},
                                {"detail", "Uncaught exception: details (command: QV.test)"}}));
    p = run(
        "{}", 0, [](QvcpRequest&, json&) { throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "flag"); },
        errorHandler);
    EXPECT_EQ(p.parsed(), json({{"success", false}, {"detail", "QVCP exception: flag (command: QV.test)"}}));
    // An int is not a std::exception, so the error handler is not called and cannot ask for a
    // reply; seen keeps its two entries.
    p = run(
        "{}", 0, [](QvcpRequest&, json&) { throw 1; }, errorHandler);
    EXPECT_EQ(p.cmd, "");
    EXPECT_EQ(seen, (std::vector<std::string>{"details", "flag"}));
}

TEST_F(RunHandlerTest, MissingHandlerForTheFormat) {
    Packet p = run("{}", 4, nullptr);
    EXPECT_EQ(p.parsed()["detail"],
              "Uncaught exception: Json formated packet received but no json handler set! (command: QV.test, "
              "taskId: 4)");
    // Replaces the callback left by run, whose captured arguments no longer exist. This request
    // has no task id, so the failure shows in the log alone.
    onRequest = [&](QvcpRequest& r) { QvcpConnection::runHandler(r, nullptr, nullptr, nullptr); };
    feed(wire("bin", "x", 0, 1, 0));
    EXPECT_EQ(log.matching("Binary formated packet set but no handler set! (command: bin)").size(), 1u);
}

TEST_F(RunHandlerTest, RegisteredTaskIsAbortedInsteadOfAnswered) {
    int status = 0;
    std::string message;
    QvcpTask* task = QvcpTask::addTask(std::make_unique<RecordingTask>(&status, &message));
    // Read before the run, because the abort takes the task away and the pointer must not be used
    // after it.
    uint32_t id = task->getId();
    Packet p = run("{}", id, [](QvcpRequest&, json&) { throw Qvcp::exception(Qvcp::Status(409), "clash"); });
    EXPECT_EQ(p.cmd, "");
    EXPECT_EQ(status, 409);
    EXPECT_EQ(message, "QVCP exception: clash (command: QV.test, taskId: " + std::to_string(id) + ")");
    EXPECT_FALSE(QvcpTask::hasTask(id));
}

// Two queued requests of one task fail on two workers at once. Each looked
// the task up and called abort() on it, so the second abort ran on a task the
// first had destroyed. Now exactly one worker aborts it; the other answers
// like a request whose task is gone.
TEST_F(RunHandlerTest, ConcurrentFailuresOfOneTaskAbortItOnce) {
    // Whichever worker aborts first waits until the other has either entered
    // abort() as well or finished its request.
    struct GateTask : public QvcpTask {
        GateTask(std::mutex& m, std::condition_variable& cv, int& aborts, int& done, bool& destroyed)
            : m(m), cv(cv), aborts(aborts), done(done), destroyed(destroyed) {}
        ~GateTask() override { destroyed = true; }
        void abort(Qvcp::Status status, const std::string& message) override {
            {
                // wait releases the mutex, so the other worker can get in and count. Either count
                // ends the wait: with a second abort aborts reaches 2, otherwise the other worker
                // finishes and done reaches 1, so the two cannot block each other.
                std::unique_lock<std::mutex> lock(m);
                aborts++;
                cv.notify_all();
                cv.wait(lock, [&] { return aborts >= 2 || done >= 1; });
            }
            // Called after the lock is released, so the mutex is not held while the task is being
            // taken down.
            QvcpTask::abort(status, message);
        }
        std::mutex& m;
        std::condition_variable& cv;
        int& aborts;
        int& done;
        bool& destroyed;
    };
    std::mutex m;
    std::condition_variable cv;
    int aborts = 0, done = 0;
    bool destroyed = false;
    uint32_t id = QvcpTask::addTask(std::make_unique<GateTask>(m, cv, aborts, done, destroyed))->getId();

    std::vector<QvcpRequest*> queued;
    // The queue only collects the requests, so that two threads can run them at the same time
    // below.
    QvcpRouter router([&](QvcpRequest& r) { queued.push_back(&r); }, nullptr);
    router.addCmd("QV.fail", true,
                  [](QvcpRequest&, json&) { throw Qvcp::exception(Qvcp::Status(409), "x"); });
    onRequest = [&](QvcpRequest& r) { router.route(r); };
    feed(wire("QV.fail", "{}", id) + wire("QV.fail", "{}", id));
    ASSERT_EQ(queued.size(), 2u);

    std::vector<std::thread> workers;
    // r is captured by value because the loop variable changes while the threads are already
    // running.
    for (auto* r : queued)
        workers.emplace_back([&, r] {
            QvcpRouter::execJobqueue(*r);
            std::lock_guard<std::mutex> lock(m);
            done++;
            cv.notify_all();
        });
    // After the joins no other thread touches aborts, so it can be read without the lock.
    for (auto& t : workers) t.join();
    EXPECT_EQ(aborts, 1);
    EXPECT_FALSE(QvcpTask::hasTask(id));
    // Destroyed on the loop thread, not on the worker.
    EXPECT_TRUE(runUntil([&] { return destroyed; }));
    PeerReader reader(peer);
    Packet p;
    ASSERT_TRUE(readPacket(reader, p));
    EXPECT_EQ(p.cmd, "QV.fail.status");
    EXPECT_EQ(p.task, id);
}

TEST_F(RunHandlerTest, NestedDatabaseCausesAreLogged) {
    run("{}", 0, [](QvcpRequest&, json&) {
        try {
            throw std::runtime_error("socket gone");
        } catch (...) {
            // Attaches the runtime_error being handled to the new exception as its cause, which
            // works only inside the catch block.
            std::throw_with_nested(DB::DBException("query failed"));
        }
    });
    auto lines = log.matching("- because of: socket gone");
    ASSERT_EQ(lines.size(), 1u);
    // The cause has its own line and level: EMERG, although a database exception itself is logged
    // as a warning in the table above.
    EXPECT_EQ(lines[0].level, Log::EMERG);
}

TEST_F(RunHandlerTest, SuccessFinishesWithoutReply) {
    bool ran = false;
    Packet p = run("{\"lang\":\"de\",\"n\":5}", 3, [&](QvcpRequest& r, json& data) {
        ran = true;
        // Changes the handler's copy of the payload; the request's own JSON, read again below,
        // stays as it was received.
        data["changed"] = true;
        EXPECT_EQ(r.getLanguage(), "de");
        EXPECT_FALSE(r.hasParam("n"));
        EXPECT_TRUE(r.hasParam("lang"));
        EXPECT_FALSE(r.getDataJson().contains("changed"));
    });
    EXPECT_TRUE(ran);
    // Even with task id 3 a handler that returns normally causes no packet; an answer is up to the
    // handler.
    EXPECT_EQ(p.cmd, "");
}

}  // namespace
