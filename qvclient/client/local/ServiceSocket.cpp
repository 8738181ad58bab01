#include "client/local/ServiceSocket.h"

#include "Socket/ConnectionManager.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Socket.h"
#include "Util/EventLoop.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/link/ServerLink.h"
#include "client/local/CliHandler.h"
#include "client/local/RefusalLog.h"
#include "client/local/ServiceRegistry.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace {

std::mutex listMutex;
std::list<ServiceConnection*> localConnections;

std::mutex sendMutex;

// Output waiting for ordinary users' connections, per user and in all,
// kept by their output queues as it changes: a packet's admission reads two
// counters instead of walking every connection. The per-user counters are
// made at accept, under listMutex, and kept for the process's life (one per
// local user that ever connected).
const ChunkQueue::Tally allUsersOutput = std::make_shared<std::atomic<size_t>>(0);
std::map<uint32_t, ChunkQueue::Tally> userOutputs;
// The same for the requests each ordinary user has in flight.
std::map<uint32_t, std::shared_ptr<ServiceConnection::UserReads>> userReads;

// A local user may refuse itself as fast as it can connect.
RefusalLog refusals(std::chrono::seconds(10));

std::mutex limitsMutex;
ServiceSocketLimits currentLimits;
std::shared_ptr<LocalBudget> currentBudget =
    std::make_shared<LocalBudget>(currentLimits.userBudget, currentLimits.totalBudget);

// Descriptors the local connections leave to everything else.
size_t descriptorReserve(size_t limit) {
    return std::max<size_t>(128, limit / 4);
}

