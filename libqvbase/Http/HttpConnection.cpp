#include "Http/HttpConnection.h"

#include <typeinfo>

#include "Http/HttpError.h"
#include "Http/HttpResponse.h"
#include "Socket/ChunkQueue.h"
#include "Socket/ConnectionManager.h"
#include "Socket/Qvcp/QvcpTask.h"
#include "Util/EventLoop.h"
#include "Util/Log.h"
#include "Util/LogFd.h"
#include "Util/LoopThread.h"

TimeoutManager HttpConnection::_timeoutManager;
uint16_t HttpConnection::_maxConnectionsPerIp = 40;
std::map<std::string, uint16_t> HttpConnection::_connectionCount;
std::mutex HttpConnection::_cleanupMtx;
std::list<std::string> HttpConnection::_proxyIpFrom;
std::string HttpConnection::_proxyIpHeader;
std::string HttpConnection::_canonicalHost;
std::string HttpConnection::_canonicalRedirect;
std::string HttpConnection::_proxyUrl;

HttpConnection::HttpConnection(ConnectionManager* manager, Socket&& socket, LogFd* accessLog)
    : Connection(manager, std::move(socket)), _accessLog(accessLog) {
    QV_ASSERT_LOOP_THREAD(&_socket.getLoop());
    if (_maxConnectionsPerIp != 0) {
        try {
            _ipKey = _socket.getPeerAddrMasked(32, 64);
        } catch (const std::exception& e) {
            // Not counted: the socket failed already and closes by itself.
            QV_LOG(Log::INFO, Log::Category::Socket, "peer address unavailable: %s", e.what());
        }
        if (!_ipKey.empty()) {
            uint16_t count = ++_connectionCount[_ipKey];
            if (count > _maxConnectionsPerIp) {
                QV_LOG(Log::INFO, Log::Category::Socket,
                       "%s: rejecting connection due to connection limit (%u connections active, max=%u)",
                       _ipKey.c_str(), static_cast<unsigned>(count),
                       static_cast<unsigned>(_maxConnectionsPerIp));
                _socket.shutdown();
            }
        }
    }
    _socket.setBuffEmptyCb([this]() { outputDrained(); });
    // Also for a websocket, which writes through this socket.
    _socket.setMinWriteProgress(MIN_WRITE_PROGRESS);
    // An answer leaves as a header write and a body write (or sendfile):
    // with Nagle's algorithm the second waits for the client's delayed ACK
    // of the first.
    _socket.setNoDelay();
    _deadline = TimeoutManager::now() + READ_TIMEOUT;
    _timeoutManager.add(this);
}

HttpConnection::~HttpConnection() {
    _timeoutManager.remove(this);
    if (!_ipKey.empty()) {
        auto it = _connectionCount.find(_ipKey);
        if (it != _connectionCount.end() && --it->second == 0) _connectionCount.erase(it);
    }
    _request.reset();
}

void HttpConnection::init(EventLoop& loop) {
    _timeoutManager.init(loop);
}

void HttpConnection::setProxyIpFrom(const std::string& list) {
    _proxyIpFrom = StringUtil::split(list, ",", true, false);
}

void HttpConnection::setProxyIpHeader(std::string name) {
    StringUtil::toLower(name);
    _proxyIpHeader = std::move(name);
}

HttpConnection& HttpConnection::of(const HttpRequest& request) {
    Connection* c = request.getConnection();
    if (!c) throw std::runtime_error("No connection (invalid use?)");
    return dynamic_cast<HttpConnection&>(*c);
}

// From another thread these go through the loop, in the same queue as
// finish(), so that a resumed read and the request's finish reach the loop
// in the order they were made. The request that the caller holds keeps the
// connection alive until the spooled function has run (its finish is
// spooled behind it).
void HttpConnection::continueRead() {
    // Held back by an output backlog, reading resumes once it has drained.
    if (_socket.getLoop().isLoopThread()) {
        if (!_outputPaused) _socket.wantRead(true);
    } else {
        _manager->spoolAsyncCallback([this]() {
            if (!_outputPaused) _socket.wantRead(true);
        });
    }
}

void HttpConnection::feedEmptyRead() {
    if (_socket.getLoop().isLoopThread())
        _socket.feedCustom();
    else
        _manager->spoolAsyncCallback([this]() { _socket.feedCustom(); });
}

