#pragma once

#include "Socket/Connection.h"
#include "Socket/PeerInfoInterface.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/TimeoutInterface.h"
#include "Socket/TimeoutManager.h"
#include "Util/Json.h"
#include "Util/Log.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class ConnectionManager;
class EventLoop;
class QvcpPacket;

// A connection that speaks QVCP over one Socket: cuts the byte stream into
// requests and hands each to the authentication callback (while
// authentication is pending) or to the request-complete callback. It ends
// (disconnect callback, then clean-up by its manager) only once its socket
// has closed and its last request has been finished, on whichever thread
// finishes that request.
//
// Threads: send(), sendRaw(), finish(), runHandler(), setAuthenticated() and
// the PeerInfoInterface getters may be called from any thread; everything
// else, shutdown(), the setters and the callbacks included, runs on
// the loop thread, and debug builds abort on another (the disconnect callback
// also runs on the thread that finishes the last request).
//
// Destruction: only its ConnectionManager deletes it, on the loop thread,
// after end() has marked it; until then every request handed out stays valid.
// Once the close has been seen (socketClosedHandler, possibly inside a
// dispatch when a handler shuts the socket down) no further request is handed
// out, and a request being dispatched stays active until it is finished. The
// manager's own destructor deletes it regardless: by then no worker may hold
// one of its requests.
class QvcpConnection : public Connection, public PeerInfoInterface, public TimeoutInterface {
public:
    // Base of a program's per-connection session.
    class Session {
    public:
        virtual ~Session() = default;
    };

    typedef std::function<void(QvcpRequest&)> RequestCb;
    typedef std::function<void(const std::string& authType, QvcpRequest&)> AuthCb;
    typedef std::function<void(QvcpConnection&)> DisconnectCb;
    // Sees each packet once its header is read (lengths, format and task id
    // set, nothing of the rest); false drops it and shuts the connection
    // down without a log line of its own.
    typedef std::function<bool(QvcpRequest&)> AdmitCb;
    typedef std::function<void(QvcpRequest&)> BinaryHandler;
    typedef std::function<void(QvcpRequest&, json&)> JsonHandler;
    typedef std::function<void(QvcpRequest&, const std::exception&, json& details, bool& reply)> ErrorHandler;

    // Largest command or data part accepted while authentication is pending.
    static constexpr size_t UNAUTHENTICATED_LIMIT = 65536;

    QvcpConnection(ConnectionManager* manager, Socket&& socket);
    ~QvcpConnection() override;

    // Binds the legacy timer's manager to loop. Once, before any connection.
    static void init(EventLoop& loop);

    void setRequestCompleteCb(RequestCb cb);
    // An empty cb ends the authentication phase.
    void setAuthCb(const std::string& authType, AuthCb cb);
    void setAuthenticated(bool authenticated);
    // Largest command or data part accepted once authenticated; 0, the
    // default, accepts any. A larger one closes the connection. Loop thread.
    void setMaxPacketSize(size_t bytes);
    void setDisconnectCb(DisconnectCb cb);
    // Loop thread; the callback runs there too.
    void setAdmitCb(AdmitCb cb);
    // Output a peer leaves unread past maxOutput bytes, or reads slower than
    // minWriteProgress bytes per write time-out, closes the connection; 0
    // leaves a bound off. Loop thread, before output is queued.
    void boundOutput(size_t maxOutput, size_t minWriteProgress);
    // After 5 silent seconds this side starts TLS in the client role.
    void enableLegacyCompat();

    // 0 queued, 1 socket closed (nothing queued), 2 queued with back-pressure.
    unsigned send(const QvcpPacket& packet);
    uint32_t send(const SerializableInterface& object) override;
    uint32_t sendRaw(ChunkQueue& queue) override;
    // Orderly close once the output has drained. Loop thread; on a socket
    // that is already closed the close handler runs at once.
    void shutdown();
    void abort() override {}

    // Declares request done; it is destroyed later on the loop thread. Call it
    // exactly once per request taken out of the router's flow, and touch
    // neither the request nor the connection afterwards: finishing the last
    // request of a closed connection ends it. Any thread.
    void finish(QvcpRequest& request);

    const std::string& getPeerAddr() const override { return _socket.getPeerAddr(); }
    const std::string& getPeerPort() const override { return _socket.getPeerPort(); }
    int getPeerPid() const override { return _socket.getPeerPid(); }
    uint32_t getPeerUid() const override { return _socket.getPeerUid(); }
    uint32_t getPeerGid() const override { return _socket.getPeerGid(); }
    const std::string& getServerAddr() const override { return _socket.getServerAddr(); }
    const std::string& getServerPort() const override { return _socket.getServerPort(); }

    size_t ioRead(const uint8_t* data, size_t length, bool bufferFull) override;
    void socketClosedHandler() override;
    void timeoutHandler() override;

    // Runs the handler that fits the request's format, turns any exception
    // into a log line and an error reply or task abort, and finishes the
    // request. Never throws. Any thread.
    static void runHandler(QvcpRequest& request, const BinaryHandler& binaryHandler,
                           const JsonHandler& jsonHandler, const ErrorHandler& errorHandler);

    // The program's session; replaced once the peer has authenticated.
    std::unique_ptr<Session> session;

    // runHandler's log of a failed handler: message at level, then the
    // trace (when not empty) at the same level. A connection whose peers may
    // be anyone logs it through its own bound. Any thread, while request is
    // active.
    virtual void handlerFailed(QvcpRequest& request, Log::level_t level, const std::string& message,
                               const std::string& trace);
    // The default of handlerFailed(). Any thread.
    static void logFailure(Log::level_t level, const std::string& message, const std::string& trace);

protected:
    // Loop thread, between two packets of one read: false leaves the rest
    // of the bytes unread (the socket keeps them) until reading resumes.
    virtual bool readMore() { return true; }
    // Loop thread: a packet could not be read (framing) or dispatched;
    // closing is true when the stream is shut down for it. Logs one ERR line;
    // a connection whose peers may be anyone logs it through its own bound.
    virtual void packetFailed(const std::string& what, bool closing);

public:
    static TimeoutManager _timeoutManager;
    // Dump every received packet and log more detail on failures. Set once at
    // start-up, before connections exist.
    static bool qvcp_debug;

private:
    enum ParseState : uint32_t { HEADER = 0, COMMAND = 1, DATA = 2, COMPLETE = 3 };

    size_t parseHeaders(const uint8_t* data, size_t length);
    size_t parseCmd(const uint8_t* data, size_t length);
    size_t parseData(const uint8_t* data, size_t length);
    void dispatch();
    // Finishes a packet being read and shuts the socket down.
    void dropCurrent();
    // Disconnect callback and clean-up; nothing of this object may be touched
    // afterwards on a thread other than the loop's.
    void end();

    RequestCb _requestCompleteCb;
    std::mutex _requestMutex;
    std::list<QvcpRequest> _active;
    std::list<QvcpRequest> _finished;
    // Under _requestMutex: the close was seen, and end() was chosen to run.
    bool _socketClosed = false;
    bool _ended = false;
    bool _received = false;
    bool _legacyArmed = false;
    ParseState _state = HEADER;
    QvcpRequest* _current = nullptr;
    AuthCb _authCb;
    DisconnectCb _disconnectCb;
    AdmitCb _admitCb;
    std::string _authType;
    size_t _maxPacketSize = 0;
    std::atomic<bool> _authPending{false};
};
