/*
 * Binds TCP or Unix stream sockets and hands each connection accepted on them to a callback as a
 * Socket. The constructors bind everything or throw; clients can connect only once listen() has
 * run, which also registers a read watcher per descriptor. From then on acceptCallback() does the
 * work on the loop thread, and when descriptors run out it sheds pending connections through a
 * spare descriptor or pauses behind a timer. close() ends accepting, while remove() only deletes
 * the socket file.
 */
#include "Socket/ListenSocket.h"

#include "Socket/Socket.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/Util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ev.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

std::string sysError() {
    return strerror(errno);
}

}  // namespace

// Non-blocking mode is essential: acceptCallback() accepts until EAGAIN, and a blocking descriptor
// would stall the loop there once the backlog is empty.
void ListenSocket::initSocket(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) throw std::runtime_error("get socket flags error: " + sysError());
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        throw std::runtime_error("set nonblocking error: " + sysError());
    int one = 1;
    // SO_REUSEADDR only: with SO_REUSEPORT a second listener on a port that
    // another service of the same user holds would share its connections.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Wakes the listener when a client's first data arrives rather than at the handshake. The
    // result is not checked, as Unix sockets pass through here too and have no such option.
    setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
}

// Opens one socket per address the lookup returns. If one of them fails, all are closed and the
// exception goes on, so a listener never exists with only part of its addresses.
ListenSocket::ListenSocket(const std::string& host, const std::string& service) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A null host with AI_PASSIVE yields the wildcard addresses. AI_NUMERICSERV makes the lookup
    // fail for a service given by name instead of as a port number.
    int rc = getaddrinfo(host == "*" ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) throw std::runtime_error("getaddrinfo(" + host + ") failed: " + gai_strerror(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(res, freeaddrinfo);
    try {
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
            int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd == -1) throw std::runtime_error("Can't create listen socket: " + sysError());
            // Recorded before anything else can throw, so that the catch block closes it.
            _fds.push_back(fd);
            if (ai->ai_family == AF_INET6) {
                int one = 1;
                // Without this the IPv6 wildcard socket could claim the IPv4 port as well and
                // clash with the separate IPv4 socket from the same lookup.
                if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
                    throw std::runtime_error("setsockopt(IPV6_V6ONLY) failed: " + sysError());
            }
            initSocket(fd);
            char text[INET6_ADDRSTRLEN];
            const void* a =
                ai->ai_family == AF_INET6
                    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                    : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
            if (!inet_ntop(ai->ai_family, a, text, sizeof text))
                throw std::runtime_error("inet_ntop() failed: '" + host + ":" + service + "': " + sysError());
            std::string address = ai->ai_family == AF_INET6 ? "[" + std::string(text) + "]:" + service
                                                            : std::string(text) + ":" + service;
            if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0)
                throw std::runtime_error("bind() failed: '" + address + "': " + sysError());
            _addresses.push_back(address);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the descriptors
        // are closed here.
        closeFds();
        throw;
    }
}

// Sizes the backlog so that full send buffers of waiting clients stay below UNIX_QUEUE_MEMORY,
// counting twice wmemMax for each. If the division gives 5, the result is 4, or BACKLOG when that
// is smaller. Results of 0 and 1 return 1 early, which also keeps queued - 1 from wrapping around.
// A wmemMax of 0 means unknown and gives the full BACKLOG.
int ListenSocket::unixBacklog(size_t wmemMax) {
    if (wmemMax == 0) return BACKLOG;
    const size_t perConnection = 2 * wmemMax;
    const size_t queued = (UNIX_QUEUE_MEMORY - 1) / perConnection;
    if (queued < 2) return 1;
    return int(std::min<size_t>(BACKLOG, queued - 1));
}

