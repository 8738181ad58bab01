#include "Socket/ConnectionManager.h"

#include "Socket/ChunkQueue.h"
#include "Socket/Connection.h"
#include "Socket/SerializableInterface.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using sockettest::LoopTest;

namespace {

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

struct Text : SerializableInterface {
    std::string text;
    explicit Text(std::string t) : text(std::move(t)) {}
    void serialize(ChunkQueue& q) const override { q.add(text); }
};

class ConnectionManagerTest : public LoopTest {
protected:
    TestConnection* make(ConnectionManager& m, int id) {
        auto [c, s] = sockettest::tcpPair();
        peers.push_back(c);
        auto* conn = new TestConnection(&m, Socket(loop, s, nullptr, Socket::TLS_CONTEXT_ROLE), id, &deaths);
        m.addConnection(conn);
        return conn;
    }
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
            m.markConnectionCleanup(*conns[3 + w / 2]);
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(deaths.size(), 0u);  // not during the mark
    EXPECT_EQ(m.openConnections(), 1u);
    ASSERT_TRUE(runUntil([&] { return deaths.size() == 5; }));
    runOnce();
    EXPECT_EQ(deaths.size(), 5u);
    for (auto& d : deaths.list) EXPECT_EQ(d.second, std::this_thread::get_id());
    std::vector<int> ids;
    for (auto& d : deaths.list) ids.push_back(d.first);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(ConnectionManagerTest, ConnectionReceivesAndMarksItselfWhenClosed) {
    ConnectionManager m(&loop);
    auto* conn = make(m, 7);
    int peer = peers.back();
    ASSERT_EQ(::write(peer, "ping", 4), 4);
    ASSERT_TRUE(runUntil([&] { return conn->got == "ping"; }));
    EXPECT_EQ(conn->send(Text("pong")), 0u);
    std::string reply;
    ASSERT_TRUE(runUntil([&] {
        char buf[8];
        ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) reply.append(buf, size_t(n));
        return reply.size() >= 4;
    }));
    EXPECT_EQ(reply, "pong");
    EXPECT_FALSE(conn->hasTls());
    EXPECT_TRUE(*conn == *conn);
    ::shutdown(peer, SHUT_WR);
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

}  // namespace
