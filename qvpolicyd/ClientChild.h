#pragma once

#include "Conn.h"
#include "PolicyConn.h"
#include "Socket/LocalPeer.h"
#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherSignal.h"
#include "Util/Json.h"
#include "Util/ManagedChild.h"
#include "Util/WatcherPtr.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QvcpAgentLink;
class QvcpRouter;
class EventLoop;
class ListenSocket;
class QVPolicyD;
class LookupConn;

// The policy daemon's worker. Built in the supervisor, where the constructor
// opens both listening sockets while the process is still root; run() in
// each forked worker switches to the configured user for good, serves
// postfix on both sockets, keeps the link to the agent and runs the
// database clean-up, all on one loop thread, until SIGINT (listeners closed,
// idle connections closed, busy ones after their reply) or SIGTERM.
//
// Threads: one. The supervisor's copy lives on the supervisor's main thread
// and is deleted there (removing the socket files); the worker's copy is
// deleted by its ChildManager after run() returned. Connections are deleted
// only by the clean-up watcher, never inside their own callbacks.
// Largest command or data part the agent may send.
constexpr size_t MAX_AGENT_PACKET = 65536;

class ClientChild : public ManagedChild {
public:
    // Throws std::invalid_argument or std::out_of_range ("stol") for a mode
    // that is no octal number, and what ListenSocket throws.
    explicit ClientChild(QVPolicyD* daemon);
    ~ClientChild() override;

    // Throws std::runtime_error when the permanent user switch fails, so a
    // worker never serves as root.
    void run() override;

    // The finish callback of every connection; a second call for the same
    // connection does nothing.
    void finishConn(Conn* conn);
    // "policy.status" and friends to the agent; false when the link's
    // socket is closed.
    bool sendQvcp(const std::string& cmd, const json& data);

    // For a process that leaves the sockets to the daemon (the starter after
    // detaching): destruction keeps the socket files.
    void leaveSocketFiles() { _keepFiles = true; }

    bool lookupListenerIsUnix() const { return _lookupUnix; }
    // Whether an account other than root, the socket's owner and its group
    // can connect to the UNIX socket at path: its mode lets others write,
    // and every directory above lets them pass.
    static bool reachableByOthers(const std::string& path);
    const ListenSocket* policyListener() const { return _policyListener.get(); }
    const ListenSocket* lookupListener() const { return _lookupListener.get(); }

    // Bounds of the postfix connections; tests shorten them.
    PolicyLimits policyLimits;
    ConnLimits lookupLimits;
    // How many connections one listener takes. Whoever may connect could
    // otherwise take every descriptor and stall everyone else; further
    // connections are closed at accept.
    struct Bounds {
        // Open at once.
        size_t maxConns;
        // One peer that is neither root nor the socket's owner (postfix): a
        // uid on a UNIX listener (over TCP only a member of the lookup
        // socket's group; other local accounts are refused there); an
        // address (IPv6: its /64) of another host, served only while
        // postfix_hosts is empty (else only the hosts it names are).
        size_t perPeer;
        // The part of maxConns that only root, the socket's owner and the
        // postfix_hosts may use, so no other local account and no other host
        // can crowd postfix out.
        size_t privileged;
    };
    Bounds policyBounds{512, 32, 256};
    Bounds lookupBounds{256, 32, 64};
    // How a TCP peer's account is found, and whether that works here; tests
    // replace them.
    std::function<LocalPeer::Lookup(const std::string& peerAddr, const std::string& peerPort,
                                    const std::string& localAddr, const std::string& localPort)>
        peerLookup = LocalPeer::lookup;
    std::function<std::string()> peerLookupProbe = LocalPeer::probe;
    // With a TCP listener, logs at ERR when peer lookups fail (a sandbox
    // that refuses netlink sockets); false then.
    static bool checkPeerLookups(bool tcpListener, const std::function<std::string()>& probe);
    // Lookups answered in one pass of the loop, one account's after
    // another's; policy requests are read between passes.
    size_t lookupsPerPass = 8;
    // Descriptors that connections leave free for the agent link, the
    // database and the log files.
    size_t fdReserve = 128;
    // Further descriptors that policy connections leave for lookups.
    size_t lookupFdReserve = 64;

private:
    enum StopRequest : int { KEEP_RUNNING = 0, STOP_GRACEFUL = 1, STOP_NOW = 2 };
    // The watchers that turn SIGINT and SIGTERM into a stop request; they
    // live as long as run().
    struct StopSignals {
        WatcherPtr<EventWatcherSignal> onInt;
        WatcherPtr<EventWatcherSignal> onTerm;
    };

