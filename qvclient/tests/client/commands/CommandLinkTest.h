#pragma once

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Qvcp/QvcpTestSupport.h"
#include "client/ClientChild.h"
#include "client/link/ServerLink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace clienttest {

// The agent's server link over a socket pair, routing to a router that runs
// queued commands at once: the test plays the panel on the other end.
class CommandLinkTest : public qvcptest::QvcpLoopTest {
protected:
    CommandLinkTest()
        : router(nullptr, &ClientChild::fillErrorReply),
          link(
              "QVCP", loop,
              [this](ConnectionManager* manager, Socket&& socket) -> Connection* {
                  auto* connection = new QvcpConnection(manager, std::move(socket));
                  manager->addConnection(connection);
                  connection->setRequestCompleteCb([this](QvcpRequest& request) { router.route(request); });
                  return connection;
              },
              nullptr) {
        link.setDisconnectCb([](ProtocolClient&) { return false; });
        ServerLink::setClient(&link);
    }
    ~CommandLinkTest() override {
        ServerLink::setClient(nullptr);
        if (panel >= 0) close(panel);
    }

    // A new connection to the panel's end.
    void connect() {
        if (panel >= 0) close(panel);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        panel = fds[1];
        link.connected(Socket(loop, fds[0], nullptr, Socket::TLS_CONTEXT_ROLE));
        reader = std::make_unique<qvcptest::PeerReader>(panel);
    }

    // A command from the panel.
    void send(const std::string& cmd, const json& data, uint32_t task = 0, unsigned version = 1) {
        const std::string bytes = qvcptest::wire(cmd, data.dump(), task, version);
        ASSERT_EQ(write(panel, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void sendRaw(const std::string& cmd, const std::string& data, uint32_t task = 0) {
        const std::string bytes = qvcptest::wire(cmd, data, task);
        ASSERT_EQ(write(panel, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // The next packet the panel gets (command empty: none within limit). The
    // limit only ends a test that has failed: a loaded host may take long.
    qvcptest::Packet next(double limit = 60.0) {
        qvcptest::Packet p;
        bool got = false;
        runUntil([&] { return got = got || reader->take(p); }, limit);
        return got ? p : qvcptest::Packet();
    }
    // The next packet named cmd; others on the way are kept in `skipped`.
    qvcptest::Packet nextNamed(const std::string& cmd, double limit = 60.0) {
        for (;;) {
            qvcptest::Packet p = next(limit);
            if (p.cmd.empty() || p.cmd == cmd) return p;
            skipped.push_back(p);
        }
    }
    // Every packet that arrives while the loop runs for `seconds`.
    std::vector<qvcptest::Packet> during(double seconds) {
        std::vector<qvcptest::Packet> got;
        bool over = false;
        std::unique_ptr<EventWatcherOneShotTimer> stop(
            loop.watchTimerOneShot(seconds, [&](int) { over = true; }));
        while (!over) {
            loop.run();
            qvcptest::Packet p;
            while (reader && reader->take(p)) got.push_back(p);
        }
        return got;
    }

    QvcpRouter router;
    ProtocolClient link;
    int panel = -1;
    std::unique_ptr<qvcptest::PeerReader> reader;
    std::vector<qvcptest::Packet> skipped;
};

inline unsigned packetVersion(const qvcptest::Packet& p) {
    return (uint8_t(p.header[0]) >> 3) & 7;
}

}  // namespace clienttest
