#include "client/local/ServiceSocket.h"

#include "Socket/ConnectionManager.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Socket.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/link/ServerLink.h"
#include "client/local/QvcpServiceAuth.h"

#include <sys/resource.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

namespace {

std::atomic<uint64_t> nextSerial{1};

std::mutex listMutex;
std::list<ServiceConnection*> localConnections;

std::mutex sendMutex;

std::mutex limitsMutex;
ServiceSocketLimits currentLimits;

// Descriptors the local connections leave to everything else.
size_t descriptorReserve(size_t limit) {
    return std::max<size_t>(128, limit / 4);
}

// Empty when a connection of uid may be added; else the refusal's kind.
// Caller holds listMutex.
const char* admission(uint32_t uid, size_t maxPerUser) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const size_t max = size_t(limit.rlim_cur);
        const size_t reserve = descriptorReserve(max);
        if (max <= reserve || localConnections.size() >= max - reserve) return "descriptor reserve";
    }
    if (uid == 0) return "";
    size_t own = 0;
    for (ServiceConnection* entry : localConnections)
        if (entry->uid() == uid) ++own;
    return own >= maxPerUser ? "too many connections" : "";
}

bool listed(const QvcpConnection* connection, uint64_t serial) {
    for (ServiceConnection* entry : localConnections)
        if (entry == connection && entry->serial() == serial) return true;
    return false;
}

}  // namespace

ServiceConnection::ServiceConnection(ConnectionManager* manager, Socket&& socket)
    : QvcpConnection(manager, std::move(socket)), _serial(nextSerial.fetch_add(1)) {}

ServiceConnection::~ServiceConnection() {
    // A manager that goes first deletes its connections without their
    // disconnect handler: no pointer to this one may stay listed.
    std::lock_guard<std::mutex> lock(listMutex);
    localConnections.remove(this);
}

void ServiceConnection::boundOutput(size_t maxOutput, size_t minWriteProgress) {
    _socket.setOutputLimit(maxOutput);
    _socket.setMinWriteProgress(minWriteProgress);
}

void ServiceSocket::setLimits(const ServiceSocketLimits& limits) {
    std::lock_guard<std::mutex> lock(limitsMutex);
    currentLimits = limits;
}

ServiceSocketLimits ServiceSocket::limits() {
    std::lock_guard<std::mutex> lock(limitsMutex);
    return currentLimits;
}

ServiceConnection* ServiceSocket::accept(ConnectionManager& manager, QvcpRouter& router, Socket&& socket) {
    QV_LOG(Log::DEBUG, Log::Category::Default, "Incoming QVCP Service Connection");
    const ServiceSocketLimits bounds = limits();
    // The credentials are read now: the queued authentication may run after
    // the peer has gone, and must still know who it was.
    const uint32_t uid = socket.getPeerUid();
    {
        std::lock_guard<std::mutex> lock(listMutex);
        const std::string refused = admission(uid, bounds.maxPerUser);
        if (!refused.empty()) {
            QvcpServiceAuth::logRefusal(
                refused.c_str(), uid,
                StringUtil::sprintf(
                    "Refusing local QVCP connection (uid=%u, pid=%d): %s", uid, socket.getPeerPid(),
                    refused == "descriptor reserve" ? "descriptors are kept for the server link"
                                                    : "too many open connections of this user"));
            return nullptr;  // the socket closes
        }
    }
    auto* connection = new ServiceConnection(&manager, std::move(socket));
    connection->_uid = uid;
    manager.addConnection(connection);
    connection->_authTimer = WatcherPtr<EventWatcherTimer>(connection->_socket.getLoop().watchTimer(
        bounds.authTimeout,
        [connection, bounds](int) {
            if (connection->authenticated) return;
            QvcpServiceAuth::logRefusal(
                "authentication deadline", connection->_uid,
                StringUtil::sprintf(
                    "Closing local QVCP connection (uid=%u, pid=%d): not authenticated within "
                    "%g s",
                    connection->_uid, connection->getPeerPid(), bounds.authTimeout));
            connection->shutdown();
        },
        false, true));
    connection->setMaxPacketSize(bounds.maxPacketSize);
    connection->boundOutput(bounds.maxOutput, bounds.minWriteProgress);
    connection->setAuthCb(
        "service", [&router, connection, bounds](const std::string& type, QvcpRequest& request) {
            // Loop thread: the rest of a flood already read is dropped unlogged.
            if (connection->_closing) {
                connection->finish(request);
                return;
            }
            if (connection->pendingAuth.fetch_add(1) >= bounds.maxPendingAuth) {
                connection->pendingAuth.fetch_sub(1);
                connection->_closing = true;
                QV_LOG(Log::WARNING, Log::Category::Default,
                       "Closing local QVCP connection (uid=%u, pid=%d): more than %u "
                       "authentication requests waiting",
                       request.getPeerUid(), request.getPeerPid(), bounds.maxPendingAuth);
                connection->shutdown();
                connection->finish(request);
                return;
            }
            // Data that is no JSON (at most 64 KB before authentication)
            // is refused here, so every refusal closes the connection.
            try {
                request.getDataJson();
            } catch (const std::exception& e) {
                connection->pendingAuth.fetch_sub(1);
                connection->_closing = true;
                QV_LOG(Log::INFO, Log::Category::Default, "QvcpServiceAuth failed: %s (uid=%u, pid=%d)",
                       Qvcp::safeJsonWhat(e).c_str(), request.getPeerUid(), request.getPeerPid());
                connection->shutdown();
                connection->finish(request);
                return;
            }
            try {
                router.routeAuth(type, request);
            } catch (...) {
                connection->pendingAuth.fetch_sub(1);
                throw;
            }
        });
    connection->setRequestCompleteCb([&router](QvcpRequest& request) { router.route(request); });
    connection->setDisconnectCb([](QvcpConnection& closing) { disconnected(closing); });
    std::lock_guard<std::mutex> lock(listMutex);
    localConnections.push_back(connection);
    return connection;
}

