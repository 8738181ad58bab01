#pragma once

#include "Socket/Qvcp/QvcpConnection.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/LogRateLimit.h"
#include "Util/WatcherPtr.h"
#include "client/local/LocalBudget.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ConnectionManager;
class ConnectionPost;
class QvcpPacket;
class QvcpRequest;
class QvcpRouter;
class Socket;

// Bounds of the local socket, which admits any local user as "cli". Root
// (the CLI, the backup relay) and the service account's policy session are
// kept to the per-connection bounds only.
struct ServiceSocketLimits {
    // Largest command or data part once authenticated ("qvcp_local_max_packet").
    size_t maxPacketSize = 16u << 20;
    // The same for a connection authenticated as "cli": its commands are a
    // few words.
    size_t cliMaxPacketSize = 64u << 10;
    // Authentication requests of one connection waiting for a worker; one
    // more closes the connection.
    unsigned maxPendingAuth = 4;
    // Packets of one connection that wait, in order, for its authentication
    // to be answered; the connection's further packets are read only once
    // the answer has released them.
    unsigned maxHeldPackets = 64;
    // Output waiting for a peer that does not read; past it the connection
    // is closed. Room for two answers of the largest size.
    size_t maxOutput = 32u << 20;
    // Bytes a reading peer must take within each write time-out (60 s).
    size_t minWriteProgress = 64u << 10;
    // Seconds a connection may take to send its authentication request.
    double authTimeout = 5;
    // Seconds a request read in time may then wait for its answer; past
    // them the connection is closed all the same.
    double authAnswerTimeout = 30;
    // Seconds a "cli" connection of an ordinary user may stay silent with no
    // command waiting for the panel's answer.
    double idleTimeout = 300;
    // A packet being read must grow by this many bytes (or be complete)
    // within each interval, so that no one holds its budget by trickling it.
    size_t minReadProgress = 64u << 10;
    double readProgressInterval = 60;
    // Open connections of one ordinary user; more are closed at once.
    size_t maxPerUser = 32;
    // Memory the connections of one ordinary user, and of all of them, may
    // make the worker hold: packets being read, their parsed data (counted
    // at PARSE_COST times the JSON text) and answers left unread. A packet
    // past it closes its connection.
    size_t userBudget = 64u << 20;
    size_t totalBudget = 256u << 20;
    // Requests of one ordinary user read and not yet finished, over all its
    // authenticated connections: past it the loop reads none of them until
    // half have finished, so that a user's flood takes no more of the loop
    // than its turns on the job threads let it, and other users' packets are
    // read meanwhile.
    size_t maxUserRequests = 32;
    // Packets the connections of one ordinary user may begin to read in one
    // turn of their loop; the rest wait for the next turn. A turn over many
    // users' floods stays short, and a user who sends one packet is read in
    // the next turn whatever the others send. 0: no share.
    size_t userTurnPackets = 32;
    // Refused commands (unknown, or another service's) after which a
    // connection is closed.
    unsigned maxRefusedCommands = 5;
    // The descriptor limit the reserves are taken from; 0 reads
    // RLIMIT_NOFILE.
    size_t descriptorLimit = 0;
    // Descriptors past the ordinary users' share that only root and the
    // service account may take, so that a crowd of users cannot lock root's
    // CLI, the backup relay or the policy daemon out.
    size_t privilegedReserve = 16;
    // The product's system user, as which the policy daemon runs. Its
    // connections are an ordinary user's until one authenticates as
    // "policy": that one shares root's reserve and is kept to the
    // per-connection bounds only. -1: none.
    uint32_t serviceUid = uint32_t(-1);
    // Connections of the service account, not yet authenticated, that may
    // wait in the privileged reserve when its ordinary share is used up, so
    // that the policy daemon gets in through a crowd; each must authenticate
    // as "policy".
    size_t serviceReserveSlots = 2;

    // A parsed JSON tree costs up to this many times its text.
    static constexpr size_t PARSE_COST = 20;
};

