#pragma once

#include "Socket/ChunkQueue.h"
#include "Socket/PeerInfoInterface.h"
#include "Socket/TimeoutInterface.h"
#include "Socket/TimeoutManager.h"
#include "Socket/WriterInterface.h"
#include "Util/Log.h"
#include "Util/WatcherPtr.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

typedef struct ssl_st SSL;

class EventLoop;
class EventWatcherIO;
class TlsCert;
class TlsContext;

// One connected, non-blocking stream socket (TCP or UNIX), plain or TLS, on
// the event loop. It owns the descriptor, the TLS object, a 4 KiB receive
// buffer and an output queue that the I/O handler drains on write readiness.
// The receive buffer exists only while a read is under way or bytes wait in
// it: an idle connection (keep-alive, a websocket between messages) holds
// none. It belongs to the loop thread.
//
// Threads: send(), feedCustom(), wantRead(), buffEmpty(), the state getters
// (isClosed, isLingeringClose, hasTls, getLastTlsErrno, getLoop) and the
// PeerInfoInterface getters (with getPeerAddrMasked) may be called from any
// thread; everything else, construction, callbacks and the init() that binds
// included, runs on the thread of the socket's event loop, and debug builds
// abort when another thread calls it. Callbacks may call any operation of the socket but
// must not destroy it.
//
// Destruction: by its owner, on the loop thread, outside the socket's own
// callbacks (owners defer it to later loop work), and only once no other
// thread can still be inside one of the calls above: the owner joins or
// otherwise stops those threads first (connections finish their requests).
// A close() on the loop thread may race with those calls: they then see a
// closed socket, never a descriptor number that was reused.
class Socket : public PeerInfoInterface, public WriterInterface, public TimeoutInterface {
public:
    // 0 keep the context's role, 1 take the server role, 2 take the client role.
    enum TlsSocketMode : int { TLS_CONTEXT_ROLE = 0, TLS_SERVER = 1, TLS_CLIENT = 2 };

    typedef std::function<size_t(const uint8_t* data, size_t length, bool bufferFull)> ReadCb;
    typedef std::function<void()> Cb;

    static constexpr size_t BUFFER_SIZE = 4096;
    // send() reports back-pressure above this many pending bytes.
    static constexpr size_t PENDING_LIMIT = 0xFFFFF;

    // Takes ownership of fd and makes it non-blocking; starts with read
    // interest. Throws what makeNonblocking() and ctx->newConnection() throw
    // (the caller then still owns fd).
    Socket(EventLoop& loop, int fd, TlsContext* ctx, TlsSocketMode mode);
    // Takes over descriptor, TLS object, queue, held input and callbacks; the
    // new socket reads nothing until wantRead(true). other is left closed,
    // without a receive buffer.
    Socket(Socket&& other);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Closes without TLS close-notify and without the close callback.
    ~Socket() override;

    // Binds the time-out manager of all sockets to loop and records the
    // calling thread as the loop thread (_ioThreadId). Call it once on the
    // loop thread before sockets are made; later calls change nothing. A
    // socket whose output waits for a deadline without it: send() throws
    // std::logic_error "No event loop for Socket deadlines: Socket::init(loop)
    // must be called at start-up".
    static void init(EventLoop& loop);
    // A separate loop's sockets keep their deadlines in deadlines, which is
    // bound to that loop (TimeoutManager::init) and outlives them; sockets
    // made on loop from now on use it. Loop thread of loop, before its first
    // socket; unbindLoop() before deadlines goes, once its sockets are gone.
    static void bindLoop(EventLoop& loop, TimeoutManager& deadlines);
    static void unbindLoop(EventLoop& loop);
    // Throws std::runtime_error "get socket flags error: ..." or "set nonblocking error: ...".
    static void makeNonblocking(int& fd);

    // Where the socket's own lines about its peer's faults go (a read
    // buffer that frames nothing, unread output past its bound or deadline,
    // a failed write) instead of the log: a socket whose peer may be any
    // local user logs them through its refusal log. kind names the fault.
    // Loop thread, before the first event; called there.
    typedef std::function<void(Log::level_t level, const char* kind, const std::string& line)> FaultLog;
    void setFaultLog(FaultLog log);

