#include "ClientChild.h"

#include "DB/Connection.h"
#include "DB/DbPool.h"
#include "LocalSubmit.h"
#include "LookupConn.h"
#include "MilterConn.h"
#include "PolicyCommands.h"
#include "PolicydSettings.h"
#include "QVPolicyD.h"
#include "Socket/ListenSocket.h"
#include "Socket/LocalPeer.h"
#include "Socket/Qvcp/QvcpAgentLink.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/ConfigCheck.h"
#include "Util/Configuration.h"
#include "Util/Daemon.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherSignal.h"
#include "Util/FileUtil.h"
#include "Util/IpAddress.h"
#include "Util/Log.h"
#include "Util/Util.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// "socket:<path>" (relative to base_path) or a TCP address with its port.
std::unique_ptr<ListenSocket> makeListener(const char* addrKey, const char* modeKey, const char* ownerKey,
                                           const char* groupKey, const char* portKey, bool& isUnix) {
    const std::string& address = (*cfg)[addrKey];
    isUnix = address.rfind("socket:", 0) == 0;
    if (!isUnix) {
        // No port sharing: a port another service holds fails the start
        // instead of taking half of that service's connections.
        try {
            return std::make_unique<ListenSocket>(address, (*cfg)[portKey]);
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            if (what.find(strerror(EADDRINUSE)) != std::string::npos) {
                const std::optional<uid_t> holder = LocalPeer::listenerUid(ConfigCheck::port(portKey));
                const std::string by = holder ? " (held by uid " + std::to_string(*holder) + ")" : "";
                throw ConfigError(portKey, (*cfg)[portKey],
                                  "the port is taken on " + address + by + ": " + what);
            }
            if (what.find(strerror(EADDRNOTAVAIL)) != std::string::npos)
                throw ConfigError(addrKey, address, "no address of this host: " + what);
            throw;
        }
    }
    const mode_t mode = mode_t(std::stol((*cfg)[modeKey], nullptr, 8));
    const std::string path = FileUtil::absName(address.substr(7), (*cfg)["base_path"]);
    return std::make_unique<ListenSocket>(path, mode, (*cfg)[ownerKey], (*cfg)[groupKey]);
}

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    // ".", ".." and the directory's own descriptor.
    return n > 3 ? n - 3 : 0;
}

// Whether uid has gid as its primary or a supplementary group.
bool accountInGroup(uid_t uid, gid_t gid) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    if (pw.pw_gid == gid) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(size_t(count));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace

ClientChild::ClientChild(QVPolicyD* daemon)
    : ManagedChild("client"), lookupLimits(LookupConn::lookupLimits()), _daemon(daemon) {
    openSockets();
}

void ClientChild::openSockets() {
    _policyListener =
        makeListener("sock_addr", "sock_mode", "sock_owner", "sock_group", "sock_port", _policy.isUnix);
    _lookupListener = makeListener("lookup_sock_addr", "lookup_sock_mode", "lookup_sock_owner",
                                   "lookup_sock_group", "lookup_sock_port", _lookupUnix);
    _lookup.isUnix = _lookupUnix;
    const std::string& milter = (*cfg)["milter_sock_addr"];
    if (!milter.empty())
        _milterListener =
            std::make_unique<ListenSocket>(FileUtil::absName(milter.substr(7), (*cfg)["base_path"]),
                                           mode_t(std::stol((*cfg)["milter_sock_mode"], nullptr, 8)),
                                           (*cfg)["sock_owner"], (*cfg)["sock_group"]);
    if (_policy.isUnix)
        warnIfReachableByOthers(_policyListener->getAddresses().front(), "Policy", "sock_mode");
    if (_lookupUnix) {
        // Local submission needs every account that may submit to reach it;
        // only postdrop's lookups count, so the others can only learn.
        bool postdrop = true;
        try {
            Util::getgrnam("postdrop");
        } catch (const std::exception&) {
            postdrop = false;
        }
        const std::string& path = _lookupListener->getAddresses().front();
        if (!postdrop)
            warnIfReachableByOthers(path, "Lookup", "lookup_sock_mode");
        else if (!path.empty() && path[0] == '/' && reachableByOthers(path))
            QV_LOG_NOPOS(
                Log::INFO, Log::Category::Default,
                "Lookup socket %s can be reached by every account: they learn whether a name is at its "
                "limit; only lookups with the group postdrop count",
                Log::value(path).c_str());
    }
}

