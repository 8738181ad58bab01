/*
 * Checks that ConnectionManager puts work off to the loop thread: connections marked for cleanup
 * and spooled functions may come from other threads, but deleting and calling happen when the loop
 * runs. Connections made here report their destruction to Deaths, with the thread it happened on,
 * and runUntil() turns the loop until the expected state is reached. The later tests cover
 * destroying the manager with work pending, functions that throw, and handlers that call back into
 * their manager.
 */
#include "Socket/ConnectionManager.h"

#include "Socket/ChunkQueue.h"
#include "Socket/Connection.h"
#include "Socket/SerializableInterface.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using sockettest::LoopTest;

namespace {

// Locked because a wrong deletion could happen on a worker thread. Connections keep a plain
// pointer to this, so it must outlive them; the managers are locals of the test bodies and go
// before the fixture's members do.
struct Deaths {
    std::mutex mtx;
    std::vector<std::pair<int, std::thread::id>> list;
    void add(int id) {
        std::lock_guard<std::mutex> lock(mtx);
        list.push_back({id, std::this_thread::get_id()});
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mtx);
        return list.size();
    }
};

class TestConnection : public Connection {
public:
    TestConnection(ConnectionManager* m, Socket&& s, int id, Deaths* deaths)
        : Connection(m, std::move(s)), id(id), deaths(deaths) {}
    ~TestConnection() override { deaths->add(id); }
    size_t ioRead(const uint8_t* d, size_t n, bool) override {
        got.append(reinterpret_cast<const char*>(d), n);
        return n;
    }
    // Marks and does not delete: the connection is still in use by its caller at this point, and
    // the manager destroys it later from the loop.
    void socketClosedHandler() override { _manager->markConnectionCleanup(*this); }
    void abort() override {}
    uint32_t send(const SerializableInterface& o) override {
        ChunkQueue q;
        o.serialize(q);
        return sendRaw(q);
    }
    uint32_t sendRaw(ChunkQueue& q) override { return uint32_t(_socket.send(q)); }

    int id;
    Deaths* deaths;
    std::string got;
};

class ConnectionManagerTest : public LoopTest {
protected:
    // Returns a connection that the manager owns from addConnection() on, so the pointer is good
    // only until a mark on it has been handled. The other end of the pair stays in peers as a
    // plain descriptor, and the null context makes a connection without TLS.
    TestConnection* make(ConnectionManager& m, int id) {
        auto [c, s] = sockettest::tcpPair();
        peers.push_back(c);
        auto* conn = new TestConnection(&m, Socket(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE), id, &deaths);
        m.addConnection(conn);
        return conn;
    }
    // The client ends stay open until here, so during a test no connection sees a close that the
    // test did not cause.
    ~ConnectionManagerTest() override {
        for (int fd : peers) ::close(fd);
    }
    Deaths deaths;
    std::vector<int> peers;
};

TEST_F(ConnectionManagerTest, MarksFromWorkersDeleteOnceEachOnTheLoopThread) {
    ConnectionManager m(&loop);
    std::vector<TestConnection*> conns;
    for (int i = 0; i < 6; ++i) conns.push_back(make(m, i));
    EXPECT_EQ(m.openConnections(), 6u);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            // Every worker marks the first three; worker w also marks connection 3 + w / 2.
            for (int i = 0; i < 3; ++i) m.markConnectionCleanup(*conns[i]);
            // w / 2 is 0, 0, 1, 1 for the four workers, so connections 3 and 4 are marked twice
            // each and 0 to 2 four times each. That makes 16 marks for five connections; number 5
            // is never marked.
            m.markConnectionCleanup(*conns[3 + w / 2]);
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(deaths.size(), 0u);  // not during the mark
    // The count falls with the mark, before the deletion: 6 - 5 = 1 while all six objects still
    // exist.
    EXPECT_EQ(m.openConnections(), 1u);
    ASSERT_TRUE(runUntil([&] { return deaths.size() == 5; }));
    // One more turn of the loop gives a second deletion the chance to show up.
    runOnce();
    EXPECT_EQ(deaths.size(), 5u);
    for (auto& d : deaths.list) EXPECT_EQ(d.second, std::this_thread::get_id());
    std::vector<int> ids;
    for (auto& d : deaths.list) ids.push_back(d.first);
    // The order of deletion depends on how the workers interleaved, so only the set of ids is
    // compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(ConnectionManagerTest, ConnectionReceivesAndMarksItselfWhenClosed) {
    ConnectionManager m(&loop);
    auto* conn = make(m, 7);
    int peer = peers.back();
    ASSERT_EQ(::write(peer, "ping", 4), 4);
    ASSERT_TRUE(runUntil([&] { return conn->got == "ping"; }));
    // The 0 does not mean that nothing was written: the peer receives all four bytes below.
    EXPECT_EQ(conn->send(sockettest::Text("pong")), 0u);
    std::string reply;
    ASSERT_TRUE(runUntil([&] {
        char buf[8];
        // Must not block, since this runs on the thread that also turns the loop. Without data
        // recv() returns -1 and the condition is simply tried again.
        ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) reply.append(buf, size_t(n));
        return reply.size() >= 4;
    }));
    EXPECT_EQ(reply, "pong");
    EXPECT_FALSE(conn->hasTls());
    EXPECT_TRUE(*conn == *conn);
    ::shutdown(peer, SHUT_WR);
    // The peer's end of stream leads to socketClosedHandler(), which marks the connection, and the
    // loop then deletes it.
    ASSERT_TRUE(runUntil([&] { return deaths.size() == 1; }));
    EXPECT_EQ(m.openConnections(), 0u);
}