void HttpConnection::setBuffEmptyCb(std::function<void()> cb) {
    if (_socket.getLoop().isLoopThread())
        _buffEmptyCb = std::move(cb);
    else
        _manager->spoolAsyncCallback([this, cb = std::move(cb)]() mutable { _buffEmptyCb = std::move(cb); });
}

void HttpConnection::outputDrained() {
    QV_ASSERT_LOOP_THREAD(&_socket.getLoop());
    if (_outputPaused) {
        _outputPaused = false;
        if (!_request)
            waitForNextRequest();
        else if (_request->getConsumer())
            _socket.wantRead(true);
    }
    if (_buffEmptyCb) _buffEmptyCb();
}

uint32_t HttpConnection::send(const SerializableInterface& object) {
    ChunkQueue queue;
    object.serialize(queue);
    return static_cast<uint32_t>(_socket.send(queue));
}

uint32_t HttpConnection::sendRaw(ChunkQueue& chunks) {
    return static_cast<uint32_t>(_socket.send(chunks));
}

void HttpConnection::clearDeadline() {
    if (_deadline != 0) _timeoutManager.remove(this);
    _deadline = 0;
}

void HttpConnection::finish(HttpRequest& request) {
    if (_accessLog) {
        std::lock_guard<LogFd> lock(*_accessLog);
        if (_parseState == 3) request.writeAccessLog(_accessLog->fd());
    }
    _manager->spoolAsyncCallback([this]() { requestFinishedHandler(); });
}

void HttpConnection::requestFinishedHandler() {
    QV_ASSERT_LOOP_THREAD(&_socket.getLoop());
    std::lock_guard<std::mutex> lock(_cleanupMtx);
    if (_request) {
        if (_request->hasQvcpTask()) {
            uint32_t id = _request->getQvcpTaskId();
            if (QvcpTask::hasTask(id) && QvcpTask::isProcessing(id)) return;
            QvcpTask::removeTask(id);
        }
        if (_request->getConsumer()) _buffEmptyCb = nullptr;
        _request.reset();
        // A pause for the consumer's output ends with it: what follows
        // decides afresh.
        _outputPaused = false;
    }
    if (_socket.isClosed()) {
        _manager->markConnectionCleanup(*this);
    } else if (_keepaliveCount == 0) {
        if (!_socket.isLingeringClose()) _socket.shutdown();
    } else if (outputBacklogged()) {
        // A client that does not read its answers gets no further ones
        // made; the socket's write time-out ends one that never reads.
        _outputPaused = true;
    } else {
        waitForNextRequest();
    }
}

void HttpConnection::waitForNextRequest() {
    _socket.wantRead(true);
    _deadline = TimeoutManager::now() + _keepaliveTimeout;
    _timeoutManager.add(this);
}

void HttpConnection::timeoutHandler() {
    QV_ASSERT_LOOP_THREAD(&_socket.getLoop());
    _deadline = 0;
    if (!_request) {
        QV_LOG(Log::DEBUG, Log::Category::Socket, "%s: keep-alive timeout triggered, closing connection",
               _socket.getPeerAddr().c_str());
    } else {
        QV_LOG(Log::INFO, Log::Category::Socket, "%s: read timeout triggered, closing connection",
               _socket.getPeerAddr().c_str());
        _keepaliveCount = 0;
        try {
            send(errorPage(*_request, Http::REQUEST_TIMEOUT, "Request timed out", json()));
        } catch (const std::exception& e) {
            QV_LOG(Log::ERR, Log::Category::Socket, "time-out answer not sent: %s", e.what());
        }
        finish(*_request);
    }
    _socket.shutdown();
}

void HttpConnection::socketClosedHandler() {
    QV_ASSERT_LOOP_THREAD(&_socket.getLoop());
    if (_request) {
        // Whoever holds the request finishes it (its handler, or the read
        // time-out for one still being read); the clean-up follows then.
        _request->abort();
    } else {
        _manager->markConnectionCleanup(*this);
    }
}

HttpResponse HttpConnection::errorPage(HttpRequest& request, Http::Status status, const std::string& message,
                                       const json& details) {
    return HttpError(request, status, message, details);
}