void ServiceSocket::disconnected(QvcpConnection& connection) {
    if (auto* session = dynamic_cast<QvcpSession*>(connection.session.get())) {
        const std::string& service = session->service();
        if (service == "backup" || service == "policy") {
            // A connection replaced by a newer one of the same service leaves
            // the newer one marked connected.
            session->releaseIfCurrent(&connection, [&service] {
                std::string name = service;
                setServiceConnected(name, false);
                if (ProtocolClient* link = ServerLink::client())
                    link->send(QvcpPacket("QV." + service + ".disconnected", 1), true);
            });
        }
    }
    std::lock_guard<std::mutex> lock(listMutex);
    localConnections.remove(static_cast<ServiceConnection*>(&connection));
}

void ServiceSocket::setService(QvcpConnection& connection, const std::string& service) {
    std::lock_guard<std::mutex> lock(listMutex);
    for (ServiceConnection* entry : localConnections)
        if (entry == &connection) entry->_service = service;
}

void ServiceSocket::sendToService(const std::string& service, const QvcpPacket& packet) {
    bool sent = false;
    if (service == "backup" || service == "policy") {
        // The map, not the list: a replaced connection stays listed until it
        // has closed.
        sent = QvcpSession::withRegistered(service, [&packet](QvcpConnection* connection) {
            if (!connection) return;
            std::lock_guard<std::mutex> lock(sendMutex);
            connection->send(packet);
        });
    } else {
        std::lock_guard<std::mutex> lock(listMutex);
        auto it = std::find_if(localConnections.begin(), localConnections.end(),
                               [&service](ServiceConnection* entry) { return entry->_service == service; });
        if (it != localConnections.end()) {
            std::lock_guard<std::mutex> sendLock(sendMutex);
            (*it)->send(packet);
            sent = true;
        }
    }
    if (!sent)
        throw Qvcp::exception(Qvcp::STATUS_SERVICE_UNAVAILABLE,
                              "Cannot send message to service " + service + " (not connected)");
}

void ServiceSocket::shutdownLater(QvcpConnection* connection, uint64_t serial) {
    ConnectionManager* manager = connection->getManager();
    manager->spoolAsyncCallback([connection, serial] {
        // On the loop thread a listed connection cannot be deleted under us.
        {
            std::lock_guard<std::mutex> lock(listMutex);
            if (!listed(connection, serial)) return;
        }
        connection->shutdown();
    });
}

size_t ServiceSocket::count() {
    std::lock_guard<std::mutex> lock(listMutex);
    return localConnections.size();
}