TEST_F(ConnectionManagerTest, SpooledCallbacksRunOnceEachOnTheLoopThread) {
    ConnectionManager m(&loop);
    std::vector<int> ran;
    std::vector<std::thread::id> where;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            // The callback outlives the thread that spools it, so it takes its own copy of t. The
            // two vectors need no lock as long as the callbacks run one after another on the loop
            // thread, which the test checks through the recorded ids.
            m.spoolAsyncCallback([&, t] {
                ran.push_back(t);
                where.push_back(std::this_thread::get_id());
            });
        });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(runUntil([&] { return ran.size() == 3; }));
    runOnce();
    EXPECT_EQ(ran.size(), 3u);
    for (auto& id : where) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(ConnectionManagerTest, DestructorDropsCallbacksAndDeletesEverything) {
    bool called = false;
    {
        // The loop never runs in this block, so the mark and the callback are both still pending
        // when the destructor starts.
        ConnectionManager m(&loop);
        make(m, 1);
        auto* marked = make(m, 2);
        m.markConnectionCleanup(*marked);
        m.spoolAsyncCallback([&] { called = true; });
    }
    EXPECT_FALSE(called);
    EXPECT_EQ(deaths.size(), 2u);
    EXPECT_EQ(deaths.list[0].first, 2);  // the marked one first
}

// A throwing function used to leave the whole batch in the list, so the
// functions that had run ran again on the next trigger.
TEST_F(ConnectionManagerTest, ThrowingCallbackDoesNotReplayItsBatch) {
    ConnectionManager m(&loop);
    std::vector<std::string> ran;
    m.spoolAsyncCallback([&] { ran.push_back("a"); });
    m.spoolAsyncCallback([&] {
        ran.push_back("b");
        throw std::runtime_error("b failed");
    });
    // Calling an empty std::function throws std::bad_function_call. It must be caught like the
    // failure of "b", so that "c" still runs.
    m.spoolAsyncCallback(std::function<void()>());
    m.spoolAsyncCallback([&] { ran.push_back("c"); });
    ASSERT_TRUE(runUntil([&] { return ran.size() >= 3; }));
    // Triggers the list once more: functions left over from the first batch would run again and
    // show up around "d".
    m.spoolAsyncCallback([&] { ran.push_back("d"); });
    ASSERT_TRUE(runUntil([&] { return ran.size() >= 4; }));
    runOnce();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(log.has("Exception during async callback: b failed")) << log.all();
    // One entry for "b" and one for the empty function.
    EXPECT_EQ(log.matching("Exception during async callback").size(), 2u) << log.all();
}

// Both handlers used to hold the manager's lock while running foreign code:
// a spooled function that spooled another, or a connection whose destructor
// marked a second one, deadlocked the loop thread. Run in a child so a
// deadlock ends as a failure instead of a hung test.
TEST_F(ConnectionManagerTest, HandlersCanCallTheirOwnManager) {
    // The exit code tells which step failed: 2 for the nested function, 3 for the chained
    // deletion, 4 for the count of open connections.
    int rc = sockettest::runInChild(loop, [&]() -> int {
        ConnectionManager m(&loop);
        int second = 0;
        // The inner call is made while the manager is running the outer function, so it would
        // block if the manager still held its lock.
        m.spoolAsyncCallback([&] { m.spoolAsyncCallback([&] { ++second; }); });
        if (!runUntil([&] { return second == 1; }, qvtest::kReadyWait)) return 2;

        struct Chained : TestConnection {
            using TestConnection::TestConnection;
            // Runs before the base destructor records the death, so the second mark arrives while
            // the manager is in the middle of deleting. A null next ends the chain.
            ~Chained() override {
                if (next) _manager->markConnectionCleanup(*next);
            }
            Connection* next = nullptr;
        };
        auto [c1, s1] = sockettest::tcpPair();
        auto [c2, s2] = sockettest::tcpPair();
        auto* first = new Chained(&m, Socket(loop, s1, nullptr, Socket::TLS_CONTEXT_ROLE), 1, &deaths);
        auto* other = new Chained(&m, Socket(loop, s2, nullptr, Socket::TLS_CONTEXT_ROLE), 2, &deaths);
        m.addConnection(first);
        m.addConnection(other);
        first->next = other;
        // Only the first is marked here. The second can die only through the first one's
        // destructor, so two deaths prove that the nested mark was taken up.
        m.markConnectionCleanup(*first);
        if (!runUntil([&] { return deaths.size() == 2; }, qvtest::kReadyWait)) return 3;
        if (m.openConnections() != 0) return 4;
        ::close(c1);
        ::close(c2);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