    void setReadCb(ReadCb cb);
    void setCloseCb(Cb cb);
    void setBuffEmptyCb(Cb cb);

    // Any thread. On: bytes already held (or decrypted inside the TLS
    // object) reach the read callback without new data from the peer; from
    // another thread it wakes the loop to deliver them.
    void wantRead(bool on);
    void wantWrite(bool on);
    // Sends what is written at once instead of waiting for the peer's
    // acknowledgement of earlier small segments (TCP_NODELAY; TLS sockets
    // have it from the start). No effect on UNIX sockets. Loop thread.
    void setNoDelay();
    // Runs the I/O handler with EV_CUSTOM on the loop thread. Any thread.
    void feedCustom();

    // What send() did with the chunks (the numbers are those of
    // Connection::send and sendRaw too).
    enum SendResult : int {
        SEND_QUEUED = 0,
        // The socket is closed; the chunks are untouched.
        SEND_CLOSED = 1,
        // Queued, but more than PENDING_LIMIT bytes now wait: the producer
        // should hold back until the buffer-empty callback.
        SEND_BACKLOGGED = 2,
    };
    // Moves all of chunks to the output queue (written later by the loop);
    // returns a SendResult. Any thread.
    // Output that the peer does not take for the write time-out (60 s) closes
    // the socket; sending more does not extend it, written bytes do.
    // Throws std::logic_error (chunks untouched) without Socket::init.
    int send(ChunkQueue& chunks);
    bool buffEmpty() const;
    // Bytes queued and not yet written. Any thread.
    size_t pendingBytes() const { return _out.size(); }
    // Bytes written since the socket was made; with pendingBytes() the
    // position in the output stream where a packet queued now ends. Any
    // thread.
    uint64_t writtenBytes() const { return _written.load(std::memory_order_relaxed); }
    // Output waiting is also added to these counters (ChunkQueue::tallyInto).
    // Any thread.
    void tallyOutput(ChunkQueue::Tally first, ChunkQueue::Tally second = nullptr) {
        _out.tallyInto(std::move(first), std::move(second));
    }

    ssize_t write(const void* data, size_t length) override;
    ssize_t writev(const iovec* vectors, int count) override;
    // A file that ends before count bytes, or cannot be read, is a write
    // error: logged, the socket closed, -1.
    ssize_t sendfile(int fd, off_t offset, size_t count) override;

    // Orderly close: drains the queue, shuts down, then lingers (reading and
    // discarding) until the peer closes, at most 5 s after its last data and
    // 30 s in all. On a closed socket it calls the close callback again.
    void shutdown();
    // Immediate close, without the close callback.
    void close();
    bool isClosed() const { return _fd < 0; }
    // Bytes the kernel holds for this socket that nobody has read yet; 0
    // when closed or unknown. Loop thread.
    size_t unreadBytes() const;
    // Bytes read from the kernel that the read callback has not taken yet
    // (it left them for later). Loop thread.
    size_t bufferedBytes() const { return _held; }
    bool isLingeringClose() const { return _lingering; }
    EventLoop& getLoop() const { return *_loop; }

    bool hasTls() const { return _ssl != nullptr; }
    // Switches to the client role (also on a socket made from a server-only
    // context) with the context's host-name check and SNI, and starts the
    // handshake. Throws std::runtime_error "Not a tls socket. can't force
    // connect state!".
    void forceTlsConnect();
    unsigned long getLastTlsErrno() const { return _ssl ? _lastTlsError : 0; }

