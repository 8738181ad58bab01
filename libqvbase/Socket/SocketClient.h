#pragma once

#include "Socket/TimeoutInterface.h"
#include "Socket/TimeoutManager.h"
#include "Util/WatcherPtr.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

struct addrinfo;
struct sockaddr;

class EventLoop;
class EventWatcherAsync;
class EventWatcherIO;
class Socket;
class TlsContext;

// The reconnecting outgoing side: resolves an address, tries each result
// with a connect time-out, and hands the first connected descriptor as a
// Socket to connected(). When no address answers it retries with a delay that
// doubles up to maxDelay, at most reconnectLimit times (-1: for ever), then
// calls the failure callback. More than five passes within ten seconds make
// the next one wait five seconds.
//
// Host names are resolved on a helper thread, so a slow resolver holds up
// only this client; the pass goes on on the loop thread. A pass that fails
// for any reason (no answer, no name, no descriptor) schedules the next one
// with the back-off.
//
// Threads: passes and callbacks run on the loop thread only (debug builds
// abort when another thread enters them). connect(), setTlsMode() and
// setResolver() may be called from any thread (the setters before the first
// connect()). connect() hands the start to the loop thread through an
// async wake-up: it hands the start to the loop thread through an
// async wake-up. connected() may run as soon as the loop gets there, so a
// class whose subclasses override connected() must not call connect() in its
// own constructor. The owner destroys the client on the loop thread, outside its
// callbacks; a resolution still running then finishes on its own thread and
// is discarded. The failure callback runs with the client's mutex held: it
// must not start another attempt of the same client itself.
class SocketClient : public TimeoutInterface {
public:
    // 1 (default): the client role; 0: the legacy role, in which the
    // connecting side acts as TLS server.
    enum tls_mode_t : int { TLS_MODE_SERVER = 0, TLS_MODE_CLIENT = 1 };
    typedef std::function<void(SocketClient&)> FailureCb;
    // getaddrinfo() for stream sockets of any family: fills *results (freed
    // with freeaddrinfo) and returns 0, or returns a getaddrinfo error code.
    // Called on a helper thread.
    typedef std::function<int(const std::string& host, const std::string& port, addrinfo** results)> Resolver;

    SocketClient(std::string name, EventLoop& loop, TlsContext* ctx, long maxDelay, long reconnectLimit,
                 FailureCb failure);
    SocketClient(std::string name, EventLoop& loop, FailureCb failure);
    SocketClient(std::string name, EventLoop& loop, long maxDelay, long reconnectLimit, FailureCb failure);
    SocketClient(std::string name, EventLoop& loop, TlsContext* ctx, FailureCb failure);
    ~SocketClient() override;
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // Binds the time-out manager of all clients to loop.
    static void init(EventLoop& loop);

    // "socket:<path>" (UNIX; a leading NUL byte names an abstract socket) or
    // "host:port" ("[v6]:port"). Resets delay and count and has the loop
    // thread start a pass. False (and logged) for an empty address; throws
    // std::runtime_error "[<name>] Path for AF_UNIX socket too long" for a
    // UNIX path over 107 bytes. Later failures ("[<name>] getaddrinfo error:
    // <text>", "[<name>] Failed to create socket fd: <error>") are logged and
    // retried like refused connections. Any thread.
    bool connect(const std::string& address);
    void setTlsMode(tls_mode_t mode) { _tlsMode = mode; }
    // Replaces getaddrinfo() (tests; before connect()).
    void setResolver(Resolver resolver) { _resolver = std::move(resolver); }

    // Loop thread: takes the connected socket over by move construction (a
    // socket left behind closes the connection).
    virtual void connected(Socket&& socket) = 0;
    void timeoutHandler() override;

    // Test settings: the connect time-out (10 s).
    static void setConnectTimeout(int seconds) { _connectTimeout = seconds; }

    static TimeoutManager _timeoutManager;

protected:
    // Starts a new pass at once; a failure schedules the next. Loop thread.
    void connectStart();
    bool connectNext();
    bool tryConnect(int family, const sockaddr* address, unsigned length);
    void scheduleReconnect();
    void deleteGetaddrResults();
    void setReconnectDelay(int64_t seconds) { _delay = seconds; }

    const std::string& getName() const { return _name; }

private:
    struct Resolution;

    void startPass();
    void wakeupHandler();
    void resolved(int rc, addrinfo* results);
    void cancelResolution();
    void passFailed(const char* what);
    void connectHandler(int events);
    void failedAttempt();
    // Caller holds _mutex.
    void dropAttempt();

    std::string _name;
    EventLoop& _loop;
    TlsContext* _ctx;
    tls_mode_t _tlsMode;
    int64_t _maxDelay;
    int64_t _reconnectLimit;
    FailureCb _failure;
    std::list<int64_t> _startTimes;
    std::string _address;
    Resolver _resolver;
    // Hands connect() requests and finished resolutions to the loop thread.
    WatcherPtr<EventWatcherAsync> _wakeup;
    // The pass whose names are being resolved, if any.
    std::shared_ptr<Resolution> _resolving;
    // Guards the descriptor, the connect watcher and the connect() request.
    std::mutex _mutex;
    bool _startRequested = false;
    std::string _requestedAddress;
    int _fd = -1;
    // The pending connect's watcher, and the one whose callback is running
    // (deleted when that callback ends, never inside it).
    WatcherPtr<EventWatcherIO> _watcher;
    WatcherPtr<EventWatcherIO> _running;
    int64_t _delay = 1;
    int64_t _count = 0;
    addrinfo* _results = nullptr;
    addrinfo* _current = nullptr;

    static int _connectTimeout;
};
