#include "Socket/Socket.h"

#include "Socket/ChunkQueue.h"
#include "SocketTestSupport.h"
#include "Util/EventWatcherAsync.h"
#include "Util/TlsCert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using sockettest::LoopTest;

namespace {

// Collects what a socket reads and whether it closed.
struct Sink {
    std::string data;
    int closes = 0;
    size_t consume = SIZE_MAX;  // bytes taken per call
    void attach(Socket& s) {
        s.setReadCb([this](const uint8_t* d, size_t n, bool) {
            size_t take = std::min(n, consume);
            data.append(reinterpret_cast<const char*>(d), take);
            return take;
        });
        s.setCloseCb([this] { ++closes; });
    }
};

int send(Socket& s, const std::string& text) {
    ChunkQueue q;
    q.add(text);
    return s.send(q);
}

class SocketTest : public LoopTest {};

TEST_F(SocketTest, DeliversBytesAndKeepsUnconsumedRest) {
    auto [c, s] = sockettest::tcpPair();
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    Sink sink;
    std::vector<std::string> calls;
    b.setReadCb([&](const uint8_t* d, size_t n, bool) -> size_t {
        calls.emplace_back(reinterpret_cast<const char*>(d), n);
        if (calls.size() == 1) return 10;  // keep 15 of 25
        return n;
    });
    EXPECT_EQ(send(a, "0123456789abcdefghijklmno"), 0);
    ASSERT_TRUE(runUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls[0].size(), 25u);
    send(a, "XYZ");
    ASSERT_TRUE(runUntil([&] { return calls.size() == 2 && calls[1].size() == 18; }));
    EXPECT_EQ(calls[1], "abcdefghijklmnoXYZ");
}

TEST_F(SocketTest, BytesBeforeEndOfStreamArriveBeforeTheCloseCallback) {
    auto [c, s] = sockettest::tcpPair();
    Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    std::vector<std::string> events;
    b.setReadCb([&](const uint8_t* d, size_t n, bool) {
        events.push_back("data:" + std::string(reinterpret_cast<const char*>(d), n));
        return n;
    });
    b.setCloseCb([&] { events.push_back("close"); });
    ASSERT_EQ(::write(c, "last words", 10), 10);
    ::close(c);
    ASSERT_TRUE(runUntil([&] { return b.isClosed(); }));
    EXPECT_EQ(events, (std::vector<std::string>{"data:last words", "close"}));
    EXPECT_EQ(send(b, "x"), 1);
}

TEST_F(SocketTest, FullBufferThatIsNotConsumedAbortsTheConnection) {
    auto [c, s] = sockettest::tcpPair();
    Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    std::vector<size_t> seen;
    bool closed = false;
    b.setReadCb([&](const uint8_t*, size_t n, bool full) {
        seen.push_back(n);
        EXPECT_EQ(full, n == Socket::BUFFER_SIZE);
        return size_t(0);
    });
    b.setCloseCb([&] { closed = true; });
    std::string block(6000, 'x');
    ASSERT_EQ(::write(c, block.data(), block.size()), ssize_t(block.size()));
    ASSERT_TRUE(runUntil([&] { return closed; }));
    EXPECT_EQ(seen.back(), Socket::BUFFER_SIZE);
    EXPECT_TRUE(log.has("aborting connection (buffer full, no data consumed)"));
    ::close(c);
}

TEST_F(SocketTest, SendOnClosedSocketKeepsTheCallersChunks) {
    auto [c, s] = sockettest::tcpPair();
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    a.close();
    ChunkQueue q;
    q.add("keep me");
    EXPECT_EQ(a.send(q), 1);
    EXPECT_EQ(q.size(), 7u);
    EXPECT_EQ(a.getPeerAddr(), "");
    EXPECT_EQ(a.getPeerPid(), -1);
    ::close(s);
}

TEST_F(SocketTest, BackPressureAboveOneMebibyte) {
    auto [c, s] = sockettest::tcpPair();
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    EXPECT_EQ(send(a, std::string(Socket::PENDING_LIMIT, 'a')), 0);
    EXPECT_EQ(send(a, "b"), 2);  // 1,048,576 pending now
    EXPECT_EQ(send(a, "c"), 2);  // still queued all the same
    ::close(s);
}

TEST_F(SocketTest, WriteDeadlineClosesWhenThePeerNeverReads) {
    Socket::setWriteTimeout(1);
    auto [c, s] = sockettest::tcpPair();
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    int small = 16384;
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bool closed = false;
    a.setCloseCb([&] { closed = true; });
    send(a, std::string(4 << 20, 'z'));  // far more than the small kernel buffers hold
    ASSERT_TRUE(runUntil([&] { return closed; }, qvtest::kReadyWait));
    EXPECT_TRUE(a.isClosed());
    EXPECT_TRUE(log.has("Socket timeout (127.0.0.1)")) << log.all();
    ::close(s);
}

TEST_F(SocketTest, SendFromManyThreadsKeepsEachThreadsOrder) {
    auto [c, s] = sockettest::tcpPair();
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    std::string received;
    b.setReadCb([&](const uint8_t* d, size_t n, bool) {
        received.append(reinterpret_cast<const char*>(d), n);
        return n;
    });
    constexpr int THREADS = 8, MESSAGES = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&a, t] {
            for (int i = 0; i < MESSAGES; ++i) {
                ChunkQueue q;
                q.add(new std::string(std::to_string(t) + ":" + std::to_string(i) + "\n"));
                a.send(q);
            }
        });
    size_t expected = 0;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < MESSAGES; ++i)
            expected += std::to_string(t).size() + std::to_string(i).size() + 2;
    bool joined = false;
    std::thread joiner([&] {
        for (auto& th : threads) th.join();
        joined = true;
        loop.wakeup();
    });
    ASSERT_TRUE(runUntil([&] { return received.size() >= expected; }, qvtest::kReadyWait))
        << received.size() << " of " << expected;
    joiner.join();
    EXPECT_TRUE(joined);
    std::map<int, int> next;
    size_t pos = 0;
    while (pos < received.size()) {
        size_t colon = received.find(':', pos), nl = received.find('\n', pos);
        int t = std::stoi(received.substr(pos, colon - pos));
        int i = std::stoi(received.substr(colon + 1, nl - colon - 1));
        ASSERT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        pos = nl + 1;
    }
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(next[t], MESSAGES);
}

