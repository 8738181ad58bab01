/*
 * Turns the input of an upgraded HTTP request into websocket messages and decides when that
 * request may end. ioRead loops over parseHeaders, parsePayload and frameComplete; _readState,
 * _frame and _currPacket keep the position between calls, so a frame may arrive in pieces. Faults
 * found while reading are thrown up to ioRead, which turns them into a close code. Messages sit in
 * _activeRequests until finished, then in _finishedRequests until the loop thread frees them;
 * _listMutex guards both lists because workers finish messages too. abort(), finish() and the end
 * of runHandler() all reach closeIfDone(), which ends the HTTP request once the websocket is
 * aborted and no message is active.
 */
#include "Http/WebsocketConnection.h"

#include <cstring>
#include <stdexcept>

#include "Http/HttpConnection.h"
#include "Http/HttpRequest.h"
#include "Http/Router.h"
#include "Http/WebsocketException.h"
#include "Util/Json.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"

TimeoutManager WebsocketConnection::_timeoutManager;
std::atomic<uint64_t> WebsocketConnection::_maxMessageSize{WebsocketConnection::DEFAULT_MAX_MESSAGE_SIZE};

namespace {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool validUtf8(const uint8_t* p, size_t n) {
    // Each round takes one character: the lead byte sets the number of continuation bytes and the
    // range of the first of them, where overlong forms and surrogates show. Empty input is valid.
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t more;
        uint8_t lo = 0x80, hi = 0xBF;
        // C0 and C1 could only start overlong forms and 80 to BF are continuation bytes, so none
        // of them is accepted as a lead byte.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            // E0 80 80 would be an overlong U+0000, so E0 needs A0 or more next; ED A0 80 would be
            // the surrogate U+D800, so ED allows 9F at most.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            // F0 followed by less than 90 would encode a value below U+10000, which fits in three
            // bytes; F4 90 would start at U+110000, past the last code point.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A character cut off at the end is refused: with E2 82 left, n - i is 2 and more is 2.
        // This test also keeps the reads of p[i + 1] to p[i + more] inside the buffer.
        if (n - i <= more) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k <= more; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

// Close codes a peer may send (RFC 6455 7.4.1 and the IANA registry):
// 1004 to 1006 and 1015 are reserved, 1016 to 2999 for future protocol
// use, 5000 and above undefined.
bool validCloseCode(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool knownOpcode(uint8_t opcode) {
    switch (opcode) {
        case WebsocketPacket::CONTINUATION:
        case WebsocketPacket::TEXT:
        case WebsocketPacket::BINARY:
        case WebsocketPacket::CLOSE:
        case WebsocketPacket::PING:
        case WebsocketPacket::PONG:
            return true;
        default:
            return false;
    }
}

// Called from runHandler's catch blocks, so a std::exception from building or sending the answer
// is logged here instead of escaping from there. The text sent has the form {"cmd": cmd, "data":
// {"detail": detail, "success": false}}.
void answerError(WebsocketRequest& request, const std::string& cmd, const std::string& detail) {
    try {
        json body = {{"cmd", cmd}, {"data", {{"detail", detail}, {"success", false}}}};
        WebsocketPacket packet(WebsocketPacket::TEXT);
        // A message that is not UTF-8 still gets its answer.
        packet.setData(body.dump(-1, ' ', false, json::error_handler_t::replace));
        request.answer(packet);
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, "websocket error answer not sent: %s", e.what());
    }
}

}  // namespace

void WebsocketConnection::init(EventLoop& loop) {
    _timeoutManager.init(loop);
}

WebsocketConnection::WebsocketConnection(HttpRequest& request)
    : _request(&request), _upgradedConnection(&HttpConnection::of(request)) {
    _deadline = TimeoutManager::now() + PING_INTERVAL;
    _timeoutManager.add(this);
}

WebsocketConnection::~WebsocketConnection() {
    // The time-out manager holds a pointer to this object, so it must let go before anything is
    // torn down.
    _timeoutManager.remove(this);
    std::unique_lock<std::mutex> lock(_listMutex);
    // The HTTP request is going away: a handler that finishes now must not
    // end it a second time.
    _closed = true;
    // Waiting releases _listMutex, which the running handlers need in order to finish. The lists
    // are cleared only afterwards, since a running handler still uses its message.
    _idle.wait(lock, [this] { return _running == 0; });
    _onCloseCb = nullptr;
    _onCompletePacketCb = nullptr;
    _finishedRequests.clear();
    _activeRequests.clear();
}

HttpRequest& WebsocketConnection::getRequest() const {
    if (!_request) throw std::runtime_error("No HTTP upgrade request object (usage error?)");
    return *_request;
}

uint32_t WebsocketConnection::send(const SerializableInterface& object) {
    // Nothing may follow our close frame.
    if (_aborted.load()) return 1;
    return static_cast<uint32_t>(getRequest().sendRaw(object));
}

size_t WebsocketConnection::ioRead(const uint8_t* data, size_t length, bool, bool& stopReading, bool&) {
    if (!data) return 0;
    {
        std::lock_guard<std::mutex> lock(_listMutex);
        // Finished messages are freed here, at the next read, and not in finish(), whose callers
        // may still hold a reference to the message. The lock is needed because workers add to
        // this list.
        _finishedRequests.clear();
    }
    if (length == 0) return 0;
    size_t consumed = 0;
    try {
        while (consumed < length) {
            // Input after a close is swallowed.
            if (_aborted.load()) return length;
            // The limit is checked only between frames; a frame whose header was accepted is read
            // to its end.
            if (_readState == 0) {
                {
                    // The rest waits in the HTTP connection's buffer, and
                    // the client's in its own, until handlers catch up.
                    std::lock_guard<std::mutex> lock(_listMutex);
                    if (_activeRequests.size() >= MAX_IN_FLIGHT) {
                        // Set under the same lock that resumeIfRoom() runs under, so a handler
                        // finishing at this moment either makes room before the check or sees the
                        // flag and resumes reading.
                        _readPaused = true;
                        stopReading = true;
                        return consumed;
                    }
                }
                size_t n = parseHeaders(data + consumed, length - consumed);
                if (n == 0) return consumed;
                consumed += n;
            }
            if (_readState == 1) {
                size_t n = parsePayload(data + consumed, length - consumed);
                if (n == 0) return consumed;
                consumed += n;
            }
            // After a close frame the rest stays unread.
            if (_readState == 2 && !frameComplete()) return consumed;
        }
    } catch (const CloseError& e) {
        closeWith(e.code(), e.what());
        return length;
    } catch (const Router::invalidInputException& e) {
        closeWith(CLOSE_POLICY, e.what());
        return length;
    } catch (const std::exception& e) {
        closeWith(CLOSE_INTERNAL_ERROR, std::string("Uncaught websocket exception: ") + e.what());
        return length;
    } catch (...) {
        closeWith(CLOSE_INTERNAL_ERROR, "Unknown websocket exception");
        return length;
    }
    return consumed;
}

// Returns 0 without touching any member while the header is incomplete, so the same bytes can be
// parsed again from the start once more have come.
size_t WebsocketConnection::parseHeaders(const uint8_t* data, size_t length) {
    if (length < 2) return 0;
    Frame f;
    f.fin = (data[0] & 0x80) != 0;
    f.rsv = static_cast<uint8_t>((data[0] >> 4) & 0x07);
    f.opcode = static_cast<uint8_t>(data[0] & 0x0F);
    f.masked = (data[1] & 0x80) != 0;
    uint64_t len = data[1] & 0x7F;
    size_t size = 2;
    // Lengths up to 125 stand in the second byte itself; 126 announces two further bytes and 127
    // eight, high byte first. A length byte of 126 followed by 01 00 gives 256 and a header of 4
    // bytes, or 8 with the mask.
    if (len == 126) {
        if (length < 4) return 0;
        len = (uint64_t(data[2]) << 8) | data[3];
        size = 4;
    } else if (len == 127) {
        if (length < 10) return 0;
        len = 0;
        for (size_t i = 2; i < 10; ++i) len = (len << 8) | data[i];
        size = 10;
    }
    if (f.masked) {
        if (length < size + 4) return 0;
        std::memcpy(f.mask, data + size, 4);
        size += 4;
    }
    f.length = len;

    // RFC 6455 5.2 to 5.5: what a conforming client never sends.
    const bool control = (f.opcode & 0x08) != 0;
    if (f.rsv != 0) throw CloseError(CLOSE_PROTOCOL_ERROR, "Websocket frame with reserved bits set");
    if (!knownOpcode(f.opcode))
        throw CloseError(CLOSE_PROTOCOL_ERROR,
                         "Websocket frame with unknown opcode " + std::to_string(f.opcode));
    if (!f.masked) throw CloseError(CLOSE_PROTOCOL_ERROR, "Unmasked websocket frame from client");
    if (control && (!f.fin || len > 125))
        throw CloseError(CLOSE_PROTOCOL_ERROR, "Fragmented or oversized websocket control frame");
    if (f.opcode == WebsocketPacket::CONTINUATION && !_openMessage)
        throw CloseError(CLOSE_PROTOCOL_ERROR, "Websocket continuation frame without a message");
    if (!control && f.opcode != WebsocketPacket::CONTINUATION && _openMessage)
        throw CloseError(CLOSE_PROTOCOL_ERROR, "New websocket message inside a fragmented one");
    if (len >= (uint64_t(1) << 63))
        throw CloseError(CLOSE_PROTOCOL_ERROR, "Websocket frame length with the top bit set");
    // The declared length is checked, never allocated: the payload grows as
    // its bytes arrive.
    if (!control && (_openMessage ? _openMessage->_len : 0) + len > _maxMessageSize.load())
        throw CloseError(CLOSE_TOO_BIG, "Websocket message too big");

    // Reached only after every check has passed, so a refused frame leaves no new message in the
    // active list. A continuation adds to the open message, which keeps the opcode of its first
    // frame; a control frame gets a message of its own and leaves _openMessage alone.
    WebsocketRequest* message = f.opcode == WebsocketPacket::CONTINUATION ? _openMessage : newRequest();
    if (f.opcode != WebsocketPacket::CONTINUATION) {
        message->_opcode = static_cast<WebsocketPacket::Opcodes>(f.opcode);
        if (!control) _openMessage = message;
    }
    message->_fin = f.fin;
    message->_rsv = f.rsv;
    message->setMask(f.mask);
    message->_len += len;
    _frame = f;
    _currPacket = message;
    // An empty payload skips state 1: parsePayload would return 0 there, which ioRead takes for
    // missing bytes, and the frame would never complete.
    _readState = len == 0 ? 2 : 1;
    return size;
}

size_t WebsocketConnection::parsePayload(const uint8_t* data, size_t length) {
    const uint64_t missing = _frame.length - _frame.read;
    const size_t take = missing < length ? static_cast<size_t>(missing) : length;
    std::vector<uint8_t>& payload = _currPacket->_data;
    const size_t base = payload.size();
    payload.insert(payload.end(), data, data + take);
    // The mask restarts with each frame, so its index follows _frame.read, while base also counts
    // earlier fragments. If 5 bytes of a frame came before, the next byte uses mask[5 & 3], which
    // is mask[1].
    for (size_t i = 0; i < take; ++i) payload[base + i] ^= _frame.mask[(_frame.read + i) & 3];
    _frame.read += take;
    if (_frame.read == _frame.length) _readState = 2;
    return take;
}

bool WebsocketConnection::frameComplete() {
    WebsocketRequest& message = *_currPacket;
    const std::vector<uint8_t>& payload = message.getData();
    // The frame's own opcode decides here, so the last continuation of a text message takes the
    // default branch; the UTF-8 check further down asks the message for its opcode instead.
    switch (_frame.opcode) {
        case WebsocketPacket::CLOSE: {
            if (payload.size() == 1)
                throw CloseError(CLOSE_PROTOCOL_ERROR, "Websocket close body of one byte");
            // The code comes high byte first: 03 E8 is 1000. An empty body is allowed and carries
            // no code.
            if (payload.size() >= 2 && !validCloseCode(static_cast<uint16_t>(payload[0] << 8 | payload[1])))
                throw CloseError(CLOSE_PROTOCOL_ERROR, "Websocket close with an invalid status code " +
                                                           std::to_string(payload[0] << 8 | payload[1]));
            if (payload.size() > 2 && !validUtf8(payload.data() + 2, payload.size() - 2))
                throw CloseError(CLOSE_INVALID_DATA, "Websocket close reason is not UTF-8");
            // Sent before abort(), which may end the HTTP request at once.
            getRequest().sendRaw(WebsocketPacket(WebsocketPacket::CLOSE));
            // Drops the close message with the reader's state.
            abort();
            return false;
        }
        case WebsocketPacket::PING: {
            WebsocketPacket pong(WebsocketPacket::PONG);
            pong.setData(payload);
            // The reader lets go of the message before finishing it, so _currPacket never points
            // to one that may be freed. A client's ping does not put off our own ping; only a pong
            // or a complete data message does.
            resetCurrPacket();
            finish(message);
            send(pong);
            return true;
        }
        case WebsocketPacket::PONG:
            resetCurrPacket();
            rearmPingInterval();
            finish(message);
            return true;
        default:
            break;
    }
    if (!_frame.fin) {
        // More fragments follow; control frames may come in between.
        resetCurrPacket();
        return true;
    }
    // Checked on the whole message, because a character may be split between two fragments.
    if (message.getOpcode() == WebsocketPacket::TEXT && !validUtf8(payload.data(), payload.size()))
        throw CloseError(CLOSE_INVALID_DATA, "Websocket text message is not UTF-8");
    resetCurrPacket();
    // Both pointers are cleared before the callback runs: it may hand the message to a worker that
    // finishes it at once, and if it throws, the abort that follows must not touch this message.
    _openMessage = nullptr;
    rearmPingInterval();
    dispatch(message);
    return true;
}

void WebsocketConnection::dispatch(WebsocketRequest& message) {
    if (!_onCompletePacketCb) {
        finish(message);
        return;
    }
    try {
        _onCompletePacketCb(message);
    } catch (...) {
        // The callback gave up the message: it will never be finished else.
        finish(message);
        // Passed on to ioRead, which chooses the close code from the exception's type.
        throw;
    }
}

// _openMessage stays set, so a fragmented message survives the control frames between its parts.
void WebsocketConnection::resetCurrPacket() {
    _currPacket = nullptr;
    _readState = 0;
}

WebsocketRequest* WebsocketConnection::newRequest() {
    auto request = std::make_unique<WebsocketRequest>(this);
    WebsocketRequest* raw = request.get();
    std::lock_guard<std::mutex> lock(_listMutex);
    // The list owns the message; the raw pointer stays valid until the message is freed from the
    // finished list. The caller must not hold _listMutex, which is taken here.
    _activeRequests.push_back(std::move(request));
    return raw;
}

void WebsocketConnection::rearmPingInterval() {
    _pingPending = false;
    _deadline = TimeoutManager::now() + PING_INTERVAL;
    _timeoutManager.add(this);
}

void WebsocketConnection::timeoutHandler() {
    if (_aborted.load()) return;
    // The deadline has two stages. After 60 without a pong or complete data message a ping goes
    // out and the deadline becomes 5; if that passes too, at 65 in all, the websocket closes with
    // 1001. rearmPingInterval() returns to the first stage.
    if (!_pingPending) {
        send(WebsocketPacket(WebsocketPacket::PING));
        _pingPending = true;
        _deadline = TimeoutManager::now() + PONG_TIMEOUT;
        _timeoutManager.add(this);
        return;
    }
    QV_LOG(Log::ERR, Log::Category::Default, "Websocket Ping Timeout -> closing connection");
    // The client learns why before the connection ends.
    sendClose(CLOSE_GOING_AWAY);
    abort();
}

void WebsocketConnection::closeWith(uint16_t code, const std::string& why) {
    // Every code but 1011 is put down to the client and logged at INFO.
    const bool clientFault = code != CLOSE_INTERNAL_ERROR;
    QV_LOG(clientFault ? Log::INFO : Log::EMERG, Log::Category::Default, "%s (closing websocket with %u)",
           StringUtil::hexEscapeNonPrintable(why).c_str(), static_cast<unsigned>(code));
    // Must come before abort(), after which sendClose() sends nothing.
    sendClose(code);
    abort();
}

void WebsocketConnection::sendClose(uint16_t code) {
    if (_aborted.load()) return;
    WebsocketPacket close(WebsocketPacket::CLOSE);
    // The status code goes out high byte first: 1002 becomes 03 EA. A failure to send is only
    // logged, so the callers still reach their abort().
    close.setData(std::vector<uint8_t>{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)});
    try {
        getRequest().sendRaw(close);
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Socket, "websocket close frame not sent: %s", e.what());
    }
}

