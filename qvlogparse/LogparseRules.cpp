// How lines become sessions and sessions become account totals.
#include "Logparse.h"

#include "Util/Log.h"
#include "Util/RegEx.h"
#include "Util/StringUtil.h"

#include <arpa/inet.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace {

// The text of group i, empty for a group beyond the last one that took part.
std::string group(const RegEx::Matches& m, unsigned i) {
    return i < m.size() ? m[i] : std::string();
}

// stoll semantics: leading blanks and a sign, digits up to the first other
// character; "stoll" for no digit or a value out of range.
bool convertSize(const std::string& text, int64_t& value, std::string& error) {
    try {
        value = std::stoll(text);
        // A rule of one's own may capture a sign: a size below 0 would count
        // as nearly 2^64 bytes.
        if (value < 0) {
            error = "negative";
            return false;
        }
        return true;
    } catch (const std::exception&) {
        error = "stoll";
        return false;
    }
}

// Sums stay at the most a count holds rather than wrap round to a small one.
void addCapped(uint64_t& to, uint64_t value) {
    to = value > UINT64_MAX - to ? UINT64_MAX : to + value;
}
uint64_t timesCapped(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

unsigned char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : static_cast<unsigned char>(c);
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Well-formed UTF-8 without surrogates or code points past U+10FFFF: what
// postfix takes as a UTF-8 address.
bool isUtf8(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = int32_t(s.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

uint64_t fnvLower(std::string_view name) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : name) h = (h ^ asciiLower(c)) * 1099511628211ull;
    return h;
}

// Unicode's default full case folding, the one postfix applies to a UTF-8
// address (ICU's, as postfix links it). Opened once; the program has one
// thread.
const UCaseMap* caseMap() {
    static const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map = [] {
        UErrorCode error = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> m(ucasemap_open("", U_FOLD_CASE_DEFAULT, &error),
                                                         ucasemap_close);
        if (U_FAILURE(error)) m.reset();
        return m;
    }();
    return map.get();
}

// Whether group i of the rule took part in the match with some text.
bool tookPart(const RegEx::Matches& m, unsigned i) {
    return i && !group(m, i).empty();
}

// The uid of group i: decimal, 32 bits; nullopt for anything else.
std::optional<uint32_t> uidOf(const RegEx::Matches& m, unsigned i) {
    if (!i) return std::nullopt;
    const std::string text = group(m, i);
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return uid;
}

// The share a mail's sender counts in: the submitting uid's, else her
// login's (made now: loginShareDone forgets it when it took no name).
std::optional<Logparse::ShareId> submitter(Logparse::Statistics& stats, const Logparse::Session& session) {
    if (session.byUid) return session.uid;
    if (session.login.empty()) return std::nullopt;
    return Logparse::loginShare(stats, session.login);
}

// A local part that holds a delimiter character carries an extension:
// postfix delivers victim+anything@ to victim's mailbox, so such names are
// the sender's choice, not accounts of the host.
bool hasExtension(const std::string& address, const std::string& delimiter) {
    if (delimiter.empty()) return false;
    size_t at = address.rfind('@');
    std::string_view local(address.data(), at == std::string::npos ? address.size() : at);
    return local.find_first_of(delimiter) != std::string_view::npos;
}

Logparse::SessionPool& poolOf(Logparse::Source& source, const Logparse::Session& session) {
    return session.queued ? source.queued : source.pending;
}

// Bytes a session's texts grew (or shrank) by, in its pool too.
void resize(Logparse::Source& source, Logparse::Session& session, size_t before, size_t after) {
    Logparse::SessionPool& pool = poolOf(source, session);
    session.bytes = session.bytes - before + after;
    pool.bytes = pool.bytes - before + after;
}

void forget(Logparse::Source& source, const Logparse::Session& session) {
    Logparse::SessionPool& pool = poolOf(source, session);
    --pool.mails;
    pool.bytes -= session.bytes;
}

// The rule's match on the line; nullopt when it does not match or the
// engine failed on it.
std::optional<RegEx::Matches> matchLine(const Logparse::Rule& rule, const char* data, size_t length) {
    try {
        RegEx::Matches m = rule.regex->matchGet(data, length, 0);
        if (!m) return std::nullopt;
        return m;
    } catch (const std::exception& e) {
        // A match limit hit on one odd line must not end the daemon.
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Skipping rule '%s' for this line: %s",
                     rule.pattern.c_str(), e.what());
        return std::nullopt;
    }
}

