#include "Socket/ProtocolClient.h"

#include "Socket/ChunkQueue.h"
#include "Socket/Connection.h"
#include "Socket/ListenSocket.h"
#include "Socket/SerializableInterface.h"
#include "Socket/Socket.h"
#include "SocketTestSupport.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using sockettest::LoopTest;

namespace {

class LineConnection : public Connection {
public:
    using Connection::Connection;
    size_t ioRead(const uint8_t*, size_t n, bool) override { return n; }
    void socketClosedHandler() override { _manager->markConnectionCleanup(*this); }
    void abort() override {}
    uint32_t send(const SerializableInterface& o) override {
        ChunkQueue q;
        o.serialize(q);
        return sendRaw(q);
    }
    uint32_t sendRaw(ChunkQueue& q) override { return uint32_t(_socket.send(q)); }
};

class ProtocolClientTest : public LoopTest {
protected:
    // Listens for the client; the accepted peer reads nothing until told and
    // counts what it got. Returns the port.
    std::string listenPeer() {
        listener = std::make_unique<ListenSocket>("127.0.0.1", "0");
        listener->listen(
            loop,
            [this](Socket&& s) {
                peer = std::make_unique<Socket>(std::move(s));
                peer->setReadCb([this](const uint8_t*, size_t n, bool) {
                    got += n;
                    return n;
                });
            },
            nullptr);
        return std::to_string(sockettest::boundPort(listener->getDescriptors()[0]));
    }
    // Listens for a client whose connections drop: each accepted peer is
    // kept in `peers`, in order; the `readFrom`-th and later ones (counted
    // from 1) read, each into its own place in `reads`. Returns the port.
    std::string listenDroppingPeers(size_t readFrom) {
        server = std::make_unique<ListenSocket>("127.0.0.1", "0");
        server->listen(
            loop,
            [this, readFrom](Socket&& s) {
                peers.push_back(std::make_unique<Socket>(std::move(s)));
                // Counted apart from `peers`, which a test may empty.
                reads.emplace_back();
                if (reads.size() < readFrom) return;
                peers.back()->setReadCb([this, at = reads.size() - 1](const uint8_t* data, size_t n, bool) {
                    reads[at].append(reinterpret_cast<const char*>(data), n);
                    return n;
                });
                peers.back()->wantRead(true);
            },
            nullptr);
        return std::to_string(sockettest::boundPort(server->getDescriptors()[0]));
    }
    static constexpr size_t kNoneRead = SIZE_MAX;

    // The letters A to Z, a packet of 1 MiB each: far more than the kernel
    // buffers take.
    static std::vector<std::string> letterPackets() {
        std::vector<std::string> packets;
        for (char c = 'A'; c <= 'Z'; c++) packets.push_back(std::string(1 << 20, c));
        return packets;
    }

    // Waits until the `at`-th peer (from 0) has read what a dropped
    // connection left unwritten, then checks it: the letter packets from the
    // first that came again, whole and in order, then `tail`. Some packets
    // must have come again, not only the last few.
    void expectResentInOrder(size_t at, const std::vector<std::string>& packets, const std::string& tail) {
        // The first packet that came again tells what the rest must be.
        size_t first = packets.size(), want = 0;
        ASSERT_TRUE(runUntil(
            [&] {
                if (reads.size() <= at || reads[at].empty()) return false;
                const std::string& got = reads[at];
                if (want == 0) {
                    first = size_t(got[0] - 'A');
                    if (first >= packets.size()) return true;
                    want = (packets.size() - first) * packets.front().size() + tail.size();
                }
                return got.size() >= want;
            },
            2 * qvtest::kReadyWait));
        ASSERT_LT(first, packets.size() - 4) << "only the last packets came again";
        std::string expected;
        for (size_t i = first; i < packets.size(); i++) expected += packets[i];
        expected += tail;
        const std::string& got = reads[at];
        EXPECT_TRUE(got == expected) << got.size() << " bytes, expected " << expected.size();
    }