// Empty when a connection of uid may be added; else the refusal's kind.
// reserved: the service account's connection was let into the privileged
// reserve to authenticate its daemon. Caller holds listMutex.
const char* admission(uint32_t uid, bool privileged, bool serviceAccount, const ServiceSocketLimits& bounds,
                      bool& reserved) {
    reserved = false;
    size_t max = bounds.descriptorLimit;
    rlimit limit{};
    if (max == 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        max = size_t(limit.rlim_cur);
    const size_t reserve = descriptorReserve(max);
    const size_t privilegedMax = max > reserve ? max - reserve : 0;
    const size_t ordinaryMax =
        privilegedMax > bounds.privilegedReserve ? privilegedMax - bounds.privilegedReserve : 0;
    const size_t open = localConnections.size();
    // An authenticated daemon is not its user's: only the connections
    // before that count against the user's cap.
    size_t own = 0, waitingInReserve = 0;
    for (ServiceConnection* entry : localConnections) {
        if (entry->uid() != uid || entry->daemon) continue;
        ++own;
        if (entry->reserved()) ++waitingInReserve;
    }
    const char* refused = "";
    if (max != 0 && open >= (privileged ? privilegedMax : ordinaryMax))
        refused = "descriptor reserve";
    else if (!privileged && own >= bounds.maxPerUser)
        refused = "too many connections";
    if (!*refused || !serviceAccount) return refused;
    if ((max == 0 || open < privilegedMax) && waitingInReserve < bounds.serviceReserveSlots) {
        reserved = true;
        return "";
    }
    return refused;
}

// The packets each ordinary user began in the current turn of a loop,
// counted by the loop's thread. Each thread's own, destroyed at its exit;
// one entry per local user that sent on that thread's loop.
struct TurnCount {
    const EventLoop* loop = nullptr;
    uint64_t turn = 0;
    size_t packets = 0;
};
thread_local std::unordered_map<uint32_t, TurnCount> turnCounts;

// The deadline timer's first turn: whichever deadline may come first.
double firstCheck(const ServiceSocketLimits& bounds) {
    return std::min(bounds.authTimeout, bounds.idleTimeout);
}

double monotonicNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ServiceConnection::ServiceConnection(ConnectionManager* manager, Socket&& socket, const Peer& peer)
    : QvcpConnection(manager, std::move(socket)), _peer(peer) {}

ServiceConnection::~ServiceConnection() {
    // A manager that goes first deletes its connections without their
    // disconnect handler: no pointer to this one may stay listed, nor wait
    // for a command-line answer.
    CliHandler::connectionClosed(*this);
    std::lock_guard<std::mutex> lock(listMutex);
    localConnections.remove(this);
}

void ServiceConnection::setDaemon() {
    // A daemon's output is its own, no user's.
    _socket.tallyOutput(nullptr);
    daemon = true;
}

size_t ServiceConnection::ioRead(const uint8_t* data, size_t length, bool bufferFull) {
    _lastRead = monotonicNow();
    // A connection being closed is not parsed again: what it still sends is
    // dropped unread and unlogged.
    if (_closing) return length;
    // The bytes stay in the socket's buffer until the user's turn comes.
    if (pauseForUser(_bounds)) return 0;
    const size_t used = QvcpConnection::ioRead(data, length, bufferFull);
    _windowBytes += used;
    // What was left unread waits for the user's turn, or for the answer to
    // the authentication the connection's held packets wait behind.
    if (_paused || _deferred || _heldFull) return used;
    if (used == 0 && bufferFull) {
        // A full buffer that frames nothing (bytes that are no packet): the
        // stream is dropped here, through the refusal log, instead of by the
        // socket with a line of its own for every connection.
        if (!_closing) {
            _closing = true;
            closeWith("bad packet", "no packet in a full read buffer");
        }
        return length;
    }
    return used;
}

void ServiceConnection::packetFailed(const std::string& what, bool closing) {
    // The stream is being dropped: what is still read of it is discarded.
    if (closing) _closing = true;
    ServiceSocket::logRefusal(
        "bad packet", uid(),
        StringUtil::sprintf("Error while processing Qvcp Packet: %s (uid=%u, pid=%d)",
                            ServiceSocket::shownCommand(what).c_str(), uid(), getPeerPid()),
        Log::WARNING);
}

void ServiceConnection::closeWith(const char* kind, const std::string& why) {
    _closing = true;
    ServiceSocket::logRefusal(kind, uid(),
                              StringUtil::sprintf("Closing local QVCP connection (uid=%u, pid=%d): %s", uid(),
                                                  getPeerPid(), why.c_str()));
    shutdown();
}

void ServiceConnection::checkDeadline(const ServiceSocketLimits& bounds) {
    const double now = monotonicNow();
    if (!authenticated) {
        // An authentication request read in time meets the deadline, however
        // long it then waits for a worker: a busy worker must not cost root
        // its CLI. A refused one closes the connection.
        if (pendingAuth > 0 && now - _accepted < bounds.authTimeout + bounds.authAnswerTimeout) {
            _deadlineTimer->set(firstCheck(bounds));
            return;
        }
        // Bytes still unread were sent in time, whether the kernel still
        // holds them or they wait in the connection's buffer for its user's
        // turn: a loop slowed by other users' floods must not cost this one
        // its login.
        if (now - _accepted < bounds.authTimeout + bounds.authAnswerTimeout &&
            (_socket.unreadBytes() > 0 || _socket.bufferedBytes() > 0)) {
            _deadlineTimer->set(1);
            return;
        }
        if (now - _accepted < bounds.authTimeout) {
            _deadlineTimer->set(bounds.authTimeout - (now - _accepted));
            return;
        }
        closeWith("authentication deadline",
                  StringUtil::sprintf(
                      "not authenticated within %g s",
                      pendingAuth > 0 ? bounds.authTimeout + bounds.authAnswerTimeout : bounds.authTimeout));
        return;
    }
    if (_privileged || daemon) return;
    double next = bounds.idleTimeout;
    // A byte now and then keeps the connection from being idle, but not a
    // packet from growing too slowly while it holds its share of the budget.
    if (_inPacket) {
        const double spent = now - _windowStart;
        if (spent >= bounds.readProgressInterval) {
            if (_windowBytes < bounds.minReadProgress) {
                closeWith("slow packet", StringUtil::sprintf("a packet grew by %zu bytes in %g s",
                                                             _windowBytes, bounds.readProgressInterval));
                return;
            }
            _windowStart = now;
            _windowBytes = 0;
            next = bounds.readProgressInterval;
        } else {
            next = bounds.readProgressInterval - spent;
        }
    }
    const double idle = now - _lastRead;
    if (idle < bounds.idleTimeout) {
        _deadlineTimer->set(std::min(next, bounds.idleTimeout - idle));
        return;
    }
    // A command waiting for the panel's answer keeps its client until its
    // time-out, which is bounded; after that the idle deadline applies.
    if (const double until = CliHandler::router().pendingUntil(id()); until > 0) {
        _deadlineTimer->set(std::min(next, std::max(until - now, 0.0) + 1));
        return;
    }
    closeWith("idle", StringUtil::sprintf("idle for %g s", bounds.idleTimeout));
}

bool ServiceConnection::admit(QvcpRequest& request, const ServiceSocketLimits& bounds) {
    const size_t cmd = request.getDeclaredCmdLength(), data = request.getDeclaredDataLength();
    const size_t bound = packetBound;
    if (bound && (cmd > bound || data > bound)) {
        closeWith("packet too large",
                  StringUtil::sprintf("packet too large for its service (command %zu bytes, data %zu bytes)",
                                      cmd, data));
        return false;
    }
    if (_privileged || daemon) return true;
    if (authenticated && cmd + data > 0) {
        // The progress of this packet is checked from now on.
        _inPacket = true;
        _windowStart = monotonicNow();
        _windowBytes = 0;
        _deadlineTimer->set(std::min(bounds.readProgressInterval, bounds.idleTimeout));
    }
    // cmd and data are below 2^32 each: no sum here can wrap.
    const size_t cost =
        cmd + data + (request.getFormat() == QvcpPacket::JSON ? data * ServiceSocketLimits::PARSE_COST : 0);
    // Two counters, not a walk: a packet costs the same however many
    // connections other users keep open.
    const size_t userOutput = _userOutput ? _userOutput->load(std::memory_order_relaxed) : 0;
    const size_t totalOutput = allUsersOutput->load(std::memory_order_relaxed);
    std::shared_ptr<void> hold = ServiceSocket::budget()->take(uid(), cost, userOutput, totalOutput);
    if (!hold) {
        closeWith(
            "memory budget",
            StringUtil::sprintf("a packet of %zu bytes would pass the memory budget of local users", cost));
        return false;
    }
    request.keepUntilDestroyed(std::move(hold));
    if (_userReads && authenticated) {
        // Counted until the request is finished, whoever finishes it.
        std::shared_ptr<UserReads> reads = _userReads;
        reads->inFlight.fetch_add(1);
        const size_t resume = bounds.maxUserRequests / 2;
        request.keepUntilFinished(
            std::shared_ptr<void>(reads.get(), [reads, resume](void*) { reads->finished(resume); }));
    }
    return true;
}

bool ServiceConnection::pauseForUser(const ServiceSocketLimits& bounds) {
    if (!_userReads || !authenticated || daemon || _closing || bounds.maxUserRequests == 0) return false;
    if (_userReads->inFlight.load() < bounds.maxUserRequests) return false;
    std::lock_guard<std::mutex> lock(_userReads->mutex);
    // A request finished since: none may be left to wake this one.
    if (_userReads->inFlight.load() <= bounds.maxUserRequests / 2) return false;
    if (!_paused) {
        _paused = true;
        _socket.wantRead(false);
        _userReads->paused.emplace_back(getManager()->post(), id());
    }
    return true;
}

bool ServiceConnection::readMore() {
    return !holdForAuth(_bounds) && !pauseForUser(_bounds) && takeTurn(_bounds);
}

bool ServiceConnection::holdForAuth(const ServiceSocketLimits& bounds) {
    if (!_authWaiting || _closing || _held.size() < bounds.maxHeldPackets) return false;
    // Its packets past the bound stay unread (in the kernel, at no cost to
    // the agent) until the answer releases the held ones: none is lost and
    // none is refused.
    if (!_heldFull) {
        _heldFull = true;
        _socket.wantRead(false);
    }
    return true;
}

void ServiceConnection::resumeReading() {
    if (!_paused) return;
    _paused = false;
    // The wait was the user's, not a slow peer's.
    _windowStart = monotonicNow();
    _windowBytes = 0;
    if (!_deferred && !_heldFull) _socket.wantRead(true);
}

bool ServiceConnection::takeTurn(const ServiceSocketLimits& bounds) {
    if (!_userReads || daemon || _closing || bounds.userTurnPackets == 0) return true;
    const EventLoop& loop = _socket.getLoop();
    TurnCount& count = turnCounts[uid()];
    if (count.loop != &loop || count.turn != loop.turn()) count = TurnCount{&loop, loop.turn(), 0};
    if (count.packets < bounds.userTurnPackets) {
        ++count.packets;
        return true;
    }
    if (!_deferred) {
        _deferred = true;
        _socket.wantRead(false);
        // Spooled to this loop, it runs in a later turn; dropped once the
        // connection has gone.
        getManager()->post()->post(
            id(), [](Connection& open) { static_cast<ServiceConnection&>(open).nextTurn(); });
    }
    return false;
}

void ServiceConnection::nextTurn() {
    if (!_deferred) return;
    _deferred = false;
    if (!_paused && !_heldFull) _socket.wantRead(true);
}

void ServiceConnection::UserReads::finished(size_t resume) {
    if (inFlight.fetch_sub(1) - 1 > resume) return;
    std::vector<std::pair<std::shared_ptr<ConnectionPost>, uint64_t>> waking;
    {
        std::lock_guard<std::mutex> lock(mutex);
        waking.swap(paused);
    }
    for (auto& [owner, id] : waking)
        owner->post(id, [](Connection& open) { static_cast<ServiceConnection&>(open).resumeReading(); });
}

void ServiceConnection::refused(QvcpRequest& request, const std::string& why,
                                const ServiceSocketLimits& bounds) {
    ServiceSocket::logRefusal(
        "refused command", uid(),
        StringUtil::sprintf("Refused local QVCP command (uid=%u, pid=%d): %s", uid(), getPeerPid(),
                            ServiceSocket::shownCommandText(why, request.getCmd()).c_str()));
    countRefusal(bounds);
    // Last: finishing the last request of a closed connection ends it.
    finish(request);
}

void ServiceConnection::countRefusal(const ServiceSocketLimits& bounds) {
    if (++_refused >= bounds.maxRefusedCommands && !_closing) {
        _closing = true;
        closeWith("refused commands", StringUtil::sprintf("%u commands refused", _refused));
    }
}

void ServiceSocket::setLimits(const ServiceSocketLimits& limits) {
    std::lock_guard<std::mutex> lock(limitsMutex);
    currentLimits = limits;
    currentBudget = std::make_shared<LocalBudget>(limits.userBudget, limits.totalBudget);
}

ServiceSocketLimits ServiceSocket::limits() {
    std::lock_guard<std::mutex> lock(limitsMutex);
    return currentLimits;
}

std::shared_ptr<LocalBudget> ServiceSocket::budget() {
    std::lock_guard<std::mutex> lock(limitsMutex);
    return currentBudget;
}

void ServiceConnection::authRequested(QvcpRouter& router, const ServiceSocketLimits& bounds,
                                      const std::string& type, QvcpRequest& request) {
    _inPacket = false;
    // Loop thread: the rest of a flood already read is dropped unlogged.
    if (_closing) {
        finish(request);
        return;
    }
    if (holdBehindAuth(request, bounds)) return;
    // Only JSON authenticates: anything else is refused here, so every
    // refusal closes the connection and no request waits unanswered.
    if (request.getFormat() != QvcpPacket::JSON) {
        _closing = true;
        closeWith("bad authentication", "the authentication request is binary, not JSON");
        finish(request);
        return;
    }
    if (pendingAuth.fetch_add(1) >= bounds.maxPendingAuth) {
        pendingAuth.fetch_sub(1);
        _closing = true;
        closeWith("bad authentication",
                  StringUtil::sprintf("more than %u authentication requests waiting", bounds.maxPendingAuth));
        finish(request);
        return;
    }
    // Data that is no JSON (at most 64 KB before authentication)
    // is refused here, so every refusal closes the connection.
    try {
        request.getDataJson();
    } catch (const std::exception& e) {
        pendingAuth.fetch_sub(1);
        _closing = true;
        ServiceSocket::logRefusal(
            "bad authentication", uid(),
            StringUtil::sprintf("QvcpServiceAuth failed: %s (uid=%u, pid=%d)",
                                ServiceSocket::shownCommand(Qvcp::safeJsonWhat(e)).c_str(), uid(),
                                getPeerPid()));
        shutdown();
        finish(request);
        return;
    }
    try {
        router.routeAuth(type, request);
    } catch (...) {
        pendingAuth.fetch_sub(1);
        throw;
    }
    // Its answer comes back through authAnswered(), always later on this
    // thread.
    _authWaiting = true;
}

void ServiceConnection::requestComplete(QvcpRouter& router, const ServiceSocketLimits& bounds,
                                        QvcpRequest& request) {
    _inPacket = false;
    // The rest of what a closed connection had sent is dropped unread.
    if (_closing) {
        finish(request);
        return;
    }
    if (holdBehindAuth(request, bounds)) return;
    // Every local command takes JSON: anything else is refused here, counted
    // and logged once in a while, instead of failing in its handler with a
    // log line per packet.
    // The command-line client waits for its answer: it is told at once.
    const bool cli = request.getCmd() == "cli.execute";
    if (request.getFormat() != QvcpPacket::JSON) {
        if (cli) CliCmdRouter::answerMalformed(request, "the data is binary, not JSON");
        refused(request, "binary packet for " + request.getCmd(), bounds);
        return;
    }
    // A command-line command is parsed on its job thread, in its user's
    // turn: the loop thread only reads. Its handler's failure is answered,
    // logged and counted as any failed command.
    if (!cli) {
        try {
            request.getDataJson();
        } catch (const std::exception& e) {
            refused(request, "data of " + request.getCmd() + " is no JSON: " + Qvcp::safeJsonWhat(e), bounds);
            return;
        }
    }
    std::string refusal;
    try {
        router.route(request);
        return;
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    refused(request, refusal, bounds);
}

namespace {

// True when a connection of the peer may be added; else logs the refusal.
bool admitted(const ServiceConnection::Peer& peer, bool privileged, bool serviceAccount,
              const ServiceSocketLimits& bounds, bool& reserved) {
    std::lock_guard<std::mutex> lock(listMutex);
    const std::string refused = admission(peer.uid, privileged, serviceAccount, bounds, reserved);
    if (refused.empty()) return true;
    ServiceSocket::logRefusal(
        refused.c_str(), peer.uid,
        StringUtil::sprintf("Refusing local QVCP connection (uid=%u, pid=%d): %s", peer.uid, peer.pid,
                            refused == "descriptor reserve" ? "descriptors are kept for the server link"
                                                            : "too many open connections of this user"));
    return false;
}

}  // namespace

ServiceConnection* ServiceSocket::accept(ConnectionManager& manager, QvcpRouter& router, Socket&& socket) {
    QV_LOG(Log::DEBUG, Log::Category::Default, "Incoming QVCP Service Connection");
    const ServiceSocketLimits bounds = limits();
    // The credentials are read now: the queued authentication may run after
    // the peer has gone, and must still know who it was.
    ServiceConnection::Peer peer;
    peer.pid = socket.getPeerPid();
    peer.uid = socket.getPeerUid();
    peer.gid = socket.getPeerGid();
    // The service account is exempt only for its daemon's session: until a
    // connection has authenticated as "policy" it is an ordinary user's.
    const bool privileged = peer.uid == 0;
    const bool serviceAccount = bounds.serviceUid != uint32_t(-1) && peer.uid == bounds.serviceUid;
    bool reserved = false;
    if (!admitted(peer, privileged, serviceAccount, bounds, reserved)) return nullptr;  // the socket closes

    auto* connection = new ServiceConnection(&manager, std::move(socket), peer);
    connection->_privileged = privileged;
    connection->_serviceAccount = serviceAccount;
    connection->_reserved = reserved;
    connection->_router = &router;
    connection->_bounds = bounds;
    if (!privileged) {
        std::lock_guard<std::mutex> lock(listMutex);
        ChunkQueue::Tally& own = userOutputs[peer.uid];
        if (!own) own = std::make_shared<std::atomic<size_t>>(0);
        connection->_userOutput = own;
        std::shared_ptr<ServiceConnection::UserReads>& reads = userReads[peer.uid];
        if (!reads) reads = std::make_shared<ServiceConnection::UserReads>();
        connection->_userReads = reads;
        connection->_socket.tallyOutput(own, allUsersOutput);
    }
    connection->_accepted = connection->_lastRead = monotonicNow();
    manager.addConnection(connection);
    connection->_deadlineTimer = WatcherPtr<EventWatcherTimer>(connection->_socket.getLoop().watchTimer(
        firstCheck(bounds), [connection, bounds](int) { connection->checkDeadline(bounds); }, false, true));
    // The socket's own lines about its peer go through the refusal log too.
    connection->_socket.setFaultLog([peer](Log::level_t level, const char* kind, const std::string& line) {
        logRefusal(kind, peer.uid,
                   StringUtil::sprintf("%s (uid=%u, pid=%d)", line.c_str(), peer.uid, peer.pid), level);
    });
    connection->setMaxPacketSize(bounds.maxPacketSize);
    connection->boundOutput(bounds.maxOutput, bounds.minWriteProgress);
    connection->setAdmitCb(
        [connection, bounds](QvcpRequest& request) { return connection->admit(request, bounds); });
    connection->setAuthCb("service",
                          [&router, connection, bounds](const std::string& type, QvcpRequest& request) {
                              connection->authRequested(router, bounds, type, request);
                          });
    connection->setRequestCompleteCb([&router, connection, bounds](QvcpRequest& request) {
        connection->requestComplete(router, bounds, request);
    });
    connection->setDisconnectCb([](QvcpConnection& closing) { disconnected(closing); });
    std::lock_guard<std::mutex> lock(listMutex);
    localConnections.push_back(connection);
    return connection;
}

void ServiceSocket::disconnected(QvcpConnection& connection) {
    // A pending command-line answer must not outlive its connection.
    CliHandler::connectionClosed(connection);
    // Only "backup" and "policy" are in the service map. A connection
    // replaced by a newer one of the same service leaves the newer one
    // marked connected.
    ServiceRegistry::releaseIfCurrent(&connection, [](const std::string& service) {
        std::string name = service;
        setServiceConnected(name, false);
        if (ProtocolClient* link = ServerLink::client())
            link->send(QvcpPacket("QV." + service + ".disconnected", 1), true);
    });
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
        sent = ServiceRegistry::withRegistered(service, [&packet](QvcpConnection* connection) {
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
    connection->getManager()->post()->post(
        serial, [](Connection& open) { static_cast<QvcpConnection&>(open).shutdown(); });
}

void ServiceSocket::logRefusal(const char* kind, uint32_t uid, const std::string& line, Log::level_t level,
                               const char* file, unsigned sourceLine) {
    // The file's name, as the log's other lines show it.
    if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
    for (const std::string& l : refusals.admit(std::string(kind) + ", uid=" + std::to_string(uid), line))
        Log::logAt(level, Log::Category::Default, file, sourceLine, l);
}

void ServiceSocket::commandFailed(QvcpRequest& request, const std::string& logLine) {
    auto* local = dynamic_cast<ServiceConnection*>(request.getQvcpConnection());
    const uint32_t uid = local ? local->uid() : request.getPeerUid();
    if (!logLine.empty()) logRefusal("failed command", uid, logLine, Log::ERR);
    if (local) local->countRefusalLater();
}

void ServiceConnection::countRefusalLater() {
    if (_socket.getLoop().isLoopThread()) {
        countRefusal(ServiceSocket::limits());
        return;
    }
    // The count belongs to the loop thread; the connection may be gone by
    // the time it runs there.
    getManager()->post()->post(id(), [](Connection& open) {
        static_cast<ServiceConnection&>(open).countRefusal(ServiceSocket::limits());
    });
}

void ServiceConnection::handlerFailed(QvcpRequest& request, Log::level_t level, const std::string& message,
                                      const std::string& trace) {
    if (_privileged || daemon) {
        QvcpConnection::handlerFailed(request, level, message, trace);
        return;
    }
    ServiceSocket::logRefusal(
        "failed command", uid(),
        StringUtil::sprintf("%s (uid=%u, pid=%d)", message.c_str(), uid(), getPeerPid()),
        std::max(level, Log::WARNING));
    countRefusalLater();
}

void ServiceSocket::commandTimedOut(ConnectionPost* owner, uint64_t connection, uint32_t uid,
                                    const std::string& logLine) {
    logRefusal("timed out command", uid, logLine, Log::WARNING);
    // Counted on the connection's own loop, if it is still open there.
    if (owner)
        owner->post(connection, [](Connection& open) {
            if (auto* local = dynamic_cast<ServiceConnection*>(&open))
                local->countRefusal(ServiceSocket::limits());
        });
}

std::string ServiceSocket::shownCommand(const std::string& cmd) {
    std::string out;
    for (char c : cmd) {
        const std::string piece = StringUtil::hexEscapeNonPrintable(std::string(1, c));
        if (out.size() + piece.size() > MAX_SHOWN_COMMAND) return out + "...";
        out += piece;
    }
    return out;
}

std::string ServiceSocket::shownCommandText(const std::string& text, const std::string& cmd) {
    const size_t at = cmd.empty() ? std::string::npos : text.find(cmd);
    if (at == std::string::npos) return shownCommand(text);
    return StringUtil::hexEscapeNonPrintable(text.substr(0, at)) + shownCommand(cmd) +
           shownCommand(text.substr(at + cmd.size()));
}

void ServiceSocket::setRefusalClock(LogRateLimit::Clock clock) {
    refusals.setClock(clock ? std::move(clock) : RefusalLog::Clock(&std::chrono::steady_clock::now));
}

bool ServiceSocket::privilegedLane(const QvcpRequest& request) {
    const auto* local = dynamic_cast<const ServiceConnection*>(request.getQvcpConnection());
    return local && (local->privileged() || local->serviceAccount());
}

size_t ServiceSocket::count() {
    std::lock_guard<std::mutex> lock(listMutex);
    return localConnections.size();
}

void ServiceSocket::makePrivateDirectory(const std::string& path, gid_t group) {
    auto fail = [&path](const std::string& why) {
        return std::runtime_error("Private socket directory " + path + ": " + why);
    };
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos || slash + 1 == trimmed.size()) throw fail("not an absolute path");
    const std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string name = trimmed.substr(slash + 1);
    const int up = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up == -1) throw fail(parent + ": " + strerror(errno));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd != -1) ::close(fd);
        }
    } upGuard{up};
    struct stat st {};
    if (::fstat(up, &st) != 0) throw fail(parent + ": " + strerror(errno));
    // Whoever can change the directory above could swap ours for another.
    if (st.st_uid != 0 || (!(st.st_mode & S_ISVTX) && (st.st_mode & (S_IWGRP | S_IWOTH))))
        throw fail(parent + " can be changed by an account other than root");
    const bool made = ::mkdirat(up, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) throw fail(strerror(errno));
    const int fd = ::openat(up, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) throw fail(errno == ENOTDIR || errno == ELOOP ? "not a directory" : strerror(errno));
    Closer guard{fd};
    if (::fstat(fd, &st) != 0) throw fail(strerror(errno));
    if (st.st_uid != 0) throw fail("not owned by root");
    if (made) {
        if (::fchown(fd, 0, group) != 0 || ::fchmod(fd, 0750) != 0) throw fail(strerror(errno));
        return;
    }
    // A directory found there is taken as it is, never changed: the path
    // may name one that serves others as well.
    if (st.st_gid != group || (st.st_mode & 0027) != 0)
        throw fail(StringUtil::sprintf("mode %04o, group %u: not one only root and group %u can enter",
                                       unsigned(st.st_mode & 07777), unsigned(st.st_gid), unsigned(group)));
}

