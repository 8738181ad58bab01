#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Http/HttpResponse.h"
#include "Http/WebsocketRequest.h"
#include "Socket/RequestConsumer.h"
#include "Socket/TimeoutInterface.h"
#include "Socket/TimeoutManager.h"

class EventLoop;
class HttpConnection;
class HttpRequest;
class SerializableInterface;

// The server side of one websocket: installed as the upgraded HTTP request's
// consumer, it reads RFC 6455 frames from the HTTP connection's input,
// answers pings and closes itself, pings an idle client, and hands every
// complete data message, as a WebsocketRequest, to the complete-message
// callback (normally WebsocketRouter::route). A protocol error closes the
// websocket with a close frame carrying its status code; no HTTP bytes
// follow the 101.
//
// Ownership: the upgraded HttpRequest owns this connection (as its consumer)
// and the HttpConnection owns that request; both are destroyed on the loop
// thread when the HTTP connection ends the request. This connection ends the
// request itself (HttpConnection::finish) only once it is aborted (close
// frame, protocol error, ping time-out, socket closed) and no message is
// active any more: a message handed to a worker stays active until its
// handler has finished it, so neither the messages nor this connection are
// destroyed under a running handler. Should the HTTP side destroy it anyway
// (its manager going away), the destructor waits for the handlers that are
// running at that moment.
//
// Threads: runHandler(), finish(), send(), getRequest() and the requests'
// answer()/abort()/isAborted() may be called from any thread (a worker that
// runs a queued handler). Everything else (construction, ioRead, abort,
// timeoutHandler, the callback setters, destruction) belongs to the loop
// thread of the HTTP connection. After finish() for its message a worker
// touches neither the message nor the connection again.
class WebsocketConnection : public RequestConsumer, public TimeoutInterface {
public:
    typedef std::function<void(WebsocketRequest&)> CompletePacketCb;

    // Thrown out of the complete-message callback to close the websocket
    // with code (the router's errors); the text is logged.
    class CloseError : public std::runtime_error {
    public:
        CloseError(uint16_t code, const std::string& message) : std::runtime_error(message), _code(code) {}
        uint16_t code() const { return _code; }

    private:
        uint16_t _code;
    };

    // Close status codes of RFC 6455 7.4.1 that the reader sends.
    enum CloseCode : uint16_t {
        CLOSE_GOING_AWAY = 1001,
        CLOSE_PROTOCOL_ERROR = 1002,
        CLOSE_INVALID_DATA = 1007,
        CLOSE_POLICY = 1008,
        CLOSE_TOO_BIG = 1009,
        CLOSE_INTERNAL_ERROR = 1011,
    };

    static constexpr int64_t PING_INTERVAL = 60;
    static constexpr int64_t PONG_TIMEOUT = 5;
    static constexpr uint64_t DEFAULT_MAX_MESSAGE_SIZE = 1048576;
    // Messages of one connection read but not yet finished by their
    // handlers; at this many the connection reads nothing more until one
    // is finished.
    static constexpr size_t MAX_IN_FLIGHT = 8;

    // Binds the ping deadlines of all websockets to loop. Once, before the
    // first websocket; later calls change nothing.
    static void init(EventLoop& loop);
    // Largest message (all fragments together) a client may send; a bigger
    // one closes the websocket with 1009. Set before serving.
    static void setMaxMessageSize(uint64_t bytes) { _maxMessageSize.store(bytes); }
    static uint64_t getMaxMessageSize() { return _maxMessageSize.load(); }

    // On the thread of the upgrade's handler. Throws std::runtime_error "No
    // connection (invalid use?)" for a request without a connection and
    // std::bad_cast for one that is not an HTTP connection. Does not install
    // itself as the consumer.
    explicit WebsocketConnection(HttpRequest& request);
    ~WebsocketConnection() override;
    WebsocketConnection(const WebsocketConnection&) = delete;
    WebsocketConnection& operator=(const WebsocketConnection&) = delete;

    // Run once when the websocket has closed and no message is active any
    // more; may run on the worker that finished the last message, with the
    // message lists locked: it must not call back into this connection.
    void setOnCloseCb(std::function<void()> cb) { _onCloseCb = std::move(cb); }
    // Without one, complete messages are finished unseen.
    void setOnCompletePacketCb(CompletePacketCb cb) { _onCompletePacketCb = std::move(cb); }

    // Throws std::runtime_error "No HTTP upgrade request object (usage
    // error?)" when there is none.
    HttpRequest& getRequest() const;
    // Writes object as raw output of the upgraded request: 0 queued, 1 closed
    // (nothing sent), 2 queued with back-pressure. Any thread.
    uint32_t send(const SerializableInterface& object);