TEST_F(SocketTest, ShutdownSendsEverythingFirstThenLingersUntilThePeerCloses) {
    auto [c, s] = sockettest::tcpPair();
    auto a = std::make_unique<Socket>(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    Sink sa, sb;
    sa.attach(*a);
    sb.attach(b);
    std::string payload(3 << 20, 'p');
    send(*a, payload);
    a->shutdown();
    EXPECT_FALSE(a->isLingeringClose());  // queue not drained yet
    ASSERT_TRUE(runUntil([&] { return b.isClosed(); }));
    EXPECT_EQ(sb.data.size(), payload.size());
    EXPECT_TRUE(a->isLingeringClose());
    ASSERT_TRUE(runUntil([&] { return a->isClosed(); }));
    EXPECT_GE(sa.closes, 1);
    EXPECT_FALSE(log.has("Socket timeout"));
    int before = sa.closes;
    a->shutdown();  // on a closed socket: the close callback again
    EXPECT_EQ(sa.closes, before + 1);
}

TEST_F(SocketTest, MovedSocketReadsOnlyAfterWantRead) {
    auto [c, s] = sockettest::tcpPair();
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    Socket original(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    Sink sink;
    sink.attach(original);
    Socket moved(std::move(original));
    EXPECT_TRUE(original.isClosed());
    EXPECT_FALSE(moved.isClosed());
    send(a, "hello");
    runOnce();
    runOnce();
    EXPECT_EQ(sink.data, "");
    // From a callback, as a connection does it.
    auto* async = loop.watchAsync([&] { moved.wantRead(true); }, true);
    async->trigger();
    ASSERT_TRUE(runUntil([&] { return sink.data == "hello"; }));
}

// Every socket held its 4 KiB receive buffer for life, and each accept's
// moved-from socket made one more: 5,000 idle keep-alive connections cost
// 20 MB.
TEST_F(SocketTest, ReceiveBufferOnlyWhileBytesWaitOrAReadIsUnderWay) {
    auto [c, s] = sockettest::tcpPair();
    Socket original(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    EXPECT_EQ(original.receiveBufferBytes(), 0u);
    Socket b(std::move(original));
    EXPECT_EQ(original.receiveBufferBytes(), 0u);
    EXPECT_EQ(b.receiveBufferBytes(), 0u);
    std::string got;
    std::vector<size_t> during;
    b.setReadCb([&](const uint8_t* d, size_t n, bool) -> size_t {
        during.push_back(b.receiveBufferBytes());
        // The first call leaves two bytes waiting.
        size_t take = during.size() == 1 ? n - 2 : n;
        got.append(reinterpret_cast<const char*>(d), take);
        return take;
    });
    auto* async = loop.watchAsync([&] { b.wantRead(true); }, true);
    async->trigger();
    ASSERT_EQ(::write(c, "abcdef", 6), 6);
    ASSERT_TRUE(runUntil([&] { return got == "abcd"; }));
    EXPECT_EQ(b.receiveBufferBytes(), Socket::BUFFER_SIZE) << "two bytes wait in it";
    ASSERT_EQ(::write(c, "gh", 2), 2);
    ASSERT_TRUE(runUntil([&] { return got == "abcdefgh"; }));
    EXPECT_EQ(b.receiveBufferBytes(), 0u) << "idle again";
    EXPECT_EQ(during, (std::vector<size_t>{Socket::BUFFER_SIZE, Socket::BUFFER_SIZE}));
    ::close(c);
}

// Reading resumed from a worker while the loop frees and makes the buffer
// again for each piece (run under the sanitizers).
TEST_F(SocketTest, WorkerWantReadWhileTheLoopFreesTheIdleBuffer) {
    auto [c, s] = sockettest::tcpPair();
    Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    std::string got;
    b.setReadCb([&](const uint8_t* d, size_t n, bool) -> size_t {
        got.append(reinterpret_cast<const char*>(d), n);
        return n;
    });
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) b.wantRead(true);
    });
    std::string expected;
    for (int i = 0; i < 200 && !HasFailure(); ++i) {
        std::string piece = std::to_string(i) + ";";
        expected += piece;
        ASSERT_EQ(::write(c, piece.data(), piece.size()), ssize_t(piece.size()));
        EXPECT_TRUE(runUntil([&] { return got.size() == expected.size(); }));
        EXPECT_EQ(b.receiveBufferBytes(), 0u);
    }
    stop = true;
    worker.join();
    EXPECT_EQ(got, expected);
    ::close(c);
}

