/*
 * Drives a server-side websocket with raw client frames and checks what comes back: the answering
 * frames, the messages handed to the callback, the log and the number of close callbacks. A test
 * opens an upgraded connection, sends bytes built by clientFrame or textFrame, and turns the event
 * loop through runUntil, settle or nextFrame until the effect shows. Tests that call record() take
 * messages past the router, while others register commands on it. The queued tests run handlers on
 * real threads that block until release(), so that a close or a teardown can happen while a
 * handler is still running.
 */
#include "Http/WebsocketConnection.h"

#include "Http/WebsocketException.h"
#include "Http/WebsocketRequest.h"
#include "Socket/TimeoutManager.h"
#include "WebsocketTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace wstest;

namespace {

// A copy of one message, taken inside the callback, so that a test can look at it after the
// request is finished. The reported length is kept beside the payload, because the two are checked
// separately.
struct WebsocketSeenMessage {
    uint8_t opcode;
    std::string payload;
    uint64_t len;
    bool fin;
};

class WebsocketConnectionTest : public WebsocketTest {
protected:
    // Messages are recorded and finished at once.
    void record() {
        // Setting onMessage keeps messages away from the router. The payload is copied out before
        // finish(m), so nothing recorded depends on the request afterwards.
        onMessage = [this](WebsocketRequest& m) {
            seen.push_back(
                {m.getOpcode(), std::string(m.getData().begin(), m.getData().end()), m.getLen(), m.isFin()});
            m.getConnection()->finish(m);
        };
    }
    // Waits for at least n messages, not exactly n; a test that must rule out extra ones compares
    // seen.size() itself.
    bool seenCount(size_t n) {
        return runUntil([&] { return seen.size() >= n; });
    }

