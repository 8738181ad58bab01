#include "ClientChild.h"

#include "DB/Connection.h"
#include "DB/DbPool.h"
#include "LookupConn.h"
#include "PolicyCommands.h"
#include "QVPolicyD.h"
#include "Socket/ListenSocket.h"
#include "Socket/Qvcp/QvcpAgentLink.h"
#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Socket/Socket.h"
#include "Socket/SocketClient.h"
#include "Util/Configuration.h"
#include "Util/Daemon.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherSignal.h"
#include "Util/FileUtil.h"
#include "Util/Log.h"
#include "Util/Util.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <vector>

namespace {

// "socket:<path>" (relative to base_path) or a TCP address with its port.
std::unique_ptr<ListenSocket> makeListener(const char* addrKey, const char* modeKey, const char* ownerKey,
                                           const char* groupKey, const char* portKey, bool& isUnix) {
    const std::string& address = (*cfg)[addrKey];
    isUnix = address.rfind("socket:", 0) == 0;
    if (!isUnix) return std::make_unique<ListenSocket>(address, (*cfg)[portKey]);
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

}  // namespace

ClientChild::ClientChild(QVPolicyD* daemon)
    : ManagedChild("client"), lookupLimits(LookupConn::lookupLimits()), _daemon(daemon) {
    openSockets();
}

void ClientChild::openSockets() {
    bool policyUnix = false;
    _policyListener =
        makeListener("sock_addr", "sock_mode", "sock_owner", "sock_group", "sock_port", policyUnix);
    _lookupListener = makeListener("lookup_sock_addr", "lookup_sock_mode", "lookup_sock_owner",
                                   "lookup_sock_group", "lookup_sock_port", _lookupUnix);
}

ClientChild::~ClientChild() {
    for (auto* listener : {&_policyListener, &_lookupListener}) {
        // The next worker inherits the sockets: only the supervisor removes the files.
        if (*listener && !forked && !_keepFiles) (*listener)->remove();
        listener->reset();
    }
    _link.reset();
    _cleanupWatcher.reset();
    _active.clear();
    _finished.clear();
    if (_daemon) _daemon->stop();
    _loop.reset();
}

bool ClientChild::sendQvcp(const std::string& cmd, const json& data) {
    return _link ? _link->sendQvcp(cmd, data) : false;
}

bool ClientChild::lookupAllowed(const Socket& socket, uint32_t& uid) {
    const size_t open = _baseFds + _active.size() + _finished.size();
    if (open + fdReserve >= _fdLimit || _activeLookups >= maxLookupConns) {
        if (!_refusingLookups)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "%zu lookup connections open (%zu descriptors of %zu) -> refusing more",
                         _activeLookups, open, _fdLimit);
        _refusingLookups = true;
        return false;
    }
    _refusingLookups = false;
    if (!_lookupUnix) return true;
    try {
        uid = socket.getPeerUid();
    } catch (const std::exception&) {
        return false;
    }
    if (uid == 0 || uid == _lookupOwnerUid) return true;
    const size_t reserve = std::min(privilegedLookups, maxLookupConns);
    const auto held = _lookupsPerUid.find(uid);
    const size_t own = held == _lookupsPerUid.end() ? 0 : held->second;
    if (_activeLookups >= maxLookupConns - reserve || own >= maxLookupsPerUid) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Lookup connection of uid %u refused: %zu open",
                     unsigned(uid), own);
        return false;
    }
    return true;
}

void ClientChild::accepted(Socket&& socket, bool lookup) {
    std::lock_guard<std::mutex> lock(_connMutex);
    auto finish = [this](Conn* conn) { finishConn(conn); };
    if (lookup) {
        uint32_t uid = uint32_t(-1);
        // Refused: the socket closes when the listener drops it.
        if (!lookupAllowed(socket, uid)) return;
        _active.push_back(std::make_unique<LookupConn>(std::move(socket), finish, _daemon, _lookupUnix,
                                                       _postdropGid, lookupLimits));
        ++_activeLookups;
        if (uid != uint32_t(-1)) {
            _lookupUid[_active.back().get()] = uid;
            ++_lookupsPerUid[uid];
        }
    } else
        _active.push_back(std::make_unique<PolicyConn>(std::move(socket), finish, _daemon, policyLimits));
}

void ClientChild::finishConn(Conn* conn) {
    std::lock_guard<std::mutex> lock(_connMutex);
    for (auto it = _active.begin(); it != _active.end(); ++it) {
        if (it->get() != conn) continue;
        if (dynamic_cast<LookupConn*>(conn)) {
            --_activeLookups;
            auto uid = _lookupUid.find(conn);
            if (uid != _lookupUid.end()) {
                if (--_lookupsPerUid[uid->second] == 0) _lookupsPerUid.erase(uid->second);
                _lookupUid.erase(uid);
            }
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
    try {
        _lookupOwnerUid = Util::getpwnam((*cfg)["lookup_sock_owner"]).first;
    } catch (const std::exception&) {
        _lookupOwnerUid = 0;  // root alone then
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) _fdLimit = limit.rlim_cur;
}

void ClientChild::openListeners(EventLoop& loop) {
    // Counted before the listeners accept anything: what every connection
    // adds to it is known.
    _baseFds = openDescriptors();
    _policyListener->listen(
        loop, [this](Socket&& socket) { accepted(std::move(socket), false); }, nullptr);
    _lookupListener->listen(
        loop, [this](Socket&& socket) { accepted(std::move(socket), true); }, nullptr);
}

void ClientChild::connectAgent(EventLoop& loop, QvcpRouter& router) {
    PolicyCommands::addRoutes(router);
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
