/*
 * Connects to a UNIX or TCP address and retries with a back-off. connect() only stores the request
 * and wakes the loop thread, where wakeupHandler() starts a pass; a finished name lookup comes
 * back through the same wake-up and goes on to resolved(). tryConnect() keeps one attempt pending,
 * which connectHandler() or timeoutHandler() ends, and a failure leads to the next resolved
 * address or to scheduleReconnect(). One deadline serves as connect time-out, reconnect delay and
 * too-fast pause, so setting it for one use replaces the other.
 */
#include "Socket/SocketClient.h"

#include "Socket/Socket.h"
#include "Socket/TlsContext.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherIO.h"
#include "Util/IpAddress.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"

#include <errno.h>
#include <ev.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

TimeoutManager SocketClient::_timeoutManager;
int SocketClient::_connectTimeout = 10;

namespace {

// startPass() remembers a start for less than 10 seconds, and with 5 of them in the list the next
// pass waits 5 seconds. Starts at 100, 101, 102, 103 and 104 make a pass at 109 wait until 114; at
// 110 the first has dropped out and the pass goes ahead.
constexpr int64_t TOO_FAST_WINDOW = 10;
constexpr size_t TOO_FAST_STARTS = 5;
constexpr int64_t TOO_FAST_DELAY = 5;

int systemResolver(const std::string& host, const std::string& port, addrinfo** results) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    return getaddrinfo(host.c_str(), port.c_str(), &hints, results);
}

}  // namespace

// One resolution, shared by the helper thread that runs it and the client.
// The client cancels it when a new pass starts or the client goes; the helper
// then only frees what it got.
struct SocketClient::Resolution {
    // The helper works on these copies and reaches the client only through wakeup, so the client
    // may go while the resolver still runs.
    std::string host;
    std::string port;
    Resolver resolver;
    std::mutex mutex;
    // Null once cancelled.
    EventWatcherAsync* wakeup;
    bool done = false;
    int rc = 0;
    addrinfo* results = nullptr;

    ~Resolution() {
        if (results) freeaddrinfo(results);
    }

    // Calls the resolver without the mutex, so cancelResolution() does not wait for a slow lookup.
    // An exception leaving a thread would end the process, so it becomes EAI_FAIL and the pass
    // fails in the usual way.
    void run() noexcept {
        addrinfo* found = nullptr;
        int code;
        try {
            code = resolver(host, port, &found);
        } catch (...) {
            code = EAI_FAIL;
        }
        // Keeps the destructor from handing freeaddrinfo() a value left behind by a failed lookup.
        if (code != 0) found = nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        rc = code;
        results = found;
        done = true;
        // Triggered with the mutex held: cancelResolution() needs the same mutex to clear wakeup,
        // so the watcher cannot be deleted during this call.
        if (wakeup) wakeup->trigger();
    }
};

// Only a context in SERVER mode selects the server role; a null ctx or another mode gives the
// client role.
SocketClient::SocketClient(std::string name, EventLoop& loop, TlsContext* ctx, long maxDelay,
                           long reconnectLimit, FailureCb failure)
    : _name(std::move(name)),
      _loop(loop),
      _ctx(ctx),
      _tlsMode(ctx && ctx->getMode() == TlsContext::SERVER ? TLS_MODE_SERVER : TLS_MODE_CLIENT),
      _maxDelay(maxDelay),
      _reconnectLimit(reconnectLimit),
      _failure(std::move(failure)),
      _resolver(systemResolver),
      _wakeup(loop.watchAsync([this] { wakeupHandler(); })) {}

// With 10 reconnects the failure callback comes after the 11th failed pass.
SocketClient::SocketClient(std::string name, EventLoop& loop, FailureCb failure)
    : SocketClient(std::move(name), loop, nullptr, 30, 10, std::move(failure)) {}

SocketClient::SocketClient(std::string name, EventLoop& loop, long maxDelay, long reconnectLimit,
                           FailureCb failure)
    : SocketClient(std::move(name), loop, nullptr, maxDelay, reconnectLimit, std::move(failure)) {}

SocketClient::SocketClient(std::string name, EventLoop& loop, TlsContext* ctx, FailureCb failure)
    : SocketClient(std::move(name), loop, ctx, 30, 10, std::move(failure)) {}

// The order matters: the timer and the helper must have let go of this client before the wake-up
// watcher is deleted.
SocketClient::~SocketClient() {
    QV_ASSERT_LOOP_THREAD(_wakeup ? &_loop : nullptr);
    _timeoutManager.remove(this);
    cancelResolution();
    _wakeup.reset();
    deleteGetaddrResults();
    std::lock_guard<std::mutex> lock(_mutex);
    dropAttempt();
}