bool ServiceConnection::holdBehindAuth(QvcpRequest& request, const ServiceSocketLimits& bounds) {
    if (!_authWaiting) return false;
    // Until the answer, every packet may be meant for after it: none is
    // taken as another authentication, none is lost.
    const bool auth = request.getCmd() == "auth";
    if (auth) ++_heldAuths;
    if (_held.size() >= bounds.maxHeldPackets || (auth && _heldAuths >= bounds.maxPendingAuth)) {
        _closing = true;
        closeWith(
            "bad authentication",
            auth ? StringUtil::sprintf("more than %u authentication requests waiting", bounds.maxPendingAuth)
                 : StringUtil::sprintf("more than %u packets waiting for the authentication",
                                       bounds.maxHeldPackets));
        finish(request);
        return true;
    }
    _held.push_back(&request);
    return true;
}

void ServiceConnection::releaseHeld(bool accepted) {
    _authWaiting = false;
    _heldAuths = 0;
    if (!accepted) _closing = true;
    std::vector<QvcpRequest*> held;
    held.swap(_held);
    // Finishing the last request of a closed connection ends it: the
    // manager deletes it later on this thread, so the loop may go on.
    for (QvcpRequest* request : held) {
        if (!_closing && !request->isAborted())
            requestComplete(*_router, _bounds, *request);
        else
            finish(*request);
    }
    // The packets left unread behind the held ones are read now (a refused
    // connection drops them unread).
    if (_heldFull) {
        _heldFull = false;
        if (!_closing && !_paused && !_deferred) _socket.wantRead(true);
    }
}

void ServiceConnection::authAnswered(bool accepted) {
    // Held requests keep the connection open; without any it may have gone.
    getManager()->post()->post(
        id(), [accepted](Connection& open) { static_cast<ServiceConnection&>(open).releaseHeld(accepted); });
}