    // The frame reader. Consumes what it can; an incomplete frame header is
    // left to be offered again. Never throws: errors close the websocket.
    size_t ioRead(const uint8_t* data, size_t length, bool bufferFull, bool& stopReading,
                  bool& ending) override;
    void connectionBufferEmptyHandler() override {}
    // Stops reading (later input is swallowed), marks the active messages
    // aborted and ends the HTTP request once none is left. Loop thread.
    void abort() override;
    void timeoutHandler() override;
    bool isAborted() const { return _aborted.load(); }

    // Moves packet, when it is an active message, to the finished ones; the
    // last one of an aborted connection ends it. Any thread.
    void finish(const WebsocketPacket& packet);

    // Runs the chosen handler of request, answers a WebsocketException with
    // its command name and any other std::exception as "/exception", and
    // finishes the request. Other exceptions are passed on after the request
    // was finished. Any thread; the job queue's workers call it for queued
    // commands.
    static void runHandler(WebsocketRequest* request);

    // Checks the upgrade request and builds its 101 answer. Throws
    // Http::exception 400 for missing or bad upgrade headers or an
    // unoffered subprotocol, and 403 for a foreign Origin; the reason is
    // logged at ERR first. protocol "" means the server speaks no named
    // subprotocol: the client must not ask for one, and the answer names
    // none. Runs on the thread of the HTTP handler that owns request.
    static HttpResponse createUpgradeResponse(const HttpRequest& request, const std::string& protocol);
    // Answers the upgrade and installs a new websocket as the request's
    // consumer, with onComplete as its complete-message callback. Returns the
    // websocket, which the request owns. Throws what createUpgradeResponse
    // throws (nothing installed then). On a worker thread pass the callback
    // here: the loop may read messages as soon as the consumer is in place,
    // and it may end the websocket at any time, so the returned pointer is
    // only safe to use on the loop thread.
    static WebsocketConnection* httpUpgradeHandler(HttpRequest& request, const std::string& protocol,
                                                   CompletePacketCb onComplete = nullptr);

    static TimeoutManager _timeoutManager;

private:
    // The header of the frame being read, parsed whole before it is applied.
    struct Frame {
        bool fin = false;
        uint8_t rsv = 0;
        uint8_t opcode = 0;
        bool masked = false;
        uint8_t mask[4] = {0, 0, 0, 0};
        uint64_t length = 0;
        uint64_t read = 0;
    };

    // Parses a frame header from data; 0 while bytes are missing. Sets up the
    // message it reads into and readState. Throws CloseError.
    size_t parseHeaders(const uint8_t* data, size_t length);
    // Unmasks payload bytes into the current message; the bytes taken.
    size_t parsePayload(const uint8_t* data, size_t length);
    // Acts on a complete frame; false when reading ends here (close).
    bool frameComplete();
    void dispatch(WebsocketRequest& message);
    void rearmPingInterval();
    void resetCurrPacket();
    // Sends a close frame with code, logs why, and aborts.
    void closeWith(uint16_t code, const std::string& why);
    // A close frame with code, unless the websocket is closed already.
    void sendClose(uint16_t code);
    WebsocketRequest* newRequest();
    // Caller holds _listMutex.
    void moveToFinished(const WebsocketPacket& packet);
    void closeIfDone();
    // Caller holds _listMutex: resumes reading stopped for MAX_IN_FLIGHT.
    void resumeIfRoom();

    HttpRequest* _request;
    HttpConnection* _upgradedConnection;
    std::mutex _listMutex;
    std::list<std::unique_ptr<WebsocketRequest>> _activeRequests;
    std::list<std::unique_ptr<WebsocketRequest>> _finishedRequests;
    // The message the current frame belongs to (a control frame's own, or
    // the data message it continues); null between frames.
    WebsocketRequest* _currPacket = nullptr;
    // A data message whose last fragment has not come yet.
    WebsocketRequest* _openMessage = nullptr;
    Frame _frame;
    // 0 reading a frame header, 1 reading a payload, 2 frame complete.
    int _readState = 0;
    std::function<void()> _onCloseCb;
    CompletePacketCb _onCompletePacketCb;
    bool _pingPending = false;
    std::atomic<bool> _aborted{false};
    // The close callback and the HTTP finish ran (or must not any more).
    bool _closed = false;
    // Handlers inside runHandler now; the destructor waits for them.
    int _running = 0;
    // Reading stopped for too many messages in flight (under _listMutex).
    bool _readPaused = false;
    std::condition_variable _idle;

    static std::atomic<uint64_t> _maxMessageSize;
};
