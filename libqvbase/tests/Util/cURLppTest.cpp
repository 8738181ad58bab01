/*
 * Exercises the curl wrapper in both ways it runs. execute(&result) finishes the transfer before
 * it returns and lets errors out as exceptions; execute() without an argument needs the event loop
 * bound by cURLpp::init() and reports through the complete or error callback. The loop tests
 * therefore start transfers and then run the fixture's loop until a callback has changed a counter
 * or flag. Several of them restart, start or destroy a transfer from its own callback or from
 * another thread.
 */
#include "Util/cURLpp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Util/EventLoop.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/HttpClient.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

// Transfers here use file:// URLs: the asynchronous machinery runs without any
// network peer.
namespace {

// Runs the loop until done() holds or kReadyWait seconds have passed; the guard timer is also what
// lets a blocked loop.run() return when a transfer never ends. Unlike qvtest::runUntil it has no
// 20 ms poll timer, which would hide a missing wake-up in the test that starts a transfer from
// another thread.
bool runUntil(EventLoop& loop, const std::function<bool()>& done) {
    bool expired = false;
    auto* timer = loop.watchTimerOneShot(qvtest::kReadyWait, [&expired](int) { expired = true; });
    while (!done() && !expired) loop.run();
    delete timer;
    return done();
}

// Counts how one transfer ended and keeps its last error. The callbacks capture this, so an
// Outcome must stay at its address for as long as the transfer can call back.
struct Outcome {
    int completes = 0;
    int errors = 0;
    CURLcode code = CURLE_OK;
    std::string text;
    void attach(cURLpp& c) {
        // file:// hands a few header lines over too
        c.setHeaderCallback([](char*, size_t s, size_t n) { return s * n; });
        c.setCompleteCallback([this] { ++completes; });
        c.setErrorCallback([this](CURLcode rc, const char* t) {
            ++errors;
            code = rc;
            text = t;
        });
    }
    int calls() const { return completes + errors; }
};

// Binds cURLpp to a loop of its own for each test. TearDown runs after the test's local transfers
// are gone and before the loop member is destroyed, so cleanup() still finds a living loop.
class CurlLoopTest : public ::testing::Test {
protected:
    void SetUp() override { cURLpp::init(&loop, CURL_GLOBAL_ALL); }
    void TearDown() override { cURLpp::cleanup(); }
    EventLoop loop;
    qvtest::TempDir dir;
};

TEST(cURLppTest, GuardedSetterRefusesInternalOptions) {
    cURLpp c;
    for (CURLoption opt : cURLpp::_internalOpts) {
        try {
            // The value is 0L whatever type the option takes; the message compared below is the
            // wrapper's own, not one from curl.
            c.setOpt(opt, 0L);
            FAIL() << "accepted internal option " << opt;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "This curl opt is used internally!");
        }
    }
    // The loop above would also pass on an empty list, so the size is pinned. A change to the list
    // has to change this number too.
    EXPECT_EQ(cURLpp::_internalOpts.size(), 21u);
    EXPECT_NO_THROW(c.setOpt(CURLOPT_URL, std::string("file:///dev/null")));
    try {
        // An option the wrapper lets through, with a value curl rejects. Only the prefix is
        // compared, since the rest of the message may differ between curl versions.
        c.setOpt(CURLOPT_SSLVERSION, 1000L);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Curl Easy setopt failed: ", 0), 0u) << e.what();
    }
}

TEST(cURLppTest, AsyncExecuteBeforeInitThrowsAndLeavesObjectUsable) {
    // Drops any loop an earlier test may have bound, so the result does not depend on test order.
    cURLpp::cleanup();
    qvtest::TempDir dir;
    std::string file = dir.write("f.txt", "file body");
    cURLpp c;
    c.setOpt(CURLOPT_URL, "file://" + file);
    try {
        c.execute();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cURLpp::execute() called without event loop initialization");
    }
    cURLresult result;
    // The synchronous form needs no bound loop, and the refused start must not have spoiled the
    // options set before.
    c.execute(&result);
    EXPECT_EQ(result.getBody(), "file body");
}

TEST(cURLppTest, CaPathIsCheckedAtExecutionNotWhenSet) {
    cURLpp c;
    c.setOpt(CURLOPT_URL, std::string("file:///dev/null"));
    c.setCaStore("/nonexistent/ca.pem");
    cURLresult r;
    try {
        c.execute(&r);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to stat file '/nonexistent/ca.pem': No such file or directory'");
    }
}