bool ClientChild::reachableByOthers(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !(st.st_mode & S_IWOTH)) return false;
    // Every directory above must let such an account pass: by its search
    // bit for others, or for a group other than the socket's, or by an
    // owner other than root and the socket's, who may open it at will.
    std::string dir = path;
    while (dir.size() > 1) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos) break;
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        struct stat d;
        if (::stat(dir.c_str(), &d) != 0) return false;
        const bool passes = (d.st_mode & S_IXOTH) || ((d.st_mode & S_IXGRP) && d.st_gid != st.st_gid) ||
                            (d.st_uid != 0 && d.st_uid != st.st_uid);
        if (!passes) return false;
    }
    return true;
}

void ClientChild::warnIfReachableByOthers(const std::string& path, const char* kind, const char* modeKey) {
    if (path.empty() || path[0] != '/' || !reachableByOthers(path)) return;
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                 "%s socket %s can be reached by accounts other than root, its owner and its group (%s and "
                 "the directories above it): any of them can spend or learn every account's limit; put it "
                 "into postfix's private directory or narrow %s",
                 kind, Log::value(path).c_str(), modeKey, modeKey);
}

ClientChild::~ClientChild() {
    for (auto* listener : {&_policyListener, &_lookupListener, &_milterListener}) {
        // The next worker inherits the sockets: only the supervisor removes the files.
        if (*listener && !forked && !_keepFiles) (*listener)->remove();
        listener->reset();
    }
    _link.reset();
    _cleanupWatcher.reset();
    _turnWatcher.reset();
    _turnQueues.clear();
    _turnOrder.clear();
    _active.clear();
    _finished.clear();
    if (_daemon) _daemon->stop();
    _loop.reset();
}

bool ClientChild::sendQvcp(const std::string& cmd, const json& data) {
    return _link ? _link->sendQvcp(cmd, data) : false;
}

bool ClientChild::admit(const Socket& socket, ListenerState& state, const Bounds& bounds, size_t reserve,
                        std::string& peer, std::string& logPeer, Conn*& victim) {
    const size_t open = _baseFds + _active.size() + _finished.size();
    if (open + reserve >= _fdLimit || state.active >= bounds.maxConns) {
        if (!state.refusing)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "%zu %s connections open (%zu descriptors of %zu) -> refusing more", state.active,
                         state.kind, open, _fdLimit);
        state.refusing = true;
        return false;
    }
    state.refusing = false;
    std::optional<uint32_t> uid;
    try {
        if (state.isUnix) {
            uid = socket.getPeerUid();
        } else {
            // Decided now, before a byte is read: the address accept() gave
            // and the owner of the peer's socket while it is still open. A
            // peer that reset or closed at once is gone from the table or
            // owned by no process any more, and is refused, never counted.
            const std::string& address = socket.getPeerAddr();
            if (address.empty()) {
                refusedPeer(state, "an unknown peer");
                return false;
            }
            // Any local address, not only loopback: a local account that
            // connects to the host's own LAN address is still that account.
            const LocalPeer::Lookup found =
                peerLookup(address, socket.getPeerPort(), socket.getServerAddr(), socket.getServerPort());
            if (found.status == LocalPeer::Lookup::FOUND) {
                uid = found.uid;
            } else if (found.status == LocalPeer::Lookup::CLOSED || LocalPeer::isLoopback(address) ||
                       LocalPeer::isLoopback(socket.getServerAddr()) || address == socket.getServerAddr() ||
                       LocalPeer::isHostAddress(address)) {
                // Without the owner of a peer of this host it may be any
                // local account: only root and postfix may be served. Only
                // this host reaches a loopback address, from whatever
                // address a local account bound (IPV6_FREEBIND takes any);
                // elsewhere the kernel's route to the peer tells.
                refusedPeer(state, "an unknown local account");
                return false;
            } else {
                // A postfix host the operator named: no per-address cap, and
                // the reserve no other host can take.
                std::array<unsigned char, 16> bytes{};
                const bool parsed = PolicydSettings::addressBytes(address, bytes);
                if (parsed &&
                    std::find(_postfixHosts.begin(), _postfixHosts.end(), bytes) != _postfixHosts.end())
                    return true;
                // Named hosts are the only remote ones then: any other
                // would spend the accounts' limits and learn them.
                if (!_postfixHosts.empty()) {
                    refusedPeer(state, "address " + Log::value(address) + " (not in postfix_hosts)");
                    return false;
                }
                IpAddress masked(address);
                masked.mask(address.find(':') == std::string::npos ? 32 : 64);
                peer = "address " + std::string(masked);
            }
        }
    } catch (const std::exception&) {
        return false;  // gone already
    }
    if (uid) {
        logPeer = "uid:" + std::to_string(*uid);
        if (*uid == 0 || *uid == state.ownerUid) return true;
        // A TCP port has no mode: the accounts a UNIX socket's mode would
        // keep out are refused here, before anything is counted for them.
        if (!state.isUnix && !(state.groupGid && accountInGroup(*uid, *state.groupGid))) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                         "%c%s connection of uid %u refused: not root, the socket's owner or its group",
                         char(toupper(state.kind[0])), state.kind + 1, unsigned(*uid));
            return false;
        }
        peer = "uid " + std::to_string(*uid);
    }
    // Everyone else, local accounts and other hosts alike, shares what the
    // reserve leaves, each with its own share.
    const size_t reserved = std::min(bounds.privileged, bounds.maxConns);
    const auto held = state.perPeer.find(peer);
    const size_t own = held == state.perPeer.end() ? 0 : held->second;
    if (own >= bounds.perPeer) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "%c%s connection of %s refused: %zu open",
                     char(toupper(state.kind[0])), state.kind + 1, peer.c_str(), own);
        return false;
    }
    if (state.active >= bounds.maxConns - reserved && !(victim = evictionFor(state, peer, own))) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "%c%s connection of %s refused: %zu open",
                     char(toupper(state.kind[0])), state.kind + 1, peer.c_str(), own);
        return false;
    }
    return true;
}

