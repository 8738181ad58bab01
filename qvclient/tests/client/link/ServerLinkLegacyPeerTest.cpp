// The TLS legacy mode of the server link against an in-process panel that
// takes the TLS client role on the connection the agent opened; certificates
// come from the openssl command.

#include "client/BasicHandler.h"
#include "client/ClientChild.h"
#include "client/link/ServerLink.h"

#include "ClientTestSupport.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "Socket/Socket.h"
#include "Socket/TlsContext.h"
#include "Socket/TlsPeerSupport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class ServerLinkLegacyTest : public qvcptest::QvcpLoopTest {
protected:
    ServerLinkLegacyTest() : router(nullptr, &ClientChild::fillErrorReply) {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listenFd, 4), 0);
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~ServerLinkLegacyTest() override {
        panel.reset();
        close(listenFd);
    }

    const sockettest::Pki& pki() { return sockettest::Pki::get(); }

    // The agent's configuration: "server.test" at our listener, the test PKI.
    bool loadAgentConfig() {
        return clienttest::loadConfig(
            dir, "server = server.test:" + std::to_string(port) +
                     "\nqvcp_local = socket:local.sock\nssl_cert = " + pki().path("server.pem") +
                     "\nssl_key = " + pki().path("server.key") + "\nssl_ca = " + pki().path("ca.pem") + "\n");
    }
    // Starts the agent's server link towards our listener ("server.test"
    // resolves to 127.0.0.1).
    bool connectAgent(ClientChild& child, TlsContext* agentCtx) {
        child.initServerConnection(loop, agentCtx, router);
        child.serverLink()->setResolver([](const std::string&, const std::string& service, addrinfo** out) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
            return getaddrinfo("127.0.0.1", service.c_str(), &hints, out);
        });
        return child.serverLink()->connect(ClientChild::serverConnectAddress((*cfg)["server"], 1));
    }

    // The panel's side of the next connection, in the TLS client role.
    bool acceptAsTlsClient(TlsContext& ctx) {
        int fd = -1;
        if (!runUntil([&] {
                if (fd < 0) fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                return fd >= 0;
            }))
            return false;
        panel = std::make_unique<Socket>(loop, fd, &ctx, Socket::TLS_CLIENT);
        panelClosed = false;
        received.clear();
        panel->setReadCb([this](const uint8_t* d, size_t n, bool) {
            received.append(reinterpret_cast<const char*>(d), n);
            return n;
        });
        panel->setCloseCb([this] { panelClosed = true; });
        panel->forceTlsConnect();
        return true;
    }

    QvcpRouter router;
    json hostInfo = json::object();
    int listenFd = -1;
    int port = 0;
    std::unique_ptr<Socket> panel;
    bool panelClosed = false;
    std::string received;
    qvtest::TempDir dir;
};

}  // namespace

TEST_F(ServerLinkLegacyTest, ClientHelloAnsweredByClientHelloSwitchesToLegacyAndBack) {
    ASSERT_TRUE(pki().ok) << pki().err;
    ASSERT_TRUE(loadAgentConfig());
    auto agentCtx = ClientChild::makeTlsContext();
    TlsContext panelCtx(TlsContext::CLIENT);
    panelCtx.cert(pki().path("panel.pem"));
    panelCtx.key(pki().path("panel.key"));
    std::string ca = pki().der("ca.der");
    panelCtx.ca(reinterpret_cast<const uint8_t*>(ca.data()), ca.size());

    ClientChild child;
    ASSERT_TRUE(connectAgent(child, agentCtx.get()));

    // Both sides say hello as clients: the agent's handshake fails with the
    // error that asks for the legacy role.
    ASSERT_TRUE(acceptAsTlsClient(panelCtx));
    ASSERT_TRUE(runUntil([&] { return child.legacyMode(); })) << log.all();
    EXPECT_EQ(log.matching("Trying to connect in legacy mode...").size(), 1u);

    // The agent now serves TLS on its own connection and authenticates.
    ASSERT_TRUE(acceptAsTlsClient(panelCtx));
    ASSERT_TRUE(runUntil([&] { return received.find("AUTH") != std::string::npos; })) << log.all();
    EXPECT_NE(received.find(R"("host_id":"host-1")"), std::string::npos);

    // Losing that link returns to the default role.
    panel->close();
    ASSERT_TRUE(runUntil([&] { return !child.legacyMode(); })) << log.all();
    EXPECT_EQ(log.matching("Switching back to default mode...").size(), 1u);
}

TEST_F(ServerLinkLegacyTest, LegacyPeerWithoutCertificateIsRefused) {
    ASSERT_TRUE(pki().ok) << pki().err;
    ASSERT_TRUE(loadAgentConfig());
    auto agentCtx = ClientChild::makeTlsContext();
    TlsContext anonymous(TlsContext::CLIENT);

    ClientChild child;
    ASSERT_TRUE(connectAgent(child, agentCtx.get()));
    ASSERT_TRUE(acceptAsTlsClient(anonymous));
    ASSERT_TRUE(runUntil([&] { return child.legacyMode(); })) << log.all();

    ASSERT_TRUE(acceptAsTlsClient(anonymous));
    ASSERT_TRUE(runUntil([&] { return panelClosed; })) << log.all();
    EXPECT_EQ(received.find("AUTH"), std::string::npos);
}