TEST(cURLppTest, ResultKeepsNonEmptyLinesWithoutLineEnds) {
    cURLresult r;
    std::string lines[] = {"HTTP/1.1 200 OK\r\n", "A: b\n", "\r\n", "\n"};
    // The full length must come back even for a blank line that is not kept, 2 for "\r\n": curl
    // takes any other count from a header callback as an error and ends the transfer.
    for (auto& l : lines) EXPECT_EQ(r.readHeaderLine(l.data(), 1, l.size()), l.size());
    EXPECT_EQ(r.getHeaders(), (std::list<std::string>{"HTTP/1.1 200 OK", "A: b"}));
    // The explicit length keeps the NUL in the string; size 3 times count 1 must then deliver all
    // three bytes.
    std::string body("a\0b", 3);
    r.readBody(body.data(), 3, 1);
    EXPECT_EQ(r.getBody(), body);
}

TEST(cURLppTest, ErrorRaisedInACallbackComesBackFromSynchronousExecute) {
    qvtest::TempDir dir;
    std::string file = dir.write("f.txt", "data");
    cURLpp c;
    c.setOpt(CURLOPT_URL, "file://" + file);
    // An exception must not unwind through libcurl's C frames, yet the caller of execute() has to
    // receive this very message.
    c.setDataCallback([](char*, size_t, size_t) -> size_t { throw std::runtime_error("sink full"); });
    cURLresult r;
    try {
        c.execute(&r);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sink full");
    }
    // The object stays usable.
    c.setDataCallback(nullptr);
    // With no data callback set, the body goes to the result object.
    c.execute(&r);
    EXPECT_EQ(r.getBody(), "data");
}

// Three transfers share one loop: one succeeds, one names an absent file and one throws in its
// data callback. Adding up both kinds of callback shows when each has ended; the exact counts are
// checked afterwards.
TEST_F(CurlLoopTest, EveryAsynchronousTransferEndsWithExactlyOneCallback) {
    std::string good = dir.write("good.txt", "hello");
    cURLpp ok, missing, failing;
    Outcome okOut, missingOut, failingOut;
    std::string body;
    ok.setOpt(CURLOPT_URL, "file://" + good);
    ok.setDataCallback([&body](char* d, size_t s, size_t n) {
        body.append(d, s * n);
        return s * n;
    });
    missing.setOpt(CURLOPT_URL, "file://" + dir.file("absent"));
    failing.setOpt(CURLOPT_URL, "file://" + good);
    failing.setDataCallback([](char*, size_t, size_t) -> size_t { throw std::runtime_error("no room"); });
    okOut.attach(ok);
    missingOut.attach(missing);
    failingOut.attach(failing);
    ok.execute();
    missing.execute();
    failing.execute();
    EXPECT_EQ(okOut.calls() + missingOut.calls() + failingOut.calls(), 0);  // nothing before the loop runs
    ASSERT_TRUE(runUntil(loop, [&] { return okOut.calls() && missingOut.calls() && failingOut.calls(); }));

    EXPECT_EQ(okOut.completes, 1);
    EXPECT_EQ(okOut.errors, 0);
    EXPECT_EQ(body, "hello");
    EXPECT_TRUE(ok.finished());
    EXPECT_EQ(missingOut.errors, 1);
    EXPECT_EQ(missingOut.code, CURLE_FILE_COULDNT_READ_FILE);
    EXPECT_EQ(failingOut.errors, 1);
    EXPECT_EQ(failingOut.text, "no room");

    // Reset and run again from inside nothing: finished stays true, the
    // complete and error callbacks still work after reset.
    ok.reset();
    ok.setOpt(CURLOPT_URL, "file://" + good);
    ok.execute();
    ASSERT_TRUE(runUntil(loop, [&] { return okOut.completes == 2; }));
    EXPECT_TRUE(ok.finished());
}

TEST_F(CurlLoopTest, CallbackMayRestartItsOwnTransfer) {
    std::string good = dir.write("good.txt", "x");
    cURLpp c;
    int rounds = 0;
    c.setOpt(CURLOPT_URL, "file://" + good);
    c.setHeaderCallback([](char*, size_t s, size_t n) { return s * n; });
    c.setCompleteCallback([&] {
        // The first two completions restart the transfer and the third leaves it ended. reset()
        // and execute() thus run while the callback of the same object is still on the stack.
        if (++rounds < 3) {
            c.reset();
            c.setOpt(CURLOPT_URL, "file://" + good);
            c.execute();
        }
    });
    c.execute();
    ASSERT_TRUE(runUntil(loop, [&] { return rounds == 3; }));
}

