// The agent's job-queue worker: "execLua" jobs in its own Lua state, and
// queued QVCP commands through a real router and connection, run on the
// queue's threads with a Lua state each.
#include "common/lua/QvClientJobQueue.h"
#include "common/lua/QvClientJobQueueWorker.h"

#include "LuaTestSupport.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Util/Configuration.h"
#include "Util/EventWatcherIO.h"
#include "Util/WatcherPtr.h"
#include "common/lua/QvLua.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <ev.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A library directory whose lua/quelvane.lua is a tiny main script, loaded
// into the process-wide configuration as library_path.
class QvClientJobQueueLibrary {
public:
    // The script must be on disk before a worker is built, because a worker loads it in its
    // constructor. Its globals exist once per Lua state, so `calls` tells the states apart.
    QvClientJobQueueLibrary() {
        mkdir(dir.file("lua").c_str(), 0755);
        dir.write("lua/quelvane.lua", R"(
calls = 0
function counter()
    calls = calls + 1
    return calls
end
QVT = { jobs = { tick = function() calls = calls + 1 end } }
function fail()
    error("broken on purpose")
end
function report()
    local f = assert(io.open(reportPath, "w"))
    f:write(calls, "\n")
    f:close()
end
reportPath = ")" + dir.file("report") + R"("
)");
        load(dir.path());
    }
    // The configuration is process-wide and would otherwise go on naming the deleted temporary
    // directory. This body runs before `dir` is destroyed, so load() can still write its file
    // there.
    ~QvClientJobQueueLibrary() { load("/nonexistent"); }
    void load(const std::string& path) {
        EXPECT_TRUE(Configuration::load(dir.write("qvclient.conf", "library_path = " + path + "\n"),
                                        {{"library_path", "/usr/lib/quelvane", 1, false}}, false))
            << Configuration::getLastError();
    }

    qvtest::TempDir dir;
};

class QvClientJobQueueWorkerTest : public qvtest::LuaTest {
protected:
    // Enters the worker's Lua state from the calling thread, so it suits only workers that no
    // queue thread is running: two threads must not use one Lua state at once.
    int calls(QvClientJobQueueWorker& worker) {
        return std::stoi(qvtest::eval(*worker.lua(), "return calls"));
    }

    QvClientJobQueueLibrary library;
    qvtest::LogCapture log;
};

TEST_F(QvClientJobQueueWorkerTest, ExecLuaCallsTheDottedFunctionInItsOwnState) {
    QvClientJobQueueWorker worker;
    QvClientJobQueueWorker other;
    ASSERT_NE(worker.lua(), nullptr);
    EXPECT_NE(worker.lua(), other.lua());
    // Blanks around the parts and doubled dots name the same function.
    for (std::string name : {"QVT.jobs.tick", " QVT . jobs..tick ", "counter"})
        worker.handleJson(json{{"command", "execLua"}, {"function", name}});
    // QVT.jobs.tick ran twice and counter once, each adding 1 to the same global: 0 + 1 + 1 + 1 =
    // 3.
    EXPECT_EQ(calls(worker), 3);
    EXPECT_EQ(calls(other), 0);
    EXPECT_TRUE(log.contains("DEBUG Executing lua function: QVT.jobs.tick"));
    EXPECT_TRUE(log.contains("DEBUG Executing lua function:  QVT . jobs..tick "));
    for (auto& where : log.where) EXPECT_EQ(where, "");
}

TEST_F(QvClientJobQueueWorkerTest, BadJobsAreLoggedAndCallNothing) {
    struct Case {
        json job;
        std::vector<std::string> lines;
    };
    const std::string malformed = "ERR handler json malformed no 'command' found!";
    // The last three cases differ in where they stop. A name with nothing between its blanks and
    // dots is refused before the "Executing" line, while nosuch.fn passes that check and fails
    // only when it is run.
    const std::vector<Case> cases = {
        {json::array({"execLua"}), {malformed}},
        {json::object(), {malformed}},
        {json{{"command", 5}}, {malformed}},
        {json{{"command", "execlua"}, {"function", "counter"}}, {"ERR Unknown handler command: execlua"}},
        {json{{"command", "execLua"}, {"function", " . .. "}},
         {"ERR handler json malformed no function name: ' . .. '"}},
        {json{{"command", "execLua"}, {"function", ""}}, {"ERR handler json malformed no function name: ''"}},
        {json{{"command", "execLua"}, {"function", "nosuch.fn"}},
         {"DEBUG Executing lua function: nosuch.fn", "ERR Failed to execute lua function: nosuch.fn"}},
    };
    QvClientJobQueueWorker worker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job.dump());
        // The comparison is with the whole log, so lines from the previous case or from building
        // the worker have to go first.
        log.got.clear();
        worker.handleJson(c.job);
        EXPECT_EQ(log.got, c.lines);
    }
    EXPECT_EQ(calls(worker), 0);
}

