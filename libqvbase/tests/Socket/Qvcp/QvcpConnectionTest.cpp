/*
 * Checks how a connection cuts incoming bytes into packets, which callback gets each request, what
 * makes it close and when it finally ends. The parsing tests hand bytes to feed(), whose result is
 * the number of bytes consumed, and then look at received and log. The closing tests write to the
 * peer descriptor, or close it, and turn the event loop with runUntil(), because the close is
 * noticed only while the loop runs. A request keeps its connection open until it is finished,
 * possibly on another thread, so the last tests count disconnects and watch for the deletion. A
 * test that closes peer also sets it to -1, so the old number is not used again.
 */
#include "Socket/Qvcp/QvcpConnection.h"

#include "QvcpTestSupport.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace qvcptest;

namespace {

// Adds nothing to PairTest; it gives these tests a suite name of their own.
class QvcpConnectionTest : public PairTest {};

// Five bytes are less than the 16-byte header, so nothing is consumed. The second feed therefore
// offers the packet again from its first byte, not just the remainder: the parser relies on the
// caller to keep unconsumed bytes.
TEST_F(QvcpConnectionTest, HeaderSplitAfterFiveBytes) {
    std::string p = wire("ping", "{\"a\":1}", 7);
    EXPECT_EQ(feed(p.substr(0, 5)), 0u);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(feed(p), p.size());
    ASSERT_EQ(received.size(), 1u);
    QvcpRequest& r = *received[0];
    EXPECT_EQ(r.getCmd(), "ping");
    EXPECT_EQ(r.getTaskId(), 7u);
    EXPECT_EQ(r.getDataJson(), json({{"a", 1}}));
}

TEST_F(QvcpConnectionTest, TwoPacketsInOneReadInOrder) {
    std::string both = wire("first", "1") + wire("second", "2");
    EXPECT_EQ(feed(both), both.size());
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]->getCmd(), "first");
    EXPECT_EQ(received[1]->getCmd(), "second");
}

// The first packet takes 16 + 3 + 70000 bytes, far more than one 4096-byte offer, so its data has
// to be collected over many calls. The short packet behind it shows that the parser stops exactly
// at the end of the large one.
TEST_F(QvcpConnectionTest, LargeDataArrivesInSocketSizedPieces) {
    std::string data(70000, '\0');
    // The period of 23 does not divide 4096 (the remainder is 2), so a piece that is lost,
    // repeated or swapped changes the text and fails the comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 23);
    std::string stream = wire("big", data, 0, 1, 0) + wire("after", "");
    // Offer at most 4096 bytes at a time and keep what was not consumed, as
    // the socket does.
    std::string held;
    size_t pos = 0;
    // The second condition keeps the loop going after the last byte was offered, until the held
    // rest is consumed too.
    while (pos < stream.size() || !held.empty()) {
        size_t add = std::min<size_t>(4096 - held.size(), stream.size() - pos);
        held += stream.substr(pos, add);
        pos += add;
        size_t used = feed(held);
        // Consuming nothing is fine while more bytes can follow. Once the stream is used up it
        // would repeat forever, so the test stops here.
        ASSERT_TRUE(used > 0 || pos < stream.size());
        held.erase(0, used);
    }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]->getFormat(), QvcpPacket::BINARY);
    EXPECT_EQ(std::string(received[0]->getData().begin(), received[0]->getData().end()), data);
    EXPECT_EQ(received[1]->getCmd(), "after");
}

