// The policy check of QVPolicyD: decide, count, and report changes of the
// blocked flag.
#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/Row.h"
#include "DB/Statement.h"
#include "QVPolicyD.h"
#include "Util/Log.h"

#include <algorithm>
#include <memory>

namespace {

const char* const SQL_FIRST_PAIR =
    "SELECT U_ID, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_SEND_STATUS, COALESCE(SUM(S1.S_COUNT), 0) AS "
    "COUNT_I1, "
    "U_REJECTED_COUNT FROM USERS          LEFT JOIN STATS S1 ON U_ID = S1.S_USERID AND U_LIMIT_1_INTERVAL <> "
    "-1 "
    "AND S1.S_TS >= :1 - U_LIMIT_1_INTERVAL * 60 WHERE U_USER=:2 GROUP BY U_ID ";
const char* const SQL_SECOND_PAIR =
    "SELECT U_LIMIT_2_INTERVAL, U_LIMIT_2_LIMIT, COALESCE(SUM(S_COUNT), 0) AS COUNT_I2 FROM USERS          "
    "LEFT "
    "JOIN STATS ON U_ID = S_USERID AND U_LIMIT_2_INTERVAL <> -1 AND S_TS >= :1 - U_LIMIT_2_INTERVAL * 60 "
    "WHERE "
    "U_ID=:2 GROUP BY U_ID ";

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

int QVPolicyD::checkPolicy(DB::Connection& conn, const std::string& user, bool count, int32_t& limit,
                           int32_t& interval) {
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
    try {
        std::string key = user;
        const std::string wildcard = wildcardOf(user);
        long now = 0;
        int32_t id = 0, interval1 = 0, limit1 = 0, status = 0;
        int64_t count1 = 0;
        uint64_t rejected = 0;
        for (;;) {
            auto stmt = conn.prepare(SQL_FIRST_PAIR);
            now = long(this->now());
            stmt->bindInt64(&now);
            bindName(*stmt, key);
            stmt->execute();
            if (DB::Row* row = stmt->fetchRow()) {
                id = row->int32("U_ID");
                interval1 = row->int32("U_LIMIT_1_INTERVAL");
                limit1 = row->int32("U_LIMIT_1_LIMIT");
                count1 = row->int64("COUNT_I1");
                status = row->int32("U_SEND_STATUS");
                rejected = row->uint64("U_REJECTED_COUNT");
                break;
            }
            // One wildcard attempt: a name with an at sign never falls back to "*" alone.
            if (key == wildcard) return NO_USER;
            key = wildcard;
        }
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "count1: %lld, limit1: %d", (long long)count1,
                     int(limit1));

        bool reject = false;
        int32_t interval2 = 0;
        if (interval1 < 0 && limit1 > 0) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Account disabled ->reject!");
            limit = limit1;
            interval = interval1;
            reject = true;
        } else if (interval1 > 0 && limit1 > 0 && count1 >= limit1) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "limit reached reject mail");
            limit = limit1;
            interval = interval1;
            reject = true;
        } else {
            auto stmt = conn.prepare(SQL_SECOND_PAIR);
            stmt->bindInt64(&now);
            stmt->bindInt32(&id);
            stmt->execute();
            DB::Row* row = stmt->fetchRow();
            if (!row) return NO_USER;
            interval2 = row->int32("U_LIMIT_2_INTERVAL");
            const int32_t limit2 = row->int32("U_LIMIT_2_LIMIT");
            const int64_t count2 = row->int64("COUNT_I2");
            if (limit2 > 0) {
                QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "count2: %lld,limit2: %d", (long long)count2,
                             int(limit2));
                if (count2 >= limit2) {
                    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "limit reached reject mail");
                    limit = limit2;
                    interval = interval2;
                    reject = true;
                }
            }
        }

        if (reject) {
            if (!count) return REJECTED;
            runWrite(conn, "UPDATE USERS SET U_REJECTED_COUNT = U_REJECTED_COUNT + 1 WHERE U_ID=:1", id);
            if (status == 0) {
                const json report = {{"mail", user},
                                     {"matchedLimit", key},
                                     {"blockedStatus", true},
                                     {"message", "Limit reached -> reject mail"}};
                if (send("policy.status", report))
                    runWrite(conn, "UPDATE USERS SET U_SEND_STATUS = 1 WHERE U_ID = :1 ", id);
            }
            return REJECTED;
        }

        if (!count) return ALLOWED;
        // Allowed means the second query ran: the smaller window, at least a
        // minute, is the bucket width.
        const int64_t minutes = std::max<int64_t>(1, std::min<int64_t>(interval1, interval2));
        const int64_t width = minutes * 60;
        const long bucket = long(now - now % width);
        if (runWrite(conn, "UPDATE STATS SET S_COUNT = S_COUNT + 1 WHERE S_USERID = :1 AND S_TS=:2 ", id,
                     &bucket) == 0 &&
            runWrite(conn,
                     "INSERT INTO STATS (S_USERID, S_TS, S_COUNT, S_COUNT_REJECTED) VALUES (:1, :2, 1, 0) ",
                     id, &bucket) == 0)
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to insert new stats entry to database!");
        if (status == 1) {
            const json report = {{"mail", user},
                                 {"matchedLimit", key},
                                 {"blockedStatus", false},
                                 {"message", "User can send mails again"},
                                 {"rejectedCount", rejected}};
            if (send("policy.status", report))
                runWrite(conn, "UPDATE USERS SET U_SEND_STATUS = 0, U_REJECTED_COUNT = 0 WHERE U_ID = :1 ",
                         id);
        }
        return ALLOWED;
    } catch (const DB::DBException& e) {
        const char* w = e.what();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, w ? w : "");
        return DB_ERROR;
    }
}
