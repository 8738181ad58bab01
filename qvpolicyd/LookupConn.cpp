#include "LookupConn.h"

#include "DB/Connection.h"
#include "DB/DbPool.h"
#include "LocalSubmit.h"
#include "QVPolicyD.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"

#include <pwd.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

const char* const MALFORMED_NETSTRING = "TEMP unknown request detected";

// The length prefix: blanks, a sign, then digits up to the first other
// byte; -1 when there are no digits or the value is negative or too large.
int64_t netstringLength(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
    int64_t value = 0;
    bool digits = false;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        digits = true;
        value = value * 10 + (p[i] - '0');
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) return -1;
    }
    if (!digits) return -1;
    if (negative) return value == 0 ? 0 : -1;
    return value > std::numeric_limits<int32_t>::max() ? -1 : value;
}

}  // namespace

LookupConn::LookupConn(Socket&& socket, FinishCb finish, QVPolicyD* owner, bool unixListener,
                       int64_t postdropGid, const ConnLimits& limits)
    : Conn(std::move(socket), std::move(finish), limits),
      _owner(owner),
      _unixListener(unixListener),
      _postdropGid(postdropGid) {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Incoming lookup communication");
    _socket.wantRead(true);
}

LookupConn::~LookupConn() = default;

size_t LookupConn::onData(const uint8_t* data, size_t length, bool) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    if (length == 0) return 0;
    return handleRequest(data, length);
}

void LookupConn::grantTurn() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    _waiting = false;
    _granted = true;
    // What the buffer holds comes to onData again; while answers wait for
    // a peer that does not read, the turn is kept until they are written.
    if (!paused()) _socket.wantRead(true);
}

void LookupConn::onClosed() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Connection closed by peer");
    finish();
}

size_t LookupConn::parseNetstring(const uint8_t* data, size_t length, std::string& payload, Conn* reporter) {
    const void* colon = memchr(data, ':', length);
    if (!colon) return 0;
    const size_t prefix = size_t(static_cast<const uint8_t*>(colon) - data);
    const int64_t n = netstringLength(data, prefix);
    if (n < 0) throw std::runtime_error(MALFORMED_NETSTRING);
    const size_t total = prefix + size_t(n) + 2;
    if (length < total) return 0;
    if (data[total - 1] != ',') {
        if (reporter)
            reporter->protocolError(Log::ERR, "missing , in line");
        else
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "missing , in line");
        throw std::runtime_error(MALFORMED_NETSTRING);
    }
    payload.assign(reinterpret_cast<const char*>(data) + prefix + 1, size_t(n));
    return total;
}

std::string LookupConn::submitterKey(const std::string& key, std::optional<bool>& system) const {
    // postfix asks by the login name folded to lower case; the rows keep it
    // as the account has it. The submitter on the UNIX socket is known by
    // her uid: when her login folds to the key it is the key, so "Cust" is
    // held by her own row, and her uid, not the name, tells whether she is
    // a customer the "*" row holds.
    system.reset();
    if (!_unixListener || key.empty() || key.find('@') != std::string::npos) return key;
    const uid_t uid = uid_t(_socket.getPeerUid());
    if (uid == uid_t(-1)) return key;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return key;
    const std::string login = found->pw_name;
    if (login.size() != key.size()) return key;
    for (size_t i = 0; i < key.size(); ++i) {
        const char c = login[i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != key[i]) return key;
    }
    system = LocalSubmit::systemUid(uid, LocalSubmit::ordinaryUids());
    return login;
}

void LookupConn::sendNetstring(const std::string& text) {
    send(std::to_string(text.size()) + ":" + text + ",");
}

size_t LookupConn::handleRequest(const uint8_t* data, size_t length) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    std::optional<DB::Connection> conn = QVPolicyD::tryConnection();
    size_t consumed = 0;
    try {
        for (;;) {
            std::string payload;
            const size_t used = parseNetstring(data + consumed, length - consumed, payload, this);
            if (used == 0) {
                // A netstring may come in several writes: its rest is waited
                // for, as long as the first-request, idle and life timers
                // allow. Everything answered, the exchange is over.
                _partial = consumed < length;
                if (!_partial) closeAfterReplies();
                return consumed;
            }
            if (_askTurn && !_granted) {
                // Complete, and waits in the socket's buffer for its turn.
                _waiting = true;
                _socket.wantRead(false);
                _askTurn(this);
                return consumed;
            }
            _granted = false;
            consumed += used;
            requestSeen();
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "received: '" + Log::value(payload) + "'");
            const size_t space = payload.find(' ');
            if (space == std::string::npos) {
                protocolError(Log::ERR, "malformed line: '" + Log::value(payload) + "'");
                sendNetstring("TEMP Malformed request line (no space)");
                // Shut down rather than dropped at once, so the reply is written.
                closeAfterReplies();
                return length;
            }
            if (payload.compare(0, space, "user") != 0 || space != 4) {
                sendNetstring(MALFORMED_NETSTRING);
                continue;
            }
            std::optional<bool> system;
            const std::string key = submitterKey(payload.substr(space + 1), system);
            bool count = !_unixListener || _postdropGid == -1;
            if (!count) count = int64_t(_socket.getPeerGid()) == _postdropGid;
            int32_t limit = -1, interval = -1;
            switch (_owner->checkPolicy(conn ? &*conn : nullptr, key, count, limit, interval, system)) {
                case QVPolicyD::ALLOWED:
                    sendNetstring("OK " + key);
                    break;
                case QVPolicyD::REJECTED:
                    if (limit == -1 || interval == -1)
                        sendNetstring("PERM email send limit reached");
                    else
                        sendNetstring(
                            StringUtil::sprintf("PERM more than %d mails sent within last %d minutes",
                                                int(limit), int(interval)));
                    break;
                case QVPolicyD::DB_ERROR:
                    // Temporary: postfix defers instead of bouncing the mail.
                    sendNetstring("TEMP Lookup error. please try again later!");
                    break;
                default:
                    sendNetstring("NOTFOUND ");
                    break;
            }
        }
    } catch (const std::exception& e) {
        sendNetstring(e.what());
        closeAfterReplies();
        return length;
    }
}
