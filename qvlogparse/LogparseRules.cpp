// How lines become sessions and sessions become account totals.
#include "Logparse.h"

#include "Util/Log.h"
#include "Util/RegEx.h"
#include "Util/StringUtil.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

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
        return true;
    } catch (const std::exception&) {
        error = "stoll";
        return false;
    }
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
    const bool countsMail = rule.inbound || rule.outbound;
    Logparse::AccountStats* account =
        Logparse::getAccountStats(stats, group(m, rule.from), rule.exact, countsMail);
    if (!account) return;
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
        account->inboundSize += uint64_t(size);
    } else if (rule.outbound) {
        ++account->outboundCount;
        account->outboundSize += uint64_t(size);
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
        if (source.sessions.size() >= Logparse::maxSessions) Logparse::dropOldestSessions(source);
        it = source.sessions.emplace(id, Logparse::Session{}).first;
        it->second.id = id;
    }
    it->second.lastSeen = source.clock();
    return it;
}

// What the line adds to its session: counts, size, flags, sender and a new
// recipient.
void updateSession(Logparse::Session& session, const Logparse::Rule& rule, const RegEx::Matches& m) {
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
    if (rule.size) {
        const std::string sizeText = group(m, rule.size);
        if (!sizeText.empty()) {
            int64_t size = 0;
            std::string error;
            if (convertSize(sizeText, size, error))
                session.size = size;
            else
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to convert size (sessId: %s): %s",
                             session.id.c_str(), error.c_str());
        }
    }
    if (rule.skip && !group(m, rule.skip).empty()) session.skip = true;
    if (rule.error && !group(m, rule.error).empty()) ++session.errorCount;
    if (rule.success && !group(m, rule.success).empty()) ++session.successCount;
    if (rule.from) {
        session.sender = group(m, rule.from);
        session.senderExact = rule.exact;
    }
    if (rule.to) {
        const std::string to = group(m, rule.to);
        bool known = false;
        for (const auto& r : session.recipients) known = known || r.address == to;
        if (!known) session.recipients.push_back({to, rule.exact});
    }
}

}  // namespace

Logparse::Source::Source(const LPConfiguration::Logfile& block, Clock clock) : clock(std::move(clock)) {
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
    updateSession(session, rule, m);
    if (rule.type == LPConfiguration::ActionType::DONE) {
        if (!session.skip) accountSession(source.statistics, session);
        source.sessions.erase(it);
    }
}

void Logparse::accountSession(Statistics& stats, const Session& session) {
    uint64_t size = uint64_t(session.size);
    if (!session.sender.empty()) {
        if (AccountStats* a = getAccountStats(stats, session.sender, session.senderExact)) {
            a->outboundCount += session.outboundCount;
            a->outboundSize += session.outboundCount * size;
            a->errorCount += session.errorCount;
            a->successCount += session.successCount;
        }
    }
    for (const auto& r : session.recipients) {
        if (AccountStats* a = getAccountStats(stats, r.address, r.exact)) {
            a->inboundCount += session.inboundCount;
            a->inboundSize += session.inboundCount * size;
        }
    }
}

Logparse::AccountStats* Logparse::getAccountStats(Statistics& stats, const std::string& name, bool exact,
                                                  bool create) {
    if (name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Not counting account name holding CR, LF or NUL: '%s'",
                     StringUtil::hexEscapeNonPrintable(name).c_str());
        return nullptr;
    }
    if (stats.folded.indexed() != stats.accounts.size()) {
        stats.folded.clear();
        for (auto it = stats.accounts.begin(); it != stats.accounts.end(); ++it) stats.folded.add(it);
    }
    if (!exact) {
        auto found = stats.folded.find(name, stats.accounts);
        if (found != stats.accounts.end()) return &found->second;
    }
    auto known = stats.accounts.find(name);
    if (known != stats.accounts.end()) return &known->second;
    if (!create) return nullptr;
    if (stats.accounts.size() >= maxAccounts) {
        // Counted and logged at the tick: one line however many.
        ++stats.notAdded;
        return nullptr;
    }
    auto it = stats.accounts.emplace(name, AccountStats{}).first;
    stats.folded.add(it);
    return &it->second;
}

uint64_t Logparse::FoldedIndex::hash(std::string_view name) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : name) h = (h ^ asciiLower(c)) * 1099511628211ull;
    return h;
}

Logparse::Accounts::iterator Logparse::FoldedIndex::find(std::string_view name, Accounts& accounts) const {
    if (_slots.empty()) return accounts.end();
    uint64_t h = hash(name);
    size_t mask = _slots.size() - 1;
    for (size_t i = start(h); _slots[i].used(); i = (i + 1) & mask)
        if (_slots[i].hash == h && equalIgnoringAsciiCase(_slots[i].account->first, name))
            return _slots[i].account;
    return accounts.end();
}

void Logparse::FoldedIndex::add(Accounts::iterator account) {
    ++_indexed;
    if ((_used + 1) * 2 > _slots.size()) grow();
    uint64_t h = hash(account->first);
    size_t mask = _slots.size() - 1;
    size_t i = start(h);
    for (; _slots[i].used(); i = (i + 1) & mask) {
        Slot& slot = _slots[i];
        if (slot.hash == h && equalIgnoringAsciiCase(slot.account->first, account->first)) {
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

void Logparse::dropOldestSessions(Source& source) {
    // A tenth at once, so that a flood costs one pass per many sessions.
    std::vector<std::chrono::steady_clock::time_point> seen;
    seen.reserve(source.sessions.size());
    for (const auto& entry : source.sessions) seen.push_back(entry.second.lastSeen);
    const size_t drop = std::max<size_t>(1, seen.size() / 10);
    std::nth_element(seen.begin(), seen.begin() + long(drop - 1), seen.end());
    const auto cut = seen[drop - 1];
    size_t removed = 0;
    for (auto it = source.sessions.begin(); it != source.sessions.end() && removed < drop;)
        if (it->second.lastSeen <= cut) {
            it = source.sessions.erase(it);
            ++removed;
        } else {
            ++it;
        }
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                 "%zu mails open at once -> the %zu seen longest ago dropped unaccounted", maxSessions,
                 removed);
}

void Logparse::discardStaleSessions(Source& source) {
    auto now = source.clock();
    size_t removed = std::erase_if(
        source.sessions, [&](const auto& entry) { return now - entry.second.lastSeen > staleAfter; });
    if (removed) QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Discarded %zu stale session(s)", removed);
}
