/*
 * Ties one socket's events and three timers to a connection's life. Bytes come through the read
 * callback to the derived class's onData(), whose answers leave by send(); when too many wait,
 * reading rests until the socket has written them. Time-outs, eviction and input that cannot fit
 * are logged by protocolError() and closed by closeNow(), which like a send on a closed socket
 * ends in finish(). The callbacks hold a bare this, so the owner must not delete the object before
 * they return.
 */
#include "Conn.h"

#include "Socket/ChunkQueue.h"
#include "Socket/LocalPeer.h"
#include "Util/EventLoop.h"
#include "Util/Log.h"
#include "Util/LogRateLimit.h"
#include "Util/LoopThread.h"

#include <memory>
#include <optional>
#include <string>

LogRateLimit& Conn::protocolErrors() {
    // The cap is set inside the static's initialiser, so it is in place before the first caller
    // sees the limiter.
    static LogRateLimit& limit = *[] {
        static LogRateLimit l(10.0, 1024);
        l.capTotal(PROTOCOL_ERRORS_PER_INTERVAL);
        return &l;
    }();
    return limit;
}

const std::string& Conn::logPeer() {
    if (!_logPeer.empty()) return _logPeer;
    try {
        // One local account may connect from every address of 127/8 or
        // from any of the host's addresses: its uid names it.
        std::optional<uid_t> uid;
        if (!_socket.getPeerPort().empty())
            uid = LocalPeer::uidOf(_socket.getPeerAddr(), _socket.getPeerPort(), _socket.getServerAddr(),
                                   _socket.getServerPort());
        if (uid)
            _logPeer = "uid:" + std::to_string(*uid);
        else if (!_socket.getPeerPort().empty() && LocalPeer::isLoopback(_socket.getPeerAddr()))
            _logPeer = "unknown loopback peer";
        else
            _logPeer = _socket.getPeerAddrMasked(32, 64);
    } catch (const std::exception&) {
        // Kept like any other result, so a failed lookup is not tried again for this connection.
        _logPeer = "unknown";
    }
    return _logPeer;
}

Conn::Conn(Socket&& socket, FinishCb finish, const ConnLimits& limits)
    : _socket(std::move(socket)), _finish(std::move(finish)), _limits(limits) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _socket.setCloseCb([this] { onClosed(); });
    _socket.setReadCb([this](const uint8_t* data, size_t length, bool bufferFull) {
        touch();
        const size_t used = onData(data, length, bufferFull);
        // These members are read after onData(), which may already have finished the connection;
        // that works because finish() does not delete it.
        if (used == 0 && bufferFull && !_paused && !heldForTurn()) {
            // A line or netstring that cannot fit: the socket layer would
            // close without telling us, so the connection finishes here.
            protocolError(Log::INFO, "Request larger than the input buffer -> closing");
            closeNow();
            // Claims the whole buffer as consumed, so no full buffer is left over.
            return length;
        }
        return used;
    });
    _socket.setBuffEmptyCb([this] {
        // Without this test, drained replies would also undo a wantRead(false) made for another
        // reason.
        if (!_paused) return;
        _paused = false;
        _socket.wantRead(true);
    });
    EventLoop& loop = _socket.getLoop();
    _idleTimer = WatcherPtr<EventWatcherTimer>(
        loop.watchTimer(_limits.idleSeconds, [this](int) { timedOut("idle for too long"); }));
    // Unlike the idle timer, this one is never re-armed.
    _lifeTimer = WatcherPtr<EventWatcherTimer>(
        loop.watchTimer(_limits.lifeSeconds, [this](int) { timedOut("open for too long"); }));
    _firstRequestTimer = WatcherPtr<EventWatcherTimer>(loop.watchTimer(
        _limits.firstRequestSeconds, [this](int) { timedOut("without a complete request for too long"); }));
}

Conn::~Conn() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _idleTimer.reset();
    _lifeTimer.reset();
    _firstRequestTimer.reset();
}

void Conn::requestSeen() {
    _firstRequestTimer.reset();
}

void Conn::protocolError(Log::level_t level, const std::string& text) {
    const std::string& peer = logPeer();
    uint64_t held = 0;
    // The first 16 bytes keep the time-outs apart: "Connection idle " and "Connection open " are
    // separate keys.
    uint64_t heldOverall = 0;
    // One line per peer and kind of fault: every text starts with its
    // kind's fixed words, the peer's bytes come later.
    if (!protocolErrors().allow(peer + "|" + text.substr(0, 16), held, heldOverall)) return;
    std::string line = text;
    if (held > 0) line += " (" + std::to_string(held) + " more from " + peer + " held back)";
    if (heldOverall > 0) line += " (" + std::to_string(heldOverall) + " more from all peers held back)";
    QV_LOG_NOPOS(level, Log::Category::Default, line);
}

void Conn::touch() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    // finish() has dropped the timer by then if the connection is done.
    if (_idleTimer) _idleTimer->set(_limits.idleSeconds);
}

void Conn::timedOut(const char* what) {
    protocolError(Log::INFO, std::string("Connection ") + what + " -> closing");
    closeNow();
}

void Conn::send(const std::string& text) {
    send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void Conn::send(const uint8_t* data, size_t length) {
    send(std::vector<uint8_t>(data, data + length));
}

void Conn::send(std::vector<uint8_t>&& data) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    ChunkQueue queue;
    queue.add(new std::vector<uint8_t>(std::move(data)));
    if (_socket.send(queue) == Socket::SEND_CLOSED) {
        finish();
        return;
    }
    // With the default limit, 1048576 waiting bytes still allow reading and one more stops it; it
    // resumes only when the buffer is empty.
    if (!_paused && _socket.pendingBytes() > _limits.backlogBytes) {
        _paused = true;
        _socket.wantRead(false);
    }
}

void Conn::finish() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    // The socket may report its end more than once (a close after our own).
    if (_finished) return;
    // Set before the callback, so a nested call returns at once.
    _finished = true;
    _idleTimer.reset();
    _lifeTimer.reset();
    _firstRequestTimer.reset();
    _finish(this);
}

void Conn::wantRead(bool on) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _socket.wantRead(on);
}

// Does not call finish(), so the timers keep running and still bound a peer that never reads its
// replies.
void Conn::closeAfterReplies() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _socket.shutdown();
}

void Conn::closeNow() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _socket.close();
    // Does nothing if close() already led here through onClosed().
    finish();
}

void Conn::evict() {
    protocolError(Log::INFO, "Connection closed: its peer holds more than its share of places");
    closeNow();
}

void Conn::stopGracefully() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    if (_stopping) return;
    // A busy connection is only marked; closing it after the reply is left to the derived class.
    _stopping = true;
    if (idle()) closeNow();
}
