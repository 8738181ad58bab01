/*
 * Cuts a socket's byte stream into requests and follows each one until it is finished. ioRead()
 * feeds the bytes through header, command and data, and dispatch() hands a complete request to the
 * authentication or request callback. The request then stays in _active until finish() moves it to
 * _finished; runHandler() calls a handler and sees to that on success and, through
 * handleFailure(), on failure. _requestMutex guards both lists and the closing flags, because
 * requests may finish on other threads. The connection ends once, when the socket is closed and no
 * request is active.
 */
#include "Socket/Qvcp/QvcpConnection.h"

#include "DB/DBException.h"
#include "Socket/ChunkQueue.h"
#include "Socket/ConnectionManager.h"
#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpError.h"
#include "Socket/Qvcp/QvcpTask.h"
#include "Util/ExceptionTracer.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"

#include <stdexcept>

namespace {

// A packet the admission callback refused: dropped without a line here.
struct PacketRefused {};

// Reads the low byte first whatever the host's byte order: 01 02 00 00 gives 1 + 2 * 256 = 513.
// The caller must have four bytes at p.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const char* whatOf(const std::exception& e) {
    const char* w = e.what();
    return w ? w : "(-null-)";
}

// Peers choose command names and much of what errors quote: a line break in
// them must not make a log line of its own.
std::string shown(const std::string& text) {
    return StringUtil::hexEscapeNonPrintable(text);
}

// Null, {} and [] count as empty; a plain value such as 0 or "" counts as details.
bool emptyDetails(const json& d) {
    return d.is_null() || ((d.is_object() || d.is_array()) && d.empty());
}

// A failure goes either to the task or to the peer. If abortTask() returns true or throws, the
// matter ends there; if it returns false, the peer gets an error packet like for a request without
// a task.
void sendFailure(QvcpRequest& request, const std::string& message, Qvcp::Status status, const json& details,
                 bool reply) {
    const uint32_t taskId = request.getTaskId();
    // Claimed and aborted in one step: failures of two requests of one task
    // on two workers, or its time-out, must not reach a destroyed task.
    if (taskId != 0) {
        try {
            if (QvcpTask::abortTask(taskId, status, message)) return;
        } catch (const std::exception& e) {
            // The task is gone all the same; runHandler must not throw.
            QV_LOG(Log::ERR, Log::Category::Default, "Abort of task %u failed: %s", taskId, e.what());
            return;
        }
    }
    // Without a task the peer hears of the failure only if the error handler supplied details or
    // asked for a reply. A request with a task number gets past this line even with neither.
    if (taskId == 0 && emptyDetails(details) && !reply) return;
    QvcpConnection* connection = request.getQvcpConnection();
    if (!connection) return;
    try {
        connection->send(QvcpError(request, message, details));
    } catch (const std::exception& e) {
        // The details may be what made the first packet fail, so the second try leaves them out.
        // If that fails too, the first error is the one logged.
        try {
            connection->send(QvcpError(request, message));
        } catch (const std::exception&) {
            QV_LOG(Log::ERR, Log::Category::Default, "Error reply for '%s' not sent: %s",
                   shown(request.getCmd()).c_str(), e.what());
        }
    }
}

