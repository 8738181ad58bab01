// The policy check of QVPolicyD: read the limits, decide, count, and report
// changes of the blocked flag.
#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/DbPool.h"
#include "DB/Row.h"
#include "DB/Statement.h"
#include "LocalSubmit.h"
#include "QVPolicyD.h"
#include "Util/Log.h"

#include <algorithm>
#include <memory>

namespace {

// :1 now, :2 the user name or its wildcard.
const char* const SQL_FIRST_PAIR = R"(
SELECT U_ID, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_SEND_STATUS,
       COALESCE(SUM(S1.S_COUNT), 0) AS COUNT_I1, U_REJECTED_COUNT
FROM USERS
LEFT JOIN STATS S1 ON U_ID = S1.S_USERID AND U_LIMIT_1_INTERVAL <> -1
                  AND S1.S_TS >= :1 - U_LIMIT_1_INTERVAL * 60
WHERE U_USER=:2 GROUP BY U_ID)";
// :1 now, :2 the U_ID the first read matched.
const char* const SQL_SECOND_PAIR = R"(
SELECT U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT, COALESCE(SUM(S_COUNT), 0) AS COUNT_I2
FROM USERS
LEFT JOIN STATS ON U_ID = S_USERID AND U_LIMIT_2_INTERVAL <> -1
               AND S_TS >= :1 - U_LIMIT_2_INTERVAL * 60
WHERE U_ID=:2 GROUP BY U_ID)";

const char* const SQL_COUNT_IN_BUCKET = R"(
UPDATE STATS SET S_COUNT = S_COUNT + 1 WHERE S_USERID = :1 AND S_TS=:2)";
const char* const SQL_NEW_BUCKET = R"(
INSERT INTO STATS (S_USERID, S_TS, S_COUNT, S_COUNT_REJECTED) VALUES (:1, :2, 1, 0))";
// :1 the mails, :2 U_ID, :3 the bucket.
const char* const SQL_ADD_TO_BUCKET = R"(
UPDATE STATS SET S_COUNT = S_COUNT + :1 WHERE S_USERID = :2 AND S_TS = :3)";
const char* const SQL_NEW_BUCKET_OF = R"(
INSERT INTO STATS (S_COUNT, S_USERID, S_TS, S_COUNT_REJECTED) VALUES (:1, :2, :3, 0))";
const char* const SQL_MARK_BLOCKED = R"(
UPDATE USERS SET U_SEND_STATUS = 1 WHERE U_ID = :1)";
const char* const SQL_MARK_UNBLOCKED = R"(
UPDATE USERS SET U_SEND_STATUS = 0, U_REJECTED_COUNT = 0 WHERE U_ID = :1)";

// A refused report sets the flag back, :1 the row's key; only while no later
// report changed it.
const char* const SQL_UNDO_BLOCKED = R"(
UPDATE USERS SET U_SEND_STATUS = 0 WHERE U_USER = :1 AND U_SEND_STATUS = 1)";
// :2 the report's rejected count, which its send had reset.
const char* const SQL_UNDO_UNBLOCKED = R"(
UPDATE USERS SET U_SEND_STATUS = 1, U_REJECTED_COUNT = U_REJECTED_COUNT + :2
WHERE U_USER = :1 AND U_SEND_STATUS = 0)";
// A resent report taken: as at its first send, by key.
const char* const SQL_REDO_BLOCKED = R"(
UPDATE USERS SET U_SEND_STATUS = 1 WHERE U_USER = :1 AND U_SEND_STATUS = 0)";
const char* const SQL_REDO_UNBLOCKED = R"(
UPDATE USERS SET U_SEND_STATUS = 0, U_REJECTED_COUNT = 0 WHERE U_USER = :1 AND U_SEND_STATUS = 1)";

