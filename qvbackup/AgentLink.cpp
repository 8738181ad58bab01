/*
 * Builds the worker's QVCP client and vets the peer of each new socket. connected() checks the
 * peer's uid first and passes only a root peer's socket on to ProtocolClient; packets then reach
 * the router through the callback set on each connection.
 */
#include "AgentLink.h"

#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Socket.h"
#include "Util/Json.h"
#include "Util/Log.h"

#include <exception>

AgentLink::AgentLink(EventLoop& loop, QvcpRouter& router)
    : ProtocolClient(
          "QVCP", loop, nullptr,
          [&router](ConnectionManager* manager, Socket&& socket) -> Connection* {
              auto* connection = new QvcpConnection(manager, std::move(socket));
              manager->addConnection(connection);
              connection->setMaxPacketSize(MAX_PACKET);
              // Holds the router by reference, as the outer lambda does, so it must outlive the
              // connection.
              connection->setRequestCompleteCb([&router](QvcpRequest& request) { router.route(request); });
              return connection;
          },
          32, -1, [](SocketClient&) {}) {
    setConnectCb([](ProtocolClient& client) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Qvcp Client Connected!");
        client.send(QvcpPacket("auth", json{{"service", "backup"}}, 1), true);
    });
    setDisconnectCb([](ProtocolClient&) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Qvcp Client Disconnected!");
        return true;
    });
}

void AgentLink::connected(Socket&& socket) {
    // Stands for "unknown" and stays in place if getPeerUid() throws. Being non-zero, it is
    // refused like a foreign uid, but without a second log line.
    uint32_t uid = uint32_t(-1);
    try {
        uid = socket.getPeerUid();
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[QVCP] no peer credentials: %s", e.what());
    }
    if (uid != 0) {
        if (uid != uint32_t(-1))
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "[QVCP] peer of the agent socket runs as uid %u, not root -> closing",
                         unsigned(uid));
        socket.close();
        // The base class never sees this socket, so the retry has to be scheduled here.
        scheduleReconnect();
        return;
    }
    ProtocolClient::connected(std::move(socket));
}