// Turns the failure of request's handler into log lines and, where asked
// for, an error reply or a task abort; then finishes the request.
void handleFailure(QvcpRequest& request, std::exception_ptr failure, const json& details, bool reply) {
    const std::string taskSuffix =
        request.getTaskId() != 0 ? ", taskId: " + std::to_string(request.getTaskId()) : std::string();
    const std::string cmdSuffix = " (command: " + shown(request.getCmd()) + taskSuffix + ")";
    std::string message, trace, logged;
    // These defaults stand for failures that no catch below grades: status 500 at EMERG.
    Qvcp::Status status = Qvcp::STATUS_INTERNAL_ERROR;
    Log::level_t level = Log::EMERG;
    // Rethrowing lets the catch clauses sort the failure by type. The specific ones must stay
    // ahead of std::exception, which would otherwise take them: InputError, for one, derives from
    // it through std::invalid_argument.
    try {
        std::rethrow_exception(failure);
    } catch (const nlohmann::json::exception& e) {
        message = "QVCP exception (JSON): " + Qvcp::safeJsonWhat(e) + cmdSuffix;
        if (QvcpConnection::qvcp_debug) trace = ExceptionTracer::getLastExceptionMsg();
        status = Qvcp::STATUS_BAD_REQUEST;
        level = Log::WARNING;
    } catch (const DB::DBException& e) {
        message = std::string("Database exception: ") + whatOf(e);
        if (e.sql()) message += std::string("\nSQL: ") + e.sql();
        if (!ExceptionTracer::logNested(e) && !e.sql()) trace = ExceptionTracer::getLastExceptionMsg();
        status = Qvcp::STATUS_OK;
        level = Log::WARNING;
    } catch (const Qvcp::exception& e) {
        message = "QVCP exception: " + shown(whatOf(e)) + cmdSuffix;
        status = e.status();
        level = status >= 500 ? Log::EMERG : Log::WARNING;
    } catch (const Qvcp::InputError& e) {
        message = "Uncaught exception: " + shown(whatOf(e)) + cmdSuffix;
        // Only the log line says "Refused request"; message, which goes to the task or the peer,
        // keeps the general wording.
        logged = "Refused request: " + shown(whatOf(e)) + cmdSuffix;
        level = Log::WARNING;
    } catch (const std::exception& e) {
        message = "Uncaught exception: " + shown(whatOf(e)) + cmdSuffix;
        trace = ExceptionTracer::getLastExceptionMsg();
    } catch (...) {
        message = "Unknown exception (command: " + shown(request.getCmd()) + taskSuffix + ")";
        trace = ExceptionTracer::getLastExceptionMsg();
    }

    const std::string& line = logged.empty() ? message : logged;
    if (QvcpConnection* connection = request.getQvcpConnection())
        connection->handlerFailed(request, level, line, trace);
    else
        QvcpConnection::logFailure(level, line, trace);
    // Built only when someone reads it: it parses the whole payload again.
    if (request.getFormat() == QvcpPacket::JSON && Log::enabled(Log::DEBUG, Log::Category::Default)) {
        try {
            QV_LOG(Log::DEBUG, Log::Category::Default, Qvcp::redactSecrets(request.getDataJson()).dump(2));
        } catch (const std::exception&) {
            // Data that does not parse was reported above.
        }
    }

    // Comes before finish(), which gives up the request that the reply is built from.
    sendFailure(request, message, status, details, reply);
    if (QvcpConnection* connection = request.getQvcpConnection()) connection->finish(request);
}

}  // namespace

// One manager serves all connections, so init() has to give it its loop before a connection arms
// its timer in enableLegacyCompat().
TimeoutManager QvcpConnection::_timeoutManager;
bool QvcpConnection::qvcp_debug = false;

QvcpConnection::QvcpConnection(ConnectionManager* manager, Socket&& socket)
    : Connection(manager, std::move(socket)) {}

// An armed timer means the shared manager was given a pointer to this object; it must be taken
// back before the object goes.
QvcpConnection::~QvcpConnection() {
    // The socket's destructor checks the thread.
    if (_legacyArmed) _timeoutManager.remove(this);
}

void QvcpConnection::init(EventLoop& loop) {
    _timeoutManager.init(loop);
}

void QvcpConnection::setRequestCompleteCb(RequestCb cb) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _requestCompleteCb = std::move(cb);
}

void QvcpConnection::setAuthCb(const std::string& authType, AuthCb cb) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _authCb = std::move(cb);
    _authType = authType;
    // Setting a callback closes the gate: packets go to it, under the smaller size limit, until
    // setAuthenticated(true). An empty callback opens the gate.
    _authPending = bool(_authCb);
}

void QvcpConnection::setAuthenticated(bool authenticated) {
    // Takes effect with the next packet, even one from the same read: when the authentication
    // callback confirms at once, the header behind it is already judged by _maxPacketSize.
    _authPending = !authenticated;
}

void QvcpConnection::setMaxPacketSize(size_t bytes) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    // 0 means no limit.
    _maxPacketSize = bytes;
}

void QvcpConnection::boundOutput(size_t maxOutput, size_t minWriteProgress) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _socket.setOutputLimit(maxOutput);
    _socket.setMinWriteProgress(minWriteProgress);
}

void QvcpConnection::setAdmitCb(AdmitCb cb) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _admitCb = std::move(cb);
}

void QvcpConnection::setDisconnectCb(DisconnectCb cb) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _disconnectCb = std::move(cb);
}

// Waits for a peer that stays silent. If nothing has been read by the deadline, timeoutHandler()
// forces the TLS handshake. Once ioRead() has run there is nothing to wait for, and the call does
// nothing.
void QvcpConnection::enableLegacyCompat() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    if (_received) return;
    _deadline = TimeoutManager::now() + 5;
    _legacyArmed = true;
    _timeoutManager.add(this);
}