// Returns 0 when the setting cannot be opened or parsed, the value unixBacklog() takes as unknown.
size_t ListenSocket::hostWmemMax() {
    FILE* f = ::fopen("/proc/sys/net/core/wmem_max", "re");
    if (!f) return 0;
    unsigned long long value = 0;
    const bool read = ::fscanf(f, "%llu", &value) == 1;
    ::fclose(f);
    return read ? size_t(value) : 0;
}

ListenSocket::ListenSocket(const std::string& path, mode_t mode, const std::string& user,
                           const std::string& group) {
    try {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd == -1) throw std::runtime_error("Can't create listen socket: " + sysError());
        _fds.push_back(fd);
        initSocket(fd);

        uid_t uid = geteuid();
        gid_t gid = getegid();
        // The group counts only together with a user: without one, both ids stay those of the
        // process. A named group replaces the one that came with the user.
        if (!user.empty()) {
            auto ids = Util::getpwnam(user);
            uid = ids.first;
            gid = ids.second;
            if (!group.empty()) gid = Util::getgrnam(group);
        }

        bool abstract = !path.empty() && path[0] == '\0';
        if (abstract && (mode != 0 || !user.empty()))
            throw std::runtime_error("Failed to change mode of socket (" + path +
                                     "): an abstract name has no file mode or owner");
        if (!abstract) {
            // lstat: a link at path is refused, never followed.
            struct stat st;
            // ENOENT is the normal case of a fresh path; another error stops here instead of
            // surfacing as a less clear bind() failure.
            if (::lstat(path.c_str(), &st) != 0) {
                if (errno != ENOENT)
                    throw std::runtime_error("Error while checking for socket file: " + sysError());
            } else if (!S_ISSOCK(st.st_mode)) {
                // Only sockets are ever removed, so a mistyped path cannot cost a regular file.
                throw std::runtime_error("A non-socket file already exists at " + path);
            } else if (st.st_uid != geteuid() && st.st_uid != uid) {
                // Both owners are accepted because an earlier run may have left the file with the
                // configured user, or with the process's own if it ended before the change of
                // owner. The group test below works the same way.
                throw std::runtime_error("Existing socket file belongs to another user: " + path);
            } else if (st.st_gid != getegid() && st.st_gid != gid) {
                throw std::runtime_error("Existing socket file belongs to another group: " + path);
            } else {
                QV_LOG(Log::INFO, Log::Category::Socket, "removing existing socket file at " + path);
                if (::unlink(path.c_str()) != 0)
                    throw std::runtime_error("Error while removing existing socket file: " + sysError());
            }
            warnIfDirectoryShared(path, user.empty() ? geteuid() : uid);
        }

        sockaddr_un sun;
        std::memset(&sun, 0, sizeof sun);
        sun.sun_family = AF_UNIX;
        // The extra byte is the terminating NUL. With the 108-byte sun_path of Linux the longest
        // path is 107 bytes, and abstract names keep to the same limit.
        if (path.size() + 1 > sizeof sun.sun_path)
            throw std::runtime_error("Path for AF_UNIX socket too long");
        std::memcpy(sun.sun_path, path.data(), path.size());
        // For an abstract name the length is part of the address: passing the whole structure
        // would make the trailing zero bytes belong to the name, and clients using the short form
        // would not find it.
        socklen_t len =
            abstract ? socklen_t(offsetof(sockaddr_un, sun_path) + path.size()) : socklen_t(sizeof sun);
        // The file is born with its mode: no chmod by path afterwards, which
        // whoever can write to the directory could point elsewhere.
        const mode_t oldMask = mode != 0 ? ::umask(~mode & 0777) : 0;
        // With mode 0660 the mask is ~0660 & 0777 = 0117, so the new file gets 0777 & ~0117 =
        // 0660.
        const int bound = bind(fd, reinterpret_cast<sockaddr*>(&sun), len);
        const int bindErr = errno;
        // The mask belongs to the whole process, so it is put back before the result of bind() is
        // even looked at.
        if (mode != 0) ::umask(oldMask);
        errno = bindErr;
        if (bound != 0) throw std::runtime_error("bind() failed: (" + path + "): " + sysError());
        _addresses.push_back(path);
        if (!abstract && _afterBindHook) _afterBindHook(path);

        // The owner without following a link put at path meanwhile: at worst
        // the link itself changes hands.
        if (!abstract && !user.empty() &&
            ::fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("Failed to change uid & gid of socket (" + path + "): " + sysError());
        _socketFile = true;
    } catch (...) {
        closeFds();
        throw;
    }
}

