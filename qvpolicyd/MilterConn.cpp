/*
 * Checks each mail against its submitter's limit while speaking the milter protocol with postfix.
 * onData cuts the byte stream into packets and passes each to handle, which gathers the queue id,
 * the submitter's uid and the number of recipients in members until 'E' arrives. endOfMessage then
 * copies those values, asks the owner's checkLocalMail and answers, through hold first when the
 * mail has to wait. The gathered values belong to one mail, so reset clears them at its start, at
 * its end and on an abort, while the negotiated _protocol lasts as long as the connection.
 */
#include "MilterConn.h"

#include "DB/Connection.h"
#include "LocalSubmit.h"
#include "QVPolicyD.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"

#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>

namespace {

// Protocol steps postfix may leave out or send without waiting for a reply.
constexpr uint32_t NOCONNECT = 0x1, NOHELO = 0x2, NOBODY = 0x10, NOUNKNOWN = 0x100, NODATA = 0x200,
                   NR_HDR = 0x80, NR_CONN = 0x1000, NR_HELO = 0x2000, NR_MAIL = 0x4000, NR_RCPT = 0x8000,
                   NR_DATA = 0x10000, NR_UNKN = 0x20000, NR_EOH = 0x40000, NR_BODY = 0x80000;
constexpr uint32_t WANTED = NOCONNECT | NOHELO | NOBODY | NOUNKNOWN | NODATA | NR_HDR | NR_CONN | NR_HELO |
                            NR_MAIL | NR_RCPT | NR_DATA | NR_UNKN | NR_EOH | NR_BODY;
// The one action asked for in the negotiation; hold's 'q' reply relies on it.
constexpr uint32_t QUARANTINE = 0x20;

// Big-endian, as the protocol sends its numbers; the caller makes sure that four bytes are there.
// Each byte is widened before the shift, since a first byte of 0x80 or more shifted as an int
// would reach the sign bit.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xff);
}

// The reply each command waits for, unless postfix agreed to go without.
uint32_t noReplyFlag(char cmd) {
    // 0 means that no flag can waive the reply, so the test at the end of handle would answer such
    // a command.
    switch (cmd) {
        case 'C':
            return NR_CONN;
        case 'H':
            return NR_HELO;
        case 'M':
            return NR_MAIL;
        case 'R':
            return NR_RCPT;
        case 'L':
            return NR_HDR;
        case 'N':
            return NR_EOH;
        case 'B':
            return NR_BODY;
        case 'T':
            return NR_DATA;
        case 'U':
            return NR_UNKN;
        default:
            return 0;
    }
}

}  // namespace

MilterConn::MilterConn(Socket&& socket, FinishCb finish, QVPolicyD* owner, const ConnLimits& limits)
    : Conn(std::move(socket), std::move(finish), limits), _owner(owner) {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Incoming milter communication");
    _socket.wantRead(true);
}

MilterConn::~MilterConn() = default;

void MilterConn::onClosed() {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Connection closed by peer");
    finish();
}

// Strict, so that a header of another form counts as no submitter: "uid 1000 id 4XyZ" gives 1000
// and "4XyZ", while "uid 1000" alone gives -1. id is written only on success.
int64_t MilterConn::submitterUid(const std::string& value, std::string* id) {
    // "uid <n> id <queue id>", as the shipped header_checks rule writes it.
    if (value.compare(0, 4, "uid ") != 0) return -1;
    size_t i = 4;
    int64_t uid = 0;
    // i stops at 14, ten digits after the prefix, so uid cannot overflow; an eleventh digit then
    // fails the " id " comparison below.
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9' && i < 14; ++i)
        uid = uid * 10 + (value[i] - '0');
    // i == 4 means that no digit came. The upper bound leaves out 4294967295, which is uid_t(-1)
    // and stands for no uid.
    if (i == 4 || uid > 0xfffffffe || value.compare(i, 4, " id ") != 0) return -1;
    const std::string queueId = value.substr(i + 4);
    if (queueId.empty() || queueId.size() > 64) return -1;
    for (char c : queueId)
        if (!isalnum(static_cast<unsigned char>(c))) return -1;
    if (id) *id = queueId;
    return uid;
}

