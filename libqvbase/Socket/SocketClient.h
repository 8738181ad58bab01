#pragma once

#include "Socket/TimeoutInterface.h"
#include "Socket/TimeoutManager.h"

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

struct addrinfo;
struct sockaddr;

class EventLoop;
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
// Threads: callbacks and passes run on the event-loop thread. connect() may
// be called on another thread for a client with no attempt pending. The
// failure callback runs with the client's mutex held: it must not start
// another attempt of the same client itself.
class SocketClient : public TimeoutInterface {
public:
    // 1 (default): the client role; 0: the legacy role, in which the
    // connecting side acts as TLS server.
    enum tls_mode_t : int { TLS_MODE_SERVER = 0, TLS_MODE_CLIENT = 1 };
    typedef std::function<void(SocketClient&)> FailureCb;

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
    // "host:port" ("[v6]:port"). Resets delay and count and starts a pass.
    // False (and logged) for an empty address. Throws std::runtime_error
    // "[<name>] getaddrinfo error: <text>" when the name does not resolve,
    // "[<name>] Path for AF_UNIX socket too long" for a UNIX path over 107
    // bytes, and "[<name>] Failed to create socket fd: <error>".
    bool connect(const std::string& address);
    void setTlsMode(tls_mode_t mode) { _tlsMode = mode; }

    // Loop thread: takes the connected socket over by move construction (a
    // socket left behind closes the connection).
    virtual void connected(Socket&& socket) = 0;
    void timeoutHandler() override;

    // Test settings: the connect time-out (10 s).
    static void setConnectTimeout(int seconds) { _connectTimeout = seconds; }

    static TimeoutManager _timeoutManager;

protected:
    // Starts a new pass at once (throws like connect()).
    void connectStart();
    bool connectNext();
    bool tryConnect(int family, const sockaddr* address, unsigned length);
    void scheduleReconnect();
    void deleteGetaddrResults();
    void setReconnectDelay(int64_t seconds) { _delay = seconds; }

    const std::string& getName() const { return _name; }

private:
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
    std::mutex _mutex;
    int _fd = -1;
    EventWatcherIO* _watcher = nullptr;
    // The connect watcher whose callback is running, if any.
    EventWatcherIO* _running = nullptr;
    int64_t _delay = 1;
    int64_t _count = 0;
    addrinfo* _results = nullptr;
    addrinfo* _current = nullptr;

    static int _connectTimeout;
};