void QvcpConnection::timeoutHandler() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    if (_received) return;
    QV_LOG(Log::DEBUG, Log::Category::Default, "Enabling legacy mode for older QVCP client!");
    _timeoutManager.remove(this);
    // Cleared along with the removal, so that the destructor does not remove the timer a second
    // time.
    _legacyArmed = false;
    _socket.forceTlsConnect();
}

unsigned QvcpConnection::send(const QvcpPacket& packet) {
    return send(static_cast<const SerializableInterface&>(packet));
}

// The object is serialized completely before the socket sees any of it, so an exception from
// serialize() leaves no half packet in the stream.
uint32_t QvcpConnection::send(const SerializableInterface& object) {
    ChunkQueue queue;
    object.serialize(queue);
    return uint32_t(_socket.send(queue));
}

uint32_t QvcpConnection::sendRaw(ChunkQueue& queue) {
    return uint32_t(_socket.send(queue));
}

void QvcpConnection::shutdown() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _socket.shutdown();
}

// Returns how many bytes were used up. The rest, such as an incomplete header, must be offered
// again at the start of the next call together with what follows. One call may complete several
// packets, and one packet may take several calls; _current and _state carry the position between
// them.
size_t QvcpConnection::ioRead(const uint8_t* data, size_t length, bool) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _received = true;
    {
        std::lock_guard<std::mutex> lock(_requestMutex);
        // Finished requests are destroyed here and not in finish(), so a callback running inside
        // dispatch() can still use its request after finishing it. Another thread has no such
        // grace: this may run as soon as its finish() lets go of the lock.
        _finished.clear();
    }
    if (!data || length == 0) return 0;

    size_t consumed = 0;
    try {
        while (consumed < length) {
            if (!_current) {
                // With readMore() false no new request is begun, and the bytes not yet consumed
                // are left to the caller. A packet already begun is still read to its end.
                if (!readMore()) break;
                std::lock_guard<std::mutex> lock(_requestMutex);
                // A handler may have closed the socket inside the dispatch;
                // the connection may already have ended, so no new request
                // may be handed out of it.
                if (_socketClosed) break;
                // The request is in _active from its first byte on, so a close in the middle of a
                // packet finds it there.
                _current = &_active.emplace_back(this);
                _state = HEADER;
            }
            size_t taken = 0;
            switch (_state) {
                case HEADER:
                    taken = parseHeaders(data + consumed, length - consumed);
                    break;
                case COMMAND:
                    taken = parseCmd(data + consumed, length - consumed);
                    break;
                case DATA:
                    taken = parseData(data + consumed, length - consumed);
                    break;
                case COMPLETE:
                    break;
            }
            consumed += taken;
            // A packet without command and data is complete with its header.
            if (_state == COMMAND && _current->_cmd.size() == _current->_declaredCmdLength)
                _state = _current->_declaredDataLength == 0 ? COMPLETE : DATA;
            // A complete packet is dispatched before the next byte is looked at, so packets of one
            // read are handed over in stream order. This must come ahead of the test for taken ==
            // 0, which stops the loop when a header is still short.
            if (_state == COMPLETE)
                dispatch();
            else if (taken == 0)
                break;
        }
    } catch (const PacketRefused&) {
        dropCurrent();
    } catch (const std::exception& e) {
        // Only the framing fails here; the stream cannot be trusted past it.
        packetFailed(e.what(), true);
        dropCurrent();
    }
    return consumed;
}

void QvcpConnection::logFailure(Log::level_t level, const std::string& message, const std::string& trace) {
    QV_LOG(level, Log::Category::Default, message);
    if (!trace.empty()) QV_LOG(level, Log::Category::Default, trace);
}

void QvcpConnection::handlerFailed(QvcpRequest&, Log::level_t level, const std::string& message,
                                   const std::string& trace) {
    logFailure(level, message, trace);
}

// The flag tells the two callers apart: true from ioRead(), where the connection is shut down
// afterwards, false from dispatch(), where reading goes on. It makes no difference to this log
// line.
void QvcpConnection::packetFailed(const std::string& what, bool) {
    QV_LOG(Log::ERR, Log::Category::Socket, "Error while processing Qvcp Packet: %s", shown(what).c_str());
}

void QvcpConnection::dropCurrent() {
    if (_current) {
        QvcpRequest* request = _current;
        // Cleared before finish() and shutdown(), so that a close reported from within them finds
        // no partial packet to release again.
        _current = nullptr;
        finish(*request);
    }
    _socket.shutdown();
}