    static Connection* lineConnection(ConnectionManager* m, Socket&& s) {
        auto* c = new LineConnection(m, std::move(s));
        m->addConnection(c);
        return c;
    }

    std::unique_ptr<ListenSocket> listener;
    std::unique_ptr<Socket> peer;
    size_t got = 0;

    // Outlives the sockets whose callbacks write to it.
    std::vector<std::string> reads;
    std::unique_ptr<ListenSocket> server;
    std::vector<std::unique_ptr<Socket>> peers;
};

// The reconnect after a lost connection called the resolver directly: one
// failure escaped the loop's run() and no later attempt was ever made.
TEST_F(ProtocolClientTest, ResolverFailureAfterALostConnectionKeepsReconnecting) {
    const std::string port = listenDroppingPeers(kNoneRead);

    int connections = 0;
    ProtocolClient client(
        "link", loop,
        [&](ConnectionManager* m, Socket&& s) -> Connection* {
            ++connections;
            auto* c = new LineConnection(m, std::move(s));
            m->addConnection(c);
            return c;
        },
        nullptr);
    // The listener accepts once data arrives.
    client.setConnectCb([](ProtocolClient& c) { c.sendAuth(sockettest::Text("hello\n")); });
    std::atomic<bool> resolves{true};
    client.setResolver([&](const std::string&, const std::string& p, addrinfo** out) {
        if (!resolves) return EAI_AGAIN;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        return getaddrinfo("127.0.0.1", p.c_str(), &hints, out);
    });
    ASSERT_TRUE(client.connect("link.test:" + port));
    ASSERT_TRUE(runUntil([&] { return peers.size() == 1; }));

    resolves = false;
    peers.clear();  // the server side goes away
    ASSERT_TRUE(runUntil([&] { return client.getDeadline() != 0; }));
    EXPECT_TRUE(log.has(std::string("[link] getaddrinfo error: ") + gai_strerror(EAI_AGAIN))) << log.all();
    EXPECT_TRUE(log.has("[link] client reconnecting in 1 seconds to link.test:" + port)) << log.all();
    EXPECT_EQ(client.openConnections(), 0u);

    resolves = true;
    client.timeoutHandler();  // the scheduled pass
    ASSERT_TRUE(runUntil([&] { return connections == 2 && peers.size() == 1; }));
}

// With the link down, held packets grew without bound.
TEST_F(ProtocolClientTest, HeldBytesAreBoundedAndRefusalsLoggedOncePerEpisode) {
    const std::string port = listenDroppingPeers(1);
    auto got = [&] {
        std::string all;
        for (const std::string& r : reads) all += r;
        return all;
    };
    ProtocolClient client("link", loop, &lineConnection, nullptr);
    bool gone = false;
    client.setDisconnectCb([&](ProtocolClient&) {
        gone = true;
        return false;
    });
    client.setHeldLimit(100);
    const std::string forty(39, 'a');
    auto fill = [&](char tag) {
        std::vector<unsigned> results;
        for (int i = 0; i < 4; i++) results.push_back(client.send(sockettest::Text(forty + tag), true));
        return results;
    };
    EXPECT_EQ(fill('1'), (std::vector<unsigned>{2, 2, ProtocolClient::REFUSED, ProtocolClient::REFUSED}));
    EXPECT_EQ(log.matching("[link] 80 bytes are held for the link (limit 100)").size(), 1u) << log.all();
    // Dropping (hold false) is no refusal.
    EXPECT_EQ(client.send(sockettest::Text("x"), false), 2u);

    ASSERT_TRUE(client.connect("127.0.0.1:" + port));
    ASSERT_TRUE(runUntil([&] { return got().size() == 80; }));
    EXPECT_EQ(got(), forty + "1" + forty + "1");

    // The link goes again: a new episode is logged again.
    peers.clear();
    ASSERT_TRUE(runUntil([&] { return gone; }));
    EXPECT_EQ(fill('2'), (std::vector<unsigned>{2, 2, ProtocolClient::REFUSED, ProtocolClient::REFUSED}));
    EXPECT_EQ(log.matching("bytes are held for the link").size(), 2u) << log.all();
}

// While the link is down, local users' packets filled the whole held bound
// and the system's own were refused from then on. Users now get a share
// each and all of them a part: what is left stays for the system, and the
// counts start again once the held packets have gone out.
TEST_F(ProtocolClientTest, LocalUsersHoldOnlyTheirSharesAndLeaveTheRestToTheSystem) {
    const std::string port = listenPeer();
    ProtocolClient client("link", loop, &lineConnection, nullptr);
    bool up = false;
    client.setConnectCb([&](ProtocolClient&) { up = true; });
    client.setHeldLimit(1000);
    client.setHeldShares(500, 200);
    const std::string hundred(100, 'u');
    const unsigned HELD = 2, NO = ProtocolClient::REFUSED;
    struct Step {
        uint32_t uid;  // 0: the system's own send
        unsigned expected;
    };
    const Step steps[] = {
        {1000, HELD}, {1000, HELD}, {1000, NO},                                 // its share
        {1001, HELD}, {1001, HELD},                                             // 400 of the users' 500
        {1002, HELD}, {1002, NO},                                               // the users' part is full
        {0, HELD},    {0, HELD},    {0, HELD},  {0, HELD}, {0, HELD}, {0, NO},  // the rest: 500
    };
    size_t expectedBytes = 0;
    for (const Step& step : steps) {
        const unsigned got = step.uid ? client.sendFor(step.uid, sockettest::Text(hundred))
                                      : client.send(sockettest::Text(hundred), true);
        EXPECT_EQ(got, step.expected) << "uid " << step.uid;
        if (got == HELD) expectedBytes += hundred.size();
    }
    EXPECT_EQ(log.matching("[link] local user 1000 has 200 bytes held for the link").size(), 1u) << log.all();
    EXPECT_EQ(log.matching("local user").size(), 1u) << log.all();
    EXPECT_EQ(log.matching("[link] 1000 bytes are held for the link (limit 1000)").size(), 1u) << log.all();

    ASSERT_TRUE(client.connect("127.0.0.1:" + port));
    ASSERT_TRUE(runUntil([&] { return up && peer; }));
    peer->wantRead(true);
    ASSERT_TRUE(runUntil([&] { return got == expectedBytes; }));
    // Gone out: the user's share is whole again for the next outage.
    client.setAuthRequired(true);
    EXPECT_EQ(client.sendFor(1000, sockettest::Text(hundred)), HELD);
    EXPECT_EQ(client.sendFor(1000, sockettest::Text(hundred)), HELD);
    EXPECT_EQ(client.sendFor(1000, sockettest::Text(hundred)), NO);
}

// A peer that is connected but does not read: packets that must not be lost
// are refused once the unsent output passes the held bound, instead of
// queueing without end; dropping ones still go, and the refusals end when
// the peer reads.
TEST_F(ProtocolClientTest, UnsentOutputOfAConnectedLinkCountsAgainstTheHeldBound) {
    const std::string port = listenPeer();
    ProtocolClient client("link", loop, &lineConnection, nullptr);
    bool up = false;
    client.setConnectCb([&](ProtocolClient&) { up = true; });
    const size_t bound = 1 << 20;
    client.setHeldLimit(bound);
    ASSERT_TRUE(client.connect("127.0.0.1:" + port));
    ASSERT_TRUE(runUntil([&] { return up && peer; }));

    // Far more than the kernel buffers take: the rest stays unsent.
    const std::string chunk(256 << 10, 'x');
    size_t sent = 0;
    unsigned result = 0;
    for (int i = 0; i < 400 && result != ProtocolClient::REFUSED; i++) {
        result = client.send(sockettest::Text(chunk), true);
        if (result != ProtocolClient::REFUSED) sent += chunk.size();
    }
    ASSERT_EQ(result, ProtocolClient::REFUSED);
    EXPECT_LE(client.pendingBytes(), bound);
    EXPECT_EQ(log.matching("[link] ").size(), 1u) << log.all();
    EXPECT_NE(log.all().find("wait to be written on the link (limit 1048576)"), std::string::npos);
    EXPECT_EQ(client.send(sockettest::Text(chunk), true), ProtocolClient::REFUSED);
    EXPECT_EQ(log.matching("[link] ").size(), 1u);

    peer->wantRead(true);
    ASSERT_TRUE(runUntil([&] { return got == sent; }));
    EXPECT_NE(client.send(sockettest::Text("after"), true), ProtocolClient::REFUSED);
    ASSERT_TRUE(runUntil([&] { return got == sent + 5; }));
}

// What a stopping worker waits for before it ends: the bytes its link has
// not written yet, also read from another thread while the loop writes.
TEST_F(ProtocolClientTest, PendingBytesFollowTheWrites) {
    const std::string port = listenPeer();
    ProtocolClient client("link", loop, &lineConnection, nullptr);
    bool up = false;
    client.setConnectCb([&](ProtocolClient&) { up = true; });
    EXPECT_EQ(client.pendingBytes(), 0u);
    // Held packets are not on a connection.
    client.send(sockettest::Text("held"), true);
    EXPECT_EQ(client.pendingBytes(), 0u);
    ASSERT_TRUE(client.connect("127.0.0.1:" + port));
    ASSERT_TRUE(runUntil([&] { return up && peer; }));

    const std::string big(8 << 20, 'x');
    client.send(sockettest::Text(big), true);
    EXPECT_GE(client.pendingBytes(), big.size() - (4 << 20));
    std::atomic<bool> stop{false};
    std::atomic<size_t> seen{0};
    std::thread reader([&] {
        while (!stop) seen = client.pendingBytes();
    });
    peer->wantRead(true);
    ASSERT_TRUE(runUntil([&] { return got == big.size() + 4; }));
    EXPECT_EQ(client.pendingBytes(), 0u);
    stop = true;
    reader.join();
}

// Packets that must not be lost, taken by a connection whose peer read
// nothing and which then went away: what the socket had not written goes
// out on the next connection, in order, after what was held meanwhile is
// behind it; a packet that may be dropped is not kept.
TEST_F(ProtocolClientTest, WhatADroppedConnectionLeftUnwrittenGoesOutOnTheNext) {
    const std::string port = listenDroppingPeers(2);
    ProtocolClient client("link", loop, &lineConnection, nullptr);
    int connects = 0;
    client.setConnectCb([&](ProtocolClient&) { connects++; });
    ASSERT_TRUE(client.connect("127.0.0.1:" + port));
    ASSERT_TRUE(runUntil([&] { return connects == 1 && peers.size() == 1; }));

    const std::vector<std::string> packets = letterPackets();
    for (const std::string& packet : packets)
        ASSERT_NE(client.send(sockettest::Text(packet), true), ProtocolClient::REFUSED);
    client.send(sockettest::Text(std::string(1 << 20, '!')), false);
    ASSERT_GT(client.pendingBytes(), 4u << 20);
    // The peer goes before the client wrote: its kernel answers the writes
    // with a reset. What the client's kernel took is lost with the
    // connection, what the client still holds is not.
    peers.front()->close();
    ASSERT_TRUE(runUntil([&] { return !client.hasConnection(); }));
    client.send(sockettest::Text("after"), true);
    ASSERT_TRUE(runUntil([&] { return connects >= 2; }, 2 * qvtest::kReadyWait));
    expectResentInOrder(1, packets, "after");
}

// A peer that is connected but reads slowly: local users' packets waiting
// unwritten count against their shares as held ones do, so that the rest
// of the bound stays for the system's own; once written, a share is whole.
// The loop does not run between the sends: nothing is written meanwhile.
TEST_F(ProtocolClientTest, LocalUsersShareTheUnwrittenOutputOfAConnectedLink) {
    const std::string port = listenPeer();
    ProtocolClient client("link", loop, &lineConnection, nullptr);
    bool up = false;
    client.setConnectCb([&](ProtocolClient&) { up = true; });
    client.setHeldLimit(64 << 20);
    const size_t k100 = 100 << 10;
    client.setHeldShares(5 * k100, 3 * k100);
    ASSERT_TRUE(client.connect("127.0.0.1:" + port));
    ASSERT_TRUE(runUntil([&] { return up && peer; }));
    peer->wantRead(true);

    const std::string big(4 << 20, 'b'), hundred(k100, 'u');
    const unsigned NO = ProtocolClient::REFUSED;
    struct Step {
        uint32_t uid;  // 0: the system's own send
        size_t bytes;
        bool taken;
    };
    size_t sent = 0;
    auto run = [&](std::initializer_list<Step> steps) {
        for (const Step& step : steps) {
            const sockettest::Text text(step.bytes == big.size() ? big : hundred);
            const unsigned r = step.uid ? client.sendFor(step.uid, text) : client.send(text, true);
            EXPECT_EQ(r != NO, step.taken) << "uid " << step.uid << ", " << step.bytes << " bytes";
            if (r != NO) sent += step.bytes;
        }
    };
    // A user with nothing waiting may put one packet of any size on an idle
    // link; until it is written the users' part is full.
    run({{999, big.size(), true}, {1000, k100, false}, {0, k100, true}});
    EXPECT_EQ(log.matching("[link] local user 1000 has 0 bytes held for the link").size(), 1u) << log.all();
    ASSERT_TRUE(runUntil([&] { return got == sent; }, 2 * qvtest::kReadyWait));

    const Step busy{0, big.size(), true}, mine{1000, k100, true}, his{1001, k100, true};
    const Step mineNo{1000, k100, false}, hisNo{1001, k100, false}, hersNo{1002, k100, false};
    const Step system{0, k100, true};
    run({busy, mine, mine, mine, mineNo,  // her share
         his, his, hisNo,                 // the users' part is full
         hersNo, system, system});        // the rest is the system's
    ASSERT_TRUE(runUntil([&] { return got == sent; }, 2 * qvtest::kReadyWait));
    run({{0, big.size(), true}, {1000, k100, true}, {1001, k100, true}, {1002, k100, true}});
    EXPECT_EQ(log.matching("local user").size(), 2u) << log.all();
}

// A sender's own notice (live statistics count their packets in flight by
// it) comes once its packet is written: not while the packet is held, nor
// when the link takes its bytes, nor while the socket has only part of it.
TEST_F(ProtocolClientTest, ASendersNoticeComesWhenItsPacketIsWritten) {
    struct Noticed : SerializableInterface {
        std::string text;
        std::atomic<int>* calls;
        void serialize(ChunkQueue& q) const override {
            q.add(text);
            q.addNotice([c = calls] { c->fetch_add(1); });
        }
    };
    const std::string port = listenPeer();
    ProtocolClient client("link", loop, &lineConnection, nullptr);
    bool up = false;
    client.setConnectCb([&](ProtocolClient&) { up = true; });
    client.setAuthRequired(true);
    ASSERT_TRUE(client.connect("127.0.0.1:" + port));
    ASSERT_TRUE(runUntil([&] { return up && peer; }));

    std::atomic<int> calls{0};
    // Far more than the kernel buffers take while the peer does not read.
    Noticed packet;
    packet.text.assign(8 << 20, 'n');
    packet.calls = &calls;
    ASSERT_EQ(client.send(packet, true), 2u);
    EXPECT_FALSE(runUntil([&] { return calls > 0; }, 0.2));
    client.setAuthenticated(true);
    ASSERT_TRUE(runUntil([&] { return client.pendingBytes() < packet.text.size(); }));
    EXPECT_FALSE(runUntil([&] { return calls > 0; }, 0.2));
    peer->wantRead(true);
    ASSERT_TRUE(runUntil([&] { return got == packet.text.size() && calls > 0; }, 2 * qvtest::kReadyWait));
    EXPECT_EQ(calls, 1);
}

// A flush of held packets cut off halfway, then a connection that drops
// before its login is confirmed: the third connection gets what the first
// left unwritten, whole and in order, ahead of what came meanwhile.
TEST_F(ProtocolClientTest, AFlushCutOffAndADropDuringLoginKeepTheOrder) {
    const std::string port = listenDroppingPeers(3);
    ProtocolClient client("link", loop, &lineConnection, nullptr);
    client.setAuthRequired(true);
    int connects = 0;
    client.setConnectCb([&](ProtocolClient&) { connects++; });
    ASSERT_TRUE(client.connect("127.0.0.1:" + port));
    ASSERT_TRUE(runUntil([&] { return connects == 1 && peers.size() == 1; }));

    const std::vector<std::string> packets = letterPackets();
    for (const std::string& packet : packets) ASSERT_EQ(client.send(sockettest::Text(packet), true), 2u);
    client.setAuthenticated(true);
    ASSERT_TRUE(runUntil([&] { return client.pendingBytes() < (26u << 20); }));
    ASSERT_GT(client.pendingBytes(), 4u << 20);
    peers.front()->close();
    ASSERT_TRUE(runUntil([&] { return connects == 2 && peers.size() == 2; }, 2 * qvtest::kReadyWait));
    client.send(sockettest::Text("during"), true);
    peers[1]->close();
    ASSERT_TRUE(runUntil([&] { return connects == 3 && peers.size() == 3; }, 2 * qvtest::kReadyWait));
    client.send(sockettest::Text("after"), true);
    client.setAuthenticated(true);
    expectResentInOrder(2, packets, "duringafter");
}

// Senders on threads of their own while the loop drops connection after
// connection under them and cleans each up (run it under ThreadSanitizer);
// once the drops end, each sender's next packet reaches the connection that
// stays.
TEST_F(ProtocolClientTest, SendersOnManyThreadsWhileConnectionsDrop) {
    const std::string port = listenDroppingPeers(1);
    ProtocolClient client("link", loop, &lineConnection, nullptr);
    ASSERT_TRUE(client.connect("127.0.0.1:" + port));
    ASSERT_TRUE(runUntil([&] { return !peers.empty(); }));

    constexpr int kThreads = 4, kPackets = 400;
    std::atomic<int> done{0};
    std::atomic<bool> settled{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++)
        senders.emplace_back([&, t] {
            auto send = [&](const std::string& head) {
                const sockettest::Text text(head + std::string(1000, 'p'));
                if (t % 2)
                    client.sendFor(uint32_t(1000 + t), text);
                else
                    client.send(text, true);
            };
            for (int i = 0; i < kPackets; i++) send("<" + std::to_string(t) + ":" + std::to_string(i) + ">");
            done++;
            while (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            send("<" + std::to_string(t) + ":end>");
        });
    // Four connections dropped, each once it has taken some of the stream
    // or the senders are through.
    const bool ended = runUntil(
        [&] {
            if (peers.size() < 5 && !peers.back()->isClosed() &&
                (reads.back().size() > (64u << 10) || done == kThreads))
                peers.back()->close();
            return peers.size() == 5 && client.hasConnection();
        },
        4 * qvtest::kReadyWait);
    settled = true;
    for (std::thread& s : senders) s.join();
    ASSERT_TRUE(ended) << peers.size() << " connections";
    for (int t = 0; t < kThreads; t++) {
        const std::string tail = "<" + std::to_string(t) + ":end>";
        EXPECT_TRUE(
            runUntil([&] { return reads[4].find(tail) != std::string::npos; }, 2 * qvtest::kReadyWait))
            << tail;
    }
}

}  // namespace