void WebsocketConnection::abort() {
    std::lock_guard<std::mutex> lock(_listMutex);
    if (_aborted.load()) return;
    // Set before closeIfDone() below, which does nothing on a websocket that is not aborted.
    _aborted.store(true);
    // Messages still being read are never dispatched.
    if (_currPacket) moveToFinished(*_currPacket);
    if (_openMessage && _openMessage != _currPacket) moveToFinished(*_openMessage);
    _currPacket = nullptr;
    _openMessage = nullptr;
    _readState = 0;
    // What is left was already dispatched; its handlers can see the abort, and the last of them to
    // finish ends the connection.
    for (auto& request : _activeRequests) request->abort();
    closeIfDone();
}

// Taking the message off first matters: both following steps look at the number of messages still
// active.
void WebsocketConnection::finish(const WebsocketPacket& packet) {
    std::lock_guard<std::mutex> lock(_listMutex);
    moveToFinished(packet);
    resumeIfRoom();
    closeIfDone();
}

void WebsocketConnection::resumeIfRoom() {
    if (!_readPaused || _aborted.load() || _activeRequests.size() >= MAX_IN_FLIGHT) return;
    // Cleared before reading resumes, so one pause leads to one continueRead(). With the limit of
    // 8, the first message finished after a pause brings the count to 7 and reading goes on.
    _readPaused = false;
    continueRead();
}