// Needed before the first pass, because add() refuses a deadline while the manager has no timer.
void SocketClient::init(EventLoop& loop) {
    _timeoutManager.init(loop);
}

void SocketClient::deleteGetaddrResults() {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (_results) freeaddrinfo(_results);
    _results = nullptr;
    _current = nullptr;
}

void SocketClient::dropAttempt() {
    // The watcher whose callback is running is held in _running and goes
    // when that callback ends.
    _watcher.reset();
    // The watcher goes first, so the loop does not watch a closed number that another descriptor
    // may get.
    if (_fd != -1) ::close(_fd);
    _fd = -1;
}

bool SocketClient::connect(const std::string& address) {
    if (address.empty()) {
        QV_LOG(Log::ERR, Log::Category::Default,
               "Unable to connect client " + _name + " to an empty address!");
        return false;
    }
    static const std::string unixPrefix = "socket:";
    // Checked here so that the caller gets the exception; the same check in startPass() only leads
    // to a log line and a retry. The + 1 is for the final NUL.
    if (address.compare(0, unixPrefix.size(), unixPrefix) == 0 &&
        address.size() - unixPrefix.size() + 1 > sizeof(sockaddr_un::sun_path))
        throw std::runtime_error("[" + _name + "] Path for AF_UNIX socket too long");
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A second connect() before the loop thread takes the request overwrites it, so only the
        // last address is tried.
        _requestedAddress = address;
        _startRequested = true;
    }
    // The pass belongs to the loop thread, also when a worker asks for it.
    if (EventWatcherAsync* wakeup = _wakeup.get()) wakeup->trigger();
    return true;
}

// Serves both kinds of wake-up, and one call may find a request and a finished resolution
// together, so each is judged by its own state.
void SocketClient::wakeupHandler() {
    QV_ASSERT_LOOP_THREAD(_loop);
    bool start;
    std::string address;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        start = _startRequested;
        _startRequested = false;
        address.swap(_requestedAddress);
    }
    if (start) {
        _address = std::move(address);
        // Passes started by the timer keep the delay and the count; a new request starts both
        // over.
        _delay = 1;
        _count = 0;
        connectStart();
    }
    if (!_resolving) return;
    std::shared_ptr<Resolution> r = _resolving;
    int rc;
    addrinfo* results;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        // Woken by a connect() request while the helper is still busy: _resolving stays, and the
        // trigger in run() brings us back.
        if (!r->done) return;
        rc = r->rc;
        results = r->results;
        // Takes the list over; otherwise ~Resolution() would free it while resolved() uses it.
        r->results = nullptr;
    }
    _resolving.reset();
    resolved(rc, results);
}

void SocketClient::cancelResolution() {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (!_resolving) return;
    {
        std::lock_guard<std::mutex> lock(_resolving->mutex);
        _resolving->wakeup = nullptr;
    }
    // A running helper holds its own reference, so the Resolution lives on until run() ends.
    _resolving.reset();
}

void SocketClient::passFailed(const char* what) {
    QV_ASSERT_LOOP_THREAD(_loop);
    // A name that does not resolve now, or descriptors that are short now,
    // may be fine at the next pass.
    QV_LOG(Log::ERR, Log::Category::Default, "%s", what);
    scheduleReconnect();
}

void SocketClient::connectStart() {
    QV_ASSERT_LOOP_THREAD(_loop);
    try {
        startPass();
    } catch (const std::exception& e) {
        passFailed(e.what());
    }
}