size_t QvcpConnection::parseHeaders(const uint8_t* data, size_t length) {
    QvcpRequest& r = *_current;
    // Bit 0 is the response flag, bit 1 stream, bit 2 final, and bits 3 to 5 the version: 0x0C
    // gives version 1 with final set. Reading this byte needs no length check, because ioRead()
    // calls only with at least one byte left.
    const uint8_t flags = data[0];
    r._version = (flags >> 3) & 7;
    r._response = flags & 1;
    r._stream = flags & 2;
    r._final = flags & 4;
    // Checked before the header is complete, so a wrong version fails on the first byte.
    if (r._version != 1) throw std::runtime_error("Unsupported Qvcp version: " + std::to_string(r._version));
    // Nothing is consumed and _state stays HEADER, so the next read parses the same header from
    // its first byte, flags included.
    if (length < QvcpPacket::HEADER_SIZE) return 0;

    r._declaredCmdLength = size_t(data[2]) | size_t(data[3]) << 8;
    r._declaredDataLength = le32(data + 4);
    // Both lengths are checked on their own, and a length equal to the limit passes. This happens
    // before any command or data byte is stored.
    if (_authPending &&
        (r._declaredCmdLength > UNAUTHENTICATED_LIMIT || r._declaredDataLength > UNAUTHENTICATED_LIMIT))
        throw std::runtime_error(
            StringUtil::sprintf("Packet too large before authentication (command %zu bytes, data %zu bytes)",
                                r._declaredCmdLength, r._declaredDataLength));
    if (!_authPending && _maxPacketSize &&
        (r._declaredCmdLength > _maxPacketSize || r._declaredDataLength > _maxPacketSize))
        throw std::runtime_error(StringUtil::sprintf("Packet too large (command %zu bytes, data %zu bytes)",
                                                     r._declaredCmdLength, r._declaredDataLength));
    r._taskId = le32(data + 8);
    r._compressed = data[12] & 1;
    // Bit 0 is the compressed flag and bits 1 to 4 the format code: 0x05 means compressed with
    // code 2. A code that is neither BINARY nor JSON leaves _format as the request was created.
    const unsigned code = (data[12] >> 1) & 0xF;
    if (code == QvcpPacket::BINARY)
        r._format = QvcpPacket::BINARY;
    else if (code == QvcpPacket::JSON)
        r._format = QvcpPacket::JSON;
    // The callback can judge by the header fields only: command and data are still empty here. It
    // comes after the size checks, so it sees only packets that passed them.
    if (_admitCb && !_admitCb(r)) throw PacketRefused();
    _state = COMMAND;
    return QvcpPacket::HEADER_SIZE;
}

// Command and data grow as bytes arrive: an announced size is only a claim.
size_t QvcpConnection::parseCmd(const uint8_t* data, size_t length) {
    QvcpRequest& r = *_current;
    // Takes no more than the command still lacks. With 10 bytes declared, 6 stored and 20 at hand
    // it takes 4; the other 16 belong to the data or to the next packet.
    size_t take = std::min(length, r._declaredCmdLength - r._cmd.size());
    r._cmd.append(reinterpret_cast<const char*>(data), take);
    if (r._cmd.size() == r._declaredCmdLength) _state = r._declaredDataLength == 0 ? COMPLETE : DATA;
    return take;
}

size_t QvcpConnection::parseData(const uint8_t* data, size_t length) {
    QvcpRequest& r = *_current;
    size_t take = std::min(length, r._declaredDataLength - r._data.size());
    r._data.insert(r._data.end(), data, data + take);
    // Until this holds, _state stays DATA and the next read goes on appending.
    if (r._data.size() == r._declaredDataLength) _state = COMPLETE;
    return take;
}

// Whoever gets the request must see that finish() is called for it, now or later; otherwise it
// stays active and the connection cannot end after a close. dispatch() does so itself only when
// there is no callback or the callback throws. _state stays COMPLETE during the callback, which is
// how socketClosedHandler() tells this request from a partial one.
void QvcpConnection::dispatch() {
    QvcpRequest& request = *_current;
    try {
        if (qvcp_debug) request.logDump();
        if (_authPending) {
            if (_authCb) {
                _authCb(_authType, request);
            } else {
                QV_LOG(Log::ERR, Log::Category::Socket, "No authentication callback for '%s'",
                       shown(request.getCmd()).c_str());
                finish(request);
            }
        } else if (_requestCompleteCb) {
            _requestCompleteCb(request);
        } else {
            QV_LOG(Log::EMERG, Log::Category::Socket, "No callback found for '%s'",
                   shown(request.getCmd()).c_str());
            finish(request);
        }
    } catch (const std::exception& e) {
        // The packet itself was read completely: the stream goes on.
        packetFailed(e.what(), false);
        // Harmless if the callback had finished the request before it threw: finish() no longer
        // finds it in _active, and the object lives on in _finished until the next read.
        finish(request);
    }
    // Only the pointer is dropped. The request may by now be in the hands of another thread and
    // must not be touched here.
    _current = nullptr;
    _state = HEADER;
}