// A single message counted straight into the sender's account.
void countSingleMessage(Logparse::Statistics& stats, const Logparse::Rule& rule, const RegEx::Matches& m) {
    // A line that counts no mail (postfix refused it) counts only for an
    // account that mail made: any client can name a new sender each time.
    using New = Logparse::NewAccount;
    const bool countsMail = rule.inbound || rule.outbound;
    const New where = !countsMail ? New::NONE : tookPart(m, rule.local) ? New::OWN : New::OUTSIDE;
    Logparse::AccountStats* account =
        Logparse::getAccountStats(stats, group(m, rule.from), rule.exact, where, uidOf(m, rule.uid));
    if (!account) {
        // A refusal that comes before the mail that makes its account.
        if (where == New::NONE && rule.error && !group(m, rule.error).empty())
            Logparse::holdError(stats, group(m, rule.from),
                                Logparse::clientKey(rule.client ? group(m, rule.client) : std::string()));
        return;
    }
    if (rule.error && !group(m, rule.error).empty()) ++account->errorCount;
    if (rule.success && !group(m, rule.success).empty()) ++account->successCount;
    const std::string sizeText = rule.size ? group(m, rule.size) : std::string();
    if (sizeText.empty()) return;
    int64_t size = 0;
    std::string error;
    if (!convertSize(sizeText, size, error)) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to convert size(statId: %s): %s",
                     group(m, rule.from).c_str(), error.c_str());
        size = 0;
    }
    if (rule.inbound) {
        ++account->inboundCount;
        addCapped(account->inboundSize, uint64_t(size));
    } else if (rule.outbound) {
        ++account->outboundCount;
        addCapped(account->outboundSize, uint64_t(size));
    }
}

// A matching line without a session id: an UPDATE or DONE is logged and
// dropped, a NEW without a session rule with a sender counts one message.
void applyWithoutSession(const Logparse::Rule& rule, const RegEx::Matches& m) {
    if (rule.type == LPConfiguration::ActionType::UPDATE) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Got UPDATE action but did not recognize a session");
    } else if (rule.type == LPConfiguration::ActionType::DONE) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Got DONE action but did not recognize a session");
    } else if (!rule.sessionId && rule.from) {
        countSingleMessage(rule.source->statistics, rule, m);
    }
}

// The session with this id, opened when it is new, marked as seen now.
std::map<std::string, Logparse::Session>::iterator openSession(Logparse::Source& source,
                                                               const std::string& id) {
    auto it = source.sessions.find(id);
    if (it == source.sessions.end()) {
        it = source.sessions.emplace(id, Logparse::Session{}).first;
        it->second.id = id;
        ++source.pending.mails;
        resize(source, it->second, 0, id.size());
    }
    it->second.lastSeen = source.clock();
    return it;
}

// The pools back within their bounds, the session of the line kept.
void enforceSessionBounds(Logparse::Source& source, const std::string& keep) {
    const Logparse::SessionBounds& b = source.sessionBounds;
    for (bool queued : {false, true}) {
        const Logparse::SessionPool& pool = queued ? source.queued : source.pending;
        const size_t mails = queued ? b.queuedMails : b.pendingMails;
        const size_t bytes = queued ? b.queuedBytes : b.pendingBytes;
        while (pool.mails > mails || pool.bytes > bytes) {
            const size_t before = pool.mails;
            Logparse::dropOldestSessions(source, queued, keep);
            if (pool.mails == before) break;  // only the kept one is left
        }
    }
}