Conn* ClientChild::evictionFor(const ListenerState& state, const std::string& peer, size_t own) {
    const std::pair<const std::string, size_t>* most = nullptr;
    for (const auto& held : state.perPeer)
        if (held.first != peer && (!most || held.second > most->second)) most = &held;
    // Only from one that would still hold more than the newcomer.
    if (!most || most->second <= own + 1) return nullptr;
    for (const auto& conn : _active) {
        const auto counted = _connPeer.find(conn.get());
        if (counted != _connPeer.end() && counted->second.first == &state &&
            counted->second.second == most->first) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                         "%c%s connection of %s closed: %s holds %zu places, %s %zu",
                         char(toupper(state.kind[0])), state.kind + 1, most->first.c_str(),
                         most->first.c_str(), most->second, peer.c_str(), own);
            return conn.get();
        }
    }
    return nullptr;
}

void ClientChild::askTurn(LookupConn* conn) {
    const auto counted = _connPeer.find(conn);
    const std::string who = counted == _connPeer.end() ? std::string() : counted->second.second;
    auto& queue = _turnQueues[who];
    if (queue.empty()) _turnOrder.push_back(who);
    queue.push_back(conn);
    if (!_turnWatcher)
        _turnWatcher = WatcherPtr<EventWatcherAsync>(_loop->watchAsync([this] { grantTurns(); }));
    _turnWatcher->trigger();
}

void ClientChild::grantTurns() {
    // Each account's next waiting connection in turn; the rest wait for
    // the next pass, after the loop has read the sockets again.
    for (size_t granted = 0; granted < lookupsPerPass && !_turnOrder.empty(); ++granted) {
        const std::string who = _turnOrder.front();
        _turnOrder.pop_front();
        auto queue = _turnQueues.find(who);
        LookupConn* conn = queue->second.front();
        queue->second.pop_front();
        if (queue->second.empty())
            _turnQueues.erase(queue);
        else
            _turnOrder.push_back(who);
        conn->grantTurn();
    }
    if (!_turnOrder.empty()) _turnWatcher->trigger();
}

void ClientChild::forgetTurn(Conn* conn) {
    for (auto queue = _turnQueues.begin(); queue != _turnQueues.end(); ++queue) {
        auto& waiting = queue->second;
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (*it != conn) continue;
            waiting.erase(it);
            if (waiting.empty()) {
                _turnOrder.remove(queue->first);
                _turnQueues.erase(queue);
            }
            return;
        }
    }
}

void ClientChild::refusedPeer(const ListenerState& state, const std::string& who) {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "%c%s connection of %s refused",
                 char(toupper(state.kind[0])), state.kind + 1, who.c_str());
}

bool ClientChild::checkPeerLookups(bool tcpListener, const std::function<std::string()>& probe) {
    if (!tcpListener) return true;
    const std::string why = probe();
    if (why.empty()) return true;
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                 "Peer lookups in the kernel's socket table fail (%s) -> local accounts on a TCP listener "
                 "cannot be told apart, and root and postfix lose their reserve; allow AF_NETLINK",
                 why.c_str());
    return false;
}