    std::vector<WebsocketSeenMessage> seen;
};

TEST_F(WebsocketConnectionTest, MaskedAndEmptyTextArriveUnmasked) {
    record();
    auto c = open();
    // Three frames go out in one send, so the reader has to find the frame borders itself. The
    // binary payload starts with a zero byte and therefore needs the constructor with an explicit
    // length.
    c->send(textFrame("hello") + textFrame("") + clientFrame(0x2, std::string("\x00\xff", 2)));
    ASSERT_TRUE(seenCount(3));
    EXPECT_EQ(seen[0].payload, "hello");
    EXPECT_EQ(seen[0].len, 5u);
    EXPECT_EQ(seen[0].opcode, WebsocketPacket::TEXT);
    EXPECT_EQ(seen[1].payload, "");
    EXPECT_EQ(seen[2].opcode, WebsocketPacket::BINARY);
    EXPECT_EQ(seen[2].payload, std::string("\x00\xff", 2));
}

// Each length form with its header cut at every byte: the message comes once,
// with its length counted once.
TEST_F(WebsocketConnectionTest, HeaderSplitAtEveryByte) {
    record();
    auto c = open();
    // Counts over the whole connection, since seen is not cleared between the three lengths.
    size_t want = 0;
    // One size for each length form. With the four-byte mask key the headers are 2+4=6, 4+4=8 and
    // 10+4=14 bytes long.
    for (size_t n : {size_t(5), size_t(300), size_t(70000)}) {
        SCOPED_TRACE(n);
        std::string payload(n, 'x');
        // The first byte differs from the rest, so a payload that lost or gained a byte at its
        // start does not compare equal.
        payload[0] = 'a';
        const std::string frame = textFrame(payload);
        const size_t header = frame.size() - n;
        // The loop is turned after each byte, so that the server meets the header in pieces and
        // not as one joined read.
        for (size_t i = 0; i < header; ++i) {
            c->send(frame.substr(i, 1));
            settle(2);
        }
        // The complete header, mask key included, must not yield a message while the payload is
        // still to come.
        EXPECT_EQ(seen.size(), want);
        c->send(frame.substr(header));
        ASSERT_TRUE(seenCount(++want));
        EXPECT_EQ(seen.back().payload, payload);
        EXPECT_EQ(seen.back().len, n);
    }
}

TEST_F(WebsocketConnectionTest, FragmentsJoinAndAPingBetweenThemIsAnsweredAtOnce) {
    record();
    auto c = open();
    // The text frame has no fin bit, so the message stays open while the ping is handled. 0x8A
    // below is the fin bit plus opcode 0xA, and the pong returns the ping's payload.
    c->send(clientFrame(0x1, "ab", false) + clientFrame(0x9, "p!"));
    ServerFrame pong = nextFrame(*c);
    EXPECT_EQ(pong.first, 0x8A);
    EXPECT_EQ(pong.payload, "p!");
    EXPECT_TRUE(seen.empty());
    // A continuation that is not final either: four bytes are now collected, but still no message
    // may be delivered.
    c->send(clientFrame(0x0, "cd", false));
    settle();
    EXPECT_TRUE(seen.empty());
    c->send(clientFrame(0x0, "ef", true));
    ASSERT_TRUE(seenCount(1));
    // The parts join in order, 2+2+2 bytes giving length 6. The opcode is that of the first
    // fragment, since the continuations carry opcode 0.
    EXPECT_EQ(seen[0].payload, "abcdef");
    EXPECT_EQ(seen[0].len, 6u);
    EXPECT_TRUE(seen[0].fin);
    EXPECT_EQ(seen[0].opcode, WebsocketPacket::TEXT);
}

TEST_F(WebsocketConnectionTest, CloseIsAnsweredOnceAndWhatFollowsIsIgnored) {
    record();
    auto c = open();
    // 03 E8 is status code 1000. The text frame travels in the same send, so it can already be in
    // the server's input when the close is handled.
    c->send(clientFrame(0x8, std::string("\x03\xe8", 2)) + textFrame("after"));
    ServerFrame f = nextFrame(*c);
    EXPECT_EQ(f.first, 0x88);
    EXPECT_EQ(f.payload, "");
    EXPECT_TRUE(closes(*c));
    // nextFrame took the close frame out of the input, so anything left here would be a second
    // answer.
    EXPECT_EQ(c->in, "");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(closeCalls.load(), 1);
}

// What a conforming client never sends, and what the reader refuses: each
// closes with its status code, and nothing else is answered.
TEST_F(WebsocketConnectionTest, BadFramesCloseWithTheirCodes) {
    // With this limit 1048577 is the first refused size. The setting is static and outlives the
    // connection; the fixture's destructor puts the default back.
    WebsocketConnection::setMaxMessageSize(1048576);
    router.addCmd("/echo", false, [](WebsocketRequest& r) { r.answer(r); });
    router.addCmd("/int", false, [](WebsocketRequest&) { throw 42; });
    // close is the whole expected frame in hex: 88, length 02, then the code. 03 EA is 1002, 03 EF
    // is 1007, 03 F0 is 1008, 03 F1 is 1009 and 03 F3 is 1011. Cases with a declared length send
    // no payload for it, so the refusal has to come from the header alone. In the fragment case
    // 1000 bytes are followed by a declared 1048576-999=1047577, together 1048577, one over the
    // limit.
    struct Case {
        const char* name;
        std::string bytes;
        std::string close;
    } cases[] = {
        {"unmasked", clientFrame(0x1, "x", true, false), "88 02 03 EA"},
        {"rsv1", clientFrame(0x1, "x", true, true, 4), "88 02 03 EA"},
        {"opcode 3", clientFrame(0x3, "x"), "88 02 03 EA"},
        {"126-byte ping", clientFrame(0x9, std::string(126, 'p')), "88 02 03 EA"},
        {"ping without fin", clientFrame(0x9, "p", false), "88 02 03 EA"},
        {"lone continuation", clientFrame(0x0, "x"), "88 02 03 EA"},
        {"text inside fragments", clientFrame(0x1, "a", false) + clientFrame(0x1, "b"), "88 02 03 EA"},
        {"invalid utf-8", textFrame("\xc3\x28"), "88 02 03 EF"},
        {"surrogate", textFrame("\xed\xa0\x80"), "88 02 03 EF"},
        {"close reason not utf-8", clientFrame(0x8, std::string("\x03\xe8\xff", 3)), "88 02 03 EF"},
        {"2^40 declared", clientFrame(0x2, "", true, true, 0, uint64_t(1) << 40), "88 02 03 F1"},
        {"1 MiB + 1 declared", clientFrame(0x2, "", true, true, 0, 1048577), "88 02 03 F1"},
        {"fragments over 1 MiB",
         clientFrame(0x2, std::string(1000, 'a'), false) + clientFrame(0x0, "", true, true, 0, 1048576 - 999),
         "88 02 03 F1"},
        {"top length bit", clientFrame(0x2, "", true, true, 0, uint64_t(1) << 63), "88 02 03 EA"},
        {"close body of one byte", clientFrame(0x8, "\x03"), "88 02 03 EA"},
        {"close code 999", clientFrame(0x8, std::string("\x03\xe7", 2)), "88 02 03 EA"},
        {"close code 1005", clientFrame(0x8, std::string("\x03\xed", 2)), "88 02 03 EA"},
        {"close code 1016", clientFrame(0x8, std::string("\x03\xf8", 2)), "88 02 03 EA"},
        {"close code 5000", clientFrame(0x8, std::string("\x13\x88", 2)), "88 02 03 EA"},
        {"not json", textFrame("{"), "88 02 03 EF"},
        {"no cmd", textFrame("{\"x\":1}"), "88 02 03 EF"},
        {"cmd not a string", textFrame("{\"cmd\":1}"), "88 02 03 EF"},
        {"unknown command", textFrame("{\"cmd\":\"/nope\"}"), "88 02 03 F0"},
        // Not a std::exception: the handler's message is finished all the same.
        {"handler throws an int", textFrame("{\"cmd\":\"/int\"}"), "88 02 03 F3"},
    };
    // Each case ends its connection, so each needs a new one, and the close counter is set back
    // because it belongs to the fixture.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        closeCalls = 0;
        auto c = open();
        c->send(k.bytes);
        ServerFrame f = nextFrame(*c);
        // Puts the frame together again from its parsed parts. The payload size can stand for the
        // length byte only because these payloads are shorter than 126 bytes.
        EXPECT_EQ(wsHex(std::string(1, char(f.first)) + char(f.payload.size()) + f.payload), k.close);
        EXPECT_TRUE(closes(*c));
        EXPECT_EQ(c->in, "");
        EXPECT_EQ(closeCalls.load(), 1);
    }
    // A client can make none of these an emergency.
    EXPECT_FALSE(log.has("Websocket frame length with the top bit set", Log::EMERG));
    EXPECT_TRUE(log.has("Websocket frame length with the top bit set", Log::INFO));
}