// What the line adds to its session: counts, size, flags, sender and a new
// recipient.
void updateSession(Logparse::Source& source, Logparse::Session& session, const Logparse::Rule& rule,
                   const RegEx::Matches& m) {
    // postfix logs a line per Message-ID header: one mail is one inbound
    // count whatever its headers.
    if (rule.inbound && session.inboundCount == 0) {
        ++session.inboundCount;
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Session inbound_count: %zu",
                     size_t(session.inboundCount));
    }
    if (rule.outbound) {
        ++session.outboundCount;
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Session outbound_count: %zu",
                     size_t(session.outboundCount));
    }
    const std::string sizeText = rule.size ? group(m, rule.size) : std::string();
    if (!sizeText.empty()) {
        int64_t size = 0;
        std::string error;
        if (convertSize(sizeText, size, error))
            session.size = size;
        else
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to convert size (sessId: %s): %s",
                         session.id.c_str(), error.c_str());
    }
    if (tookPart(m, rule.skip)) session.skip = true;
    if (tookPart(m, rule.local)) session.local = true;
    if (const auto uid = uidOf(m, rule.uid)) {
        session.byUid = true;
        session.uid = *uid;
    }
    if (tookPart(m, rule.login)) {
        std::string login = group(m, rule.login);
        if (login.size() <= Logparse::maxLoginBytes) {
            resize(source, session, session.login.size(), login.size());
            session.login = std::move(login);
        }
    }
    if (tookPart(m, rule.error)) ++session.errorCount;
    if (tookPart(m, rule.success)) ++session.successCount;
    // postfix names a mail's sender and size once it has queued it.
    if (!session.queued && (rule.from || !sizeText.empty())) {
        forget(source, session);
        session.queued = true;
        ++source.queued.mails;
        source.queued.bytes += session.bytes;
    }
    if (rule.from) {
        std::string from = group(m, rule.from);
        resize(source, session, session.sender.size(), from.size());
        session.sender = std::move(from);
        session.senderExact = rule.exact;
    }
    // The host's user is known as soon as postfix names the sender of her
    // mail: her refusals from then on count, not only once it is delivered.
    // (A name with no room at all is counted as not added once, at the end.)
    if ((rule.from || tookPart(m, rule.local)) && session.local && !session.sender.empty() &&
        session.sender.size() <= source.statistics.bounds.ownBytes) {
        Logparse::Statistics& stats = source.statistics;
        const uint64_t crowdedOut = stats.own.crowdedOut;
        const std::optional<Logparse::ShareId> share = submitter(stats, session);
        Logparse::getAccountStats(stats, session.sender, session.senderExact, Logparse::NewAccount::OWN,
                                  share);
        if (share) Logparse::loginShareDone(stats, *share);
        stats.own.crowdedOut = crowdedOut;
    }
    if (rule.to) {
        std::string to = group(m, rule.to);
        const bool own = tookPart(m, rule.mailbox) && !hasExtension(to, source.recipientDelimiter);
        auto known = std::find_if(session.recipients.begin(), session.recipients.end(),
                                  [&](const Logparse::Recipient& r) { return r.address == to; });
        const size_t room =
            session.queued ? source.sessionBounds.queuedBytes : source.sessionBounds.pendingBytes;
        if (known != session.recipients.end()) {
            known->own = known->own || own;
        } else if (session.bytes + to.size() > room) {
            // One mail's recipients alone would pass its pool's bound.
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Mail %s: recipients beyond %zu bytes not counted",
                         StringUtil::hexEscapeNonPrintable(session.id).c_str(), room);
        } else {
            resize(source, session, 0, to.size());
            session.recipients.push_back({std::move(to), rule.exact, own});
        }
    }
}

}  // namespace

Logparse::Source::Source(const LPConfiguration::Logfile& block, Clock clock)
    : recipientDelimiter(block.recipientDelimiter), clock(std::move(clock)) {
    statistics.path = block.outputFile;
    for (const auto& action : block.actions) {
        Rule rule;
        rule.type = action.type;
        rule.regex = action.regex;
        rule.pattern = action.pattern;
        rule.exact = action.exact;
        rule.source = this;
        for (unsigned n = 1; n <= LPConfiguration::maxMatches; ++n) {
            using F = LPConfiguration::MatchFlag;
            switch (action.flags[n - 1]) {
                case F::NONE:
                    n = LPConfiguration::maxMatches;
                    break;
                case F::IGNORE:
                    break;
                case F::SESSION_ID:
                    rule.sessionId = n;
                    break;
                case F::FROM:
                    rule.from = n;
                    break;
                case F::TO:
                    rule.to = n;
                    break;
                case F::SIZE:
                    rule.size = n;
                    break;
                case F::INBOUND:
                    rule.inbound = n;
                    break;
                case F::OUTBOUND:
                    rule.outbound = n;
                    break;
                case F::SKIP:
                    rule.skip = n;
                    break;
                case F::ERROR:
                    rule.error = n;
                    break;
                case F::SUCCESS:
                    rule.success = n;
                    break;
                case F::LOCAL:
                    rule.local = n;
                    break;
                case F::MAILBOX:
                    rule.mailbox = n;
                    break;
                case F::CLIENT:
                    rule.client = n;
                    break;
                case F::UID:
                    rule.uid = n;
                    break;
                case F::LOGIN:
                    rule.login = n;
                    break;
            }
        }
        rules.push_back(std::move(rule));
    }
}