void ClientChild::accepted(Socket&& socket, bool lookup) {
    auto finish = [this](Conn* conn) { finishConn(conn); };
    ListenerState& state = lookup ? _lookup : _policy;
    std::string peer;
    std::string logPeer;
    Conn* victim = nullptr;
    {
        std::lock_guard<std::mutex> lock(_connMutex);
        // Refused: the socket closes when the listener drops it.
        const bool admitted =
            lookup ? admit(socket, state, lookupBounds, fdReserve, peer, logPeer, victim)
                   : admit(socket, state, policyBounds, fdReserve + lookupFdReserve, peer, logPeer, victim);
        if (!admitted) return;
    }
    // Its place is given back before the newcomer takes one.
    if (victim) victim->evict();
    std::lock_guard<std::mutex> lock(_connMutex);
    if (lookup) {
        auto conn = std::make_unique<LookupConn>(std::move(socket), finish, _daemon, _lookupUnix,
                                                 _postdropGid, lookupLimits);
        conn->setTurnCb([this](LookupConn* c) { askTurn(c); });
        _active.push_back(std::move(conn));
    } else {
        _active.push_back(std::make_unique<PolicyConn>(std::move(socket), finish, _daemon, policyLimits));
    }
    if (!logPeer.empty()) _active.back()->setLogPeer(logPeer);
    ++state.active;
    if (!peer.empty()) ++state.perPeer[peer];
    _connPeer[_active.back().get()] = {&state, peer};
}

void ClientChild::acceptedMilter(Socket&& socket) {
    uint32_t uid = uint32_t(-1);
    try {
        uid = socket.getPeerUid();
    } catch (const std::exception&) {
        return;  // gone already
    }
    // The socket's mode is the first guard; its owner (postfix) and root
    // are the only peers it serves whatever the mode says.
    if (uid != 0 && uid != _policy.ownerUid) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Milter connection of uid %u refused",
                     unsigned(uid));
        return;
    }
    std::lock_guard<std::mutex> lock(_connMutex);
    const size_t open = _baseFds + _active.size() + _finished.size();
    if (_milterActive >= MAX_MILTER_CONNS || open + fdReserve >= _fdLimit) {
        // postfix's default_action=accept takes the mail uncounted.
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "%zu milter connections open -> refusing more",
                     _milterActive);
        return;
    }
    _active.push_back(std::make_unique<MilterConn>(
        std::move(socket), [this](Conn* c) { finishConn(c); }, _daemon));
    _active.back()->setLogPeer("uid:" + std::to_string(uid));
    ++_milterActive;
    _milterConns.insert(_active.back().get());
}

void ClientChild::finishConn(Conn* conn) {
    std::lock_guard<std::mutex> lock(_connMutex);
    for (auto it = _active.begin(); it != _active.end(); ++it) {
        if (it->get() != conn) continue;
        forgetTurn(conn);
        if (_milterConns.erase(conn)) --_milterActive;
        auto counted = _connPeer.find(conn);
        if (counted != _connPeer.end()) {
            ListenerState& state = *counted->second.first;
            const std::string& peer = counted->second.second;
            --state.active;
            if (!peer.empty() && --state.perPeer[peer] == 0) state.perPeer.erase(peer);
            _connPeer.erase(counted);
        }
        _finished.splice(_finished.end(), _active, it);
        if (!_cleanupWatcher)
            _cleanupWatcher = WatcherPtr<EventWatcherAsync>(_loop->watchAsync([this] { deleteFinished(); }));
        _cleanupWatcher->trigger();
        return;
    }
}

void ClientChild::deleteFinished() {
    std::list<std::unique_ptr<Conn>> done;
    {
        std::lock_guard<std::mutex> lock(_connMutex);
        done.swap(_finished);
    }
}

void ClientChild::run() {
    if (!Daemon::changeUser(true, (*cfg)["user"], (*cfg)["group"]))
        throw std::runtime_error("Failed to switch to user '" + (*cfg)["user"] + "' for good");

    EventLoop& loop = startLoop();
    const StopSignals stopSignals = watchStopSignals(loop);
    readSystemSettings();
    openListeners(loop);
    // Errors of the commands become error replies also for their task id 0.
    QvcpRouter router(nullptr, [](QvcpRequest&, const std::exception&, json&, bool& reply) { reply = true; });
    connectAgent(loop, router);
    _daemon->start(loop);
    setStartupDone();

    serve(loop);
    shutdown();
    // Every connection has ended: nothing marks a login any more. After a
    // TERM the supervisor empties it, after a crash or a KILL the unit.
    if (_stopRequest == STOP_GRACEFUL) LocalSubmit::clearFile();
}