// A connection accepted on a local socket.
//
// Threads and ownership: as QvcpConnection (its ConnectionManager deletes it
// on the loop thread). pendingAuth, packet bound and serial() may be used
// from any thread; the service name is guarded by the local connection
// list's lock; the rest belongs to the loop thread.
class ServiceConnection : public QvcpConnection {
public:
    // The requests of one ordinary user in flight, and its connections whose
    // reading waits for them (by their loop's post office and id). Shared by
    // the user's connections and the holds of their requests. Any thread.
    struct UserReads {
        std::atomic<size_t> inFlight{0};
        std::mutex mutex;
        std::vector<std::pair<std::shared_ptr<ConnectionPost>, uint64_t>> paused;
        // A request of the user finished: with at most `resume` left in
        // flight, its paused connections read again.
        void finished(size_t resume);
    };

    // The peer's credentials, read at accept.
    struct Peer {
        int pid = -1;
        uint32_t uid = uint32_t(-1), gid = uint32_t(-1);
    };

    ServiceConnection(ConnectionManager* manager, Socket&& socket, const Peer& peer);
    ~ServiceConnection() override;

    // Its id (Connection::id()): never reused, so that what is posted to the
    // loop thread for it is not taken for a later one at the same address.
    uint64_t serial() const { return id(); }
    uint32_t uid() const { return _peer.uid; }
    // Root's: the service account's count only once authenticated as its
    // service (see daemon).
    bool privileged() const { return _privileged; }
    // Admitted into the privileged reserve as the service account's, before
    // authenticating: only "policy" may authenticate on it.
    bool reserved() const { return _reserved; }
    // The peer is the product's system user, whatever it authenticates as.
    bool serviceAccount() const { return _serviceAccount; }
    // Authenticated as "backup" or "policy": sets daemon, and its output
    // leaves its user's count. Any thread.
    void setDaemon();

    // The credentials of accept time: the peer may be gone when an answer
    // or a log line needs them.
    int getPeerPid() const override { return _peer.pid; }
    uint32_t getPeerUid() const override { return _peer.uid; }
    uint32_t getPeerGid() const override { return _peer.gid; }

    size_t ioRead(const uint8_t* data, size_t length, bool bufferFull) override;

    // An ordinary user's failed command: one line in a while through the
    // refusal log, never above WARNING and without the trace, and it counts
    // toward the connection's refusals. Root's and the daemons' as any
    // connection's. Any thread, while request is active.
    void handlerFailed(QvcpRequest& request, Log::level_t level, const std::string& message,
                       const std::string& trace) override;

protected:
    // Stops between two packets once the user has its share in flight.
    bool readMore() override;
    // Through the refusal log: any local user can send bad packets.
    void packetFailed(const std::string& what, bool closing) override;

public:
    // Set once "auth" succeeded; the authentication deadline looks at it.
    std::atomic<bool> authenticated{false};
    std::atomic<unsigned> pendingAuth{0};
    // Largest command or data part of the authenticated service; 0 leaves
    // the connection's own bound. Set before the connection counts as
    // authenticated.
    std::atomic<size_t> packetBound{0};
    // Authenticated as "backup" or "policy": a daemon that may stay silent.
    std::atomic<bool> daemon{false};
    // Several "auth" packets of one connection may be handled at once, on
    // different workers: its session is made under this lock.
    std::mutex sessionMutex;

