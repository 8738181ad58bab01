#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Http/Http.h"
#include "Http/HttpRequest.h"
#include "Http/HttpResponse.h"
#include "Socket/Connection.h"
#include "Socket/PeerInfoInterface.h"
#include "Socket/TimeoutInterface.h"
#include "Socket/TimeoutManager.h"
#include "Util/Json.h"
#include "Util/StringUtil.h"

class ConnectionManager;
class EventLoop;
class LogFd;
class SerializableInterface;

// The server side of one HTTP/1.x client connection: reads one request at a
// time from the socket (ioRead), hands it to the header-ready and
// request-complete callbacks, enforces the per-IP limit, the read and
// keep-alive deadlines and the keep-alive count, and finishes requests.
//
// Threads: finish(), send(), sendRaw(), continueRead(), feedEmptyRead(),
// setBuffEmptyCb(), outputBacklogged(), runHandler(), the keep-alive count, the HSTS and
// time-out getters and the PeerInfoInterface getters may be called from any
// thread that holds one of its requests (the connection does not read while
// a handler runs); what must happen on the loop thread is spooled there
// through the ConnectionManager, behind which the request's own finish comes.
// Everything else (construction, ioRead, the time-out and close handlers, the
// request-finished step, the setters of the callbacks and settings) runs on
// the loop thread that init() bound. The class-wide settings are set before
// serving starts.
//
// Destruction: only its ConnectionManager deletes it, on the loop thread,
// once it has been marked for clean-up: when its socket is closed and no
// request is current any more (the last request finished through
// finish()). A handler thread must not touch a request or the connection
// after calling finish() for it, nor a request after handing it on (reroute,
// or continueRead()/feedEmptyRead() at the end of the header stage: the loop
// may then give the body stage to another worker, which may finish it). The manager's own destructor deletes
// it regardless; by then no worker may hold one of its requests.
class HttpConnection : public Connection, public TimeoutInterface, public PeerInfoInterface {
public:
    typedef std::function<Http::RouterStatus(HttpRequest&)> RequestCb;
    typedef std::function<void(HttpRequest&)> Handler;
    typedef std::function<void(HttpRequest&, json&)> JsonHandler;

    // Loop thread, in the accept callback; the caller hands the connection
    // to manager. A connection over the per-IP limit is logged and shut down
    // and never answers.
    HttpConnection(ConnectionManager* manager, Socket&& socket, LogFd* accessLog);
    ~HttpConnection() override;

    // Binds the deadlines of all HTTP connections to loop. Once, before the
    // first connection.
    static void init(EventLoop& loop);
    static void setMaxConnectionsPerIp(uint16_t max) { _maxConnectionsPerIp = max; }
    // Comma-separated peer addresses whose proxy header is trusted.
    static void setProxyIpFrom(const std::string& list);
    static void setProxyIpHeader(std::string name);
    static void setCanonicalHost(std::string host) { _canonicalHost = std::move(host); }
    static void setCanonicalRedirect(std::string target) { _canonicalRedirect = std::move(target); }
    static void setProxyUrl(std::string url) { _proxyUrl = std::move(url); }
    static const std::string& getProxyUrl() { return _proxyUrl; }
    static const std::list<std::string>& getProxyIpFrom() { return _proxyIpFrom; }
    static const std::string& getProxyIpHeader() { return _proxyIpHeader; }

    void setHeaderReadyCb(RequestCb&& cb) { _headerReadyCb = std::move(cb); }
    void setRequestCompleteCb(RequestCb&& cb) { _requestCompleteCb = std::move(cb); }
    // Resumes reading; bytes already buffered are delivered first. Any thread.
    void continueRead();

    void setHsts(uint64_t seconds) { _hsts = seconds; }
    uint64_t getHsts() const { return _hsts; }
    void setKeepaliveCount(uint16_t count) { _keepaliveCount = count; }
    uint16_t getKeepaliveCount() const { return _keepaliveCount; }
    void setKeepaliveTimeout(uint16_t seconds) { _keepaliveTimeout = seconds; }
    uint16_t getKeepaliveTimeout() const { return _keepaliveTimeout; }
    // Called once the socket's output is written out. Any thread (from
    // another it takes effect on the loop thread, in order).
    void setBuffEmptyCb(std::function<void()> cb);
    // True while more than Socket::PENDING_LIMIT bytes wait to be written:
    // the connection then reads nothing until its output has drained.
    bool outputBacklogged() const { return _socket.pendingBytes() > Socket::PENDING_LIMIT; }

    // 0 queued, 1 socket closed (nothing queued), 2 queued with more than
    // 0xFFFFF bytes waiting. Throws what serialisation throws. Any thread.
    uint32_t send(const SerializableInterface& object) override;
    uint32_t sendRaw(ChunkQueue& chunks) override;
    void abort() override {}

    // Ends request: writes its access-log line when it was read completely
    // and does the rest on the loop thread (delete it, then wait for the next
    // request or close). Any thread; touch neither the request nor the
    // connection afterwards.
    void finish(HttpRequest& request);

    size_t ioRead(const uint8_t* data, size_t length, bool bufferFull) override;
    void socketClosedHandler() override;
    void timeoutHandler() override;