// Byte 0 carries the flags (4 final, 2 stream, 1 response). Byte 12 carries the format code
// shifted left by one, with the compressed bit lowest. Flag bits 3 therefore mean stream and
// response without final, and format code 5 is expected to read as JSON.
TEST_F(QvcpConnectionTest, HeaderFieldsDecoded) {
    struct Case {
        unsigned format;
        uint8_t flagBits;
        uint8_t byte12extra;
        QvcpPacket::Format expectFormat;
        bool final, stream, response, compressed;
    } cases[] = {
        {1, 4, 0, QvcpPacket::JSON, true, false, false, false},
        {0, 4, 1, QvcpPacket::BINARY, true, false, false, true},
        {5, 3, 0, QvcpPacket::JSON, false, true, true, false},
    };
    for (auto& c : cases) {
        std::string p = wire("x", "", 0, 1, c.format, c.flagBits);
        // wire() has no argument for the compressed bit, so it is set in the finished packet.
        p[12] = char(p[12] | c.byte12extra);
        p[1] = char(0xff);  // reserved bytes are not checked
        p[13] = char(0xff);
        received.clear();
        ASSERT_EQ(feed(p), p.size());
        ASSERT_EQ(received.size(), 1u);
        QvcpRequest& r = *received[0];
        EXPECT_EQ(r.getFormat(), c.expectFormat);
        EXPECT_EQ(r.getFinal(), c.final);
        EXPECT_EQ(r.getStream(), c.stream);
        EXPECT_EQ(r.getResponse(), c.response);
        EXPECT_EQ(r.getCompressed(), c.compressed);
    }
}

// With neither command nor data, the 16 header bytes are a complete packet. Empty JSON data reads
// as null instead of raising a parse error.
TEST_F(QvcpConnectionTest, EmptyPacketIsDispatchedWithItsHeader) {
    EXPECT_EQ(feed(wire("", "")), 16u);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]->getCmd(), "");
    EXPECT_TRUE(received[0]->getDataJson().is_null());
}

// The version sits in the first byte, so five bytes are enough to refuse the packet; the parser
// does not wait for the other header bytes. The peer sees the shutdown as an end of stream.
TEST_F(QvcpConnectionTest, UnsupportedVersionShutsTheConnection) {
    PeerReader reader(peer);
    std::string p = wire("ping", "", 0, 2);
    EXPECT_EQ(feed(p.substr(0, 5)), 0u);
    auto lines = log.matching("Error while processing Qvcp Packet");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, "Error while processing Qvcp Packet: Unsupported Qvcp version: 2");
    EXPECT_EQ(lines[0].level, Log::ERR);
    EXPECT_TRUE(runUntil([&] { return reader.eof(); }));
    EXPECT_TRUE(received.empty());
}

// While an authentication callback is set and the connection is not authenticated, requests go
// there and not to the normal callback. The authentication type given to setAuthCb comes back as
// the first argument.
TEST_F(QvcpConnectionTest, AuthenticationPhaseChoosesTheCallback) {
    std::vector<std::string> auth;
    conn->setAuthCb("service", [&](const std::string& type, QvcpRequest& r) {
        auth.push_back(type + ":" + r.getCmd());
        conn->finish(r);
    });
    feed(wire("auth", "{}"));
    EXPECT_EQ(auth, std::vector<std::string>{"service:auth"});
    EXPECT_TRUE(received.empty());
    conn->setAuthenticated(true);
    feed(wire("cmd", "{}"));
    EXPECT_EQ(received.size(), 1u);
    // Without an authentication callback the request takes the normal path, and the old callback
    // is not called again: auth stays at one entry.
    conn->setAuthCb("x", nullptr);
    feed(wire("cmd2", "{}"));
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(auth.size(), 1u);
}

// Before authentication the data may hold at most 65536 bytes. The limit applies to the length
// declared in the header, so a peer that has not logged in cannot make the connection collect a
// large body first.
TEST_F(QvcpConnectionTest, OversizedPacketBeforeAuthenticationCloses) {
    PeerReader reader(peer);
    int authCalls = 0;
    conn->setAuthCb("service", [&](const std::string&, QvcpRequest& r) {
        authCalls++;
        conn->finish(r);
    });
    // At the limit is fine.
    std::string atLimit = wire("auth", std::string(65536, ' '));
    EXPECT_EQ(feed(atLimit), atLimit.size());
    EXPECT_EQ(authCalls, 1);
    // Above it only the header is needed to refuse.
    std::string over = wire("auth", std::string(65537, ' ')).substr(0, 16);
    // The cut leaves just the 16 header bytes, which declare 65537. The refusal consumes none of
    // them and does not reach the callback.
    EXPECT_EQ(feed(over), 0u);
    EXPECT_EQ(authCalls, 1);
    EXPECT_EQ(log.matching("Packet too large before authentication").size(), 1u);
    EXPECT_TRUE(runUntil([&] { return reader.eof(); }));
}