void Logparse::applyRules(Source& source, const char* data, size_t length) {
    for (const auto& rule : source.rules) applyAction(rule, data, length);
}

void Logparse::applyAction(const Rule& rule, const char* data, size_t length) {
    std::optional<RegEx::Matches> found = matchLine(rule, data, length);
    if (!found) return;
    const RegEx::Matches& m = *found;

    const std::string id = rule.sessionId ? group(m, rule.sessionId) : std::string();
    if (id.empty()) {
        applyWithoutSession(rule, m);
        return;
    }
    Source& source = *rule.source;
    auto it = openSession(source, id);
    Session& session = it->second;
    updateSession(source, session, rule, m);
    if (rule.type == LPConfiguration::ActionType::DONE) {
        if (!session.skip) accountSession(source.statistics, session);
        forget(source, session);
        source.sessions.erase(it);
    } else {
        enforceSessionBounds(source, id);
    }
}

namespace {

// Mails a name counted, the measure of which names a full pool keeps.
uint64_t weight(const Logparse::AccountStats& a) {
    uint64_t sum = 0;
    for (uint64_t v : {a.inboundCount, a.outboundCount, a.errorCount, a.successCount})
        sum = v > UINT64_MAX - sum ? UINT64_MAX : sum + v;
    return sum;
}

void reindex(Logparse::Statistics& stats) {
    stats.folded.clear();
    for (auto it = stats.accounts.begin(); it != stats.accounts.end(); ++it) stats.folded.add(it);
}

void joinShare(Logparse::Statistics& stats, Logparse::AccountStats& a, size_t bytes, Logparse::ShareId uid) {
    a.byUid = true;
    a.uid = uid;
    Logparse::Pool& share = stats.uids[uid];
    ++share.names;
    share.bytes += bytes;
}

void leaveShare(Logparse::Statistics& stats, Logparse::AccountStats& a, size_t bytes) {
    if (!a.byUid) return;
    a.byUid = false;
    auto share = stats.uids.find(a.uid);
    share->second.bytes -= bytes;
    if (--share->second.names == 0) {
        stats.uids.erase(share);
        Logparse::loginShareDone(stats, a.uid);
    }
}

// How much of the host's pool a part of it holds: by names or by bytes,
// whichever is nearer its bound.
double load(const Logparse::Statistics& stats, size_t names, size_t bytes) {
    return std::max(double(names) / double(std::max<size_t>(1, stats.bounds.ownNames)),
                    double(bytes) / double(std::max<size_t>(1, stats.bounds.ownBytes)));
}

// The share that holds the most, the new name counted in its uid's share;
// that uid's own among equals. Its load goes to most.
Logparse::ShareId fullestShare(const Logparse::Statistics& stats, std::optional<Logparse::ShareId> uid,
                               size_t bytes, double& most) {
    Logparse::ShareId fullest = stats.uids.begin()->first;
    most = -1;
    for (const auto& [id, share] : stats.uids) {
        const bool mine = uid && id == *uid;
        const double l =
            mine ? load(stats, share.names + 1, share.bytes + bytes) : load(stats, share.names, share.bytes);
        if (l > most || (mine && l >= most)) {
            most = l;
            fullest = id;
        }
    }
    return fullest;
}

// Room in the pool for one more name of that many bytes (a name of the
// share's when one is given); false when there is none to make. In the
// host's pool the part that holds the most gives way: a local user's or a
// login's name takes room only from the shares, a mailbox's also from the
// names outside them (a catch-all domain's flood drops its own names, not
// the local users' senders).
bool makeRoom(Logparse::Statistics& stats, bool own, size_t bytes,
              std::optional<Logparse::ShareId> uid = std::nullopt) {
    const Logparse::AccountBounds& b = stats.bounds;
    const Logparse::Pool& pool = own ? stats.own : stats.outside;
    const size_t names = own ? b.ownNames : b.outsideNames;
    const size_t room = own ? b.ownBytes : b.outsideBytes;
    while (pool.names >= names || pool.bytes + bytes > room) {
        if (own && !stats.uids.empty()) {
            double most = 0;
            const Logparse::ShareId fullest = fullestShare(stats, uid, bytes, most);
            if (!uid) {
                size_t accounts = pool.names, accountBytes = pool.bytes;
                for (const auto& [id, share] : stats.uids) {
                    accounts -= share.names;
                    accountBytes -= share.bytes;
                }
                if (load(stats, accounts + 1, accountBytes + bytes) >= most &&
                    Logparse::dropLeastCounted(stats, true))
                    continue;
            }
            Logparse::dropLeastCounted(stats, true, fullest);
            continue;
        }
        if ((own && uid) || !Logparse::dropLeastCounted(stats, own)) return false;
    }
    return true;
}

// Mail of the host's own for a name counted already. A name an outsider
// made first (a spoofed sender) joins the host's pool, a local user's
// share for her mail; room made there never drops this one. A mailbox
// takes the name out of any share. Between two shares it goes to the
// smaller share: a flood that named another user's sender first does not
// take that name with its own.
void claim(Logparse::Statistics& stats, Logparse::Accounts::iterator it,
           std::optional<Logparse::ShareId> uid) {
    Logparse::AccountStats& a = it->second;
    const size_t bytes = it->first.size();
    const Logparse::AccountBounds& b = stats.bounds;
    if (!a.own) {
        if (!b.ownNames || bytes > b.ownBytes || !makeRoom(stats, true, bytes, uid)) return;
        a.own = true;
        if (Log::enabled(Log::DEBUG, Log::Category::Default))
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Account '%s' is this host's",
                         Log::escape(it->first).c_str());
        --stats.outside.names;
        stats.outside.bytes -= bytes;
        ++stats.own.names;
        stats.own.bytes += bytes;
        if (uid) joinShare(stats, a, bytes, *uid);
        return;
    }
    if (!a.byUid || (uid && *uid == a.uid)) return;
    if (uid) {
        auto mine = stats.uids.find(*uid);
        if ((mine == stats.uids.end() ? 0 : mine->second.names) + 1 >= stats.uids.at(a.uid).names) return;
    }
    leaveShare(stats, a, bytes);
    if (uid) joinShare(stats, a, bytes, *uid);
}

