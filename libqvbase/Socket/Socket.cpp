#include "Socket/Socket.h"

#include "Socket/TlsContext.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "Util/IpAddress.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"
#include "Util/TlsCert.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ev.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

TimeoutManager Socket::_timeoutManager;
std::thread::id Socket::_ioThreadId;
int Socket::_writeTimeout = 60;

namespace {

constexpr int64_t LINGER_IDLE = 5;
constexpr int64_t LINGER_MAX = 30;
const char NO_SSL_REQUEST[] = "GET /error:no-SSL-request HTTP/1.0\r\n\r\n";

// A connection that has read everything gives its receive buffer back, so
// that thousands of waiting connections hold none; the loop thread keeps one
// of them for the next read instead of allocating one per read. Each thread
// frees its own at exit.
thread_local std::unique_ptr<uint8_t[]> spareReceiveBuffer;

std::string errnoText(int err) {
    return strerror(err);
}

// Logs every queued OpenSSL error; returns the last one (0 when none).
unsigned long logSslErrors(const char* what, int code, bool (*quiet)(int reason)) {
    unsigned long last = 0;
    while (unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        Log::level_t level = quiet && quiet(ERR_GET_REASON(e)) ? Log::DEBUG : Log::INFO;
        QV_LOG(level, Log::Category::Socket, "%s: %i / %s", what, code, text);
        last = e;
    }
    return last;
}

bool quietWrite(int reason) {
    return reason == SSL_R_UNEXPECTED_MESSAGE;
}

bool quietHandshake(int reason) {
    return reason == SSL_R_HTTPS_PROXY_REQUEST || reason == SSL_R_SSL_HANDSHAKE_FAILURE ||
           reason == SSL_R_UNKNOWN_PROTOCOL || reason == SSL_R_WRONG_VERSION_NUMBER ||
           reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE;
}

}  // namespace

void Socket::init(EventLoop& loop) {
    // The thread that binds the loop is the loop thread; a second init()
    // keeps the first loop and thread, whichever thread calls it.
    if (!_timeoutManager.isBound()) {
        QV_ASSERT_LOOP_THREAD(loop);
        _ioThreadId = std::this_thread::get_id();
    }
    _timeoutManager.init(loop);
}

namespace {

std::mutex boundLoopsMutex;
std::vector<std::pair<const EventLoop*, TimeoutManager*>> boundLoops;

TimeoutManager* boundDeadlines(const EventLoop* loop) {
    std::lock_guard<std::mutex> lock(boundLoopsMutex);
    for (const auto& entry : boundLoops)
        if (entry.first == loop) return entry.second;
    return nullptr;
}

}  // namespace

void Socket::bindLoop(EventLoop& loop, TimeoutManager& deadlines) {
    QV_ASSERT_LOOP_THREAD(loop);
    std::lock_guard<std::mutex> lock(boundLoopsMutex);
    boundLoops.emplace_back(&loop, &deadlines);
}

void Socket::unbindLoop(EventLoop& loop) {
    std::lock_guard<std::mutex> lock(boundLoopsMutex);
    boundLoops.erase(std::remove_if(boundLoops.begin(), boundLoops.end(),
                                    [&loop](const auto& entry) { return entry.first == &loop; }),
                     boundLoops.end());
}

bool Socket::onIoThread() const {
    if (_deadlines != &_timeoutManager) return _loop->isLoopThread();
    return std::this_thread::get_id() == _ioThreadId;
}

void Socket::makeNonblocking(int& fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) throw std::runtime_error("get socket flags error: " + errnoText(errno));
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        throw std::runtime_error("set nonblocking error: " + errnoText(errno));
}

