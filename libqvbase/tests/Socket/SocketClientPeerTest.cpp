#include "Socket/SocketClient.h"

#include "Socket/Socket.h"
#include "SocketTestSupport.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using sockettest::LoopTest;

namespace {

class SilentClient : public SocketClient {
public:
    using SocketClient::SocketClient;
    void connected(Socket&&) override { ++connections; }
    int connections = 0;
};

class SocketClientPeerTest : public LoopTest {};

// Packets to 10.9.9.0/24 are routed to the loopback device of a private
// network namespace, where no address answers them: the SYN is dropped and
// only the connect time-out ends the attempt. Nothing leaves the namespace.
TEST_F(SocketClientPeerTest, ConnectTimeoutInANamespaceThatDropsPackets) {
    QV_REQUIRE_PROGRAM("ip");
    int rc = sockettest::runInChild(loop, [&]() -> int {
        if (unshare(CLONE_NEWNET) != 0) return 77;
        if (qvtest::run({"ip", "link", "set", "lo", "up"}).exitCode != 0) return 77;
        if (qvtest::run({"ip", "route", "add", "10.9.9.0/24", "dev", "lo"}).exitCode != 0) return 77;
        SocketClient::setConnectTimeout(1);
        int failures = 0;
        SilentClient c("blackhole", loop, nullptr, 30, 0, [&](SocketClient&) { ++failures; });
        c.connect("10.9.9.9:7");
        if (!runUntil([&] { return failures == 1; }, qvtest::kReadyWait)) return 2;
        if (!log.has("[blackhole] out of resolved addresses -> scheduling next retry.")) return 3;
        if (!log.has("[blackhole] reconnect limit reached")) return 4;
        if (c.connections != 0) return 5;
        return 0;
    });
    if (rc == 77) {
        if (qvtest::inCi()) FAIL() << "network namespaces unavailable";
        GTEST_SKIP() << "network namespaces unavailable";
    }
    EXPECT_EQ(rc, 0);
}

}  // namespace