// The error thrown for one command must not end the connection: both packets are consumed and the
// second one is still answered.
TEST_F(QvcpConnectionTest, UnknownCommandIsLoggedAndTheStreamGoesOn) {
    PeerReader reader(peer);
    QvcpRouter router(nullptr, nullptr);
    router.addCmd("ping", false, [](QvcpRequest& r, json&) {
        r.answer(QvcpPacket(r, json{{"pong", 1}}, ".status"));
    });
    onRequest = [&](QvcpRequest& r) { router.route(r); };
    // A line break in the name would forge a line of its own.
    std::string both = wire("nope\n[EMERG] forged", "{}") + wire("ping", "{}");
    EXPECT_EQ(feed(both), both.size());
    auto lines = log.matching("Error while processing Qvcp Packet");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].msg, "Error while processing Qvcp Packet: Command not found: nope\\x0a[EMERG] forged");
    Packet p;
    ASSERT_TRUE(readPacket(reader, p));
    EXPECT_EQ(p.cmd, "ping.status");
    EXPECT_FALSE(reader.eof());
}

// The admission callback sees each header before any byte of the rest is
// kept; a refusal drops the packet and closes, without a line of its own.
TEST_F(QvcpConnectionTest, RefusedHeaderClosesWithoutReadingTheRest) {
    PeerReader reader(peer);
    std::vector<size_t> seen;
    // Each request that stores this pointer raises its use count, so a count of 1 means that the
    // requests holding it are destroyed. The callback captures it by reference and adds no count
    // itself.
    auto hold = std::make_shared<int>(0);
    conn->setAdmitCb([&](QvcpRequest& r) {
        seen.push_back(r.getDeclaredDataLength());
        r.keepUntilDestroyed(hold);
        return r.getDeclaredDataLength() < 100;
    });
    onRequest = [&](QvcpRequest& r) { conn->finish(r); };
    const std::string small = wire("a", "{}"), big = wire("b", "[" + std::string(200, ' ') + "]");
    // The first packet is 16 + 1 + 2 = 19 bytes. The 20 bytes behind it hold the second header,
    // the command and three data bytes, so the callback can judge the declared 202 bytes although
    // most of them were not sent. The return value covers the first packet alone.
    EXPECT_EQ(feed(small + big.substr(0, 20)), small.size());
    EXPECT_EQ(seen, (std::vector<size_t>{2, 202}));
    EXPECT_EQ(received.size(), 1u);
    EXPECT_TRUE(log.matching("Error while processing").empty()) << log.all();
    EXPECT_TRUE(runUntil([&] { return reader.eof(); }));
    close(peer);
    peer = -1;
    // Both requests went with the connection's clean-up, and their holds.
    EXPECT_TRUE(runUntil([&] { return hold.use_count() == 1; }));
}

// In debug mode the data is parsed for the dump before the callback runs, so broken JSON surfaces
// there and this request is not handed out. The next packet is still dispatched, and its dump
// shows the password masked.
TEST_F(QvcpConnectionTest, DebugDumpOfBadJsonSkipsTheCallback) {
    QvcpConnection::qvcp_debug = true;
    std::string both = wire("bad", "{nope") + wire("good", "{\"password\":\"hunter2\"}");
    EXPECT_EQ(feed(both), both.size());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]->getCmd(), "good");
    EXPECT_EQ(log.matching("Error while processing Qvcp Packet: [json.exception.parse_error").size(), 1u);
    EXPECT_EQ(log.matching("hunter2").size(), 0u);
    EXPECT_EQ(log.matching("\"password\": \"***\"").size(), 1u);
}

// A complete packet without a receiver is logged at the highest urgency, with its command name,
// instead of being dropped in silence.
TEST_F(QvcpConnectionTest, NoCallbackIsLogged) {
    conn->setRequestCompleteCb(nullptr);
    feed(wire("lost", ""));
    auto lines = log.matching("No callback found for 'lost'");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Log::EMERG);
}