// First clears what the previous pass left. In a UNIX pass _current therefore stays null, and
// connectNext() reports that no other address is left.
void SocketClient::startPass() {
    QV_ASSERT_LOOP_THREAD(_loop);
    cancelResolution();
    deleteGetaddrResults();
    _deadline = 0;
    _timeoutManager.remove(this);

    int64_t now = TimeoutManager::now();
    _startTimes.remove_if([now](int64_t t) { return t <= now - TOO_FAST_WINDOW; });
    if (_startTimes.size() >= TOO_FAST_STARTS) {
        // Without this the pass five seconds later could still find five recent starts and be put
        // off again.
        _startTimes.clear();
        // What the network or the peer does: syslog sends EMERG to every
        // terminal.
        QV_LOG(Log::WARNING, Log::Category::Default,
               "Reconnecting too fast - delaying next connect ... (%ld seconds)", long(TOO_FAST_DELAY));
        _deadline = now + TOO_FAST_DELAY;
        _timeoutManager.add(this);
        return;
    }
    _startTimes.push_back(now);

    static const std::string unixPrefix = "socket:";
    if (_address.compare(0, unixPrefix.size(), unixPrefix) == 0) {
        std::string path = _address.substr(unixPrefix.size());
        sockaddr_un sun;
        std::memset(&sun, 0, sizeof sun);
        sun.sun_family = AF_UNIX;
        // Cutting the path would connect to some other socket.
        if (path.size() + 1 > sizeof sun.sun_path)
            throw std::runtime_error("[" + _name + "] Path for AF_UNIX socket too long");
        std::memcpy(sun.sun_path, path.data(), path.size());
        bool abstract = !path.empty() && path[0] == '\0';
        // In an abstract name every byte within the length counts, trailing zeros too, so the
        // exact size is passed: a NUL and "abc" give 4 bytes beyond the offset of sun_path. A file
        // path ends at its NUL, so the whole structure will do.
        unsigned len =
            abstract ? unsigned(offsetof(sockaddr_un, sun_path) + path.size()) : unsigned(sizeof sun);
        if (!tryConnect(AF_UNIX, reinterpret_cast<sockaddr*>(&sun), len)) scheduleReconnect();
        return;
    }

    {
        // An attempt left from an earlier pass must not connect while this
        // one resolves.
        std::lock_guard<std::mutex> lock(_mutex);
        dropAttempt();
    }
    auto hostPort = StringUtil::addrParseIpPort(_address);
    auto r = std::make_shared<Resolution>();
    r->host = hostPort.first;
    r->port = hostPort.second;
    r->resolver = _resolver ? _resolver : Resolver(systemResolver);
    r->wakeup = _wakeup.get();
    // The resolver may take its whole time-out; the loop goes on meanwhile and
    // resolved() continues the pass.
    std::thread([r] { r->run(); }).detach();
    // Set after the thread has started, so a throwing std::thread leaves no resolution pending. A
    // helper that is already done is not missed, since wakeupHandler() runs later on this same
    // thread.
    _resolving = std::move(r);
}

// Stops at the first address with a connect under way; if that fails later, connectNext() goes on
// from _current.
void SocketClient::resolved(int rc, addrinfo* results) {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (rc != 0) {
        passFailed(
            StringUtil::sprintf("[%s] getaddrinfo error: %s", _name.c_str(), gai_strerror(rc)).c_str());
        return;
    }
    _results = results;
    try {
        for (_current = _results; _current; _current = _current->ai_next)
            if (tryConnect(_current->ai_family, _current->ai_addr, _current->ai_addrlen)) return;
    } catch (const std::exception& e) {
        passFailed(e.what());
        return;
    }
    // Keep the last entry current, so connectNext() knows the list is done.
    for (_current = _results; _current && _current->ai_next; _current = _current->ai_next) {
    }
    scheduleReconnect();
}