    // The steps of run(), in order.
    EventLoop& startLoop();
    StopSignals watchStopSignals(EventLoop& loop);
    // The postdrop group, the database's busy time-out, the lookup socket's
    // owner and the descriptor limit; each failure is logged and leaves a
    // safe default.
    void readSystemSettings();
    void openListeners(EventLoop& loop);
    void connectAgent(EventLoop& loop, QvcpRouter& router);
    // Runs the loop until SIGTERM, or after SIGINT until the last
    // connection finished.
    void serve(EventLoop& loop);
    // SIGINT: no new connections, idle ones closed, busy ones after their reply.
    void stopAccepting();
    void shutdown();

    void openSockets();
    // A warning naming the mode's key when reachableByOthers.
    static void warnIfReachableByOthers(const std::string& path, const char* kind, const char* modeKey);
    // What one listener has open, and for whom.
    struct ListenerState {
        explicit ListenerState(const char* k) : kind(k) {}
        const char* kind;  // "policy" or "lookup", for the log
        bool isUnix = false;
        // The socket's configured owner: postfix.
        uint32_t ownerUid = 0;
        // Lookups only: the group whose members a TCP listener serves too,
        // as the UNIX socket's mode lets them in.
        std::optional<gid_t> groupGid;
        size_t active = 0;
        std::map<std::string, size_t> perPeer;
        bool refusing = false;
    };
    void accepted(Socket&& socket, bool lookup);
    // Whether the listener takes the connection; peer is then the key it is
    // counted under, empty for root and the socket's owner, and logPeer the
    // account ("uid:<n>") when one was found.
    // victim: a connection to close first, so this one gets its place.
    bool admit(const Socket& socket, ListenerState& state, const Bounds& bounds, size_t reserve,
               std::string& peer, std::string& logPeer, Conn*& victim);
    static void refusedPeer(const ListenerState& state, const std::string& who);
    // When the places the reserve leaves are all taken, a peer below its
    // share takes one from the peer that holds the most (its oldest
    // connection), so a few accounts cannot keep the others out.
    Conn* evictionFor(const ListenerState& state, const std::string& peer, size_t own);
    void deleteFinished();
    // Lookup turns: waiting connections by peer, served round robin.
    void askTurn(LookupConn* conn);
    void grantTurns();
    void forgetTurn(Conn* conn);
    std::map<std::string, std::list<LookupConn*>> _turnQueues;
    std::list<std::string> _turnOrder;
    WatcherPtr<EventWatcherAsync> _turnWatcher;

    QVPolicyD* _daemon;
    std::unique_ptr<EventLoop> _loop;
    std::unique_ptr<ListenSocket> _policyListener;
    std::unique_ptr<ListenSocket> _lookupListener;
    // None when milter_sock_addr is empty.
    std::unique_ptr<ListenSocket> _milterListener;
    // Open milter connections: only root and postfix reach the socket, and
    // cleanup opens one for each mail it takes.
    size_t _milterActive = 0;
    std::set<const Conn*> _milterConns;
    static constexpr size_t MAX_MILTER_CONNS = 256;
    void acceptedMilter(Socket&& socket);
    bool _lookupUnix = false;
    bool _keepFiles = false;
    // Taken only on the loop thread; kept so the lists have one guard.
    std::mutex _connMutex;
    std::list<std::unique_ptr<Conn>> _active;
    std::list<std::unique_ptr<Conn>> _finished;
    WatcherPtr<EventWatcherAsync> _cleanupWatcher;
    std::unique_ptr<QvcpAgentLink> _link;
    int64_t _postdropGid = -1;
    ListenerState _policy{"policy"};
    ListenerState _lookup{"lookup"};
    // The listener and peer key of each open connection.
    std::map<const Conn*, std::pair<ListenerState*, std::string>> _connPeer;
    // The operator's postfix hosts on other machines (postfix_hosts).
    std::vector<std::array<unsigned char, 16>> _postfixHosts;
    // Descriptors open before any connection, and the process's limit.
    size_t _baseFds = 0;
    size_t _fdLimit = 1024;
    // A StopRequest, set by the signal watchers.
    int _stopRequest = KEEP_RUNNING;
};