// A "policy.status" report's row key and kind; false for anything else.
bool reportOf(const std::string& cmd, const json& data, std::string& key, bool& blocked,
              unsigned long& rejected) {
    if (cmd != "policy.status" || !data.is_object()) return false;
    const auto k = data.find("matchedLimit");
    const auto b = data.find("blockedStatus");
    if (k == data.end() || !k->is_string() || b == data.end() || !b->is_boolean()) return false;
    key = k->get<std::string>();
    blocked = b->get<bool>();
    const auto r = data.find("rejectedCount");
    rejected = r != data.end() && r->is_number_unsigned() ? r->get<unsigned long>() : 0;
    return QVPolicyD::validName(key);
}

// Sets a report's flag back (undo) or again (redo); rows changed.
uint64_t flagWrite(DB::Connection& conn, bool undo, const std::string& key, bool blocked,
                   unsigned long rejected) {
    auto stmt = conn.prepare(blocked ? (undo ? SQL_UNDO_BLOCKED : SQL_REDO_BLOCKED)
                                     : (undo ? SQL_UNDO_UNBLOCKED : SQL_REDO_UNBLOCKED));
    stmt->bindString(key.c_str());
    if (!blocked && undo) stmt->bindUInt64(&rejected);
    stmt->execute();
    return stmt->affectedRows();
}

// Runs a write bound to one U_ID (and optionally a bucket start); the number
// of rows it changed.
uint64_t runWrite(DB::Connection& conn, const char* sql, const int32_t& id, const long* bucket = nullptr) {
    auto stmt = conn.prepare(sql);
    stmt->bindInt32(&id);
    if (bucket) stmt->bindInt64(bucket);
    stmt->execute();
    return stmt->affectedRows();
}

// The wildcard of a user name: "*" and the domain from the first at sign on.
std::string wildcardOf(const std::string& user) {
    const size_t at = user.find('@');
    return at == std::string::npos ? std::string("*") : "*" + user.substr(at);
}

}  // namespace

// The row a check matched and what was read for it.
struct QVPolicyD::Match {
    int32_t id = 0;
    // The user name, or the wildcard whose row matched.
    std::string key;
    // U_SEND_STATUS: 1 while the agent was last told the user is blocked.
    int32_t sendStatus = 0;
    uint64_t rejected = 0;
    Limits limits;
    Counts counts;
    // The time of the attempt that found the row: the second pair's window
    // and the bucket are taken from it.
    int64_t now = 0;
};

bool QVPolicyD::firstPairRejects(const Limits& limits, const Counts& counts) {
    const LimitPair& first = limits.first;
    return first.limit > 0 && (first.interval < 0 || (first.interval > 0 && counts.first >= first.limit));
}

QVPolicyD::Decision QVPolicyD::decide(const Limits& limits, const Counts& counts, int64_t now) {
    Decision decision;
    const LimitPair& first = limits.first;
    if (firstPairRejects(limits, counts)) {
        decision.result = REJECTED;
        decision.reason = first.interval < 0 ? Reason::DISABLED : Reason::LIMIT_REACHED;
        decision.deciding = first;
        return decision;
    }
    if (limits.second && limits.second->limit > 0 && counts.second >= limits.second->limit) {
        decision.result = REJECTED;
        decision.reason = Reason::LIMIT_REACHED;
        decision.deciding = *limits.second;
        return decision;
    }
    // The smaller window, at least a minute, is the bucket width.
    const int64_t interval2 = limits.second ? limits.second->interval : first.interval;
    const int64_t width = std::max<int64_t>(1, std::min<int64_t>(first.interval, interval2)) * 60;
    decision.bucket = now - now % width;
    return decision;
}

bool QVPolicyD::readFirstPair(DB::Connection& conn, const std::string& key, int64_t now, Match& match) {
    long at = long(now);
    auto stmt = conn.prepare(SQL_FIRST_PAIR);
    stmt->bindInt64(&at);
    bindName(*stmt, key);
    stmt->execute();
    DB::Row* row = stmt->fetchRow();
    if (!row) return false;
    match.id = row->int32("U_ID");
    match.key = key;
    match.limits.first = {row->int32("U_LIMIT_1_INTERVAL"), row->int32("U_LIMIT_1_LIMIT")};
    match.counts.first = row->int64("COUNT_I1");
    match.sendStatus = row->int32("U_SEND_STATUS");
    match.rejected = row->uint64("U_REJECTED_COUNT");
    return true;
}