// When set, called with the path between bind() and the change of owner.
std::function<void(const std::string&)> ListenSocket::_afterBindHook;

void ListenSocket::warnIfDirectoryShared(const std::string& path, uid_t owner) {
    const size_t slash = path.rfind('/');
    // "/run/a.sock" gives "/run", "/a.sock" gives "/", and a bare "a.sock" gives the working
    // directory.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return;  // bind() reports a missing directory
    // Sticky: others may add names but not remove or rename ours.
    const bool sticky = st.st_mode & S_ISVTX;
    // A foreign non-root owner counts even with the sticky bit, since a directory's owner may
    // still remove entries. Root's 1777 directory passes; root's 0775 directory with a non-root
    // group is reported.
    const bool shared = (st.st_uid != 0 && st.st_uid != owner) || (!sticky && (st.st_mode & S_IWOTH)) ||
                        (!sticky && (st.st_mode & S_IWGRP) && st.st_gid != 0);
    if (shared)
        QV_LOG(Log::WARNING, Log::Category::Socket,
               "Socket directory %s can be changed by an account other than root and the socket's owner",
               Log::value(dir).c_str());
}

ListenSocket::~ListenSocket() {
    QV_ASSERT_LOOP_THREAD(liveLoop());
    close();
}

// Null before listen() and after close(), when no watcher or timer ties the object to a loop; the
// thread checks are then handed no loop.
EventLoop* ListenSocket::liveLoop() const {
    for (const auto& w : _watchers)
        if (w) return _loop;
    return _resumeTimer ? _loop : nullptr;
}

// Leaves the members as if nothing had been opened, so calling it again does nothing. Watchers on
// these descriptors must be gone first, which close() sees to.
void ListenSocket::closeFds() {
    for (int fd : _fds)
        if (fd != -1) ::close(fd);
    _fds.clear();
    if (_spareFd != -1) ::close(_spareFd);
    _spareFd = -1;
}

// The callback, context and loop are stored before the first watcher exists, because
// acceptCallback() uses all three. The watchers capture this, so the object must stay where it is
// until close().
void ListenSocket::listen(EventLoop& loop, AcceptCb cb, TlsContext* ctx) {
    QV_ASSERT_LOOP_THREAD(loop);
    _acceptCb = std::move(cb);
    _ctx = ctx;
    _loop = &loop;
    // Opened ahead of need, since it could not be once descriptors have run out. A failure is
    // tolerated: dropPending() then returns false and accepting pauses instead.
    if (_spareFd == -1) _spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : _fds) {
        if (::listen(fd, _backlog) != 0) throw std::runtime_error("listen() failed: " + sysError());
        _watchers.emplace_back(
            loop.watchIO(fd, EV_READ, [this, fd](int events) { acceptCallback(fd, events); }));
    }
}