TEST_F(QvcpConnectionTest, CloseInsidePacketEndsAtOnce) {
    int disconnects = 0;
    conn->setDisconnectCb([&](QvcpConnection&) { disconnects++; });
    // The whole packet has 16 + 4 + 10 = 30 bytes. The first 20 are the header and the command, so
    // the close comes while all ten data bytes are still awaited. No request was handed out, so
    // there is nothing to wait for.
    peerWrite(wire("part", "0123456789").substr(0, 20));
    close(peer);
    peer = -1;
    EXPECT_TRUE(runUntil([&] { return manager.openConnections() == 0 && disconnects == 1; }));
    EXPECT_TRUE(received.empty());
}

// Tells the test when the manager has deleted the connection.
class DeletionProbe : public QvcpConnection::Session {
public:
    explicit DeletionProbe(bool* deleted) : _deleted(deleted) {}
    ~DeletionProbe() override { *_deleted = true; }

private:
    // Not owned. The flag must outlive the connection, because the destructor writes to it.
    bool* _deleted;
};

// The peer's packets and its end of stream arrive in one read, so the socket
// is already closed when a direct handler calls shutdown(): the close fires
// inside the dispatch. The queued command behind it must not be handed out of
// a connection that has ended (its worker would read freed memory).
TEST_F(QvcpConnectionTest, CloseInsideDispatchStopsTheParsePass) {
    bool deleted = false;
    conn->session = std::make_unique<DeletionProbe>(&deleted);
    int disconnects = 0;
    bool queuedAfterEnd = false;
    std::vector<QvcpRequest*> queued;
    conn->setDisconnectCb([&](QvcpConnection&) { disconnects++; });
    QvcpRouter router(
        [&](QvcpRequest& r) {
            // Once the disconnect callback has run, no request may reach the queue. The flag
            // records a breach, since the pointers alone would not show when they were queued.
            if (disconnects > 0) queuedAfterEnd = true;
            queued.push_back(&r);
        },
        nullptr);
    router.addCmd("bye", false, [&](QvcpRequest&, json&) { conn->shutdown(); });
    // The second argument true sends this command through the router's queue function; "bye" with
    // false runs directly inside the dispatch.
    router.addCmd("work", true, [&](QvcpRequest& r, json&) {
        r.answer(QvcpPacket(r, json{{"ok", 1}}, ".status"));
    });
    onRequest = [&](QvcpRequest& r) { router.route(r); };
    peerWrite(wire("bye", "{}") + wire("work", "{}"));
    close(peer);
    peer = -1;
    ASSERT_TRUE(runUntil([&] { return deleted; }));
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(queuedAfterEnd);
    // What a worker would do with anything that was queued.
    std::thread([&] {
        for (auto* r : queued) QvcpRouter::execJobqueue(*r);
    }).join();
}

// A handler that closes the socket and hands its request to another thread:
// the connection must wait for that request instead of ending at the close.
TEST_F(QvcpConnectionTest, CompleteRequestStaysActiveWhenItsHandlerCloses) {
    bool deleted = false;
    conn->session = std::make_unique<DeletionProbe>(&deleted);
    // Atomic because the last finish(), and with it the disconnect callback, runs on the worker
    // thread.
    std::atomic<int> disconnects{0};
    conn->setDisconnectCb([&](QvcpConnection&) { disconnects++; });
    QvcpRequest* held = nullptr;
    onRequest = [&](QvcpRequest& r) {
        conn->shutdown();
        held = &r;
    };
    peerWrite(wire("slow", "{}"));
    close(peer);
    peer = -1;
    ASSERT_TRUE(runUntil([&] { return held != nullptr; }));
    // The handler has returned and the socket is closed, but the request was not finished, so the
    // connection must still be there. It is only marked as aborted.
    ASSERT_EQ(disconnects.load(), 0);
    ASSERT_EQ(manager.openConnections(), 1u);
    EXPECT_TRUE(held->isAborted());
    std::thread([&] {
        // Answering an aborted request must not throw or touch freed memory: the worker cannot
        // know that the peer has gone.
        EXPECT_EQ(held->answer(QvcpPacket(*held, json{{"ok", 1}}, ".status")), 1u);
        conn->finish(*held);
    }).join();
    // Read without another turn of the loop, so the callback must have run on the worker thread.
    // The deletion is left to the loop and needs runUntil().
    EXPECT_EQ(disconnects.load(), 1);
    EXPECT_TRUE(runUntil([&] { return deleted; }));
}