// Forgets one held name.
void releaseHeld(Logparse::Statistics& stats, std::map<std::string, Logparse::HeldError>::iterator held) {
    stats.heldBytes -= held->first.size() + held->second.client.size();
    auto client = stats.heldByClient.find(held->second.client);
    if (--client->second == 0) stats.heldByClient.erase(client);
    stats.held.erase(held);
}

// The tenth of the held names whose clients hold the most (of equals, the
// longest held) give way, at once, so that a flood costs one pass per many
// names.
void giveWayHeld(Logparse::Statistics& stats) {
    struct Entry {
        size_t clientNames;
        uint64_t since;
        std::map<std::string, Logparse::HeldError>::iterator held;
    };
    std::vector<Entry> entries;
    entries.reserve(stats.held.size());
    for (auto it = stats.held.begin(); it != stats.held.end(); ++it)
        entries.push_back({stats.heldByClient.at(it->second.client), it->second.since, it});
    if (entries.empty()) return;
    const size_t drop = std::max<size_t>(1, entries.size() / 10);
    std::nth_element(
        entries.begin(), entries.begin() + long(drop - 1), entries.end(), [](const Entry& x, const Entry& y) {
            return x.clientNames != y.clientNames ? x.clientNames > y.clientNames : x.since < y.since;
        });
    for (size_t i = 0; i < drop; ++i) releaseHeld(stats, entries[i].held);
}

}  // namespace