    // The socket's own values (never a proxy's client address).
    const std::string& getPeerAddr() const override { return _socket.getPeerAddr(); }
    const std::string& getPeerPort() const override { return _socket.getPeerPort(); }
    int getPeerPid() const override { return _socket.getPeerPid(); }
    uint32_t getPeerUid() const override { return _socket.getPeerUid(); }
    uint32_t getPeerGid() const override { return _socket.getPeerGid(); }
    const std::string& getServerAddr() const override { return _socket.getServerAddr(); }
    const std::string& getServerPort() const override { return _socket.getServerPort(); }

    // 0 request line, 1 headers, 2 body, 3 complete.
    uint8_t getParseState() const { return _parseState; }

    // Runs the header-stage handler, or the JSON or plain handler by the
    // body's content type, answers every exception with an error page and
    // finishes the request when it is done or aborted. Never throws. Any
    // thread.
    // Once the header stage has resumed reading, or a handler has handed the
    // request on (handOver), it touches the request no more: another worker
    // may own it by then.
    static void runHandler(HttpRequest& request, const Handler& handler, const JsonHandler& jsonHandler,
                           const Handler& headerHandler);
    // Tells a runHandler running request on this thread that the request now
    // belongs to other work (reroute calls it just before queueing): that
    // runner neither answers nor finishes it any more. Another request or
    // thread: no effect.
    static void handOver(const HttpRequest& request);

    // The error answer the connection gives for request.
    static HttpResponse errorPage(HttpRequest& request, Http::Status status, const std::string& message,
                                  const json& details);

    // Decodes an "application/x-www-form-urlencoded" body into the form
    // variables of request.
    static void parseFormVars(HttpRequest& request);
    // Asks the socket for an empty read, which runs the completion step of a
    // complete request on the loop thread. Any thread.
    void feedEmptyRead();

    // Decodes "a=1&b=2" (percent escapes and '+') into vars; later names win.
    template <class It>
    static void parseUrlVars(It first, It last, std::map<std::string, std::string>& vars);

    // The connection of request. Throws std::runtime_error "No connection
    // (invalid use?)" or std::bad_cast.
    static HttpConnection& of(const HttpRequest& request);

    static TimeoutManager _timeoutManager;

    // Most requests a connection serves before it closes.
    static constexpr uint16_t KEEPALIVE_REQUESTS = 100;
    // Limits of the reader.
    static constexpr int64_t READ_TIMEOUT = 10;
    static constexpr int64_t HEADER_TIMEOUT = 15;
    static constexpr uint64_t MIN_DATA_RATE = 500;
    static constexpr size_t MAX_HEADER_NAMES = 100;
    static constexpr size_t MAX_HEADER_BYTES = 65536;
    // Output written moves the socket's write deadline only once this much
    // has gone out: a client reading a trickle is closed at the time-out.
    static constexpr size_t MIN_WRITE_PROGRESS = 64u << 10;

private:
    size_t parseFirstLine(const uint8_t* data, size_t length);
    size_t parseHeaders(const uint8_t* data, size_t length);
    void processHeaders();
    size_t parseBody(const uint8_t* data, size_t length);
    void newRequest();
    // Returns false when the header-ready callback deferred the request.
    bool headersComplete();
    void requestComplete();
    void armReadDeadline();
    void clearDeadline();
    size_t readFailed(std::exception_ptr failure, size_t consumed, size_t length);
    void requestFinishedHandler();
    // Socket output written out: reading stopped for the backlog resumes.
    void outputDrained();
    void waitForNextRequest();

    RequestCb _headerReadyCb;
    RequestCb _requestCompleteCb;
    LogFd* _accessLog;
    std::atomic<uint64_t> _hsts{0};
    std::atomic<uint16_t> _keepaliveCount{KEEPALIVE_REQUESTS};
    std::atomic<uint16_t> _keepaliveTimeout{5};
    int64_t _headerDeadline = 0;
    int64_t _requestStart = 0;
    uint64_t _requestBytes = 0;
    std::string _ipKey;
    std::atomic<uint8_t> _parseState{0};
    std::unique_ptr<HttpRequest> _request;
    std::string _lastHeader;
    int64_t _contentLength = -1;
    int64_t _bodyRead = -1;
    // Request line and header bytes of the current request.
    size_t _headerBytes = 0;
    // Reading stopped until the output backlog has drained (loop thread).
    bool _outputPaused = false;
    std::function<void()> _buffEmptyCb;

    static uint16_t _maxConnectionsPerIp;
    static std::map<std::string, uint16_t> _connectionCount;
    static std::mutex _cleanupMtx;
    static std::list<std::string> _proxyIpFrom;
    static std::string _proxyIpHeader;
    static std::string _canonicalHost;
    static std::string _canonicalRedirect;
    static std::string _proxyUrl;
};

template <class It>
void HttpConnection::parseUrlVars(It first, It last, std::map<std::string, std::string>& vars) {
    while (true) {
        It end = first;
        while (end != last && *end != '&') ++end;
        It eq = first;
        while (eq != end && *eq != '=') ++eq;
        std::string name(first, eq);
        std::string value;
        if (eq != end) value.assign(std::next(eq), end);
        vars[StringUtil::urlDecode(name)] = StringUtil::urlDecode(value);
        if (end == last) break;
        first = std::next(end);
    }
}