Socket::Socket(EventLoop& loop, int fd, TlsContext* ctx, TlsSocketMode mode) : _loop(&loop) {
    TimeoutManager* bound = boundDeadlines(&loop);
    _deadlines = bound ? bound : &_timeoutManager;
    QV_ASSERT_LOOP_THREAD(_loop);
    makeNonblocking(fd);
    if (ctx) {
        int one = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
            QV_LOG(Log::ERR, Log::Category::Socket, "setsockopt(TCP_NODELAY) failed: %s", strerror(errno));
        SSL* ssl = ctx->newConnection(fd);
        bool server = SSL_is_server(ssl);
        if (server && mode == TLS_CLIENT)
            ctx->setRole(ssl, true);
        else if (!server && mode == TLS_SERVER)
            ctx->setRole(ssl, false);
        // Our own retries re-offer the same bytes from a new address (files go
        // through a stack buffer).
        SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        _ssl = ssl;
    }
    _fd = fd;
    _mask = EV_READ;
    try {
        _watcher.reset(loop.watchIO(fd, EV_READ, [this](int events) { ioHandler(events); }));
    } catch (...) {
        SSL_free(_ssl);
        _ssl = nullptr;
        _fd = -1;
        throw;
    }
}

Socket::Socket(Socket&& other)
    : _loop(other._loop), _deadlines(other._deadlines), _buffer(std::move(other._buffer)) {
    QV_ASSERT_LOOP_THREAD(_loop);
    {
        std::lock_guard<std::mutex> lock(other._mutex);
        _fd = other._fd.load();
        _ssl = other._ssl;
        _held = other._held;
        other._fd = -1;
        other._ssl = nullptr;
        other._held = 0;
        other._watcher.reset();
        other._mask = 0;
        // What was read of the peer stays known: an accepted socket is asked
        // for its credentials before it is moved into its connection, and
        // the peer may be gone by the next time they are needed.
        _peerLoaded = other._peerLoaded;
        _peerAddr = other._peerAddr;
        _peerPort = other._peerPort;
        _peerPid = other._peerPid;
        _peerUid = other._peerUid;
        _peerGid = other._peerGid;
        _serverLoaded = other._serverLoaded;
        _serverAddr = other._serverAddr;
        _serverPort = other._serverPort;
    }
    _deadlines->remove(&other);
    _out.add(other._out);
    _readCb = std::move(other._readCb);
    _faultLog = std::move(other._faultLog);
    _closeCb = std::move(other._closeCb);
    _buffEmptyCb = std::move(other._buffEmptyCb);
    other._readCb = nullptr;
    other._faultLog = nullptr;
    other._closeCb = nullptr;
    other._buffEmptyCb = nullptr;
    if (_fd >= 0) _watcher.reset(_loop->watchIO(_fd, 0, [this](int events) { ioHandler(events); }));
}

Socket::~Socket() {
    // A socket may outlive its loop (then its watcher is gone and the loop
    // is not asked).
    QV_ASSERT_LOOP_THREAD(_watcher ? _loop : nullptr);
    _deadlines->remove(this);
    close();
    SSL_free(_ssl);
}

void Socket::setFaultLog(FaultLog log) {
    QV_ASSERT_LOOP_THREAD(_loop);
    _faultLog = std::move(log);
}

void Socket::peerFault(Log::level_t level, const char* kind, const std::string& line) {
    if (_faultLog)
        _faultLog(level, kind, line);
    else
        QV_LOG(level, Log::Category::Socket, line);
}

void Socket::setReadCb(ReadCb cb) {
    QV_ASSERT_LOOP_THREAD(_loop);
    _readCb = std::move(cb);
}

void Socket::setCloseCb(Cb cb) {
    QV_ASSERT_LOOP_THREAD(_loop);
    _closeCb = std::move(cb);
}

void Socket::setBuffEmptyCb(Cb cb) {
    QV_ASSERT_LOOP_THREAD(_loop);
    _buffEmptyCb = std::move(cb);
}

void Socket::setMask(int mask) {
    if (mask == _mask) return;
    _mask = mask;
    if (_watcher) _watcher->set(mask);
}

void Socket::wantRead(bool on) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_watcher) return;
    if (!on) {
        setMask(_mask & ~EV_READ);
        return;
    }
    if (onIoThread()) {
        // Called from a callback (as connections do), the fed event runs in
        // the same iteration, before the queued mask change restarts the
        // watcher.
        if (!_shutdownRequested && (_held > 0 || (_ssl && _fd >= 0 && SSL_has_pending(_ssl))))
            _watcher->feed(EV_READ);
        setMask(_mask | EV_READ);
        return;
    }
    // The receive buffer and the TLS object belong to the loop thread: let
    // the I/O handler look for held or decrypted bytes itself (with nothing
    // there, the fed event only finds the descriptor empty), and wake the
    // loop so that it does so now.
    if (!_shutdownRequested) _watcher->feed(EV_READ);
    setMask(_mask | EV_READ);
    _loop->wakeup();
}

