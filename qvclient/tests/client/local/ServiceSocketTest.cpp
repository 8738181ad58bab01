#include "client/ClientChild.h"
#include "client/link/ServerLink.h"
#include "client/local/QvcpServiceAuth.h"
#include "client/local/QvcpServiceRouter.h"
#include "client/local/ServiceSocket.h"

#include "ClientTestSupport.h"
#include "Socket/ConnectionManager.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Socket/Socket.h"
#include "Util/Util.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Verdict = QvcpServiceAuth::Verdict;

TEST(ServiceSocketRules, PeerUserTable) {
    struct Case {
        const char* service;
        uid_t peer;
        Verdict expected;
    };
    const uid_t product = 990;
    const Case cases[] = {
        {"cli", 0, Verdict::ACCEPT},
        {"cli", 1000, Verdict::ACCEPT},
        {"cli", product, Verdict::ACCEPT},
        {"backup", 0, Verdict::ACCEPT},
        {"backup", 1000, Verdict::NEEDS_ROOT},
        {"backup", product, Verdict::NEEDS_ROOT},
        {"policy", product, Verdict::ACCEPT},
        {"policy", 0, Verdict::NEEDS_PRODUCT_USER},
        {"policy", 1000, Verdict::NEEDS_PRODUCT_USER},
        {"Backup", 0, Verdict::UNKNOWN},
        {"", 0, Verdict::UNKNOWN},
        {"backup.x", 0, Verdict::UNKNOWN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QvcpServiceAuth::check(c.service, c.peer, product), c.expected)
            << c.service << " " << c.peer;
}

// Local connections over socket pairs, made by the service socket's accept
// handler; queued handlers (the authentication) wait in `queued` until the
// test runs them on a thread of its own, as the job queue would.
class ServiceSocketTest : public qvcptest::QvcpLoopTest {
protected:
    struct LocalPeer {
        ServiceConnection* conn = nullptr;
        int fd = -1;
        std::unique_ptr<qvcptest::PeerReader> reader;
    };

    ServiceSocketTest() : router([this](QvcpRequest& r) { queued.push_back(&r); }, nullptr), manager(&loop) {
        // "policy" is accepted from the user running the tests.
        EXPECT_TRUE(clienttest::loadConfig(dir, "user = " + Util::getpwuid(getuid()) + "\n"));
        router.addAuthType("service", true,
                           [](QvcpRequest& r, json& data) { QvcpServiceAuth::authHandler(r, data); });
        router.addCmd("cli.echo", false, QvcpConnection::JsonHandler([](QvcpRequest& r, json&) {
                          r.answer(QvcpPacket(r, json::object(), ".status"));
                      }));
        router.addCmd("policy.get.status", false,
                      QvcpConnection::JsonHandler([this](QvcpRequest&, json&) { ++routed; }));
    }
    ~ServiceSocketTest() override {
        for (auto& p : peers)
            if (p.fd >= 0) close(p.fd);
        ServiceSocket::setLimits(ServiceSocketLimits());
        ServerLink::setConnected("policy", false);
    }

    LocalPeer& connect() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        LocalPeer& p = peers.emplace_back();
        p.fd = fds[1];
        p.reader = std::make_unique<qvcptest::PeerReader>(fds[1]);
        p.conn =
            ServiceSocket::accept(manager, router, Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
        return p;
    }
    void write(LocalPeer& p, const std::string& bytes) {
        ASSERT_EQ(::write(p.fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Runs every queued request on one other thread.
    void runQueued() {
        std::vector<QvcpRequest*> batch;
        batch.swap(queued);
        std::thread worker([&batch] {
            for (QvcpRequest* r : batch) QvcpRouter::execJobqueue(*r);
        });
        worker.join();
    }
    bool answered(LocalPeer& p, const std::string& cmd) {
        qvcptest::Packet packet;
        bool got = false;
        runUntil([&] { return got = got || p.reader->take(packet); });
        return got && packet.cmd == cmd;
    }
    // Authenticates p as service on a worker thread.
    bool authenticate(LocalPeer& p, const std::string& service) {
        write(p, qvcptest::wire("auth", json{{"service", service}}.dump()));
        runUntil([&] { return !queued.empty(); });
        runQueued();
        return answered(p, "auth_ok");
    }
    bool connected(const std::string& service) {
        auto names = ServerLink::connectedServices();
        return std::find(names.begin(), names.end(), service) != names.end();
    }

    qvtest::TempDir dir;
    std::vector<QvcpRequest*> queued;
    int routed = 0;
    QvcpServiceRouter router;
    ConnectionManager manager;
    // A list: the references connect() hands out stay valid.
    std::list<LocalPeer> peers;
};

TEST_F(ServiceSocketTest, PrefixRuleRefusesOtherServicesCommands) {
    LocalPeer& p = connect();
    QvcpRequest unauthenticated(p.conn);
    unauthenticated.setCmd("policy.get.status");
    EXPECT_THROW(
        {
            try {
                router.route(unauthenticated);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "QVCP session not authenticated: policy.get.status");
                throw;
            }
        },
        std::runtime_error);

    ASSERT_TRUE(authenticate(p, "policy"));
    for (const char* cmd : {"backup.status", "policy", "policyx.get", "cli.echo"}) {
        QvcpRequest r(p.conn);
        r.setCmd(cmd);
        try {
            router.route(r);
            ADD_FAILURE() << cmd << " was routed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "QVCP command '" + std::string(cmd) + "' not allowed for service 'policy'");
        }
    }
    write(p, qvcptest::wire("policy.get.status", "{}"));
    EXPECT_TRUE(runUntil([&] { return routed == 1; }));
}

TEST_F(ServiceSocketTest, SendToServiceReachesThePolicyConnectionOr503) {
    try {
        ClientChild::sendToService("policy", QvcpPacket("policy.get", json::object(), 1));
        ADD_FAILURE() << "sent without a connection";
    } catch (const Qvcp::exception& e) {
        EXPECT_EQ(e.status(), Qvcp::STATUS_SERVICE_UNAVAILABLE);
        EXPECT_STREQ(e.what(), "Cannot send message to service policy (not connected)");
    }
    LocalPeer& p = connect();
    ASSERT_TRUE(authenticate(p, "policy"));
    EXPECT_TRUE(connected("policy"));
    ClientChild::sendToService("policy", QvcpPacket("policy.get", json::object(), 1));
    EXPECT_TRUE(answered(p, "policy.get"));
}

// The older connection is shut down on the loop thread although the newer
// one authenticated on a worker; when it then closes, the service stays
// marked connected for its successor.
TEST_F(ServiceSocketTest, ReplacedConnectionClosingLeavesSuccessorConnected) {
    LocalPeer& first = connect();
    ASSERT_TRUE(authenticate(first, "policy"));
    LocalPeer& second = connect();
    ASSERT_TRUE(authenticate(second, "policy"));
    EXPECT_EQ(log.matching("Removing existing QvcpService connection 'policy'").size(), 1u);
    EXPECT_TRUE(runUntil([&] { return first.reader->eof(); }));
    close(first.fd);
    first.fd = -1;
    EXPECT_TRUE(runUntil([&] { return ServiceSocket::count() == 1; }));
    EXPECT_TRUE(connected("policy"));
    EXPECT_EQ(QvcpSession::registered("policy"), second.conn);

    close(second.fd);
    second.fd = -1;
    EXPECT_TRUE(runUntil([&] { return ServiceSocket::count() == 0; }));
    EXPECT_FALSE(connected("policy"));
    EXPECT_EQ(QvcpSession::registered("policy"), nullptr);
}

// The connection ends on the worker thread that finishes its last request.
TEST_F(ServiceSocketTest, CloseWhileAuthenticationWaitsEndsOnTheWorker) {
    LocalPeer& p = connect();
    write(p, qvcptest::wire("auth", R"({"service":"policy"})"));
    runUntil([&] { return !queued.empty(); });
    close(p.fd);
    p.fd = -1;
    // The close aborts the waiting request.
    EXPECT_TRUE(runUntil([&] { return queued[0]->isAborted(); }));
    runQueued();
    EXPECT_TRUE(runUntil([&] { return ServiceSocket::count() == 0; }));
    EXPECT_FALSE(connected("policy"));
}

TEST_F(ServiceSocketTest, TooManyWaitingAuthRequestsCloseWithOneLogLine) {
    ServiceSocketLimits limits;
    limits.maxPendingAuth = 2;
    ServiceSocket::setLimits(limits);
    LocalPeer& p = connect();
    std::string flood;
    for (int i = 0; i < 5; ++i) flood += qvcptest::wire("auth", R"({"service":"backup"})");
    write(p, flood);
    EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }));
    EXPECT_EQ(queued.size(), 2u);
    EXPECT_EQ(log.matching("more than 2 authentication requests waiting").size(), 1u);
    runQueued();
    EXPECT_TRUE(runUntil([&] { return ServiceSocket::count() == 0; }));
}

TEST_F(ServiceSocketTest, PacketOverTheLimitAfterAuthCloses) {
    ServiceSocketLimits limits;
    limits.maxPacketSize = 1000;
    ServiceSocket::setLimits(limits);
    LocalPeer& p = connect();
    ASSERT_TRUE(authenticate(p, "cli"));
    write(p, qvcptest::wire("cli.echo", "\"" + std::string(998, 'x') + "\""));
    EXPECT_TRUE(answered(p, "cli.echo.status"));
    write(p, qvcptest::wire("cli.echo", "\"" + std::string(999, 'x') + "\""));
    EXPECT_TRUE(runUntil([&] { return p.reader->eof(); }));
    EXPECT_EQ(log.matching("Packet too large (command 8 bytes, data 1001 bytes)").size(), 1u);
}

}  // namespace