// May be called twice for a request as long as the object exists, since the second search finds
// nothing. The list node is moved and not copied, so references to the request stay valid until
// ioRead() clears _finished.
void QvcpConnection::finish(QvcpRequest& request) {
    bool last = false;
    // Released outside the lock: its owner may act on it.
    std::shared_ptr<void> released;
    {
        std::lock_guard<std::mutex> lock(_requestMutex);
        for (auto it = _active.begin(); it != _active.end(); ++it) {
            if (&*it == &request) {
                released = std::move(it->_untilFinished);
                _finished.splice(_finished.end(), _active, it);
                break;
            }
        }
        // After a close, the last request to finish ends the connection. _ended is set under the
        // lock, so of finish() and socketClosedHandler() only one gets to call end().
        if (_active.empty() && _socketClosed && !_ended) last = _ended = true;
    }
    released.reset();
    // Must stay the last step: end() gives the connection to the manager for cleanup, and nothing
    // of it may be used afterwards.
    if (last) end();
}

// Ends the connection at once if no request is active. Otherwise the active ones are told to
// abort, and the last finish() ends it.
void QvcpConnection::socketClosedHandler() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    bool last = false;
    std::shared_ptr<void> released;
    {
        std::lock_guard<std::mutex> lock(_requestMutex);
        // Socket::shutdown() on a closed socket reports the close again.
        if (_socketClosed) return;
        // A complete current request is being dispatched right now (its
        // handler closed the socket): it stays active until it is finished.
        if (_current && _state != COMPLETE) {
            // A partial packet: nobody will ever handle it.
            for (auto it = _active.begin(); it != _active.end(); ++it) {
                if (&*it == _current) {
                    released = std::move(it->_untilFinished);
                    _finished.splice(_finished.end(), _active, it);
                    break;
                }
            }
            _current = nullptr;
        }
        // From here on ioRead() begins no new request, and finish() watches for the last one.
        _socketClosed = true;
        if (_active.empty()) {
            if (!_ended) last = _ended = true;
        } else {
            for (auto& r : _active) r.abort();
        }
    }
    released.reset();
    // Called without the lock, because the disconnect callback may come back to this connection
    // and _requestMutex cannot be locked twice by one thread.
    if (last) end();
}

// Runs on the thread that closed the socket or finished the last request, so the disconnect
// callback cannot count on the loop thread.
void QvcpConnection::end() {
    if (_disconnectCb) {
        // An exception from the callback is logged and goes no further, so that the connection is
        // still marked for cleanup.
        try {
            _disconnectCb(*this);
        } catch (const std::exception& e) {
            QV_LOG(Log::ERR, Log::Category::Socket, "Exception in disconnect callback: %s", e.what());
        }
    }
    _manager->markConnectionCleanup(*this);
}

// Picks the handler by the packet's format and finishes the request when it returns. Failures, a
// missing handler included, pass through two levels: the inner catch lets errorHandler fill in
// details and reply, and the outer one gives both to handleFailure() with the exception.
void QvcpConnection::runHandler(QvcpRequest& request, const BinaryHandler& binaryHandler,
                                const JsonHandler& jsonHandler, const ErrorHandler& errorHandler) {
    json details;
    bool reply = false;
    try {
        try {
            if (request.getFormat() == QvcpPacket::JSON) {
                if (!jsonHandler)
                    throw std::runtime_error("Json formated packet received but no json handler set!");
                // Parsed inside the inner try, so errorHandler sees malformed JSON like any
                // failure of the handler itself.
                json data = request.getDataJson();
                jsonHandler(request, data);
            } else {
                if (!binaryHandler)
                    throw std::runtime_error("Binary formated packet set but no handler set!");
                binaryHandler(request);
            }
            QvcpConnection* connection = request.getQvcpConnection();
            if (!connection) throw std::runtime_error("No connection (invalid use?)");
            // The request may be gone once this returns.
            connection->finish(request);
            return;
        } catch (const std::exception& e) {
            // If errorHandler throws, its exception takes the place of the first one. Exceptions
            // not derived from std::exception go past it straight to the outer catch.
            if (errorHandler) errorHandler(request, e, details, reply);
            throw;
        }
    } catch (...) {
        handleFailure(request, std::current_exception(), details, reply);
    }
}
