#pragma once

#include "Socket/Qvcp/QvcpConnection.h"
#include "Util/EventWatcherTimer.h"
#include "Util/WatcherPtr.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class ConnectionManager;
class QvcpPacket;
class QvcpRouter;
class Socket;

// Memory bounds of the local socket, which admits any local user as "cli".
struct ServiceSocketLimits {
    // Largest command or data part once authenticated ("qvcp_local_max_packet").
    size_t maxPacketSize = 16u << 20;
    // Authentication requests of one connection waiting for a worker; one
    // more closes the connection.
    unsigned maxPendingAuth = 4;
    // Output waiting for a peer that does not read; past it the connection
    // is closed. Room for two answers of the largest size.
    size_t maxOutput = 32u << 20;
    // Bytes a reading peer must take within each write time-out (60 s).
    size_t minWriteProgress = 64u << 10;
    // Seconds a connection may stay unauthenticated.
    double authTimeout = 5;
    // Open connections of one user (root excepted); more are closed at once.
    size_t maxPerUser = 32;
};

// A connection accepted on a local socket.
//
// Threads and ownership: as QvcpConnection (its ConnectionManager deletes it
// on the loop thread). pendingAuth and serial() may be used from any thread;
// the service name is guarded by the local connection list's lock.
class ServiceConnection : public QvcpConnection {
public:
    ServiceConnection(ConnectionManager* manager, Socket&& socket);
    ~ServiceConnection() override;

    // Unique for the process's life, so that a connection handed to the loop
    // thread is not mistaken for a later one at the same address.
    uint64_t serial() const { return _serial; }
    // The peer's user id, read at accept.
    uint32_t uid() const { return _uid; }

    // Loop thread, before output is queued.
    void boundOutput(size_t maxOutput, size_t minWriteProgress);

    // Set once "auth" succeeded; the authentication deadline looks at it.
    std::atomic<bool> authenticated{false};
    std::atomic<unsigned> pendingAuth{0};
    // Several "auth" packets of one connection may be handled at once, on
    // different workers: its session is made under this lock.
    std::mutex sessionMutex;

private:
    friend class ServiceSocket;
    const uint64_t _serial;
    uint32_t _uid = uint32_t(-1);
    std::string _service;
    // Loop thread; destroyed with the connection there.
    WatcherPtr<EventWatcherTimer> _authTimer;
    // Loop thread: too many authentication requests were waiting.
    bool _closing = false;
};

// The process-wide state of the local service socket: the list of accepted
// connections, the accept and disconnect handlers and the sends to a named
// service.
//
// Threads: accept() and sendToService() run on the loop thread; the
// disconnect handler runs where the connection ends (loop thread or a
// job-queue thread); shutdownLater() and setService() may be called from any
// thread. The list has its own lock; sends are serialised by the send lock.
class ServiceSocket {
public:
    ServiceSocket() = delete;

    // Before the first connection is accepted.
    static void setLimits(const ServiceSocketLimits& limits);
    static ServiceSocketLimits limits();

    // Makes the connection of an accepted socket under manager: "service"
    // authentication through router.routeAuth, then router.route, and the
    // disconnect handler; it is closed if not authenticated in time. Null
    // (the socket closed, a refusal logged) when the peer's user already has
    // its number of connections open, or when local connections would leave
    // too few descriptors (a quarter of the limit, at least 128) for the
    // server link and the rest. Loop thread.
    static ServiceConnection* accept(ConnectionManager& manager, QvcpRouter& router, Socket&& socket);

    // Marks "backup" and "policy" as gone and tells the panel server, unless
    // a newer connection of the service has taken over; then drops the
    // connection from the list.
    static void disconnected(QvcpConnection& connection);

    // Sends packet to the connected service: "backup" and "policy" to the
    // connection of the service map, others to the first listed connection
    // authenticated as service. Throws Qvcp::exception 503 "Cannot send
    // message to service <service> (not connected)". Loop thread.
    static void sendToService(const std::string& service, const QvcpPacket& packet);

    // Records the service a listed connection authenticated as. Any thread.
    static void setService(QvcpConnection& connection, const std::string& service);

    // Shuts connection down on its manager's loop thread, if by then the
    // connection with this serial is still listed. Any thread.
    static void shutdownLater(QvcpConnection* connection, uint64_t serial);

    // Listed connections.
    static size_t count();
};
