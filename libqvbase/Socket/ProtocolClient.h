#pragma once

#include "Socket/ChunkQueue.h"
#include "Socket/ConnectionManager.h"
#include "Socket/SocketClient.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Connection;
class EventLoop;
class SerializableInterface;
class Socket;
class TlsContext;

// One reconnecting protocol link: a SocketClient that is also the manager of
// the single connection over it. While authentication is required and not
// confirmed, outgoing packets are held (or dropped, as the sender asks);
// held packets survive reconnects and go out in order once the gate opens.
// A packet that must not be lost (hold true) is kept until the socket has
// written all of it: what a connection that goes away leaves unwritten is
// held again, ahead of what came later, for the next connection.
//
// Threads: send() and connect() may be called from any thread; everything
// else runs on the loop thread. The owner destroys the client on the loop
// thread once no other thread sends through it.
class ProtocolClient : public SocketClient, public ConnectionManager {
public:
    // Builds the protocol connection over a new socket, registers it with the
    // manager and sets its callbacks.
    typedef std::function<Connection*(ConnectionManager*, Socket&&)> ConnectionFactory;
    typedef std::function<void(ProtocolClient&)> ConnectCb;
    // True: reconnect.
    typedef std::function<bool(ProtocolClient&)> DisconnectCb;

    ProtocolClient(std::string name, EventLoop& loop, ConnectionFactory factory, FailureCb failure);
    ProtocolClient(std::string name, EventLoop& loop, ConnectionFactory factory, long maxDelay,
                   long reconnectLimit, FailureCb failure);
    ProtocolClient(std::string name, EventLoop& loop, TlsContext* ctx, ConnectionFactory factory,
                   FailureCb failure);
    ProtocolClient(std::string name, EventLoop& loop, TlsContext* ctx, ConnectionFactory factory,
                   long maxDelay, long reconnectLimit, FailureCb failure);
    // Held packets are discarded.
    ~ProtocolClient() override;

    void setConnectCb(ConnectCb cb);
    void setDisconnectCb(DisconnectCb cb);
    // Does not flush.
    void setAuthRequired(bool required);
    // True flushes the held packets to the current connection.
    void setAuthenticated(bool authenticated);
    bool getAuthenticated() const;
    // Whether the connection that went away last had its gate open, so that
    // packets (the held ones among them) went out on it. Loop thread, in the
    // disconnect callback.
    bool lastGateWasOpen() const;
    // TLS error of the connection that went away last; 0 once a new one exists.
    long getLastTlsErrno() const;

    // What send() returns when holding the object would pass the held-bytes
    // bound: nothing was held.
    static constexpr unsigned REFUSED = 3;
    // Bound on the bytes held while the link is down or unauthenticated, and
    // on the bytes a packet that must not be lost (hold true) finds unsent on
    // a connected link (an idle link takes any one packet); what a dropped
    // connection left unwritten is held again even past it, as it was taken
    // already. 0 (the default) holds without bound. The first
    // refusal of an episode is logged at WARNING; the episode ends when the
    // held packets go out or a packet is taken again.
    void setHeldLimit(size_t bytes);
    // Of the held bound, what the packets held for local users (sendFor())
    // may take: each user at most perUser bytes, all of them together at
    // most allUsers, so that the rest stays for the system's own packets
    // (its daemons' reports, its answers to the server) whoever floods.
    // A user's bytes count while they are held or wait unwritten on a
    // connected link (a peer that reads slowly holds them as surely), and
    // go once the socket has written them. 0 and 0 (the default): users
    // share the bound like everyone else.
    void setHeldShares(size_t allUsers, size_t perUser);