TEST_F(CurlLoopTest, StartFromAnotherThreadWakesTheSleepingLoop) {
    std::string good = dir.write("good.txt", "x");
    cURLpp c;
    Outcome out;
    out.attach(c);
    c.setOpt(CURLOPT_URL, "file://" + good);
    auto start = std::chrono::steady_clock::now();
    // execute() may come before or after this thread blocks in loop.run(), and either order must
    // work.
    std::thread starter([&c] { c.execute(); });
    ASSERT_TRUE(runUntil(loop, [&] { return out.calls() == 1; }));
    starter.join();
    EXPECT_EQ(out.completes, 1);
    // Without a wake-up the loop would sleep until the guard timer fires, a
    // minute on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(CurlLoopTest, FailureWithoutErrorCallbackCompletesSilently) {
    cURLpp c;
    bool completed = false;
    c.setHeaderCallback([](char*, size_t s, size_t n) { return s * n; });
    c.setCompleteCallback([&] { completed = true; });
    c.setOpt(CURLOPT_URL, "file://" + dir.file("absent"));
    c.execute();
    // With no error callback, finished() is the only sign that the transfer has ended.
    ASSERT_TRUE(runUntil(loop, [&] { return c.finished(); }));
    EXPECT_FALSE(completed);
}

TEST_F(CurlLoopTest, RebindingToTheSameLoopKeepsWorking) {
    // SetUp has already bound this loop, so this is a second init() without a cleanup() between.
    cURLpp::init(&loop, CURL_GLOBAL_ALL);
    std::string good = dir.write("good.txt", "x");
    cURLpp c;
    Outcome out;
    out.attach(c);
    c.setOpt(CURLOPT_URL, "file://" + good);
    c.execute();
    ASSERT_TRUE(runUntil(loop, [&] { return out.calls() == 1; }));
    EXPECT_EQ(out.completes, 1);
}

// The loop thread runs the complete callback when another thread destroys the
// transfer. The destructor must wait for the callback: the error callback's
// captures, which go with the object, must outlive it.
TEST_F(CurlLoopTest, DestroyedOnAnotherThreadDuringCompletionWaitsForTheCallback) {
    std::string good = dir.write("good.txt", "x");
    auto* c = new cURLpp;
    std::mutex m;
    std::condition_variable cv;
    bool completing = false, membersGone = false, goneDuringCallback = false, finishedSeen = false;
    std::atomic<bool> deleted{false};
    // The pointer owns nothing; its deleter is the signal. Once the local copy is reset below, the
    // last one lives in the error callback's captures, so membersGone turns true when those are
    // destroyed.
    std::shared_ptr<void> guard(nullptr, [&](void*) {
        std::lock_guard<std::mutex> lock(m);
        membersGone = true;
        cv.notify_all();
    });
    c->setErrorCallback([guard](CURLcode, const char*) {});
    guard.reset();
    c->setHeaderCallback([](char*, size_t s, size_t n) { return s * n; });
    c->setOpt(CURLOPT_URL, "file://" + good);
    c->setCompleteCallback([&] {
        std::unique_lock<std::mutex> lock(m);
        completing = true;
        cv.notify_all();
        // Gives the destroyer 300 ms to go wrong. The wait returns the predicate's value, so
        // running into the timeout gives false, the wanted result. It also releases m meanwhile,
        // which the guard's deleter needs.
        goneDuringCallback = cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return membersGone; });
        // Touches the object after the wait: it must still exist, and must already count as
        // finished inside its own complete callback.
        finishedSeen = c->finished();
    });
    c->execute();
    std::thread destroyer([&] {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::duration<double>(qvtest::kReadyWait), [&] { return completing; });
        }
        // The lock is released by now, and has to be: the delete can run the guard's deleter on
        // this thread, which locks m itself.
        delete c;
        deleted = true;
        // Setting the flag is no event for the loop, so it is woken to look at the flag again.
        loop.wakeup();
    });
    bool ended = qvtest::runUntil(
        loop, [&] { return deleted.load(); }, 10);
    destroyer.join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(goneDuringCallback);
    EXPECT_TRUE(finishedSeen);
    EXPECT_TRUE(membersGone);
}

TEST_F(CurlLoopTest, CompletionCallbackMayDestroyItsOwnTransfer) {
    std::string good = dir.write("good.txt", "x");
    auto* plain = new cURLpp;
    auto* client = new HttpClient;
    int done = 0;
    plain->setHeaderCallback([](char*, size_t s, size_t n) { return s * n; });
    // The line after the delete still uses the lambda's captures, so the running callback must
    // outlive the object it was set on.
    plain->setCompleteCallback([&] {
        delete plain;
        ++done;
    });
    plain->setOpt(CURLOPT_URL, "file://" + good);
    plain->execute();
    client->setUrl("file://" + good);
    client->execute(
        [&](const HttpResult& result) {
            EXPECT_EQ(result.getBody(), "x");
            delete client;
            ++done;
        },
        [](CURLcode, const char* text) { ADD_FAILURE() << text; });
    // Each transfer adds one, so 2 means that both callbacks got past their delete.
    EXPECT_TRUE(qvtest::runUntil(loop, [&] { return done == 2; }));
}

}  // namespace