// Close codes a client may send are answered with the plain close.
TEST_F(WebsocketConnectionTest, ValidCloseCodesAreAnswered) {
    // The codes are 1000, 1011, 3000 and 4999. Their refused counterparts 999, 1005, 1016 and 5000
    // are in the test above.
    for (const char* code : {"\x03\xe8", "\x03\xf3", "\x0b\xb8", "\x13\x87"}) {
        auto c = open();
        // The code is cut to exactly two bytes, and a valid reason text follows it; neither
        // appears in the answer.
        c->send(clientFrame(0x8, std::string(code, 2) + "bye"));
        ServerFrame f = nextFrame(*c);
        EXPECT_EQ(f.first, 0x88);
        EXPECT_EQ(f.payload, "");
        EXPECT_TRUE(closes(*c));
    }
}

// The ping timer on an injected clock: 89 00 after 60 s of silence, a pong
// re-arms it, no pong within 5 s closes.
TEST_F(WebsocketConnectionTest, IdleClientIsPingedAndDroppedWithoutPong) {
    // The clock is replaced before open(), so that the silence of this connection is measured from
    // 100000 on.
    httptest::g_now = 100000;
    TimeoutManager::setClock(httptest::fakeClock);
    record();
    auto c = open();
    // Moves the injected clock and calls the timer handler by hand, so no real time has to pass.
    // It drains the client at the end, which lets the caller check for an empty input right after
    // it.
    auto tick = [&](int64_t seconds) {
        httptest::g_now += seconds;
        WebsocketConnection::_timeoutManager.timerHandler(0);
        settle();
        c->drain();
    };
    // Waits for the two bytes of an empty ping and then clears the input, so the next check starts
    // from nothing.
    auto pinged = [&] {
        runUntil([&] {
            c->drain();
            return c->in.size() >= 2;
        });
        bool ok = wsHex(c->in) == "89 00";
        c->in.clear();
        return ok;
    };
    // Second 59 is still quiet and second 60 brings the ping, which fixes the limit to the second.
    tick(59);
    EXPECT_EQ(c->in, "");
    tick(1);
    EXPECT_TRUE(pinged());
    // A client ping does not count as an answer; a pong does.
    c->send(clientFrame(0x9, "") + clientFrame(0xA, ""));
    // This pong answers the client's own ping. The client's pong was sent behind that ping and
    // settles the server's.
    EXPECT_EQ(nextFrame(*c).first, 0x8A);
    // Five seconds after the first ping nothing closes, because the pong came in. At 5+55=60
    // seconds after that pong the next ping is due.
    tick(5);
    EXPECT_EQ(c->in, "");
    tick(55);
    EXPECT_TRUE(pinged());
    // This ping gets no pong: four seconds later nothing is logged, and the fifth second ends the
    // connection.
    tick(4);
    EXPECT_FALSE(log.has("Websocket Ping Timeout"));
    tick(1);
    EXPECT_TRUE(log.has("Websocket Ping Timeout -> closing connection"));
    // Going away (1001), then the end of the connection.
    EXPECT_EQ(wsHex(std::string(1, char(nextFrame(*c).first))), "88");
    EXPECT_TRUE(closes(*c));
    EXPECT_EQ(closeCalls.load(), 1);
}