    // Sends at once when connected and the gate is open (0 queued, 1 socket
    // closed, 2 back-pressure); with hold true, REFUSED (nothing sent) when
    // the output not yet written would pass the held bound. Otherwise holds
    // the packet (hold true) or drops it, and returns 2; REFUSED when holding
    // it would pass the bound. Never throws for a missing link. Any thread.
    unsigned send(const SerializableInterface& object, bool hold);
    // send(object, true) for local user uid: held, or queued on the link,
    // only within the user's share and the users' part of the bound
    // (REFUSED past either, the first refusal of an episode logged at
    // WARNING); a user with nothing counted may put one packet of any size
    // on an idle link. Any thread.
    unsigned sendFor(uint32_t uid, const SerializableInterface& object);
    // Passes the gate; 1 without a connection.
    unsigned sendAuth(const SerializableInterface& object);
    // Sends only on a connection whose gate is open (0 queued, 2
    // back-pressure); else 1, and nothing is held. Any thread.
    unsigned sendIfAuthenticated(const SerializableInterface& object);
    // Bytes sent on the current connection and not yet written; 0 without
    // one. Held packets do not count. Any thread.
    size_t pendingBytes() const;
    // Where the current connection's output stream stands: the bytes written
    // on it and the end of what is queued (written plus pending), with the
    // connection it belongs to (null without one; compare only, never
    // dereference) and that connection's number, never reused by this
    // client: a connection made again may have the address of the last
    // one, and its stream starts again at 0. Any thread.
    struct StreamPosition {
        const void* connection = nullptr;
        uint64_t written = 0;
        uint64_t queuedEnd = 0;
        uint64_t serial = 0;
    };
    StreamPosition streamPosition() const;
    // True while a connection exists (it may still be going away). Any
    // thread.
    bool hasConnection() const;

    void connected(Socket&& socket) override;
    void cleanupHandler() override;

private:
    // A packet that must not be lost, from the moment it is taken until the
    // socket has written its last byte: its bytes, which the socket borrows
    // and which go out again should that connection go first, and the
    // notices its sender queued with it (until first queued on a
    // connection). `written` is set by the socket's writer (a notice behind
    // the packet).
    struct Kept {
        std::unique_ptr<ChunkQueue> notices;
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<std::atomic<bool>> written;
        // Counted in the users' shares (_byUser) for `user`.
        bool counted = false;
        uint32_t user = 0;
        size_t size() const { return bytes->size(); }
    };

    // Caller holds _mutex.
    bool gateOpen() const { return !_authRequired || _authenticated; }
    void flushHeld();
    // Caller holds _mutex. False (and nothing held, kept left as it was)
    // past the bound.
    bool hold(Kept& kept);
    unsigned send(const SerializableInterface& object, bool hold, const uint32_t* user);
    // Caller holds _mutex, connected: false when bytes would pass the bound
    // behind the output not yet written.
    bool roomOnLink(size_t bytes);
    // Caller holds _mutex: false (logged once an episode) when a packet of
    // the user would pass its share or the users' part; counts it otherwise.
    bool takeForUser(Kept& kept, bool onIdleLink);
    void uncount(const Kept& kept);
    // Caller holds _mutex, connected: queues the packets on the connection,
    // each followed by the notice that marks it written, and moves them to
    // _onLink; the socket's result (1: closed, nothing moved).
    unsigned putOnLink(std::deque<Kept>& packets);
    // Caller holds _mutex: forgets the packets the socket has written.
    void pruneWritten();

    ConnectionFactory _factory;
    ConnectCb _connectCb;
    DisconnectCb _disconnectCb;
    // Guards everything below and the flush, so held and direct packets keep
    // their order across threads.
    mutable std::mutex _mutex;
    std::deque<Kept> _held;
    size_t _heldBytes = 0;
    // Taken by the current connection and not yet all written, in stream
    // order.
    std::deque<Kept> _onLink;
    size_t _heldLimit = 0;
    bool _refusing = false;
    // Users' shares of the bytes held or unwritten on the link; an entry
    // only while the user has some.
    size_t _usersLimit = 0, _userLimit = 0, _usersBytes = 0;
    std::map<uint32_t, size_t> _byUser;
    bool _refusingUsers = false;
    bool _authRequired = false;
    bool _authenticated = false;
    Connection* _connection = nullptr;
    // Counts the connections made (StreamPosition::serial). Under _mutex.
    uint64_t _serial = 0;
    long _lastTlsErrno = 0;
    bool _lastGateOpen = false;
};