void Socket::wantWrite(bool on) {
    QV_ASSERT_LOOP_THREAD(_loop);
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_watcher) return;
    setMask(on ? (_mask | EV_WRITE) : (_mask & ~EV_WRITE));
}

void Socket::setNoDelay() {
    QV_ASSERT_LOOP_THREAD(_loop);
    int one = 1;
    if (_fd >= 0 && setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 && errno != EOPNOTSUPP &&
        errno != ENOPROTOOPT)
        QV_LOG(Log::ERR, Log::Category::Socket, "setsockopt(TCP_NODELAY) failed: %s", strerror(errno));
}

void Socket::feedCustom() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_fd < 0 || !_watcher) return;
    _watcher->feed(EV_CUSTOM);
    if (!onIoThread()) _loop->wakeup();
}

int Socket::send(ChunkQueue& chunks) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_fd < 0) return SEND_CLOSED;
    }
    // Before anything is taken: queued output without a deadline could wait
    // for ever.
    if (!_deadlines->isBound()) TimeoutManager::unboundError("Socket");
    // The queue's mutex is never taken while _mutex is held: the writer
    // calls back into close() and wantRead() with the queue locked.
    _out.add(chunks);
    size_t pending = _out.size();
    if (pending > 0 || !_out.empty()) {
        // The write deadline runs from the moment output starts to wait. Only
        // written bytes move it (I/O handler): a peer that never reads must
        // not be kept alive by a producer that keeps sending.
        if (_deadline == 0) setDeadline(_writeTimeout);
        std::lock_guard<std::mutex> lock(_mutex);
        if (_fd >= 0) setMask(_mask | EV_WRITE);
        // A peer that does not read never makes the socket writable: the
        // loop is called by hand to close it.
        if (_outputLimit && pending > _outputLimit && !_overLimit.exchange(true) && _watcher)
            _watcher->feed(EV_CUSTOM);
        if (!onIoThread()) _loop->wakeup();
    }
    return pending > PENDING_LIMIT ? SEND_BACKLOGGED : SEND_QUEUED;
}

bool Socket::buffEmpty() const {
    return _out.empty();
}

void Socket::setDeadline(int64_t seconds) {
    _deadline = TimeoutManager::now() + seconds;
    _deadlines->add(this);
}

void Socket::removeDeadline() {
    _deadline = 0;
    _deadlines->remove(this);
}