    // The authentication handler's end (accepted or not), from any thread:
    // posted to the loop thread by the connection's id, where the packets
    // held behind it are then routed in their order, or finished unrouted
    // when it was refused or the connection is closing. Dropped once the
    // connection has gone.
    void authAnswered(bool accepted);

private:
    friend class ServiceSocket;
    // Loop thread: the authentication deadline, then the idle deadline.
    void checkDeadline(const ServiceSocketLimits& bounds);
    // Loop thread: true when the user has its share of requests in flight;
    // reading then stops until it has fewer (resumeReading()).
    bool pauseForUser(const ServiceSocketLimits& bounds);
    void resumeReading();
    // Loop thread: false once the user has begun its share of packets in
    // this turn of the loop; reading then waits for the next turn
    // (nextTurn()).
    bool takeTurn(const ServiceSocketLimits& bounds);
    void nextTurn();
    // Loop thread: a packet's header was read; false closes the connection.
    // Constant time: the output of the user's and of all users' connections
    // is read from counters their output queues keep.
    bool admit(QvcpRequest& request, const ServiceSocketLimits& bounds);
    // Loop thread: the router refused request.
    void refused(QvcpRequest& request, const std::string& why, const ServiceSocketLimits& bounds);
    // Loop thread: one more refused or failed command; past the bound the
    // connection is closed.
    void countRefusal(const ServiceSocketLimits& bounds);
    // The same from any thread: spooled to the loop thread from another,
    // and dropped there once the connection has gone.
    void countRefusalLater();
    // Loop thread: a "service" authentication request, queued for router
    // unless the connection is closing, has too many waiting or sent no JSON.
    void authRequested(QvcpRouter& router, const ServiceSocketLimits& bounds, const std::string& type,
                       QvcpRequest& request);
    // Loop thread: routes a complete request; a refusal counts against the
    // connection.
    void requestComplete(QvcpRouter& router, const ServiceSocketLimits& bounds, QvcpRequest& request);
    void closeWith(const char* kind, const std::string& why);
    // Loop thread: while an authentication waits for its answer, the
    // connection's further packets wait behind it (true: request was held,
    // or finished when past the bound).
    bool holdBehindAuth(QvcpRequest& request, const ServiceSocketLimits& bounds);
    // Loop thread: true (reading stops) while the held packets are at their
    // bound; releaseHeld() reads on.
    bool holdForAuth(const ServiceSocketLimits& bounds);
    void releaseHeld(bool accepted);

    const Peer _peer;
    bool _privileged = false;
    bool _serviceAccount = false;
    bool _reserved = false;
    // An ordinary user's: the counter of output waiting for its user's
    // connections (shared with them and with the output queue). Set at
    // accept, read on the loop thread (not once daemon is set).
    ChunkQueue::Tally _userOutput;
    // An ordinary user's: its requests in flight (set at accept).
    std::shared_ptr<UserReads> _userReads;
    // Loop thread: reading waits for the user's requests; for the loop's
    // next turn.
    bool _paused = false;
    bool _deferred = false;
    std::string _service;
    // Loop thread; destroyed with the connection there.
    WatcherPtr<EventWatcherTimer> _deadlineTimer;
    double _accepted = 0, _lastRead = 0;
    // Loop thread: a packet's header was admitted and the packet is not yet
    // complete; bytes read since the progress window began.
    bool _inPacket = false;
    double _windowStart = 0;
    size_t _windowBytes = 0;
    unsigned _refused = 0;
    // Loop thread: closed for too many waiting authentication requests or
    // refused commands; what it sent after is dropped.
    bool _closing = false;
    // Loop thread: an authentication request went to a worker and is not
    // answered yet; the packets read since wait here, active requests of
    // this connection until releaseHeld() routes or finishes them. _router
    // and _bounds route them as the request-complete callback would.
    bool _authWaiting = false;
    std::vector<QvcpRequest*> _held;
    unsigned _heldAuths = 0;
    // Reading waits for the answer: the held packets are at their bound.
    bool _heldFull = false;
    QvcpRouter* _router = nullptr;
    ServiceSocketLimits _bounds;
};

// The process-wide state of the local service socket: the list of accepted
// connections, the accept and disconnect handlers and the sends to a named
// service.
//
// Threads: accept() runs on the loop thread of the manager it is given (the
// worker's main loop, or the private socket's own loop and thread), and
// each connection belongs to that loop; sendToService() runs on the main
// loop thread and sends to a connection of either. The disconnect handler
// runs where the connection ends (its loop thread or a job-queue thread);
// shutdownLater() and setService() may be called from any thread. The list
// and the per-user output counters have their own lock; sends are
// serialised by the send lock.
class ServiceSocket {
public:
    ServiceSocket() = delete;

    // Before the first connection is accepted.
    static void setLimits(const ServiceSocketLimits& limits);
    static ServiceSocketLimits limits();