void Logparse::accountSession(Statistics& stats, const Session& session) {
    uint64_t size = uint64_t(session.size);
    if (!session.sender.empty()) {
        const std::optional<ShareId> share = session.local ? submitter(stats, session) : std::nullopt;
        if (AccountStats* a = getAccountStats(stats, session.sender, session.senderExact,
                                              session.local ? NewAccount::OWN : NewAccount::OUTSIDE, share)) {
            a->outboundCount += session.outboundCount;
            addCapped(a->outboundSize, timesCapped(session.outboundCount, size));
            a->errorCount += session.errorCount;
            a->successCount += session.successCount;
        }
        if (share) loginShareDone(stats, *share);
    }
    for (const auto& r : session.recipients) {
        if (AccountStats* a =
                getAccountStats(stats, r.address, r.exact, r.own ? NewAccount::OWN : NewAccount::OUTSIDE)) {
            a->inboundCount += session.inboundCount;
            addCapped(a->inboundSize, timesCapped(session.inboundCount, size));
        }
    }
}

Logparse::AccountStats* Logparse::getAccountStats(Statistics& stats, const std::string& name, bool exact,
                                                  NewAccount newAccount, std::optional<ShareId> uid) {
    if (name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Not counting account name holding CR, LF or NUL: '%s'",
                     StringUtil::hexEscapeNonPrintable(name).c_str());
        return nullptr;
    }
    // The agent reads the line after the header that starts so as the total
    // of dropped names. (postfix quotes a local part that holds a space.)
    if (name.rfind("# ", 0) == 0) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Not counting account name starting with '# ': '%s'",
                     StringUtil::hexEscapeNonPrintable(name).c_str());
        return nullptr;
    }
    if (stats.folded.indexed() != stats.accounts.size()) reindex(stats);
    const AccountBounds& b = stats.bounds;
    auto found = exact ? stats.accounts.end() : stats.folded.find(name, stats.accounts);
    // Where a new name goes: long names that share a long start cost a
    // comparison of that start at every step of the table's tree.
    auto place = stats.accounts.end();
    if (found == stats.accounts.end()) {
        place = stats.accounts.lower_bound(name);
        if (place != stats.accounts.end() && place->first == name) found = place;
    }
    if (found != stats.accounts.end()) {
        found->second.lastUsed = ++stats.uses;
        if (newAccount == NewAccount::OWN) claim(stats, found, uid);
        return &found->second;
    }
    if (newAccount == NewAccount::NONE) return nullptr;
    const bool own = newAccount == NewAccount::OWN;
    Pool& pool = own ? stats.own : stats.outside;
    if (!(own ? b.ownNames : b.outsideNames) || name.size() > (own ? b.ownBytes : b.outsideBytes)) {
        // Counted and logged at the tick: one line however many.
        ++pool.notAdded;
        return nullptr;
    }
    const std::optional<ShareId> share = own ? uid : std::nullopt;
    const uint64_t droppedBefore = stats.droppedNames;
    if (!makeRoom(stats, own, name.size(), share)) {
        ++pool.crowdedOut;
        return nullptr;
    }
    if (stats.droppedNames != droppedBefore) place = stats.accounts.lower_bound(name);
    if (Log::enabled(Log::DEBUG, Log::Category::Default))
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "New account '%s' (%s)", Log::escape(name).c_str(),
                     !own    ? "from outside"
                     : share ? (shareName(stats, *share) + "'s").c_str()
                             : "this host's");
    auto it = stats.accounts.emplace_hint(place, name, AccountStats{});
    it->second.own = own;
    if (share) joinShare(stats, it->second, name.size(), *share);
    it->second.lastUsed = ++stats.uses;
    if (!stats.held.empty()) {
        auto held = stats.held.find(FoldedIndex::fold(name));
        if (held != stats.held.end()) {
            it->second.errorCount += held->second.count;
            releaseHeld(stats, held);
        }
    }
    ++pool.names;
    pool.bytes += name.size();
    stats.folded.add(it);
    return &it->second;
}