void Socket::ioHandler(int events) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (_overLimit && _fd >= 0) {
        std::string peer;
        try {
            peer = getPeerAddrMasked(32, 128);
        } catch (const std::exception& e) {
            peer = e.what();
        }
        peerFault(
            Log::WARNING, "output unread",
            StringUtil::sprintf("Closing connection (%s): more than %zu bytes of output waiting for the peer",
                                peer.c_str(), _outputLimit));
        closeAndNotify();
        return;
    }
    if ((events & EV_CUSTOM) && _readCb) _readCb(nullptr, 0, false);

    if ((events & EV_WRITE) && _fd >= 0) {
        ssize_t written = _out.send(*this);
        bool drained = _out.empty();
        if (drained) {
            wantWrite(false);
            // A send() on another thread may have queued and set the write
            // bit between our test and the clearing: test again.
            if (!_out.empty()) {
                drained = false;
                wantWrite(true);
            }
        }
        if (written > 0) {
            _progress += size_t(written);
            _written.fetch_add(uint64_t(written), std::memory_order_relaxed);
        }
        if (drained) {
            _progress = 0;
            if (_shutdownRequested && _fd >= 0) doShutdown();
            if (_buffEmptyCb) _buffEmptyCb();
            if (!_lingering) removeDeadline();
        } else if (!_lingering && _fd >= 0 &&
                   ((written > 0 && _progress >= _minWriteProgress) || _deadline == 0)) {
            // Progress moves the deadline; a readiness that wrote nothing
            // (or, with a minimum, too little so far) does not. (Armed here
            // too when a send() raced with the drain and left the queue
            // without one.)
            _progress = 0;
            setDeadline(_writeTimeout);
        }
    }

    // A fed read event outlives a later wantRead(false): reading then would
    // take bytes that the reader has just said it cannot use yet.
    if ((events & EV_READ) && (_mask & EV_READ) && _fd >= 0) {
        if (!_buffer)
            _buffer = spareReceiveBuffer ? std::move(spareReceiveBuffer)
                                         : std::unique_ptr<uint8_t[]>(new uint8_t[BUFFER_SIZE]);
        bool idle = false;
        do {
            idle = readIn();
            if (_lingering) {
                _held = 0;
                _deadline = std::min(TimeoutManager::now() + LINGER_IDLE, _lingerLimit);
                if (_fd >= 0) _deadlines->add(this);
            }
            if (_readCb && _held > 0) {
                bool full = _held == BUFFER_SIZE;
                size_t used = _readCb(_buffer.get(), _held, full);
                if (used == 0) {
                    // A reader that stopped reading keeps its bytes waiting.
                    if (full && (_mask & EV_READ)) {
                        peerFault(Log::INFO, "bad packet",
                                  "aborting connection (buffer full, no data consumed)");
                        close();
                    }
                } else if (used < _held) {
                    std::memmove(_buffer.get(), _buffer.get() + used, _held - used);
                    _held -= used;
                } else {
                    _held = 0;
                }
            }
        } while ((_mask & EV_READ) && _ssl && SSL_pending(_ssl) > 0 && _held < BUFFER_SIZE && _fd >= 0);
        // Everything taken and nothing more to read: the connection waits,
        // and thousands of waiting ones would each hold a buffer.
        if (_held == 0 && (idle || _fd < 0)) {
            if (!spareReceiveBuffer)
                spareReceiveBuffer = std::move(_buffer);
            else
                _buffer.reset();
        }
    }

    if (_fd < 0) {
        removeDeadline();
        if (_closeCb) _closeCb();
    }
}

bool Socket::readIn() {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (_fd < 0) return true;
    while (_held < BUFFER_SIZE) {
        if (_ssl) {
            ERR_clear_error();
            int r = SSL_read(_ssl, _buffer.get() + _held, int(BUFFER_SIZE - _held));
            if (r > 0) {
                _held += size_t(r);
                continue;
            }
            int code = SSL_get_error(_ssl, r);
            if (code == SSL_ERROR_WANT_READ) return true;
            if (code == SSL_ERROR_WANT_WRITE) {
                wantWrite(true);
                return false;
            }
            if (code == SSL_ERROR_ZERO_RETURN) {
                close();
                return true;
            }
            while (unsigned long e = ERR_get_error()) {
                if (ERR_GET_REASON(e) == SSL_R_HTTP_REQUEST) {
                    // Plain HTTP on a TLS port: go on in clear text so an HTTP
                    // server can answer with an error page.
                    ERR_clear_error();
                    SSL_free(_ssl);
                    _ssl = nullptr;
                    size_t n = std::min(sizeof NO_SSL_REQUEST - 1, BUFFER_SIZE - _held);
                    std::memcpy(_buffer.get() + _held, NO_SSL_REQUEST, n);
                    _held += n;
                    return false;
                }
                char text[256];
                ERR_error_string_n(e, text, sizeof text);
                QV_LOG(Log::DEBUG, Log::Category::Socket, "SSL read error: %i / %s", code, text);
            }
            close();
            return true;
        }
        ssize_t r = ::read(_fd, _buffer.get() + _held, BUFFER_SIZE - _held);
        if (r > 0) {
            _held += size_t(r);
        } else if (r == 0) {
            close();
            return true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else {
            close();
            return true;
        }
    }
    return false;
}

ssize_t Socket::write(const void* data, size_t length) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (length == 0) return 0;
    if (_fd < 0) return -1;
    if (_ssl) {
        ERR_clear_error();
        int r = SSL_write(_ssl, data, int(std::min<size_t>(length, 0x7FFFFFFF)));
        if (r > 0) return r;
        int code = SSL_get_error(_ssl, r);
        switch (code) {
            case SSL_ERROR_WANT_WRITE:
                return 0;
            case SSL_ERROR_WANT_READ:
                wantRead(true);
                return 0;
            case SSL_ERROR_ZERO_RETURN:
                close();
                return 0;
            default:
                if (unsigned long last = logSslErrors("SSL write error", code, quietWrite))
                    _lastTlsError = last;
                close();
                return -1;
        }
    }
    ssize_t r = ::write(_fd, data, length);
    if (r >= 0) return r;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    if (errno == EPIPE) {
        close();
        return 0;
    }
    peerFault(Log::INFO, "write failed",
              StringUtil::sprintf("write() failed (%d): %s", errno, strerror(errno)));
    close();
    return -1;
}