TEST_F(QvClientJobQueueWorkerTest, ALuaErrorIsLoggedWithItsTraceback) {
    QvClientJobQueueWorker worker;
    worker.handleJson(json{{"command", "execLua"}, {"function", "fail"}});
    ASSERT_EQ(log.got.size(), 3u) << ::testing::PrintToString(log.got);
    EXPECT_EQ(log.got[1], "ERR Failed to execute lua function: fail");
    EXPECT_EQ(log.got[2].rfind("INFO LUA Stacktrace: ", 0), 0u) << log.got[2];
    EXPECT_NE(log.got[2].find("stack traceback"), std::string::npos) << log.got[2];
    // The state takes the next job.
    worker.handleJson(json{{"command", "execLua"}, {"function", "counter"}});
    EXPECT_EQ(calls(worker), 1);
}

// Unlike an empty name, which is only logged, a missing or non-string name throws to the caller.
// On a queue thread the queue catches it and logs the failure.
TEST_F(QvClientJobQueueWorkerTest, AJobWithoutAFunctionNameThrows) {
    QvClientJobQueueWorker worker;
    for (json job : {json{{"command", "execLua"}}, json{{"command", "execLua"}, {"function", 7}}}) {
        try {
            worker.handleJson(job);
            ADD_FAILURE() << job.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "function name missing for execLua");
        }
    }
}

TEST_F(QvClientJobQueueWorkerTest, AMissingMainScriptFailsTheWorker) {
    library.load(library.dir.file("elsewhere"));
    EXPECT_THROW(QvClientJobQueueWorker(), QvLua::exception);
    EXPECT_EQ(QvClientJobQueueWorker::current(), nullptr);
}

TEST_F(QvClientJobQueueWorkerTest, LuaJobsRunOnTheQueuesThreadsInOrder) {
    EventLoop loop;
    QvClientJobQueue queue(&loop, 1, 1, 1);
    queue.run([] { return std::make_unique<QvClientJobQueueWorker>(); });
    for (int i = 0; i < 3; i++) queue.push(json{{"command", "execLua"}, {"function", "QVT.jobs.tick"}});
    // A job without a function name fails alone; the thread goes on.
    queue.push(json{{"command", "execLua"}});
    queue.push(json{{"command", "execLua"}, {"function", "report"}});
    // stop() returns once the queued jobs have run, so the log and the report file can be read
    // below without further waiting.
    queue.stop();
    EXPECT_TRUE(log.contains("ERR Job queue job failed: function name missing for execLua"));
    std::ifstream in(library.dir.file("report"));
    std::string line;
    std::getline(in, line);
    // Three ticks and then report in one state give 3. A report run ahead of a tick, or a tick in
    // another state, would give less.
    EXPECT_EQ(line, "3");
}

// Queued QVCP commands: the router hands them to the agent's queue; the
// handlers answer from the workers' threads.
class QvClientJobQueueQvcpTest : public qvcptest::PairTest {
protected:
    // The routing lambda reads `queue` when a request arrives, not when it is created, so router
    // can be initialised first. The queue starts running last, once the library its workers load
    // is in place.
    QvClientJobQueueQvcpTest()
        : router([this](QvcpRequest& r) { queue->push(&r); }, nullptr),
          queue(std::make_unique<QvClientJobQueue>(&loop, 3, 3, 10)),
          peerReadable(loop.watchIO(peer, EV_READ, [](int) {})) {
        onRequest = [this](QvcpRequest& r) { router.route(r); };
        queue->run([] { return std::make_unique<QvClientJobQueueWorker>(); });
    }
    // Members are destroyed in reverse order, which would take the condition variable and the
    // mutex away before the queue. Dropping the queue here ends its threads while both still
    // exist.
    ~QvClientJobQueueQvcpTest() override { queue.reset(); }

    // A guard against a hang; the threads signal the condition.
    template <class Pred>
    bool waitFor(std::unique_lock<std::mutex>& lock, Pred pred) {
        // False means the predicate still failed at the timeout. The lock is released during the
        // wait and held again on return, so predicates can read what mtx guards.
        return cv.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait), pred);
    }
    // Runs the loop on the test's thread until `count` packets have arrived or the time is up. The
    // result can be shorter than `count`, so callers check its size before they index it.
    std::vector<qvcptest::Packet> replies(size_t count) {
        qvcptest::PeerReader reader(peer);
        std::vector<qvcptest::Packet> got;
        runUntil(
            [&] {
                qvcptest::Packet p;
                while (reader.take(p)) got.push_back(p);
                return got.size() >= count;
            },
            qvtest::kReadyWait);
        return got;
    }

    QvClientJobQueueLibrary library;
    QvcpRouter router;
    std::unique_ptr<QvClientJobQueue> queue;
    // The callback does nothing. Watching the socket is enough to wake the loop when a reply
    // reaches the peer, so that runUntil looks at its condition again.
    WatcherPtr<EventWatcherIO> peerReadable;
    std::mutex mtx;
    std::condition_variable cv;
};