std::optional<QVPolicyD::Match> QVPolicyD::readLimits(DB::Connection& conn, const std::string& user,
                                                      std::optional<bool> systemSubmitter) {
    Match match;
    match.now = now();
    if (!readFirstPair(conn, user, match.now, match)) {
        // One wildcard attempt: a name with an at sign never falls back to
        // "*" alone. The first read may have waited for a lock: the clock
        // is read again.
        const std::string wildcard = wildcardOf(user);
        if (user == wildcard) return std::nullopt;
        // "*" stands for the customers' logins: root and the system's own
        // accounts are held only by rows of their own. The submitter's uid
        // decides where it is known: a customer's entry may carry a system
        // account's name.
        if (wildcard == "*" && systemSubmitter.value_or(LocalSubmit::systemAccount(user)))
            return std::nullopt;
        match.now = now();
        if (!readFirstPair(conn, wildcard, match.now, match)) return std::nullopt;
    }
    if (auto pending = _rejected.find(match.id); pending != _rejected.end())
        match.rejected += pending->second;
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "count1: %lld, limit1: %d",
                 (long long)match.counts.first, int(match.limits.first.limit));
    // A first pair that rejects by itself leaves the second unread.
    if (firstPairRejects(match.limits, match.counts)) return match;

    long at = long(match.now);
    auto stmt = conn.prepare(SQL_SECOND_PAIR);
    stmt->bindInt64(&at);
    stmt->bindInt32(&match.id);
    stmt->execute();
    DB::Row* row = stmt->fetchRow();
    if (!row) return std::nullopt;
    match.limits.second = LimitPair{row->int32("U_LIMIT_2_INTERVAL"), row->int32("U_LIMIT_2_LIMIT")};
    match.counts.second = row->int64("COUNT_I2");
    if (match.limits.second->limit > 0)
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "count2: %lld,limit2: %d",
                     (long long)match.counts.second, int(match.limits.second->limit));
    return match;
}

void QVPolicyD::count(DB::Connection& conn, const Match& match, const Decision& decision, int64_t mails) {
    if (decision.result == REJECTED) {
        // A user at her limit asks again and again: a write each time would
        // hold every other user's answer behind a commit.
        ++_rejected[match.id];
        return;
    }
    const long bucket = long(decision.bucket);
    if (mails != 1) {
        // A local mail's recipients, at once.
        const long n = long(mails);
        auto add = [&](const char* sql) {
            auto stmt = conn.prepare(sql);
            stmt->bindInt64(&n);
            stmt->bindInt32(&match.id);
            stmt->bindInt64(&bucket);
            stmt->execute();
            return stmt->affectedRows();
        };
        if (add(SQL_ADD_TO_BUCKET) == 0 && add(SQL_NEW_BUCKET_OF) == 0)
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to insert new stats entry to database!");
        return;
    }
    if (runWrite(conn, SQL_COUNT_IN_BUCKET, match.id, &bucket) == 0 &&
        runWrite(conn, SQL_NEW_BUCKET, match.id, &bucket) == 0)
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to insert new stats entry to database!");
}

void QVPolicyD::reportStatusChange(DB::Connection& conn, const std::string& user, const Match& match,
                                   bool blocked) {
    // The flag changes only once the agent took the report, so a closed link
    // leaves it for the next counted mail to report.
    if (blocked && match.sendStatus == 0) {
        const json report = {{"mail", user},
                             {"matchedLimit", match.key},
                             {"blockedStatus", true},
                             {"message", "Limit reached -> reject mail"}};
        if (send("policy.status", report)) {
            runWrite(conn, SQL_MARK_BLOCKED, match.id);
            forgetRefused(match.key);
        }
    } else if (!blocked && match.sendStatus == 1) {
        const json report = {{"mail", user},
                             {"matchedLimit", match.key},
                             {"blockedStatus", false},
                             {"message", "User can send mails again"},
                             {"rejectedCount", match.rejected}};
        if (send("policy.status", report)) {
            runWrite(conn, SQL_MARK_UNBLOCKED, match.id);
            _rejected.erase(match.id);
            forgetRefused(match.key);
        }
    }
}