ssize_t Socket::writev(const iovec* vectors, int count) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (_fd < 0) return -1;
    if (_ssl) {
        if (count <= 0) return 0;
        ssize_t total = 0;
        for (int i = 0; i < count; ++i) {
            if (vectors[i].iov_len == 0) continue;
            ssize_t r = write(vectors[i].iov_base, vectors[i].iov_len);
            if (r == 0) return total;
            if (r < 0) return total > 0 ? total : r;
            total += r;
            if (size_t(r) < vectors[i].iov_len) return total;
        }
        return total;
    }
    ssize_t r = ::writev(_fd, vectors, count);
    if (r >= 0) return r;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    if (errno == EPIPE) {
        close();
        return 0;
    }
    peerFault(Log::INFO, "write failed",
              StringUtil::sprintf("writev() failed (%d): %s", errno, strerror(errno)));
    close();
    return -1;
}

ssize_t Socket::sendfile(int fd, off_t offset, size_t count) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (_fd < 0) return -1;
    if (count == 0) return 0;
    if (_ssl) {
        if (::lseek(fd, offset, SEEK_SET) == -1) return fileFailed(errno);
        size_t sent = 0;
        char buf[1024];
        while (sent < count) {
            ssize_t n;
            do {
                n = ::read(fd, buf, std::min(sizeof buf, count - sent));
            } while (n < 0 && errno == EINTR);
            if (n < 0) return fileFailed(errno);
            if (n == 0) {
                // What was read is out; the next call finds the end at once.
                if (sent > 0) break;
                return fileFailed(0);
            }
            ssize_t w = write(buf, size_t(n));
            if (w <= 0) break;
            sent += size_t(w);
        }
        return ssize_t(sent);
    }
    ssize_t r = ::sendfile(_fd, fd, nullptr, count);
    if (r > 0) return r;
    if (r == 0) return fileFailed(0);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    if (errno == EPIPE) {
        close();
        return 0;
    }
    QV_LOG(Log::INFO, Log::Category::Socket, "sendfile() failed (%d): %s", errno, strerror(errno));
    close();
    return -1;
}

ssize_t Socket::fileFailed(int err) {
    // A file that cannot deliver its queued range never will: retrying at
    // every write readiness would spin the loop thread with the write bit on.
    if (err == 0)
        QV_LOG(Log::INFO, Log::Category::Socket, "sendfile() failed: file ended before its queued length");
    else
        QV_LOG(Log::INFO, Log::Category::Socket, "sendfile() failed (%d): %s", err, strerror(err));
    close();
    return -1;
}

size_t Socket::unreadBytes() const {
    int waiting = 0;
    const int fd = _fd;
    if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return size_t(waiting);
}

void Socket::shutdown() {
    QV_ASSERT_LOOP_THREAD(_loop);
    _shutdownRequested = true;
    if (_fd < 0) {
        removeDeadline();
        if (_closeCb) _closeCb();
        return;
    }
    if (_out.empty()) doShutdown();
}

void Socket::closeAndNotify() {
    QV_ASSERT_LOOP_THREAD(_loop);
    close();
    if (_closeCb) _closeCb();
}

