/*
 * Wires the reconnecting client to a router through callbacks set in the constructor. A new socket
 * enters at connected(), which checks the peer's uid before the base class may go on. The factory
 * then makes a QvcpConnection that passes complete requests to the router, and the connect
 * callback sends "auth". An "auth_ok" opens the gate that setAuthRequired(true) put up, and from
 * then on sendQvcp() can deliver.
 */
#include "Socket/Qvcp/QvcpAgentLink.h"

#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Socket.h"
#include "Util/Log.h"

#include <exception>
#include <string>

QvcpAgentLink::QvcpAgentLink(EventLoop& loop, QvcpRouter& router, std::string service, size_t maxPacket)
    : ProtocolClient(
          "QVCP", loop, nullptr,
          [this, &router, maxPacket](ConnectionManager* manager, Socket&& socket) -> Connection* {
              auto* connection = new QvcpConnection(manager, std::move(socket));
              manager->addConnection(connection);
              connection->setMaxPacketSize(maxPacket);
              connection->setRequestCompleteCb([this, &router](QvcpRequest& request) {
                  // What waited for the agent's answer goes out behind it.
                  if (request.getCmd() == "auth_ok") setAuthenticated(true);
                  router.route(request);
              });
              return connection;
          },
          32, -1, [](SocketClient&) {}),
      _service(std::move(service)) {
    setAuthRequired(true);
    setConnectCb([this](ProtocolClient&) { sendAuth(); });
    setDisconnectCb([](ProtocolClient&) { return true; });
}

bool QvcpAgentLink::sendQvcp(const std::string& cmd, const json& data) {
    // Only SEND_CLOSED gives false; a back-pressure result counts as success.
    if (sendIfAuthenticated(QvcpPacket(cmd, data, 1)) == Socket::SEND_CLOSED) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Failed to send data to qvcp connection.");
        return false;
    }
    return true;
}

void QvcpAgentLink::sendAuth() {
    ProtocolClient::sendAuth(QvcpPacket("auth", json{{"service", _service}}, 1));
}

void QvcpAgentLink::connected(Socket&& socket) {
    // The highest uid stands for "unknown". It stays when getPeerUid() throws, differs from root's
    // 0 and so leads to the refusal below, without a second log line.
    uint32_t uid = uint32_t(-1);
    try {
        uid = socket.getPeerUid();
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[QVCP] no peer credentials: %s", e.what());
    }
    if (uid != _agentUid) {
        if (uid != uint32_t(-1))
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "[QVCP] peer of the agent socket runs as uid %u, not %s -> closing", unsigned(uid),
                         _agentUid == 0 ? "root" : std::to_string(_agentUid).c_str());
        // The base class never sees this socket, so no connection is built and no "auth" is sent;
        // the next attempt has to be scheduled here.
        socket.close();
        scheduleReconnect();
        return;
    }
    ProtocolClient::connected(std::move(socket));
}