TEST_F(SocketTest, WantReadRedeliversHeldBytesWithoutNewData) {
    auto [c, s] = sockettest::tcpPair();
    Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    int calls = 0;
    b.setReadCb([&](const uint8_t*, size_t n, bool) -> size_t { return ++calls == 1 ? 0 : n; });
    ASSERT_EQ(::write(c, "abc", 3), 3);
    ASSERT_TRUE(runUntil([&] { return calls == 1; }));
    auto* async = loop.watchAsync([&] { b.wantRead(true); }, true);
    async->trigger();
    ASSERT_TRUE(runUntil([&] { return calls == 2; }));
    ::close(c);
}

TEST_F(SocketTest, PeerInformationOfTcpAndErrors) {
    auto [c, s] = sockettest::tcpPair();
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    EXPECT_EQ(b.getPeerAddr(), "127.0.0.1");
    EXPECT_EQ(b.getPeerPort(), a.getServerPort());
    EXPECT_EQ(b.getServerAddr(), "127.0.0.1");
    EXPECT_EQ(b.getPeerPid(), -1);
    EXPECT_EQ(b.getPeerUid(), uint32_t(-1));
    EXPECT_EQ(b.getPeerGid(), uint32_t(-1));
    EXPECT_EQ(b.getPeerAddrMasked(24, 64), "127.0.0.0");
    EXPECT_THROW(b.forceTlsConnect(), std::runtime_error);
    EXPECT_THROW(b.getPeerCertificate(), std::runtime_error);
    b.close();
    // Read while open, kept after the close.
    EXPECT_EQ(b.getPeerAddr(), "127.0.0.1");
    EXPECT_EQ(b.getPeerPort(), a.getServerPort());
    EXPECT_THROW(b.getPeerAddrMasked(32, 64), std::runtime_error);
}

TEST_F(SocketTest, MaskedIpv6PeerKeepsThePrefix) {
    int l = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(l);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    int c = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Socket b(loop, accept(l, nullptr, nullptr), nullptr, Socket::TLS_CONTEXT_ROLE);
    ::close(l);
    EXPECT_EQ(b.getPeerAddr(), "::1");
    EXPECT_EQ(b.getPeerAddrMasked(32, 64), "::");
    EXPECT_EQ(b.getPeerAddrMasked(32, 128), "::1");
    ::close(c);
}

