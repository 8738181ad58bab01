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
#include <memory>
#include <string>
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

class ProtocolClientTest : public LoopTest {};

// The reconnect after a lost connection called the resolver directly: one
// failure escaped the loop's run() and no later attempt was ever made.
TEST_F(ProtocolClientTest, ResolverFailureAfterALostConnectionKeepsReconnecting) {
    ListenSocket listener("127.0.0.1", "0");
    std::vector<std::unique_ptr<Socket>> accepted;
    listener.listen(
        loop, [&](Socket&& s) { accepted.push_back(std::make_unique<Socket>(std::move(s))); }, nullptr);
    std::string port = std::to_string(sockettest::boundPort(listener.getDescriptors()[0]));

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
    ASSERT_TRUE(runUntil([&] { return accepted.size() == 1; }));

    resolves = false;
    accepted.clear();  // the server side goes away
    ASSERT_TRUE(runUntil([&] { return client.getDeadline() != 0; }));
    EXPECT_TRUE(log.has(std::string("[link] getaddrinfo error: ") + gai_strerror(EAI_AGAIN))) << log.all();
    EXPECT_TRUE(log.has("[link] client reconnecting in 1 seconds to link.test:" + port)) << log.all();
    EXPECT_EQ(client.openConnections(), 0u);

    resolves = true;
    client.timeoutHandler();  // the scheduled pass
    ASSERT_TRUE(runUntil([&] { return connections == 2 && accepted.size() == 1; }));
}

}  // namespace