void ListenSocket::acceptCallback(int fd, int events) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (!(events & EV_READ)) return;
    // Several connections a turn drain a burst quickly; a bounded number, so
    // that one account's connect flood does not hold the loop: the rest
    // waits for the next turn. What is over its account's bounds is the
    // callback's to close at once.
    const std::weak_ptr<bool> alive = _alive;
    for (size_t taken = 0; taken < ACCEPTS_PER_TURN; ++taken) {
        // The address as accept() saw it: a peer that resets at once has
        // none for getpeername() any more.
        sockaddr_storage peer;
        std::memset(&peer, 0, sizeof peer);
        socklen_t peerLen = sizeof peer;
        const int conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
        if (conn == -1) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            // The connection went before we took it: on with the next.
            if (err == EINTR || err == ECONNABORTED) continue;
            // The process limit or the system-wide one was hit. The shortage is logged only the
            // first time; _outOfFds keeps repeats quiet until a connection is accepted normally
            // again.
            const bool noFds = err == EMFILE || err == ENFILE;
            if (!noFds || !_outOfFds)
                QV_LOG(Log::INFO, Log::Category::Socket, "accept() failed (%d): %s", err, strerror(err));
            if (!noFds) return;
            _outOfFds = true;
            // The spare descriptor lets the pending connection be taken and
            // closed at once: its client learns at once, and the backlog
            // drains instead of hanging. Without it the loop would retry as
            // fast as it can, so accepting pauses.
            if (dropPending(fd)) continue;
            pauseAccepting();
            return;
        }
        _outOfFds = false;
        std::unique_ptr<Socket> socket;
        try {
            socket = std::make_unique<Socket>(*_loop, conn, _ctx, Socket::TLS_CONTEXT_ROLE);
            socket->setAcceptedPeer(peer);
        } catch (...) {
            ::close(conn);
            throw;
        }
        // The callback gets the socket to move from; what remains of the local object is destroyed
        // before the listener's state is looked at again. In the test that follows, alive comes
        // first so that _fds is not read in a deleted listener.
        _acceptCb(std::move(*socket));
        socket.reset();
        // The callback may have closed or deleted this listener.
        if (alive.expired() || std::find(_fds.begin(), _fds.end(), fd) == _fds.end()) return;
    }
}

// Closes the spare to free one descriptor, accepts a connection into it, closes that and reopens
// the spare. True means a connection was dropped and the spare is back, so the caller may go on.
// Another thread can grab the freed descriptor in between; accept or the reopening then fails, and
// the caller pauses.
bool ListenSocket::dropPending(int fd) {
    if (_spareFd == -1) return false;
    ::close(_spareFd);
    _spareFd = -1;
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn != -1) ::close(conn);
    _spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return conn != -1 && _spareFd != -1;
}

// All watchers stop, not just the one that failed, because the shortage hits every listening
// descriptor alike. The timer is created at the first pause and set again at later ones.
void ListenSocket::pauseAccepting() {
    QV_ASSERT_LOOP_THREAD(_loop);
    for (auto& w : _watchers)
        if (w) w->stop();
    if (!_resumeTimer)
        _resumeTimer.reset(_loop->watchTimer(
            _acceptPause, [this](int) { resumeAccepting(); }, false, false));
    _resumeTimer->set(_acceptPause);
}

// Connections that queued up during the pause are still in the backlog and make the descriptors
// readable at once. If descriptors are still short, acceptCallback() pauses again.
void ListenSocket::resumeAccepting() {
    QV_ASSERT_LOOP_THREAD(_loop);
    for (auto& w : _watchers)
        if (w) w->start();
}

void ListenSocket::close() {
    QV_ASSERT_LOOP_THREAD(liveLoop());
    _resumeTimer.reset();
    // Watchers go before the descriptors they watch: a closed number can be reused at once, and
    // the loop would then watch an unrelated file.
    _watchers.clear();
    closeFds();
}

void ListenSocket::remove() {
    QV_ASSERT_LOOP_THREAD(liveLoop());
    // An abstract name starts with a NUL and has no file to delete.
    if (_socketFile && !_addresses.empty() && !_addresses.front().empty() && _addresses.front()[0] != '\0') {
        if (::unlink(_addresses.front().c_str()) != 0)
            QV_LOG(Log::ERR, Log::Category::Socket, "Error while deleting socket file %s: %s",
                   _addresses.front().c_str(), strerror(errno));
    }
    // Cleared even when unlink() failed, so a second call cannot delete a socket that a successor
    // has since bound at the same path.
    _socketFile = false;
}