EventLoop& ClientChild::startLoop() {
    _loop = std::make_unique<EventLoop>();
    EventLoop& loop = *_loop;
    Socket::init(loop);
    SocketClient::init(loop);
    QvcpConnection::init(loop);
    watchFdUpdate(loop);
    return loop;
}

ClientChild::StopSignals ClientChild::watchStopSignals(EventLoop& loop) {
    Daemon::ignoreSignals({SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2});
    _stopRequest = KEEP_RUNNING;
    StopSignals signals;
    signals.onInt = WatcherPtr<EventWatcherSignal>(loop.watchSignal(SIGINT, [this, &loop](int) {
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Got INT signal, shutting down gracefully");
        if (_stopRequest == KEEP_RUNNING) {
            _stopRequest = STOP_GRACEFUL;
            loop.Break();
        }
    }));
    signals.onTerm = WatcherPtr<EventWatcherSignal>(loop.watchSignal(SIGTERM, [this, &loop](int) {
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Got TERM signal, shutting down immediately");
        _stopRequest = STOP_NOW;
        loop.Break();
    }));
    return signals;
}

void ClientChild::readSystemSettings() {
    try {
        _postdropGid = int64_t(Util::getgrnam("postdrop"));
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to get postdrop group id: %s", e.what());
        _postdropGid = -1;
    }
    try {
        // A lock held by another process (an operator's sqlite3) must cost
        // one request a temporary answer, not stall every client.
        DB::Connection conn = DbPool::getConnection();
        QVPolicyD::setBusyTimeout(conn, QVPolicyD::WORKER_BUSY_MS);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Could not shorten the database's busy time-out: %s", e.what());
    }
    for (auto [state, key] : {std::pair{&_policy, "sock_owner"}, std::pair{&_lookup, "lookup_sock_owner"}}) {
        try {
            state->ownerUid = Util::getpwnam((*cfg)[key]).first;
        } catch (const std::exception&) {
            state->ownerUid = 0;  // root alone then
        }
    }
    try {
        _postfixHosts = PolicydSettings::postfixHosts();
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "%s", e.what());
    }
    try {
        _lookup.groupGid = gid_t(Util::getgrnam((*cfg)["lookup_sock_group"]));
    } catch (const std::exception&) {
        _lookup.groupGid.reset();
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) _fdLimit = limit.rlim_cur;
}

void ClientChild::openListeners(EventLoop& loop) {
    // Counted before the listeners accept anything: what every connection
    // adds to it is known.
    _baseFds = openDescriptors();
    checkPeerLookups(!_policy.isUnix || !_lookupUnix, peerLookupProbe);
    _policyListener->listen(
        loop, [this](Socket&& socket) { accepted(std::move(socket), false); }, nullptr);
    _lookupListener->listen(
        loop, [this](Socket&& socket) { accepted(std::move(socket), true); }, nullptr);
    if (_milterListener)
        _milterListener->listen(
            loop, [this](Socket&& socket) { acceptedMilter(std::move(socket)); }, nullptr);
}

void ClientChild::connectAgent(EventLoop& loop, QvcpRouter& router) {
    PolicyCommands::addRoutes(router, _daemon);
    _link = std::make_unique<QvcpAgentLink>(loop, router, "policy", MAX_AGENT_PACKET);
    _daemon->setSender([this](const std::string& cmd, const json& data) { return sendQvcp(cmd, data); });
    const std::vector<std::string> agent = cfg->getStringList("qvcp_local");
    _link->connect(agent.empty() ? std::string() : agent.front());
}

void ClientChild::serve(EventLoop& loop) {
    int seen = KEEP_RUNNING;
    for (;;) {
        loop.run();
        if (_stopRequest != seen) {
            if (_stopRequest == STOP_NOW) return;
            if (_stopRequest == STOP_GRACEFUL) stopAccepting();
        }
        if (_stopRequest == STOP_GRACEFUL) {
            std::lock_guard<std::mutex> lock(_connMutex);
            if (_active.empty()) return;
        }
        seen = _stopRequest;
    }
}

void ClientChild::stopAccepting() {
    _policyListener->close();
    _lookupListener->close();
    if (_milterListener) _milterListener->close();
    std::vector<Conn*> open;
    {
        std::lock_guard<std::mutex> lock(_connMutex);
        for (auto& conn : _active) open.push_back(conn.get());
    }
    for (Conn* conn : open) conn->stopGracefully();
}

void ClientChild::shutdown() {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Shutting down...");
    _daemon->setSender(nullptr);
    // Requests on the link point into the router: the link goes first.
    _link.reset();
}