// The timer is called by hand with a fake clock, so the test does not really wait. Five units
// after enabling, a peer that has sent nothing triggers the switch; one that has already sent a
// packet does not.
TEST_F(QvcpConnectionTest, LegacyTimerOnlyForSilentPeers) {
    qvtest::fakeNow = 5000;
    TimeoutManager::setClock(qvtest::fakeClock);
    conn->enableLegacyCompat();
    qvtest::fakeNow += 5;
    QvcpConnection::_timeoutManager.timerHandler(0);
    // The socket of this test is plain, so the switch to the TLS client role
    // itself fails; the decision is what counts here.
    EXPECT_EQ(log.matching("Enabling legacy mode for older QVCP client!").size(), 1u);

    log.clear();
    feed(wire("hi", ""));
    conn->enableLegacyCompat();
    qvtest::fakeNow += 5;
    QvcpConnection::_timeoutManager.timerHandler(0);
    EXPECT_TRUE(log.matching("Enabling legacy mode").empty());
    // The clock is shared by the whole process, so the fake one must not stay set for later tests.
    TimeoutManager::setClock(nullptr);
}

// Handlers on worker threads finish their requests while the socket closes:
// the connection ends exactly once, on whichever thread is last.
TEST_F(QvcpConnectionTest, QueuedRequestsOutliveTheSocketAndEndItOnce) {
    constexpr int ROUNDS = 20, REQUESTS = 4;
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The manager deletes the connection after addConnection(), so the test must not delete
        // it.
        auto* c = new QvcpConnection(&manager, Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
        manager.addConnection(c);
        std::atomic<int> disconnects{0};
        std::atomic<int> answered{0};
        c->setDisconnectCb([&](QvcpConnection&) { disconnects++; });

        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        std::vector<QvcpRequest*> queued;
        QvcpRouter router([&](QvcpRequest& r) { queued.push_back(&r); }, nullptr);
        router.addCmd("work", true, [&](QvcpRequest& r, json&) {
            // Half wait for the close, half race it.
            if (r.getTaskId() % 2 == 0) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return release; });
            }
            r.answer(QvcpPacket(r, json{{"ok", true}}, ".status"));
            answered++;
        });
        c->setRequestCompleteCb([&](QvcpRequest& r) { router.route(r); });
        std::string all;
        for (int i = 0; i < REQUESTS; i++) all += wire("work", "{}", uint32_t(i + 1));
        ASSERT_EQ(write(fds[1], all.data(), all.size()), ssize_t(all.size()));
        ASSERT_TRUE(runUntil([&] { return queued.size() == REQUESTS; }));

        std::vector<std::thread> workers;
        for (auto* r : queued) workers.emplace_back([r] { QvcpRouter::execJobqueue(*r); });
        close(fds[1]);
        // Only the even requests are checked, because an odd one may be finished before the close
        // and never become aborted. The waiting ones keep the connection, so the queued pointers
        // stay valid here.
        ASSERT_TRUE(runUntil([&] {
            for (auto* r : queued)
                if (r->getTaskId() % 2 == 0 && !r->isAborted()) return false;
            return true;
        }));
        {
            // Set under the lock that the waiting handlers use for their check, so a handler
            // cannot miss the wake-up between checking and sleeping.
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        // The handlers use the lock, the condition and the counters of this round by reference, so
        // they must end before these go out of scope.
        for (auto& t : workers) t.join();
        // The one connection left is the fixture's own; the one made in this round must be gone.
        EXPECT_TRUE(runUntil([&] { return manager.openConnections() == 1; }));
        EXPECT_EQ(disconnects.load(), 1);
        // Aborted requests count too: their answer() has to return normally for the counter to be
        // reached.
        EXPECT_EQ(answered.load(), REQUESTS);
    }
}

}  // namespace