void Socket::startLingering() {
    QV_ASSERT_LOOP_THREAD(_loop);
    int64_t now = TimeoutManager::now();
    _lingerLimit = now + LINGER_MAX;
    _deadline = now + LINGER_IDLE;
    _deadlines->add(this);
    wantRead(true);
}

void Socket::doShutdown() {
    QV_ASSERT_LOOP_THREAD(_loop);
    _lingering = true;
    removeDeadline();
    if (_ssl) {
        ERR_clear_error();
        int r = SSL_shutdown(_ssl);
        if (r == 1) {
            closeAndNotify();
        } else if (r == 0) {
            startLingering();
        } else {
            int code = SSL_get_error(_ssl, r);
            if (code == SSL_ERROR_WANT_READ) {
                startLingering();
            } else if (code == SSL_ERROR_WANT_WRITE) {
                wantWrite(true);
            } else {
                logSslErrors("SSL shutdown error", code, nullptr);
                closeAndNotify();
            }
        }
        return;
    }
    if (::shutdown(_fd, SHUT_WR) == 0) {
        startLingering();
    } else if (errno == ENOTCONN) {
        closeAndNotify();
    } else {
        QV_LOG(Log::INFO, Log::Category::Socket, "shutdown() failed (%d): %s", errno, strerror(errno));
        closeAndNotify();
    }
}

void Socket::close() {
    QV_ASSERT_LOOP_THREAD(_watcher ? _loop : nullptr);
    WatcherPtr<EventWatcherIO> watcher;
    int fd;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_fd < 0) return;
        watcher = std::move(_watcher);
        fd = _fd;
        _fd = -1;
        _mask = 0;
    }
    // Deleted before the number is released: libev must not see a reused
    // descriptor under the old watcher.
    watcher.reset();
    ::close(fd);
}

void Socket::forceTlsConnect() {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (!_ssl) throw std::runtime_error("Not a tls socket. can't force connect state!");
    // Through the context: an accepted socket's server method cannot connect,
    // and the client role gets the context's host-name check and SNI.
    if (TlsContext* ctx = TlsContext::of(_ssl))
        ctx->setRole(_ssl, true);
    else
        SSL_set_connect_state(_ssl);
    ERR_clear_error();
    int r = SSL_do_handshake(_ssl);
    if (r == 1) return;
    int code = SSL_get_error(_ssl, r);
    if (code == SSL_ERROR_WANT_WRITE) {
        wantWrite(true);
    } else if (code == SSL_ERROR_WANT_READ) {
        wantRead(true);
    } else {
        if (code != SSL_ERROR_ZERO_RETURN) logSslErrors("SSL handshake error", code, quietHandshake);
        close();
        removeDeadline();
        if (_closeCb) _closeCb();
    }
}

void Socket::timeoutHandler() {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (!_lingering) peerFault(Log::INFO, "write deadline", "Socket timeout (" + getPeerAddr() + ")");
    closeAndNotify();
}

namespace {

std::string unixPath(const sockaddr_un* sun, socklen_t len) {
    size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    max = std::min(max, sizeof sun->sun_path);
    return std::string(sun->sun_path, strnlen(sun->sun_path, max));
}

// Address and port text of an IPv4 or IPv6 socket address.
void ipText(const sockaddr_storage& ss, std::string& addr, std::string& port) {
    char text[INET6_ADDRSTRLEN];
    const void* a;
    uint16_t p;
    if (ss.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        a = &in->sin_addr;
        p = ntohs(in->sin_port);
    } else {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        a = &in6->sin6_addr;
        p = ntohs(in6->sin6_port);
    }
    if (!inet_ntop(ss.ss_family, a, text, sizeof text)) throw std::runtime_error(strerror(errno));
    addr = text;
    port = std::to_string(p);
}

}  // namespace