// Returns how many bytes were used up; an incomplete packet is left unconsumed and is parsed again
// from its length once more has come.
size_t MilterConn::onData(const uint8_t* data, size_t length, bool) {
    QV_ASSERT_LOOP_THREAD(_socket.getLoop());
    size_t used = 0;
    while (used < length && !_quit) {
        // The body of an oversized packet, already judged by its command, is dropped here over as
        // many calls as it takes.
        if (_skip > 0) {
            const size_t n = std::min(_skip, length - used);
            _skip -= n;
            used += n;
            continue;
        }
        // Four bytes of length and the command byte are needed before anything can be decided.
        if (length - used < 5) break;
        const uint32_t size = be32(data + used);
        // The length counts the command byte, so 0 would be a packet without a command, and size -
        // 1 below would wrap around.
        if (size == 0 || size > MAX_PACKET) {
            protocolError(Log::ERR, "Milter packet of a size out of range -> closing");
            closeNow();
            return length;
        }
        const char cmd = char(data[used + 4]);
        const size_t body = size - 1;
        // With size 13 the body is 12 bytes and the packet takes 17 in all. The subtraction cannot
        // wrap, as at least five bytes are known to be there.
        if (body <= length - used - 5) {
            handle(cmd, data + used + 5, body, false);
            used += 5 + body;
        } else if (5 + body > Socket::BUFFER_SIZE) {
            // Such a packet can never be whole in the buffer, so waiting for its rest would stall
            // the connection.
            handle(cmd, nullptr, 0, true);
            _skip = body;
            used += 5;
        } else {
            break;  // the rest comes
        }
    }
    _partial = used < length && _skip == 0;
    // After a quit the remaining bytes are claimed too, so nothing behind the last command is
    // handled.
    return _quit ? length : used;
}

// The length covers the code as well: a bare 'c' goes out as 00 00 00 01 'c'.
void MilterConn::reply(char code, const std::string& data) {
    std::string packet;
    put32(packet, uint32_t(data.size() + 1));
    packet += code;
    packet += data;
    send(packet);
}

// Also forgets the queue id, so an id from macros sent ahead of 'M' is gone after it; the one
// endOfMessage compares has to arrive later in the same mail.
void MilterConn::reset() {
    _firstHeader = true;
    _uid = -1;
    _headerId.clear();
    _queueId.clear();
    _seen.clear();
    _recipients = 0;
}

// Commands that break out of the switch share the 'c' reply at its end; those that return have
// answered themselves or get no answer.
void MilterConn::handle(char cmd, const uint8_t* data, size_t length, bool cut) {
    requestSeen();
    switch (cmd) {
        case 'O': {
            // Three 32-bit numbers are read below. A cut packet comes with length 0 and so ends
            // here too.
            if (length < 12) {
                protocolError(Log::ERR, "Milter negotiation too short -> closing");
                _quit = true;
                closeNow();
                return;
            }
            const uint32_t version = be32(data), actions = be32(data + 4), offered = be32(data + 8);
            // Steps before version 6 always wait for their reply.
            _protocol = version >= 6 ? (offered & WANTED) : (offered & (NOCONNECT | NOHELO | NOBODY));
            std::string out;
            // Answers with the lower of the two versions: an offer of 2 gets 2, an offer of 7 gets
            // 6.
            put32(out, std::min<uint32_t>(version, 6));
            put32(out, actions & QUARANTINE);
            put32(out, _protocol);
            reply('O', out);
            return;
        }
        case 'D':  // macros: only the queue id is needed
            if (!cut && length > 1) {
                // the command they go with, then name NUL value NUL pairs
                const char* p = reinterpret_cast<const char*>(data) + 1;
                const char* end = reinterpret_cast<const char*>(data) + length;
                while (p < end) {
                    const char* nameEnd = static_cast<const char*>(memchr(p, '\0', size_t(end - p)));
                    if (!nameEnd) break;
                    const char* value = nameEnd + 1;
                    const char* valueEnd =
                        value < end ? static_cast<const char*>(memchr(value, '\0', size_t(end - value)))
                                    : nullptr;
                    // A name or value without its closing NUL ends the parsing; pairs read before
                    // it keep their effect.
                    if (!valueEnd) break;
                    const std::string name(p, nameEnd);
                    if (name == "i" || name == "{i}") _queueId.assign(value, valueEnd);
                    p = valueEnd + 1;
                }
            }
            return;
        case 'A':
        case 'K':
            reset();
            return;
        case 'Q':
            _quit = true;
            closeAfterReplies();
            return;
        case 'E':
            endOfMessage();
            return;
        case 'M':
            reset();
            break;
        case 'R': {
            // Postfix delivers once to each of the first DUPLICATE_LIMIT
            // distinct addresses: they count once too; past them each counts.
            bool seen = false;
            // A cut recipient has no address to compare, so it counts every time.
            if (!cut) {
                // postfix takes an address in any case for one
                std::string address(reinterpret_cast<const char*>(data),
                                    strnlen(reinterpret_cast<const char*>(data), length));
                for (char& c : address)
                    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
                const size_t hash = std::hash<std::string>()(address);
                seen = _seen.count(hash) > 0;
                if (!seen && _seen.size() < DUPLICATE_LIMIT) _seen.insert(hash);
            }
            // Recipients "Ann@x", "ann@x" and "bob@x" make 2.
            if (!seen) ++_recipients;
            break;
        }
        case 'L':
            if (_firstHeader) {
                // Cleared before the header is looked at, so a cut or foreign first header uses up
                // the only chance and the uid stays -1.
                _firstHeader = false;
                // name NUL value NUL; the rule's header is short, a cut one is not it.
                const char* p = reinterpret_cast<const char*>(data);
                const void* nul = cut ? nullptr : memchr(p, '\0', length);
                if (nul) {
                    const size_t nameLength = size_t(static_cast<const char*>(nul) - p);
                    std::string name(p, nameLength), value(p + nameLength + 1, length - nameLength - 1);
                    if (!value.empty() && value.back() == '\0') value.pop_back();
                    if (strcasecmp(name.c_str(), SUBMITTER_HEADER) == 0)
                        _uid = submitterUid(value, &_headerId);
                }
            }
            break;
        case 'C':
        case 'H':
        case 'N':
        case 'B':
        case 'T':
        case 'U':
            break;
        default:
            protocolError(Log::ERR, "Unknown milter command -> closing");
            _quit = true;
            closeNow();
            return;
    }
    // Replying to a step agreed as reply-free would put the two sides out of step: with NR_RCPT in
    // _protocol an 'R' gets nothing, without it a 'c'.
    if (!(_protocol & noReplyFlag(cmd))) reply('c');
}

