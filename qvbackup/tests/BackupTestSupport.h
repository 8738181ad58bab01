#pragma once

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/EventLoop.h"
#include "Worker.h"
#include "support/EventLoopTestSupport.h"
#include "support/LogCapture.h"
#include "support/QvcpPeer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace backuptest {

// A shell command's standard output; the test fails on a non-zero exit.
inline std::string runCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

// The worker's loop and agent link as the daemon sets them up, with the
// independent Python QVCP peer in the agent's place.
class AgentFixture : public testing::Test {
protected:
    void SetUp() override {
        workerLoop = std::make_unique<EventLoop>();
        Socket::init(*workerLoop);
        SocketClient::init(*workerLoop);
        QvcpConnection::init(*workerLoop);
        peer = std::make_unique<qvtest::QvcpPeer>(
            std::vector<std::string>{"--listen", "unix:" + dir.file("agent")});
        ASSERT_FALSE(peer->address().empty());
        peer->attach(*workerLoop);
        agentClient = std::make_unique<ProtocolClient>(
            "QVCP", *workerLoop, nullptr,
            [](ConnectionManager* manager, Socket&& socket) -> Connection* {
                auto* connection = new QvcpConnection(manager, std::move(socket));
                manager->addConnection(connection);
                return connection;
            },
            32, -1, [](SocketClient&) {});
        ASSERT_TRUE(agentClient->connect("socket:" + dir.file("agent")));
        ASSERT_FALSE(peer->next(workerLoop.get(), "connected").is_null());
    }
    void TearDown() override {
        agentClient.reset();
        peer.reset();
        Socket::_timeoutManager.release();
        SocketClient::_timeoutManager.release();
        QvcpConnection::_timeoutManager.release();
        workerLoop.reset();
    }
    bool runUntil(const std::function<bool()>& pred, double limit = qvtest::kReadyWait) {
        return qvtest::runUntil(*workerLoop, pred, limit);
    }
    // The next packet the agent got, or null.
    json nextPacket(const std::string& cmd = std::string(), double limit = qvtest::kReadyWait) {
        return peer->next(workerLoop.get(), "packet", cmd, limit);
    }

    qvtest::TempDir dir;
    std::unique_ptr<qvtest::QvcpPeer> peer;
    qvtest::LogCapture log;
};

}  // namespace backuptest
