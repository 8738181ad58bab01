#pragma once

#include <sys/socket.h>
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
// socket with the file's mode and owner. Listens with a backlog of BACKLOG and
// takes up to ACCEPTS_PER_TURN connections at each readiness event, handing
// each, as a Socket, to the accept callback, which closes at once what it
// will not keep. The queue is short on purpose: every connection waiting in
// it may hold a socket buffer of kernel memory that any local user can fill,
// so a way in that must not be crowded out is a listener of its own that
// others cannot reach, not a longer queue.
//
// Set-up failures throw std::runtime_error naming the failed step; a
// constructor that throws leaves no descriptor behind. Accept failures are
// only logged; when the process or system is out of descriptors, a spare
// descriptor kept for it is given up to accept each pending connection and
// close it at once (one log line until an accept works again), so clients
// are told at once and the backlog drains; when even that fails, accepting
// pauses for a moment so the level-triggered watchers do not spin.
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
    // other file at path (a link included) is refused. The file gets its mode
    // at bind() (the process umask is changed around it: create UNIX
    // listeners before threads that create files start) and its owner
    // without following links; a directory that an account other than root
    // and the socket's owner can change is logged as a warning.
    ListenSocket(const std::string& path, mode_t mode, const std::string& user, const std::string& group);
    ~ListenSocket();
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;

    // Connections the kernel queues before they are accepted.
    static constexpr int BACKLOG = 128;
    // Kernel memory the queue of a UNIX listener may pin: each connection
    // waiting in it holds what its client wrote, up to a send buffer of
    // twice the host's wmem_max, and any local user may fill them all.
    static constexpr size_t UNIX_QUEUE_MEMORY = 512'000'000;
    // The backlog for a UNIX listener that any local user can reach, on a
    // host whose wmem_max is given: BACKLOG, or fewer so that the
    // connections the kernel queues (one more than the backlog) at twice
    // wmemMax each stay below UNIX_QUEUE_MEMORY; at least 1.
    static int unixBacklog(size_t wmemMax);
    // The host's net.core.wmem_max; 0 when it cannot be read.
    static size_t hostWmemMax();
    // Connections taken in one turn of the loop: the rest of the loop (other
    // listeners among it) runs between turns.
    static constexpr size_t ACCEPTS_PER_TURN = 64;

    // The backlog listen() gives (BACKLOG unless set). Before listen().
    void setBacklog(int backlog) { _backlog = backlog; }

    // Starts listening (backlog: BACKLOG or the one set) and watching on loop;
    // sockets get ctx (null: plain). Throws "listen() failed: ...".
    void listen(EventLoop& loop, AcceptCb cb, TlsContext* ctx);
    void acceptCallback(int fd, int events);
    // Stops watching and closes the descriptors; the socket file stays.
    void close();
    // Deletes the UNIX socket file, once; failures are logged.
    void remove();
    // How long accepting rests after EMFILE or ENFILE (1 s).
    void setAcceptPause(double seconds) { _acceptPause = seconds; }
    static void initSocket(int fd);
    // Tests only: called with the path right after bind(), to act inside the
    // window between creating the file and giving it its owner.
    static void setAfterBindHook(std::function<void(const std::string&)> hook) {
        _afterBindHook = std::move(hook);
    }

    // "a.b.c.d:port", "[v6]:port" or the path, one per descriptor.
    const std::vector<std::string>& getAddresses() const { return _addresses; }
    const std::vector<int>& getDescriptors() const { return _fds; }

private:
    static void warnIfDirectoryShared(const std::string& path, uid_t owner);
    static std::function<void(const std::string&)> _afterBindHook;

    // The loop while one of our watchers still lives on it; null before
    // listen(), after close() and once the loop is gone (this object may
    // outlive it).
    EventLoop* liveLoop() const;
    void closeFds();
    void pauseAccepting();
    // Accepts and closes one pending connection with the spare descriptor;
    // false when that was not possible.
    bool dropPending(int fd);
    void resumeAccepting();

    std::vector<std::string> _addresses;
    AcceptCb _acceptCb;
    bool _socketFile = false;
    std::vector<int> _fds;
    int _backlog = BACKLOG;
    TlsContext* _ctx = nullptr;
    EventLoop* _loop = nullptr;
    std::vector<WatcherPtr<EventWatcherIO>> _watchers;
    double _acceptPause = 1.0;
    WatcherPtr<EventWatcherTimer> _resumeTimer;
    // Out of descriptors since the last accept that worked: log no more.
    bool _outOfFds = false;
    // /dev/null, held from listen() on for dropPending().
    int _spareFd = -1;
    // Lets the accept loop see that its callback deleted this object.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