void QVPolicyD::forgetRefused(const std::string& key) {
    // This row's newer report went out: the refused one is out of date.
    _refusedReports.remove_if([&](const std::pair<std::string, json>& r) {
        std::string k;
        bool blocked = false;
        unsigned long rejected = 0;
        return reportOf(r.first, r.second, k, blocked, rejected) && k == key;
    });
}

void QVPolicyD::reportRefused(const std::string& cmd, const json& data) {
    std::string key;
    bool blocked = false;
    unsigned long rejected = 0;
    if (reportOf(cmd, data, key, blocked, rejected)) {
        try {
            DB::Connection conn = DbPool::getConnection();
            if (flagWrite(conn, true, key, blocked, rejected) == 0) {
                QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                             "A refused report for %s is out of date; it is not sent again", key.c_str());
                return;
            }
        } catch (const std::exception& e) {
            // Kept all the same: sent again, its flag as it is.
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to mark a refused report for %s: %s",
                         key.c_str(), e.what());
        }
        forgetRefused(key);
    } else if (data.is_null() ||
               (cmd != "policy.set.status" && cmd != "policy.get.status" && cmd != "policy.remove.status")) {
        // Only what this daemon sends is sent again: a report it could not
        // have made is not.
        return;
    }
    if (_refusedReports.size() >= MAX_REFUSED) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Too many packets refused by the agent; the oldest (%s) is not sent again",
                     _refusedReports.front().first.c_str());
        _refusedReports.pop_front();
    }
    _refusedReports.emplace_back(cmd, data);
    armResend();
}

size_t QVPolicyD::resendRefused() {
    size_t sent = 0;
    while (!_refusedReports.empty()) {
        const auto& [cmd, data] = _refusedReports.front();
        if (!send(cmd, data)) break;
        std::string key;
        bool blocked = false;
        unsigned long rejected = 0;
        if (reportOf(cmd, data, key, blocked, rejected)) {
            try {
                DB::Connection conn = DbPool::getConnection();
                flagWrite(conn, false, key, blocked, rejected);
            } catch (const std::exception& e) {
                // Out all the same: the next counted mail may report it again.
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to mark a report for %s: %s",
                             key.c_str(), e.what());
            }
        }
        _refusedReports.pop_front();
        ++sent;
    }
    if (sent > 0)
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Sent %zu refused packets to the agent again", sent);
    return sent;
}

void QVPolicyD::armResend() {
    // A refusal while one is armed does not put it off.
    if (!_loop || _resendArmed) return;
    _resendArmed = true;
    if (!_resendTimer)
        _resendTimer = WatcherPtr<EventWatcherTimer>(_loop->watchTimer(_resendDelay, [this](int) {
            _resendArmed = false;
            if (resendRefused() > 0) _resendDelay = FIRST_RESEND_SECONDS;
            if (!_refusedReports.empty()) armResend();
        }));
    else
        _resendTimer->set(_resendDelay);
    _resendDelay = std::min(_resendDelay * 2, LAST_RESEND_SECONDS);
}

int QVPolicyD::checkPolicy(DB::Connection& conn, const std::string& user, bool counting, int32_t& limit,
                           int32_t& interval) {
    return checkPolicy(&conn, user, counting, limit, interval);
}

int QVPolicyD::checkPolicy(DB::Connection* conn, const std::string& user, bool counting, int32_t& limit,
                           int32_t& interval, std::optional<bool> systemSubmitter) {
    return check(conn, user, counting, limit, interval, systemSubmitter, 1);
}