TEST_F(SocketTest, IoThreadIdWasNeverAssigned) {
    // The fixture called Socket::init on this, the loop thread.
    EXPECT_EQ(Socket::_ioThreadId, std::this_thread::get_id());
    std::thread([this] { Socket::init(loop); }).join();  // bound already: kept
    EXPECT_EQ(Socket::_ioThreadId, std::this_thread::get_id());
}

// Each send() used to push the write deadline back, so a producer kept a
// connection to a peer that never reads alive while its queue grew.
TEST_F(SocketTest, WriteDeadlineWasPushedBackByEverySend) {
    qvtest::fakeNow = 1000;
    TimeoutManager::setClock(qvtest::fakeClock);
    Socket::setWriteTimeout(2);
    auto [c, s] = sockettest::tcpPair();
    int small = 16384;
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    bool closed = false;
    a.setCloseCb([&] { closed = true; });
    send(a, std::string(1 << 20, 'z'));
    for (int i = 0; i < 20; ++i) runOnce();  // the kernel buffers fill up
    for (int second = 1; second <= 5 && !closed; ++second) {
        qvtest::fakeNow = 1000 + second;
        EXPECT_EQ(send(a, std::string(1000, 'm')), 0);
        runOnce();
        Socket::_timeoutManager.timerHandler(0);  // the loop timer runs on real time
        if (closed) {
            EXPECT_LE(second, 3);
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(log.has("Socket timeout (127.0.0.1)")) << log.all();
    ::close(s);
}

// A peer that sends requests and never reads their answers grew its
// connection's output without bound.
TEST_F(SocketTest, OutputLimitClosesASocketWhosePeerNeverReads) {
    auto [c, s] = sockettest::tcpPair();
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    a.setOutputLimit(1 << 20);
    int closes = 0;
    a.setCloseCb([&] { ++closes; });
    const std::string piece(256 << 10, 'q');
    int sends = 0;
    // From another thread, as a job-queue worker answers.
    std::thread([&] {
        while (sends < 64 && send(a, piece) != 1) ++sends;
    }).join();
    ASSERT_TRUE(runUntil([&] { return closes > 0; }));
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(log.matching("more than 1048576 bytes of output waiting for the peer").size(), 1u) << log.all();
    EXPECT_TRUE(a.isClosed());
    ::close(s);
}

// Each written byte moved the deadline: a peer reading a byte now and then
// kept its connection, and all the output queued for it, for ever.
TEST_F(SocketTest, TrickleReaderCannotStretchTheWriteDeadline) {
    qvtest::fakeNow = 1000;
    TimeoutManager::setClock(qvtest::fakeClock);
    Socket::setWriteTimeout(2);
    auto [c, s] = sockettest::tcpPair();
    int small = 4096;
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    a.setMinWriteProgress(64 << 10);
    bool closed = false;
    a.setCloseCb([&] { closed = true; });
    send(a, std::string(1 << 20, 'z'));
    for (int i = 0; i < 20; ++i) runOnce();  // the kernel buffers fill up
    char buf[512];
    int second = 1;
    for (; second <= 10 && !closed; ++second) {
        qvtest::fakeNow = 1000 + second;
        ASSERT_GT(::read(s, buf, sizeof buf), 0);  // a trickle
        for (int i = 0; i < 5; ++i) runOnce();
        Socket::_timeoutManager.timerHandler(0);  // the loop timer runs on real time
    }
    EXPECT_TRUE(closed);
    EXPECT_LE(second, 5);
    EXPECT_TRUE(log.has("Socket timeout (127.0.0.1)")) << log.all();
    ::close(s);
}

TEST_F(SocketTest, SendWithoutSocketInitQueuedOutputThatNeverTimedOut) {
    auto [c, s] = sockettest::tcpPair();
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    Socket::_timeoutManager.release();
    ChunkQueue q;
    q.add("keep me");
    EXPECT_EQ(qvtest::errorText([&] { a.send(q); }),
              "No event loop for Socket deadlines: Socket::init(loop) must be called at start-up");
    EXPECT_EQ(q.size(), 7u);
    EXPECT_TRUE(a.buffEmpty());
    ::close(s);
}

// A request handler on a worker thread turning reading back on: the held
// bytes used to wait for some unrelated event to wake the loop.
TEST_F(SocketTest, WantReadFromAWorkerThreadStalledHeldBytes) {
    auto [c, s] = sockettest::tcpPair();
    Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    std::vector<std::string> seen;
    std::thread worker;
    b.setReadCb([&](const uint8_t* d, size_t n, bool) -> size_t {
        seen.emplace_back(reinterpret_cast<const char*>(d), n);
        if (seen.size() > 1) return n;
        // Hand the request to a worker and pause reading until it is done.
        b.wantRead(false);
        worker = std::thread([&b] {
            // Let the loop fall asleep first: nothing else will wake it.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            b.wantRead(true);
        });
        return 0;
    });
    ASSERT_EQ(::write(c, "request", 7), 7);
    bool expired = false;
    auto* guard = loop.watchTimerOneShot(3, [&](int) { expired = true; });
    while (seen.size() < 2 && !expired) loop.run();
    worker.join();
    EXPECT_FALSE(expired) << "held bytes waited for the guard timer";
    if (!expired) delete guard;
    EXPECT_EQ(seen, (std::vector<std::string>{"request", "request"}));
    ::close(c);
}

// The loop had queued a read-interest change (reading paused for a worker)
// when the worker turned reading back on: applying the older change stopped
// the watcher, libev dropped the fed event, and the held bytes never came.
TEST_F(SocketTest, HeldBytesLostWhenWorkerWantReadMetEarlierQueuedChange) {
    auto [c, s] = sockettest::tcpPair();
    Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    std::vector<std::string> seen;
    b.setReadCb([&](const uint8_t* d, size_t n, bool) -> size_t {
        seen.emplace_back(reinterpret_cast<const char*>(d), n);
        if (seen.size() > 1) return n;
        b.wantRead(false);  // applied by the next iteration
        return 0;
    });
    ASSERT_EQ(::write(c, "request", 7), 7);
    while (seen.empty()) loop.run();
    // Between iterations, the pause still queued: the worker resumes.
    std::thread([&b] { b.wantRead(true); }).join();
    EXPECT_TRUE(runUntil([&] { return seen.size() == 2; }, qvtest::kReadyWait));
    EXPECT_EQ(seen, (std::vector<std::string>{"request", "request"}));
    ::close(c);
}

// The first peer getter call on a worker thread read the descriptor number
// while the loop thread closed it, and could ask a connection that reused it.
TEST_F(SocketTest, PeerAddressFirstReadOnAWorkerRacedWithClose) {
    for (int round = 0; round < 200; ++round) {
        auto [c, s] = sockettest::tcpPair();
        Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
        std::string port = std::to_string(sockettest::boundPort(c));
        std::string seen;
        std::thread worker([&] { seen = b.getPeerPort(); });
        b.close();
        auto [c2, s2] = sockettest::tcpPair();  // likely takes the number again
        worker.join();
        EXPECT_TRUE(seen.empty() || seen == port) << seen << " is not " << port;
        ::close(c);
        ::close(c2);
        ::close(s2);
        if (HasFailure()) break;
    }
}

TEST_F(SocketTest, LoopThreadMembersAbortOnAnotherThreadInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "loop-thread assertions are compiled out of release builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto [c, s] = sockettest::tcpPair();
    Socket a(loop, c, nullptr, Socket::TLS_CONTEXT_ROLE);
    Socket b(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE);
    // The members a header opens to every thread stay open.
    std::thread([&] {
        EXPECT_EQ(send(a, "ping"), 0);
        a.wantRead(true);
        a.feedCustom();
        EXPECT_EQ(a.getPeerAddr(), "127.0.0.1");
        EXPECT_FALSE(a.isClosed());
    }).join();
    const std::map<std::string, std::function<void()> > loopOnly = {
        {"setReadCb", [&] { a.setReadCb(nullptr); }},
        {"wantWrite", [&] { a.wantWrite(true); }},
        {"shutdown", [&] { a.shutdown(); }},
        {"close", [&] { a.close(); }},
    };
    for (const auto& [name, call] : loopOnly)
        EXPECT_DEATH(std::thread(call).join(),
                     "Socket.cpp:[0-9]+: " + name + ": called outside the event loop's thread")
            << name;
    // Nothing happened to the socket: the loop thread still owns a working one.
    Sink sink;
    sink.attach(b);
    ASSERT_TRUE(runUntil([&] { return sink.data == "ping"; }));
    a.close();
#endif
}

}  // namespace