// True means only that a connect is pending; connectHandler() learns the outcome, even when
// connect() succeeded at once. False is an immediate failure of this address, while failing to get
// or set up a descriptor throws and ends the pass.
bool SocketClient::tryConnect(int family, const sockaddr* address, unsigned length) {
    QV_ASSERT_LOOP_THREAD(_loop);
    std::lock_guard<std::mutex> lock(_mutex);
    dropAttempt();
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        throw std::runtime_error(
            StringUtil::sprintf("[%s] Failed to create socket fd: %s", _name.c_str(), strerror(errno)));
    try {
        Socket::makeNonblocking(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    int rc;
    do {
        rc = ::connect(fd, address, length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        // Saved because close() may change errno.
        int err = errno;
        ::close(fd);
        QV_LOG(Log::ERR, Log::Category::Default, "[%s] Failed to connect socket: %s", _name.c_str(),
               strerror(err));
        return false;
    }
    // From here on dropAttempt() closes the descriptor; the failure paths above close fd
    // themselves.
    _fd = fd;
    _deadline = TimeoutManager::now() + _connectTimeout;
    _timeoutManager.add(this);
    _watcher.reset(_loop.watchIO(fd, EV_WRITE, [this](int events) { connectHandler(events); }));
    return true;
}

void SocketClient::failedAttempt() {
    QV_ASSERT_LOOP_THREAD(_loop);
    try {
        if (!connectNext()) scheduleReconnect();
    } catch (const std::exception& e) {
        passFailed(e.what());
    }
}

void SocketClient::connectHandler(int) {
    QV_ASSERT_LOOP_THREAD(_loop);
    _deadline = 0;
    _timeoutManager.remove(this);
    int fd;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Moved out of _watcher because failedAttempt() leads to dropAttempt(), which would
        // otherwise delete this watcher inside its own callback.
        _running = std::move(_watcher);
        if (_running) _running->stop();
        fd = _fd;
    }
    // Whatever happens below, this callback's own watcher is deleted last.
    struct Retire {
        SocketClient* self;
        ~Retire() {
            // Outlives the lock below, so the watcher is deleted after the mutex is released.
            WatcherPtr<EventWatcherIO> w;
            {
                std::lock_guard<std::mutex> lock(self->_mutex);
                w = std::move(self->_running);
            }
        }
    } retire{this};
    if (fd == -1) return;

    int err = 0;
    socklen_t len = sizeof err;
    // Writable says only that the connect has ended; SO_ERROR says how, with 0 for connected or an
    // errno value such as ECONNREFUSED.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        QV_LOG(Log::ERR, Log::Category::Default, "[%s] Failed to check if connected with getsockopt: %s",
               _name.c_str(), strerror(errno));
        failedAttempt();
        return;
    }
    if (err != 0) {
        std::string ip;
        if (_current && (_current->ai_family == AF_INET || _current->ai_family == AF_INET6))
            ip = std::string(IpAddress(_current->ai_addr));
        QV_LOG(Log::ERR, Log::Category::Default, "[%s] Failed to connect to '%s (%s)': %s", _name.c_str(),
               _address.c_str(), ip.c_str(), strerror(err));
        failedAttempt();
        return;
    }

    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The client gives the descriptor up before the Socket takes it, or a later dropAttempt()
        // would close a connection in use.
        _fd = -1;
    }
    bool adopted = false;
    try {
        Socket socket(_loop, fd, _ctx, _tlsMode == TLS_MODE_CLIENT ? Socket::TLS_CLIENT : Socket::TLS_SERVER);
        adopted = true;
        connected(std::move(socket));
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, "[%s] Failed to create Socket object: %s", _name.c_str(),
               e.what());
        // If the constructor threw, fd is still ours. Once adopted, the Socket closes it, and a
        // second close could hit a reused number.
        if (!adopted) ::close(fd);
        std::lock_guard<std::mutex> lock(_mutex);
        if (_failure) _failure(*this);
    } catch (...) {
        QV_LOG(Log::ERR, Log::Category::Default, "[%s] Failed to create Socket object: %s", _name.c_str(),
               "unknown exception");
        if (!adopted) ::close(fd);
        std::lock_guard<std::mutex> lock(_mutex);
        if (_failure) _failure(*this);
    }
}

bool SocketClient::connectNext() {
    QV_ASSERT_LOOP_THREAD(_loop);
    if (!_current || !_current->ai_next) {
        QV_LOG(Log::WARNING, Log::Category::Default,
               "[%s] out of resolved addresses -> scheduling next retry.", _name.c_str());
        return false;
    }
    for (_current = _current->ai_next; _current; _current = _current->ai_next)
        if (tryConnect(_current->ai_family, _current->ai_addr, _current->ai_addrlen)) return true;
    for (_current = _results; _current && _current->ai_next; _current = _current->ai_next) {
    }
    return false;
}

// With a descriptor open, the attempt is given up for the next address; with _fd at -1 a wait is
// over and a new pass starts.
void SocketClient::timeoutHandler() {
    QV_ASSERT_LOOP_THREAD(_loop);
    _deadline = 0;
    _timeoutManager.remove(this);
    bool connecting;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        connecting = _fd != -1;
    }
    if (!connecting) {
        connectStart();
        return;
    }
    failedAttempt();
}

// Uses _delay, then doubles it for the next call: with _maxDelay 30 the waits are 1, 2, 4, 8, 16,
// 30, 30 seconds. Past the limit no deadline is set, so the client stays idle until it is started
// again.
void SocketClient::scheduleReconnect() {
    QV_ASSERT_LOOP_THREAD(_loop);
    // The client's mutex is taken before the manager's, inside add(). The manager calls
    // timeoutHandler() without its own, so the two cannot deadlock.
    std::lock_guard<std::mutex> lock(_mutex);
    dropAttempt();
    if (_reconnectLimit != -1 && ++_count > _reconnectLimit) {
        QV_LOG(Log::INFO, Log::Category::Default, "[%s] reconnect limit reached", _name.c_str());
        if (_failure) _failure(*this);
        return;
    }
    QV_LOG(Log::INFO, Log::Category::Default, "[%s] client reconnecting in %ld seconds to %s", _name.c_str(),
           long(_delay), _address.c_str());
    _deadline = TimeoutManager::now() + _delay;
    _timeoutManager.add(this);
    // Doubling would leave a delay of 0, possible through setReconnectDelay(), at 0 for good.
    _delay = _delay == 0 ? 2 : std::min(_delay * 2, _maxDelay);
}
