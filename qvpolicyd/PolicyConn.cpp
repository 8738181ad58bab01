/*
 * Turns bytes from a postfix policy connection into requests and answers them. onData passes the
 * buffer to handleRequest, which takes lines off it with parseLine, gathers them in _attributes
 * and, at an empty line, has the owner's checkPolicy decide the reply. The returned byte count
 * tells the caller what was used up; an unfinished line is not counted, while attributes already
 * read stay in the object until a later call completes the request.
 */
#include "PolicyConn.h"

#include "DB/Connection.h"
#include "DB/DbPool.h"
#include "QVPolicyD.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"

#include <cstring>

PolicyConn::PolicyConn(Socket&& socket, FinishCb finish, QVPolicyD* owner, const PolicyLimits& limits)
    : Conn(std::move(socket), std::move(finish), limits), _owner(owner), _limits(limits) {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Incoming policy communication");
    _socket.wantRead(true);
}

PolicyConn::~PolicyConn() {
    _attributes.clear();
}

size_t PolicyConn::onData(const uint8_t* data, size_t length, bool) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    if (length == 0) return 0;
    return handleRequest(data, length);
}

void PolicyConn::onClosed() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Connection closed by peer");
    finish();
}

// The count returned covers the raw line, though trimming shortens the text: "a=b=c\r\n" returns 7
// with name "a" and value "b=c", as only the first "=" splits. A lone "\r\n" returns 2 and sets
// emptyLine.
size_t PolicyConn::parseLine(const uint8_t* data, size_t length, std::string& name, std::string& value,
                             bool& emptyLine, Conn* reporter) {
    const void* lf = memchr(data, '\n', length);
    if (!lf) return 0;
    const size_t lineLength = size_t(static_cast<const uint8_t*>(lf) - data);
    std::string line(reinterpret_cast<const char*>(data), lineLength);
    StringUtil::trim(line, " \t\n\f\r\v");
    if (line.empty()) {
        emptyLine = true;
        return lineLength + 1;
    }
    emptyLine = false;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
        const std::string text = "Failed to parse line -> ignoring: " + Log::value(line);
        if (reporter)
            reporter->protocolError(Log::ERR, text);
        else
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, text);
        name.clear();
        value.clear();
    } else {
        name = line.substr(0, eq);
        value = line.substr(eq + 1);
    }
    return lineLength + 1;
}

size_t PolicyConn::handleRequest(const uint8_t* data, size_t length) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    // Taken once and used for all requests of this call; without a connection, checkPolicy gets a
    // null pointer.
    std::optional<DB::Connection> conn = QVPolicyD::tryConnection();
    size_t consumed = 0;
    for (;;) {
        std::string name, value;
        bool emptyLine = false;
        const size_t used = parseLine(data + consumed, length - consumed, name, value, emptyLine, this);
        if (used == 0) break;
        consumed += used;
        if (!emptyLine) {
            // Counts raw bytes, line feeds and lines without "=" included, so junk lines use up
            // the limit too.
            _requestBytes += used;
            if (_requestBytes > _limits.maxRequestBytes) {
                protocolError(Log::ERR, "Policy request larger than " +
                                            std::to_string(_limits.maxRequestBytes) + " bytes -> closing");
                closeNow();
                return length;
            }
            // emplace keeps the first value when a name comes twice in one request.
            if (!name.empty()) _attributes.emplace(std::move(name), std::move(value));
            continue;
        }
        requestSeen();
        auto user = _attributes.find("sasl_username");
        if (user == _attributes.end()) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "sasl_username not found in message!");
            // One reply per request: silence would hang the client.
            send("action=DUNNO\n\n");
        } else {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "sasl_username: " + Log::value(user->second));
            int32_t limit = -1, interval = -1;
            const int result =
                _owner->checkPolicy(conn ? &*conn : nullptr, user->second, true, limit, interval);
            switch (result) {
                case QVPolicyD::REJECTED:
                    send("action=REJECT You have reached the configured limit of " + std::to_string(limit) +
                         " mails per " + std::to_string(interval) + " minutes (" + user->second + ")\n\n");
                    break;
                case QVPolicyD::DB_ERROR:
                    // A passing fault (a lock, a full disk): postfix answers
                    // 450 and the client tries again, where REJECT would bounce.
                    send("action=DEFER_IF_PERMIT Lookup error, please try again later\n\n");
                    break;
                // DUNNO leaves the decision to postfix's further restrictions.
                default:
                    send("action=DUNNO\n\n");
                    break;
            }
        }
        _attributes.clear();
        _requestBytes = 0;
        // The request that reaches the maximum is still answered; returning length then drops
        // whatever followed it in the buffer.
        if (++_requests >= _limits.maxRequests) {
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default,
                         "%zu policy requests on one connection -> closing", _requests);
            closeAfterReplies();
            return length;
        }
        // Requests left in the buffer stay unconsumed, so _partial becomes true for them as well.
        if (paused()) break;
    }
    // Must be set before the idle() call below, which reads it: a stopping connection with bytes
    // left over is not closed here.
    _partial = consumed < length;
    if (_stopping && idle()) closeAfterReplies();
    return consumed;
}