int QVPolicyD::checkLocalMail(DB::Connection* conn, const std::string& login, bool systemSubmitter,
                              int64_t recipients) {
    int32_t limit = -1, interval = -1;
    const int64_t mails = std::clamp<int64_t>(recipients, 1, int64_t(1) << 30);
    const int result = check(conn, login, true, limit, interval, systemSubmitter, mails);
    if (result == NO_USER || result == TOO_MANY) return result;
    const std::string key = LocalSubmit::keyOf(_submit, login, systemSubmitter);
    if (result == DB_ERROR) {
        // Root's, the system accounts' and unlimited logins' mail is never
        // held; before the rows were first read only root's and theirs.
        if (key.empty() && (_submit.read || systemSubmitter)) return NO_USER;
        return DB_ERROR;
    }
    // At her limit now (or already): sendmail refuses her next mail.
    if (result == REJECTED || check(conn, login, false, limit, interval, systemSubmitter, 1) == REJECTED)
        LocalSubmit::markAtLimit(_submit, key.empty() ? login : key);
    return result;
}

void QVPolicyD::refreshSubmitMap(DB::Connection& conn, bool expireOnly) {
    const LocalSubmit::Check atLimit = [&](const std::string& key) {
        int32_t limit = -1, interval = -1;
        // The login's own row, or "*" itself: no system account's fallback.
        return check(&conn, key, false, limit, interval,
                     key == "*" ? std::optional<bool>(false) : std::nullopt, 1);
    };
    if (expireOnly && _submit.read)
        LocalSubmit::expire(_submit, atLimit);
    else
        LocalSubmit::refresh(conn, _submit, atLimit);
}

void QVPolicyD::refreshSubmitKey(DB::Connection& conn, const std::string& key, bool removed) {
    // Addresses and their wildcards are SMTP logins, never local ones.
    if (key.find('@') != std::string::npos) return;
    if (!_submit.read) return refreshSubmitMap(conn);
    if (key == "*")
        _submit.wildcard = !removed;
    else if (removed)
        _submit.logins.erase(key);
    else
        _submit.logins.insert(key);
    int32_t limit = -1, interval = -1;
    const int result = removed ? int(NO_USER)
                               : check(&conn, key, false, limit, interval,
                                       key == "*" ? std::optional<bool>(false) : std::nullopt, 1);
    if (result == REJECTED)
        _submit.atLimit.insert(key);
    else if (result != DB_ERROR)
        _submit.atLimit.erase(key);
    LocalSubmit::writeFile(_submit);
}

int QVPolicyD::check(DB::Connection* conn, const std::string& user, bool counting, int32_t& limit,
                     int32_t& interval, std::optional<bool> systemSubmitter, int64_t mails) {
    limit = -1;
    interval = -1;
    if (user.empty()) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "empty/null user name");
        return NO_USER;
    }
    if (!validName(user)) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "user name with a NUL byte -> unknown");
        return NO_USER;
    }
    // No database yet (away at the start) or no connection: a passing fault.
    if (!conn) return DB_ERROR;
    try {
        const std::optional<Match> match = readLimits(*conn, user, systemSubmitter);
        if (!match) return NO_USER;
        const Decision decision = decide(match->limits, match->counts, match->now);
        if (decision.result == REJECTED) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "%s",
                         decision.reason == Reason::DISABLED ? "Account disabled ->reject!"
                                                             : "limit reached reject mail");
            limit = decision.deciding.limit;
            interval = decision.deciding.interval;
        }
        if (!counting) return decision.result;
        if (decision.result == ALLOWED && mails > 1) {
            // One mail's recipients must fit as SMTP's RCPTs would, else a
            // single mail to thousands passes any limit.
            Counts after = match->counts;
            after.first += mails - 1;
            after.second += mails - 1;
            if (decide(match->limits, after, match->now).result == REJECTED) return TOO_MANY;
        }
        count(*conn, *match, decision, mails);
        reportStatusChange(*conn, user, *match, decision.result == REJECTED);
        return decision.result;
    } catch (const DB::DBException& e) {
        const char* w = e.what();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, w ? w : "");
        return DB_ERROR;
    }
}