TEST_F(QvClientJobQueueQvcpTest, QueuedCommandsRunOnWorkerThreadsWithTheirOwnLuaStates) {
    std::map<QvLua*, std::vector<int>> callsPerState;
    std::map<std::thread::id, std::set<QvLua*>> statesPerThread;
    int arrived = 0;
    router.addCmd("QV.test.count", true, [&](QvcpRequest& r, json& data) {
        QvClientJobQueueWorker* worker = QvClientJobQueueWorker::current();
        // A fatal assertion here leaves only the handler, not the test. The command then goes
        // unanswered, which shows up as fewer than 12 replies.
        ASSERT_NE(worker, nullptr);
        int n = data.at("n");
        {
            // The first three meet, so three threads hold one job each.
            std::unique_lock<std::mutex> lock(mtx);
            arrived++;
            cv.notify_all();
            if (n < 3) {
                EXPECT_TRUE(waitFor(lock, [&] { return arrived >= 3; }));
            }
        }
        // Called without the lock: the state belongs to this thread's worker, and holding mtx
        // would keep the other workers from running Lua at the same time.
        int calls = QvLua::Ref(*worker->lua(), "counter").callFirst().get<int>();
        {
            std::lock_guard<std::mutex> lock(mtx);
            callsPerState[worker->lua()].push_back(calls);
            statesPerThread[std::this_thread::get_id()].insert(worker->lua());
        }
        // The answer follows the bookkeeping, so once the test has seen all 12 replies the maps
        // hold all 12 calls.
        r.answer(QvcpPacket(r, json{{"n", n}}, ".status"));
    });
    std::string bytes;
    // Replies may arrive in any order, so each command carries a task number derived from n: n = 5
    // is sent as 705 and its reply must carry 705.
    for (int n = 0; n < 12; n++) bytes += qvcptest::wire("QV.test.count", json{{"n", n}}.dump(), 700 + n);
    peerWrite(bytes);

    auto got = replies(12);
    ASSERT_EQ(got.size(), 12u);
    std::set<int> answered;
    for (auto& p : got) {
        EXPECT_EQ(p.cmd, "QV.test.count.status");
        int n = p.parsed().at("n");
        EXPECT_EQ(p.task, uint32_t(700 + n)) << "reply to " << n;
        answered.insert(n);
    }
    EXPECT_EQ(answered.size(), 12u);

    std::lock_guard<std::mutex> lock(mtx);
    EXPECT_GE(statesPerThread.size(), 3u);
    EXPECT_GE(callsPerState.size(), 3u);
    for (auto& [thread, states] : statesPerThread) EXPECT_EQ(states.size(), 1u);
    for (auto& [state, calls] : callsPerState) {
        // Each state counted only its own thread's calls.
        std::vector<int> expected;
        // A state that ran four jobs must have recorded 1, 2, 3, 4; a call missing from the record
        // or counted twice would break the sequence.
        for (size_t i = 1; i <= calls.size(); i++) expected.push_back(int(i));
        EXPECT_EQ(calls, expected);
    }
}

TEST_F(QvClientJobQueueQvcpTest, StopWaitsForARunningCommandWhichStillAnswers) {
    bool started = false, release = false;
    router.addCmd("QV.test.long", true, [&](QvcpRequest& r, json&) {
        std::unique_lock<std::mutex> lock(mtx);
        started = true;
        cv.notify_all();
        EXPECT_TRUE(waitFor(lock, [&] { return release; }));
        r.answer(QvcpPacket(r, json{{"done", true}}, ".status"));
    });
    peerWrite(qvcptest::wire("QV.test.long", "{}", 42));
    // The loop reads and queues the request; the worker then signals.
    ASSERT_TRUE(runUntil([&] { return received.size() == 1; }));
    {
        // Makes sure the command is running, not just queued, before stop() is called.
        std::unique_lock<std::mutex> lock(mtx);
        ASSERT_TRUE(waitFor(lock, [&] { return started; }));
    }

    bool stopped = false;
    // stop() blocks until the command ends, and the command waits for `release`, which this test
    // sets. Calling stop() on the test's own thread would therefore hold everything up until the
    // handler's wait timed out.
    std::thread owner([&] {
        queue->stop();
        std::lock_guard<std::mutex> lock(mtx);
        stopped = true;
    });
    {
        std::lock_guard<std::mutex> lock(mtx);
        release = true;
        cv.notify_all();
    }
    owner.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(queue->runningThreads(), 0u);
    auto got = replies(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].task, 42u);
    EXPECT_EQ(got[0].cmd, "QV.test.long.status");
}

}  // namespace