TEST_F(WebsocketConnectionTest, HandlerErrorsAreAnsweredAndTheConnectionStays) {
    router.addCmd("/fail/ws", false,
                  [](WebsocketRequest&) { throw WebsocketException("/mine", "no \"way\""); });
    router.addCmd("/fail/std", false, [](WebsocketRequest&) { throw std::runtime_error("plain failure"); });
    router.addCmd("/echo", false, [](WebsocketRequest& r) { r.answer(r); });
    auto c = open();
    c->send(textFrame("{\"cmd\":\"/fail/ws\"}"));
    ServerFrame f = nextFrame(*c);
    EXPECT_EQ(f.first, 0x81);
    // The first argument of the exception becomes the cmd and the second the detail, with its
    // quotes escaped for JSON.
    EXPECT_EQ(f.payload, R"({"cmd":"/mine","data":{"detail":"no \"way\"","success":false}})");
    c->send(textFrame("{\"cmd\":\"/fail/std\"}"));
    // The runtime_error names no command, so its answer carries the fixed cmd "/exception" with
    // what() as the detail.
    EXPECT_EQ(nextFrame(*c).payload,
              R"({"cmd":"/exception","data":{"detail":"plain failure","success":false}})");
    // A received message sent back goes out unmasked.
    c->send(textFrame("{\"cmd\":\"/echo\"}"));
    EXPECT_EQ(nextFrame(*c).payload, "{\"cmd\":\"/echo\"}");
    EXPECT_TRUE(log.has("WebSocket exception (/mine): no \"way\""));
    EXPECT_TRUE(log.has("Uncaught WebSocket exception: plain failure"));
    // None of the three calls ended the connection. The thrown int in the bad-frame test, in
    // contrast, closes with 1011.
    EXPECT_EQ(closeCalls.load(), 0);
}

// One worker thread that runs queued handlers; the handler blocks until
// released.
class WebsocketQueuedTest : public WebsocketConnectionTest {
protected:
    // Releases before joining, since a test that stopped at a failed ASSERT can leave the handler
    // waiting, and the join would then hang. A std::thread destroyed while still joinable would
    // end the process.
    ~WebsocketQueuedTest() override {
        release();
        if (worker.joinable()) worker.join();
    }
    // The flag is never set back, so a handler that begins to wait after this passes straight
    // through.
    void release() {
        std::lock_guard<std::mutex> lock(mtx);
        released = true;
        cv.notify_all();
    }
    // The predicate covers a release that came before the wait as well as spurious wakeups.
    void waitReleased() {
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait(lock, [&] { return released; });
    }
    void useWorker() {
        // Good for one queued message per test: assigning to a std::thread that is still joinable
        // terminates the process.
        queue = [this](WebsocketRequest& r) {
            worker = std::thread([req = &r] { WebsocketConnection::runHandler(req); });
        };
    }

    std::thread worker;
    std::mutex mtx;
    std::condition_variable cv;
    bool released = false;
    // Atomic because handlers write them on the worker while the test reads them on its own
    // thread.
    std::atomic<bool> started{false}, sawAborted{false}, finished{false};
};

TEST_F(WebsocketQueuedTest, CloseWhileQueuedHandlerRunsWaitsForIt) {
    useWorker();
    router.addCmd("/slow", true, [this](WebsocketRequest& r) {
        started = true;
        waitReleased();
        // Read only after the release, by which time the client's close has been answered, so the
        // handler has to see the abort.
        sawAborted = r.isAborted();
        // Nothing may follow the close frame.
        EXPECT_EQ(r.answer(r), 1u);
        finished = true;
    });
    auto c = open();
    c->send(textFrame("{\"cmd\":\"/slow\"}"));
    // The close must reach the server while the handler is inside its wait, so the test first
    // makes sure that it got there.
    ASSERT_TRUE(runUntil([&] { return started.load(); }));
    c->send(clientFrame(0x8, ""));
    ServerFrame f = nextFrame(*c);
    EXPECT_EQ(f.first, 0x88);
    settle();
    // The close frame goes out at once, but the close callback and the end of the connection are
    // held back until the handler returns.
    EXPECT_EQ(closeCalls.load(), 0);
    EXPECT_FALSE(c->eof);
    release();
    // Joined before the checks, so that everything the handler wrote is visible to them.
    worker.join();
    EXPECT_TRUE(sawAborted.load());
    EXPECT_TRUE(closes(*c));
    EXPECT_EQ(closeCalls.load(), 1);
    EXPECT_EQ(c->in, "");
}