    // Makes the connection of an accepted socket under manager: "service"
    // authentication through router.routeAuth, then router.route, and the
    // disconnect handler; it is closed when no authentication request came
    // in time, when an ordinary user's connection stays idle (once the time
    // its commands may wait for the panel has passed), when a packet passes
    // its bound or its user's budget or grows too slowly, and after several
    // commands were refused or failed. Root and the service account share a
    // reserve of descriptors and are kept to the per-connection bounds only;
    // so is a connection once authenticated as "backup" or "policy". Until
    // then the service account's connections are an ordinary user's, but for
    // a few reserve slots kept for its "policy" authentication.
    // Null (the socket closed, a refusal logged) when the peer's user
    // already has its number of connections open, or when local connections
    // would leave too few descriptors (a quarter of the limit, at least 128)
    // for the server link and the rest, or for an ordinary user, would reach
    // into the privileged reserve. Loop thread.
    static ServiceConnection* accept(ConnectionManager& manager, QvcpRouter& router, Socket&& socket);

    // Sends nothing more to the connection's waiting command-line
    // commands; marks "backup" and "policy" as gone and tells the panel
    // server, unless a newer connection of the service has taken over; then
    // drops the connection from the list.
    static void disconnected(QvcpConnection& connection);

    // Sends packet to the connected service: "backup" and "policy" to the
    // connection of the service map, others to the first listed connection
    // authenticated as service. Throws Qvcp::exception 503 "Cannot send
    // message to service <service> (not connected)". Loop thread.
    static void sendToService(const std::string& service, const QvcpPacket& packet);

    // Records the service a listed connection authenticated as. Any thread.
    static void setService(QvcpConnection& connection, const std::string& service);

    // Shuts connection down on its manager's loop thread, if by then the
    // connection with this serial is still open. Any thread, while connection
    // cannot be deleted (one of its requests is active, or the service map's
    // lock is held).
    static void shutdownLater(QvcpConnection* connection, uint64_t serial);

    // One line (INFO unless given) for a refusal of one kind on the local
    // socket by user uid, with the caller's source position; repeats within
    // 10 s are only counted, and so are lines past the cap over all users.
    // Any thread.
    static void logRefusal(const char* kind, uint32_t uid, const std::string& line,
                           Log::level_t level = Log::INFO, const char* file = __builtin_FILE(),
                           unsigned sourceLine = __builtin_LINE());

    // A command of request's local connection failed: logLine (when not
    // empty) goes through the refusal log at ERR, and the failure counts
    // toward the connection's refusals (counted on the loop thread: from a
    // job thread the count is spooled there, and dropped once the connection
    // has gone). Any thread, while request is active.
    static void commandFailed(QvcpRequest& request, const std::string& logLine);
    // A command of the connection with id `connection` on the loop of owner
    // (null once closed), forwarded for user uid, was answered by its
    // time-out: logLine goes through the refusal log at WARNING and the
    // time-out counts toward the connection's refusals, on its loop thread.
    // Any thread.
    static void commandTimedOut(ConnectionPost* owner, uint64_t connection, uint32_t uid,
                                const std::string& logLine);

    // A command name as refusal lines show it: escaped, and cut at
    // MAX_SHOWN_COMMAND bytes ("..." marks the cut).
    static constexpr size_t MAX_SHOWN_COMMAND = 256;
    static std::string shownCommand(const std::string& cmd);
    // text escaped, with cmd in it shown as above.
    static std::string shownCommandText(const std::string& text, const std::string& cmd);
    // Tests: the clock of the refusal log (null: the steady clock).
    static void setRefusalClock(LogRateLimit::Clock clock);

    // Makes path the directory of the private way in of root and the service
    // account: owned by root, group group, mode 0750, so that no other
    // account can reach a socket in it, let alone fill its queue. An existing
    // directory is checked, not changed: root's, of group, and closed to
    // others and to the group's writes. The directory above must be root's
    // and not writable by anyone else; a link at path is refused. Throws std::runtime_error naming the
    // path and what is wrong. Root only.
    static void makePrivateDirectory(const std::string& path, gid_t group);

    // True when request came from root or the service account on a local
    // socket: its job goes to the lane no ordinary user fills. Any thread.
    static bool privilegedLane(const QvcpRequest& request);

    // Listed connections.
    static size_t count();
    // The budget of the current limits. Any thread.
    static std::shared_ptr<LocalBudget> budget();
};