bool Logparse::dropLeastCounted(Statistics& stats, bool own, std::optional<ShareId> uid) {
    struct Held {
        uint64_t weight;
        uint64_t lastUsed;
        Accounts::iterator account;
    };
    Pool& pool = own ? stats.own : stats.outside;
    std::vector<Held> held;
    held.reserve(pool.names);
    for (auto it = stats.accounts.begin(); it != stats.accounts.end(); ++it)
        if (it->second.own == own && (uid ? it->second.byUid && it->second.uid == *uid : !it->second.byUid))
            held.push_back({weight(it->second), it->second.lastUsed, it});
    if (held.empty()) return false;
    // A tenth at once, so that a flood costs one pass per many names.
    const size_t drop = std::max<size_t>(1, held.size() / 10);
    std::nth_element(held.begin(), held.begin() + long(drop - 1), held.end(),
                     [](const Held& x, const Held& y) {
                         return std::tie(x.weight, x.lastUsed) < std::tie(y.weight, y.lastUsed);
                     });
    AccountStats& total = stats.dropped;
    for (size_t i = 0; i < drop; ++i) {
        const AccountStats& a = held[i].account->second;
        addCapped(total.inboundCount, a.inboundCount);
        addCapped(total.inboundSize, a.inboundSize);
        addCapped(total.outboundCount, a.outboundCount);
        addCapped(total.outboundSize, a.outboundSize);
        addCapped(total.errorCount, a.errorCount);
        addCapped(total.successCount, a.successCount);
        --pool.names;
        pool.bytes -= held[i].account->first.size();
        if (held[i].account->second.byUid) ++stats.droppedByUid[held[i].account->second.uid];
        leaveShare(stats, held[i].account->second, held[i].account->first.size());
        stats.accounts.erase(held[i].account);
    }
    pool.dropped += drop;
    stats.droppedNames += drop;
    reindex(stats);
    return true;
}

Logparse::ShareId Logparse::loginShare(Statistics& stats, const std::string& login) {
    // The SASL server may take a login in any case ("Carol@", a database's
    // folding collation) and postfix logs it as she typed it: each spelling
    // would be a share of its own, and one customer would hold many.
    std::string key = FoldedIndex::fold(login);
    auto it = stats.loginShares.find(key);
    if (it != stats.loginShares.end()) return it->second;
    const ShareId share = stats.nextLoginShare++;
    stats.loginShares.emplace(std::move(key), share);
    stats.shareLogins.emplace(share, login);
    return share;
}

void Logparse::loginShareDone(Statistics& stats, ShareId share) {
    if (share < firstLoginShare || stats.uids.count(share) || stats.droppedByUid.count(share)) return;
    auto it = stats.shareLogins.find(share);
    if (it == stats.shareLogins.end()) return;
    stats.loginShares.erase(FoldedIndex::fold(it->second));
    stats.shareLogins.erase(it);
}

std::string Logparse::shareName(const Statistics& stats, ShareId share) {
    if (share < firstLoginShare) return "uid " + std::to_string(share);
    auto it = stats.shareLogins.find(share);
    return "login " + Log::escape(it == stats.shareLogins.end() ? std::string() : it->second);
}

void Logparse::holdError(Statistics& stats, const std::string& name, const std::string& client) {
    if (name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return;
    std::string key = FoldedIndex::fold(name);
    auto it = stats.held.find(key);
    if (it != stats.held.end()) {
        ++it->second.count;
        return;
    }
    const HeldBounds& b = stats.heldBounds;
    const size_t bytes = key.size() + client.size();
    if (!b.names || bytes > b.bytes) return;
    while (!stats.held.empty() && (stats.held.size() >= b.names || stats.heldBytes + bytes > b.bytes))
        giveWayHeld(stats);
    stats.heldBytes += bytes;
    ++stats.heldByClient[client];
    stats.held.emplace(std::move(key), HeldError{1, ++stats.uses, client});
}

std::string Logparse::clientKey(const std::string& client) {
    unsigned char a[16];
    if (client.find(':') == std::string::npos || inet_pton(AF_INET6, client.c_str(), a) != 1) return client;
    // An IPv4-mapped address is one host.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, a)) return client;
    std::fill(a + 8, a + 16, 0);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, text, sizeof text);
    return std::string(text) + "/64";
}

std::string Logparse::FoldedIndex::fold(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = char(asciiLower(c));
    const UCaseMap* map = isAscii(name) || !isUtf8(name) ? nullptr : caseMap();
    if (!map) return out;
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode error = U_ZERO_ERROR;
        const int32_t length = ucasemap_utf8FoldCase(map, out.data(), int32_t(out.size()), name.data(),
                                                     int32_t(name.size()), &error);
        if (U_SUCCESS(error)) {
            out.resize(size_t(length));
            return out;
        }
        if (error != U_BUFFER_OVERFLOW_ERROR) break;
        out.resize(size_t(length));
    }
    // ICU failed: ASCII folded, as for a name that is not UTF-8.
    out.assign(name);
    for (char& c : out) c = char(asciiLower(c));
    return out;
}