void WebsocketConnection::moveToFinished(const WebsocketPacket& packet) {
    for (auto it = _activeRequests.begin(); it != _activeRequests.end(); ++it) {
        if (**it == packet) {
            // splice moves the list node itself, so the message keeps its address and references
            // to it stay valid until the finished list is cleared.
            _finishedRequests.splice(_finishedRequests.end(), _activeRequests, it);
            return;
        }
    }
}

// Caller holds _listMutex. _closed lets the rest run once, however many callers arrive; the
// destructor sets it too, to keep a late handler out.
void WebsocketConnection::closeIfDone() {
    if (!_aborted.load() || _closed || !_activeRequests.empty()) return;
    _closed = true;
    if (_onCloseCb) {
        // A std::exception from the callback must not keep the HTTP request from being finished
        // below.
        try {
            _onCloseCb();
        } catch (const std::exception& e) {
            QV_LOG(Log::ERR, Log::Category::Default, "websocket close callback failed: %s", e.what());
        }
    }
    // The TCP connection ends with the websocket: no HTTP request follows.
    _upgradedConnection->setKeepaliveCount(0);
    _upgradedConnection->finish(*_request);
}

void WebsocketConnection::runHandler(WebsocketRequest* request) {
    WebsocketConnection* conn = request->getConnection();
    if (!conn) throw std::runtime_error("Only incoming packets can be used to answer!");
    {
        std::lock_guard<std::mutex> lock(conn->_listMutex);
        // Counted before the handler starts, so the destructor waits for it.
        ++conn->_running;
    }
    // Last step on every path: after it the request and the connection
    // may be gone.
    struct Finish {
        WebsocketConnection* conn;
        WebsocketRequest* request;
        ~Finish() {
            std::lock_guard<std::mutex> lock(conn->_listMutex);
            conn->moveToFinished(*request);
            conn->resumeIfRoom();
            conn->closeIfDone();
            // Lowered only after closeIfDone(), which still uses the connection's members; at 0 a
            // waiting destructor may go on.
            --conn->_running;
            // Under the lock: a waiting destructor may free the variable
            // as soon as it is released.
            conn->_idle.notify_all();
        }
    } finish{conn, request};

    const WebsocketRequest::Handler* handler = request->getHandler();
    // A message without a handler is still finished, by the destructor of finish.
    if (!handler || !handler->callback) return;
    // The catch blocks answer while the request is still active, because finish is destroyed only
    // when the function returns.
    try {
        handler->callback(*request);
    } catch (const WebsocketException& e) {
        QV_LOG(Log::INFO, Log::Category::Default, "WebSocket exception (" + e.cmd() + "): " + e.what());
        answerError(*request, e.cmd(), e.what());
    } catch (const std::exception& e) {
        QV_LOG(Log::EMERG, Log::Category::Default, std::string("Uncaught WebSocket exception: ") + e.what());
        answerError(*request, "/exception", e.what());
    }
}