    // Peer and local addresses, read once and kept: a socket that closed
    // after the first call still gives them; one closed before gives "" and
    // -1 without system calls. Failures throw std::runtime_error with the
    // system's text. Any thread.
    const std::string& getPeerAddr() const override;
    const std::string& getPeerPort() const override;
    int getPeerPid() const override;
    uint32_t getPeerUid() const override;
    uint32_t getPeerGid() const override;
    const std::string& getServerAddr() const override;
    const std::string& getServerPort() const override;
    // Keeps the TCP peer address that accept() returned: it stays known when
    // the peer resets the connection before anyone asks getpeername().
    // Other families are ignored. Before the socket is shared.
    void setAcceptedPeer(const sockaddr_storage& address);
    // The peer address cut to a network prefix; "uid:<uid>" for UNIX peers.
    std::string getPeerAddrMasked(uint8_t v4Bits, uint8_t v6Bits) const;
    // Throws std::runtime_error "TLS certificate requested from non-TLS
    // connection" or "TLS connection returned no certificate".
    TlsCert getPeerCertificate() const;

    void timeoutHandler() override;

    // Bytes of receive buffer allocated now: BUFFER_SIZE while bytes wait in
    // it or a read is under way, else 0. Loop thread.
    size_t receiveBufferBytes() const { return _buffer ? BUFFER_SIZE : 0; }

    // Write deadline in seconds (60); tests shorten it.
    static void setWriteTimeout(int seconds) { _writeTimeout = seconds; }

    // Bounds for a peer that reads slowly or not at all; 0 (the default)
    // leaves each off. Set before output is queued; loop thread.
    // More than `bytes` of output waiting closes the socket on the loop
    // thread, with one WARNING and the close callback.
    void setOutputLimit(size_t bytes) { _outputLimit = bytes; }
    // Written bytes move the write deadline only once they add up to `bytes`
    // (or drain the queue): a peer that reads a trickle cannot stretch it.
    void setMinWriteProgress(size_t bytes) { _minWriteProgress = bytes; }

    static TimeoutManager _timeoutManager;
    // The loop thread, set by init(); send(), feedCustom() and wantRead() wake
    // the loop from any other. Read without a lock: written once, before
    // other threads use sockets.
    static std::thread::id _ioThreadId;

private:
    void ioHandler(int events);
    // Fills the receive buffer; true when the descriptor had nothing more.
    bool readIn();
    void doShutdown();
    void startLingering();
    void closeAndNotify();
    void setDeadline(int64_t seconds);
    void removeDeadline();
    // A line about the peer's fault: to the fault log, or the log.
    void peerFault(Log::level_t level, const char* kind, const std::string& line);
    void setMask(int mask);  // caller holds _mutex
    ssize_t fileFailed(int err);
    bool onIoThread() const;
    void loadPeerAddrPort() const;
    void loadServerAddrPort() const;

    EventLoop* _loop;
    // _timeoutManager, or the one of a separate loop (bindLoop()).
    TimeoutManager* _deadlines;
    std::atomic<int> _fd{-1};
    SSL* _ssl = nullptr;
    std::unique_ptr<uint8_t[]> _buffer;
    size_t _held = 0;
    ChunkQueue _out;
    std::atomic<int> _mask{0};
    WatcherPtr<EventWatcherIO> _watcher;
    // Guards the interest mask, the watcher pointer, the closed state and the
    // peer and local caches against the calls of other threads. close() sets
    // the descriptor to -1 under it before the number is released.
    mutable std::mutex _mutex;
    ReadCb _readCb;
    FaultLog _faultLog;
    Cb _closeCb;
    Cb _buffEmptyCb;
    std::atomic<bool> _shutdownRequested{false};
    bool _lingering = false;
    int64_t _lingerLimit = 0;
    unsigned long _lastTlsError = 0;
    size_t _outputLimit = 0;
    std::atomic<bool> _overLimit{false};
    size_t _minWriteProgress = 0;
    // Loop thread: bytes written since the deadline last moved.
    size_t _progress = 0;
    std::atomic<uint64_t> _written{0};

    mutable bool _peerLoaded = false;
    mutable std::string _peerAddr, _peerPort;
    mutable int _peerPid = -1;
    mutable uint32_t _peerUid = uint32_t(-1), _peerGid = uint32_t(-1);
    mutable bool _serverLoaded = false;
    mutable std::string _serverAddr, _serverPort;

    static int _writeTimeout;
};
