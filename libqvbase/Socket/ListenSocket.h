#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Util/WatcherPtr.h"

class EventLoop;
class EventWatcherIO;
class EventWatcherTimer;
class Socket;
class TlsContext;

// The listening side: every TCP address of a host and port, or one UNIX
// socket with the file's mode and owner. Accepts one connection per readiness
// event and hands it, as a Socket, to the accept callback.
//
// Set-up failures throw std::runtime_error naming the failed step; a
// constructor that throws leaves no descriptor behind. Accept failures are
// only logged; when the process or system is out of descriptors, accepting
// pauses for a moment (one log line) so the level-triggered watchers do not
// spin on the pending connection.
//
// Threads: everything, destruction included, runs on the thread of the loop
// given to listen() (debug builds abort on another); before listen() the
// object is not yet bound to a thread.
class ListenSocket {
public:
    typedef std::function<void(Socket&&)> AcceptCb;

    // host: a name or numeric address, "*" for all local addresses; service: a
    // numeric port. IPv6 sockets take IPv6 only.
    ListenSocket(const std::string& host, const std::string& service);
    // path: a file path, or an abstract name when its first byte is NUL (at
    // most 107 bytes). mode 0 keeps what bind() created; empty user and group
    // keep the process's own. A stale socket file of ours is replaced; any
    // other file at path is refused.
    ListenSocket(const std::string& path, mode_t mode, const std::string& user, const std::string& group);
    ~ListenSocket();
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;

    // Starts listening (backlog 128) and watching on loop; sockets get ctx
    // (null: plain). Throws "listen() failed: ...".
    void listen(EventLoop& loop, AcceptCb cb, TlsContext* ctx);
    void acceptCallback(int fd, int events);
    // Stops watching and closes the descriptors; the socket file stays.
    void close();
    // Deletes the UNIX socket file, once; failures are logged.
    void remove();
    // How long accepting rests after EMFILE or ENFILE (1 s).
    void setAcceptPause(double seconds) { _acceptPause = seconds; }
    static void initSocket(int fd);

    // "a.b.c.d:port", "[v6]:port" or the path, one per descriptor.
    const std::vector<std::string>& getAddresses() const { return _addresses; }
    const std::vector<int>& getDescriptors() const { return _fds; }

private:
    // The loop while one of our watchers still lives on it; null before
    // listen(), after close() and once the loop is gone (this object may
    // outlive it).
    EventLoop* liveLoop() const;
    void closeFds();
    void pauseAccepting();
    void resumeAccepting();

    std::vector<std::string> _addresses;
    AcceptCb _acceptCb;
    bool _socketFile = false;
    std::vector<int> _fds;
    TlsContext* _ctx = nullptr;
    EventLoop* _loop = nullptr;
    std::vector<WatcherPtr<EventWatcherIO>> _watchers;
    double _acceptPause = 1.0;
    WatcherPtr<EventWatcherTimer> _resumeTimer;
    // Out of descriptors since the last accept that worked: log no more.
    bool _outOfFds = false;
};