bool Logparse::FoldedIndex::sameFolded(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) return equalIgnoringAsciiCase(a, b);
    return fold(a) == fold(b);
}

uint64_t Logparse::FoldedIndex::hash(std::string_view name) {
    return isAscii(name) ? fnvLower(name) : fnvLower(fold(name));
}

Logparse::Accounts::iterator Logparse::FoldedIndex::find(std::string_view name, Accounts& accounts) const {
    if (_slots.empty()) return accounts.end();
    uint64_t h = hash(name);
    size_t mask = _slots.size() - 1;
    for (size_t i = start(h); _slots[i].used(); i = (i + 1) & mask)
        if (_slots[i].hash == h && sameFolded(_slots[i].account->first, name)) return _slots[i].account;
    return accounts.end();
}

void Logparse::FoldedIndex::add(Accounts::iterator account) {
    ++_indexed;
    if ((_used + 1) * 2 > _slots.size()) grow();
    if (!account->second.foldedHash) account->second.foldedHash = hash(account->first);
    const uint64_t h = account->second.foldedHash;
    size_t mask = _slots.size() - 1;
    size_t i = start(h);
    for (; _slots[i].used(); i = (i + 1) & mask) {
        Slot& slot = _slots[i];
        if (slot.hash == h && sameFolded(slot.account->first, account->first)) {
            if (account->first < slot.account->first) slot.account = account;
            return;
        }
    }
    _slots[i] = {h, account};
    ++_used;
}

void Logparse::FoldedIndex::grow() {
    std::vector<Slot> old = std::move(_slots);
    _shift = old.empty() ? 64 - 6 : _shift - 1;
    _slots.assign(size_t(1) << (64 - _shift), Slot{});
    size_t mask = _slots.size() - 1;
    for (const Slot& slot : old) {
        if (!slot.used()) continue;
        size_t i = start(slot.hash);
        while (_slots[i].used()) i = (i + 1) & mask;
        _slots[i] = slot;
    }
}

void Logparse::FoldedIndex::clear() {
    _slots.clear();
    _shift = 64;
    _used = 0;
    _indexed = 0;
}

void Logparse::dropOldestSessions(Source& source, bool queued, const std::string& keep) {
    // A tenth at once, so that a flood costs one pass per many sessions.
    std::vector<std::chrono::steady_clock::time_point> seen;
    const SessionPool& pool = queued ? source.queued : source.pending;
    seen.reserve(pool.mails);
    for (const auto& [id, session] : source.sessions)
        if (session.queued == queued && id != keep) seen.push_back(session.lastSeen);
    if (seen.empty()) return;
    const size_t mails = pool.mails, bytes = pool.bytes;
    const size_t drop = std::max<size_t>(1, seen.size() / 10);
    std::nth_element(seen.begin(), seen.begin() + long(drop - 1), seen.end());
    const auto cut = seen[drop - 1];
    size_t removed = 0;
    for (auto it = source.sessions.begin(); it != source.sessions.end() && removed < drop;)
        if (it->second.queued == queued && it->second.lastSeen <= cut && it->first != keep) {
            forget(source, it->second);
            it = source.sessions.erase(it);
            ++removed;
        } else {
            ++it;
        }
    if (queued)
        QV_LOG_NOPOS(
            Log::WARNING, Log::Category::Default,
            "%zu queued mails open at once (%zu bytes) -> the %zu seen longest ago dropped unaccounted",
            mails, bytes, removed);
    else
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "%zu mails open at once that postfix has not queued (%zu bytes) -> the %zu seen longest "
                     "ago dropped unaccounted",
                     mails, bytes, removed);
}

void Logparse::discardStaleSessions(Source& source) {
    auto now = source.clock();
    size_t removed = std::erase_if(source.sessions, [&](const auto& entry) {
        if (now - entry.second.lastSeen <= staleAfter) return false;
        forget(source, entry.second);
        return true;
    });
    if (removed) QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Discarded %zu stale session(s)", removed);
}