void Socket::loadPeerAddrPort() const {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t len = sizeof ss;
    if (getpeername(_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        if (errno == ENOTCONN) return;
        throw std::runtime_error(strerror(errno));
    }
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
        ipText(ss, _peerAddr, _peerPort);
    } else if (ss.ss_family == AF_UNIX) {
        // The peer of an accepted UNIX connection is usually unnamed: name it
        // by our own (the listening) path.
        sockaddr_storage local;
        std::memset(&local, 0, sizeof local);
        socklen_t llen = sizeof local;
        if (getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0)
            throw std::runtime_error(strerror(errno));
        ucred cred;
        socklen_t clen = sizeof cred;
        if (getsockopt(_fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0)
            throw std::runtime_error(std::string("can't get peer credentials: ") + strerror(errno));
        _peerAddr = unixPath(reinterpret_cast<const sockaddr_un*>(&local), llen);
        _peerPort.clear();
        _peerPid = cred.pid;
        _peerUid = cred.uid;
        _peerGid = cred.gid;
    }
    _peerLoaded = true;
}

void Socket::loadServerAddrPort() const {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t len = sizeof ss;
    if (getsockname(_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        throw std::runtime_error(strerror(errno));
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
        ipText(ss, _serverAddr, _serverPort);
    } else if (ss.ss_family == AF_UNIX) {
        _serverAddr = unixPath(reinterpret_cast<const sockaddr_un*>(&ss), len);
        _serverPort.clear();
    }
    _serverLoaded = true;
}

// The first call may come from a worker thread while the loop thread closes
// the socket: the descriptor is used only under the lock that close() takes
// before it releases the number, so a reused number is never asked. What was
// read while the socket was open stays known after it has closed.
#define QV_PEER_GETTER(type, name, field, loaded, loader, closedValue) \
    type Socket::name() const {                                        \
        std::lock_guard<std::mutex> lock(_mutex);                      \
        if (loaded) return field;                                      \
        if (_fd < 0) return closedValue;                               \
        loader();                                                      \
        return field;                                                  \
    }

QV_PEER_GETTER(const std::string&, getPeerAddr, _peerAddr, _peerLoaded, loadPeerAddrPort,
               StringUtil::emptyString)
QV_PEER_GETTER(const std::string&, getPeerPort, _peerPort, _peerLoaded, loadPeerAddrPort,
               StringUtil::emptyString)
QV_PEER_GETTER(int, getPeerPid, _peerPid, _peerLoaded, loadPeerAddrPort, -1)
QV_PEER_GETTER(uint32_t, getPeerUid, _peerUid, _peerLoaded, loadPeerAddrPort, uint32_t(-1))
QV_PEER_GETTER(uint32_t, getPeerGid, _peerGid, _peerLoaded, loadPeerAddrPort, uint32_t(-1))
QV_PEER_GETTER(const std::string&, getServerAddr, _serverAddr, _serverLoaded, loadServerAddrPort,
               StringUtil::emptyString)
QV_PEER_GETTER(const std::string&, getServerPort, _serverPort, _serverLoaded, loadServerAddrPort,
               StringUtil::emptyString)

#undef QV_PEER_GETTER

void Socket::setAcceptedPeer(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return;
    std::lock_guard<std::mutex> lock(_mutex);
    ipText(address, _peerAddr, _peerPort);
    _peerLoaded = true;
}

std::string Socket::getPeerAddrMasked(uint8_t v4Bits, uint8_t v6Bits) const {
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    socklen_t len = sizeof ss;
    int rc, err;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        rc = getpeername(_fd, reinterpret_cast<sockaddr*>(&ss), &len);
        err = errno;
    }
    if (rc != 0) {
        if (err == ENOTCONN) return std::string();
        throw std::runtime_error(strerror(err));
    }
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
        IpAddress ip(reinterpret_cast<const sockaddr*>(&ss));
        ip.mask(ss.ss_family == AF_INET ? v4Bits : v6Bits);
        return std::string(ip);
    }
    if (ss.ss_family == AF_UNIX) return "uid:" + std::to_string(getPeerUid());
    throw std::runtime_error("invalid/usupported address family");
}

TlsCert Socket::getPeerCertificate() const {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (!_ssl) throw std::runtime_error("TLS certificate requested from non-TLS connection");
    X509* cert = SSL_get1_peer_certificate(_ssl);
    if (!cert) throw std::runtime_error("TLS connection returned no certificate");
    try {
        TlsCert result(cert, SSL_get_peer_cert_chain(_ssl));
        X509_free(cert);
        return result;
    } catch (...) {
        X509_free(cert);
        throw;
    }
}
