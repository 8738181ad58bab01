#pragma once

#include "Socket/Socket.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/LogRateLimit.h"
#include "Util/WatcherPtr.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// How long a postfix connection may live and stay silent.
struct ConnLimits {
    // Without a byte from the peer for this long, the connection is closed
    // (postfix itself drops idle policy connections after 300 s).
    double idleSeconds = 330;
    // Closed after this long whatever it does, so a trickling peer cannot
    // hold a connection for ever.
    double lifeSeconds = 3600;
    // Replies waiting for a peer that sends without reading: above this the
    // connection stops reading until they are written.
    size_t backlogBytes = 1 << 20;
    // A new connection's first complete request must arrive within this, so
    // silent connections cannot hold the listener's places for long.
    double firstRequestSeconds = 10;
};

// One accepted postfix connection: owns the socket, turns its events into
// onData and onClosed, sends replies and tells its owner when it is done.
//
// Threads: everything runs on the worker's loop thread, construction and
// destruction included; debug builds abort on another. Ownership: the
// worker's connection lists; finish() hands the object over and it is
// deleted on a later loop pass, never inside its own callbacks.
class Conn {
public:
    typedef std::function<void(Conn*)> FinishCb;

    Conn(Socket&& socket, FinishCb finish, const ConnLimits& limits);
    virtual ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // The bytes received so far; returns how many were consumed (the rest is
    // offered again with what follows).
    virtual size_t onData(const uint8_t* data, size_t length, bool bufferFull) = 0;
    virtual void onClosed() = 0;
    // A graceful stop of the worker: a connection idle between requests
    // closes at once, a busy one after its reply.
    virtual void stopGracefully();

    // Queues bytes for the peer; a closed socket finishes the connection.
    void send(const std::string& text);
    void send(const uint8_t* data, size_t length);
    void send(std::vector<uint8_t>&& data);
    // Hands the connection to its owner, once; callers return right after.
    void finish();
    // Closed at once so that a peer below its share gets the place.
    void evict();
    void wantRead(bool on);
    // True while reading rests for a backlog of replies; a request loop
    // stops at the next request and leaves the rest in the socket.
    bool paused() const { return _paused; }
    // A fault of the peer's protocol: logged at most once per 10 s for one
    // peer and kind of fault (the text's first 16 bytes, fixed words), and
    // at most PROTOCOL_ERRORS_PER_INTERVAL times over all peers, each time
    // with the number of lines held back since.
    void protocolError(Log::level_t level, const std::string& text);
    static constexpr size_t PROTOCOL_ERRORS_PER_INTERVAL = 20;
    // Shared by every connection of the process, so a peer's new
    // connections do not start afresh.
    static LogRateLimit& protocolErrors();
    // Who the peer is for that limit: "uid:<n>" for an account of this host
    // (over a UNIX socket, or over TCP from any local address), else its
    // address (IPv6 by /64). The worker sets what it found at accept.
    void setLogPeer(std::string peer) { _logPeer = std::move(peer); }
    const std::string& logPeer();

protected:
    // True while no request is partly read.
    virtual bool idle() const = 0;
    // True while complete requests wait in the input buffer for the
    // worker's turn: a full buffer is then no oversized request.
    virtual bool heldForTurn() const { return false; }
    // Orderly close once the queued replies are written.
    void closeAfterReplies();
    // Immediate close without a reply in flight.
    void closeNow();
    // Every read re-arms the idle time-out.
    void touch();
    // A complete request arrived: the first-request deadline is met.
    void requestSeen();

    Socket _socket;
    FinishCb _finish;
    bool _stopping = false;

private:
    bool _finished = false;
    bool _paused = false;
    std::string _logPeer;
    void timedOut(const char* what);

    ConnLimits _limits;
    WatcherPtr<EventWatcherTimer> _idleTimer;
    WatcherPtr<EventWatcherTimer> _lifeTimer;
    WatcherPtr<EventWatcherTimer> _firstRequestTimer;
};