TEST_F(WebsocketQueuedTest, PeerGoneWhileQueuedHandlerRunsFinishesOnTheWorker) {
    useWorker();
    router.addCmd("/slow", true, [this](WebsocketRequest& r) {
        started = true;
        waitReleased();
        sawAborted = r.isAborted();
    });
    auto c = open();
    c->send(textFrame("{\"cmd\":\"/slow\"}"));
    ASSERT_TRUE(runUntil([&] { return started.load(); }));
    ::shutdown(c->fd, SHUT_RDWR);
    settle(10);
    // The peer is gone without a close frame, yet the callback must not run while the handler
    // still uses its request.
    EXPECT_EQ(closeCalls.load(), 0);
    release();
    worker.join();
    EXPECT_TRUE(sawAborted.load());
    // The connection count is waited for by turning the loop, not read once, and the callback must
    // have run exactly once by then.
    EXPECT_TRUE(runUntil([&] { return manager->openConnections() == 0; }));
    EXPECT_EQ(closeCalls.load(), 1);
}

// The manager going away under a running handler: the websocket waits for
// it instead of freeing the request under it.
TEST_F(WebsocketQueuedTest, DestroyedWhileAHandlerRunsWaitsForIt) {
    useWorker();
    router.addCmd("/slow", true, [this](WebsocketRequest& r) {
        started = true;
        waitReleased();
        r.answer(r);
        finished = true;
    });
    auto c = open();
    c->send(textFrame("{\"cmd\":\"/slow\"}"));
    ASSERT_TRUE(runUntil([&] { return started.load(); }));
    // The release has to come from another thread, because manager.reset() blocks this one until
    // the handler is done. Whether it lands before or during the reset makes no difference to the
    // outcome.
    std::thread releaser([this] { release(); });
    manager.reset();
    // Checked before the joins on purpose: after worker.join() it would hold even if the reset had
    // not waited.
    EXPECT_TRUE(finished.load());
    releaser.join();
    worker.join();
}

}  // namespace

// Messages whose handlers have not finished are bounded: the connection reads
// no further message until a worker finishes one, then takes up the rest.
TEST_F(WebsocketQueuedTest, MessagesInFlightAreBoundedUntilAWorkerFinishesOne) {
    // One thread per queued message instead of the fixture's single worker. Declared before the
    // joiner, so the vector still exists while its threads are joined.
    std::vector<std::thread> workers;
    // Joined on every way out, the handlers released first.
    struct Joiner {
        std::function<void()> release;
        std::vector<std::thread>& threads;
        ~Joiner() {
            release();
            for (auto& t : threads) t.join();
        }
    } joiner{[this] { release(); }, workers};
    std::atomic<int> running{0};
    queue = [&](WebsocketRequest& r) {
        workers.emplace_back([req = &r] { WebsocketConnection::runHandler(req); });
    };
    router.addCmd("/hold", true, [&](WebsocketRequest& r) {
        ++running;
        waitReleased();
        r.answer(r);
    });
    auto c = open();
    // Three more than the limit, all sent in one burst, so that further messages are already there
    // when the limit is reached.
    const size_t total = WebsocketConnection::MAX_IN_FLIGHT + 3;
    std::string burst;
    for (size_t i = 0; i < total; ++i) burst += textFrame("{\"cmd\":\"/hold\"}");
    c->send(burst);
    ASSERT_TRUE(runUntil([&] { return running.load() == int(WebsocketConnection::MAX_IN_FLIGHT); }));
    settle();
    // The wait above shows that the limit is reached; the same count after settling shows that it
    // is not passed.
    EXPECT_EQ(running.load(), int(WebsocketConnection::MAX_IN_FLIGHT));
    // The flag stays set, so the three held-back handlers run through without blocking once they
    // start.
    release();
    // One answer for each message sent, which shows that those held back were delayed and not
    // dropped.
    for (size_t i = 0; i < total; ++i) EXPECT_EQ(nextFrame(*c).first, 0x81) << i;
    EXPECT_EQ(running.load(), int(total));
}