void MilterConn::endOfMessage() {
    // Two empty ids would compare equal, hence the test for an empty _queueId. This line and the
    // copies below must come before reset, which wipes the members.
    const bool known = _uid >= 0 && !_queueId.empty() && _headerId == _queueId;
    const int64_t uid = _uid, recipients = _recipients;
    const std::string queueId = _queueId;
    reset();
    if (!known) {
        // Nobody to count it for: a re-queued mail, qmqpd, or postfix
        // without the header_checks rule, where the first header is the
        // user's own and any uid she names in it a lie.
        const LocalSubmit::State& state = _owner->submitState();
        // Without local rows there is no limit a mail could escape, so an unknown submitter
        // matters only when a login or the "*" row is held.
        if (!state.logins.empty() || state.wildcard) {
            static bool warned = false;  // the worker's loop thread only
            if (!warned)
                QV_LOG_NOPOS(
                    Log::WARNING, Log::Category::Default,
                    "Milter: a local mail without a %s header of the header_checks rule first -> held"
                    " (is the rule in main.cf's header_checks?)",
                    SUBMITTER_HEADER);
            warned = true;
            hold(queueId, "submitter unknown (no header of the header_checks rule)");
        } else {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Milter: a mail without %s first -> taken",
                         SUBMITTER_HEADER);
        }
        reply('c');
        return;
    }
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    std::string login;
    if (getpwuid_r(uid_t(uid), &entry, buffer, sizeof buffer, &found) == 0 && found) login = found->pw_name;
    // Tells the check whether the "*" row may apply: it does not hold root or a system account.
    const bool system = LocalSubmit::systemUid(uid_t(uid), LocalSubmit::ordinaryUids());
    if (login.empty()) {
        // No login, no row: only a uid without an account submits so.
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Milter: uid %lld has no login -> taken",
                     (long long)uid);
        reply('c');
        return;
    }
    // Without a connection the check gets a null pointer; its DB_ERROR result puts the mail on
    // hold below.
    std::optional<DB::Connection> conn = QVPolicyD::tryConnection();
    const int result = _owner->checkLocalMail(conn ? &*conn : nullptr, login, system, recipients);
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Milter: mail of %s (uid %lld) to %lld recipients: %d",
                 Log::value(login).c_str(), (long long)uid, (long long)recipients, result);
    // The remaining results add nothing before the final 'c', so the mail is taken.
    if (result == QVPolicyD::REJECTED)
        hold(queueId, "sending limit of " + login + " reached");
    else if (result == QVPolicyD::TOO_MANY)
        hold(queueId, std::to_string(recipients) +
                          " recipients exceed the room left in the sending limit of " + login);
    else if (result == QVPolicyD::DB_ERROR)
        hold(queueId, "policy database away, limit of " + login + " not checked");
    reply('c');
}

// Sends only the quarantine request, which has to precede the final reply; each caller sends that
// 'c' afterwards.
void MilterConn::hold(const std::string& queueId, const std::string& reason) {
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Milter: mail %s held: %s", Log::value(queueId).c_str(),
                 Log::value(reason).c_str());
    // The reason travels as a C string, so its closing NUL is part of the packet.
    reply('q', reason + std::string(1, '\0'));
}
