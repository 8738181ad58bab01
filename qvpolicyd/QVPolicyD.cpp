#include "QVPolicyD.h"

#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/DbPool.h"
#include "DB/Driver.h"
#include "DB/Row.h"
#include "DB/Statement.h"
#include "LocalSubmit.h"
#include "PolicydSettings.h"
#include "Util/ConfigCheck.h"
#include "Util/Configuration.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace {

const char* const SQL_READ_VERSION = "SELECT QVP_VALUE FROM QVPOLICYD WHERE QVP_KEY='dbschema'";

struct CreateStep {
    const char* text;
    const char* sql;
};

const CreateStep CREATE_STEPS[] = {
    {"Failed to create database table USERS",
     "CREATE TABLE USERS (     U_ID               INTEGER AUTO_INCREMENT PRIMARY KEY NOT NULL,     U_USER    "
     "  "
     "       VARCHAR(255)                       NOT NULL,     U_LIMIT_1_INTERVAL INTEGER                     "
     "   "
     "    NOT NULL,     U_LIMIT_1_LIMIT    INTEGER                            NOT NULL,     "
     "U_LIMIT_2_INTERVAL "
     "INTEGER                            NOT NULL,     U_LIMIT_2_LIMIT    INTEGER                            "
     "NOT "
     "NULL,     U_LASTTS           INTEGER,     U_SEND_STATUS      TINYINT                            "
     "DEFAULT 0 "
     "NOT NULL,     U_REJECTED_COUNT   INTEGER DEFAULT 0 NOT NULL ) "},
    {"Failed to create unique index U_USER_IDX on table USERS",
     "CREATE UNIQUE INDEX U_USER_IDX ON USERS(U_USER)"},
    {"Failed to create database table STATS",
     "CREATE TABLE STATS (     S_USERID         INTEGER NOT NULL,     S_TS             INTEGER NOT NULL,     "
     "S_COUNT          INTEGER NOT NULL,     S_COUNT_REJECTED INTEGER NOT NULL,     PRIMARY KEY (S_USERID, "
     "S_TS) ) "},
    {"Failed to create database table QVPOLICYD",
     "CREATE TABLE QVPOLICYD (     QVP_KEY   VARCHAR(64) NOT NULL,     QVP_VALUE VARCHAR(255) ) "},
    {"Failed to create unique index QVP_KEY_IDX on table QVPOLICYD",
     "CREATE UNIQUE INDEX QVP_KEY_IDX ON QVPOLICYD(QVP_KEY)"},
    {"Failed to insert dbschema version into table QVPOLICYD",
     "INSERT INTO QVPOLICYD VALUES ('dbschema', '0000003') "},
};

const char* const UPGRADE_TO_2[] = {"ALTER TABLE USERS    ADD U_SEND_STATUS TINYINT DEFAULT 0 NOT NULL",
                                    "UPDATE QVPOLICYD SET QVP_VALUE = 2 WHERE QVP_KEY = 'dbschema' "};
const char* const UPGRADE_TO_3[] = {"ALTER TABLE USERS ADD U_REJECTED_COUNT   INTEGER DEFAULT 0 NOT NULL",
                                    "UPDATE QVPOLICYD SET QVP_VALUE = 3 WHERE QVP_KEY = 'dbschema' "};

const char* const SQL_FIND_USER = "SELECT U_ID FROM USERS WHERE U_USER = :1";

std::string messageOf(const std::exception& e) {
    const char* w = e.what();
    return w ? w : "";
}

// True with version set when the row exists; database errors pass on.
bool readVersion(DB::Connection& conn, int32_t& version) {
    auto stmt = conn.prepare(SQL_READ_VERSION);
    stmt->execute();
    if (DB::Row* row = stmt->fetchRow()) {
        version = row->int32("QVP_VALUE");
        return true;
    }
    return false;
}

// U_ID of user, or -1.
int32_t findUser(DB::Connection& conn, const std::string& user) {
    auto stmt = conn.prepare(SQL_FIND_USER);
    QVPolicyD::bindName(*stmt, user);
    stmt->execute();
    DB::Row* row = stmt->fetchRow();
    return row ? row->int32("U_ID") : -1;
}

}  // namespace

QVPolicyD::~QVPolicyD() {
    stop();
}

bool QVPolicyD::validName(const std::string& name) {
    return name.find('\0') == std::string::npos;
}

bool QVPolicyD::storableName(const std::string& name) {
    return !name.empty() && !Log::hasControl(name);
}

void QVPolicyD::bindName(DB::Statement& stmt, const std::string& name) {
    if (!validName(name)) throw std::invalid_argument("user name holds a NUL byte");
    stmt.bindString(name.c_str());
}

void QVPolicyD::setBusyTimeout(DB::Connection& conn, int milliseconds) {
    if ((*cfg)["db_driver"] != "sqlite") return;
    conn.prepare_passthrough("sqlite", ("PRAGMA busy_timeout = " + std::to_string(milliseconds)).c_str(), -1)
        ->execute();
}

int64_t QVPolicyD::now() const {
    return _clock ? _clock() : int64_t(time(nullptr));
}

int64_t QVPolicyD::monotonicNow() const {
    if (_monotonic) return _monotonic();
    timespec ts{};
    // Unlike CLOCK_MONOTONIC it goes on while the host is suspended, when
    // the wall clock rightly moves on too.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec);
}

bool QVPolicyD::send(const std::string& cmd, const json& data) {
    return _sender ? _sender(cmd, data) : false;
}

namespace {

// Runs work in a transaction of conn and commits it; a throw rolls it back
// (a failed rollback is left to the connection's release) and goes on.
template <class Work>
void inTransaction(DB::Connection& conn, Work&& work) {
    conn.begin();
    try {
        work();
    } catch (...) {
        try {
            conn.rollback();
        } catch (const std::exception&) {
            // The connection's release rolls back as well.
        }
        throw;
    }
    conn.commit();
}

// A file that cannot be opened stays so; a server may come up later.
[[noreturn]] void cannotOpen(const DB::DBException& e) {
    const std::string& name = (*cfg)["db_name"];
    if ((*cfg)["db_driver"] == "sqlite")
        throw ConfigError("db_name", name, "cannot open the database: " + messageOf(e));
    // A server that answers and refuses the login or the database will not
    // change its mind by itself: waiting for it would defer every mail for
    // ever behind an active unit.
    const std::string why = messageOf(e);
    if (why.find("Unknown database") != std::string::npos ||
        (why.find("Access denied for user") != std::string::npos &&
         why.find("to database") != std::string::npos))
        throw ConfigError("db_name", name, "the server refuses the database: " + why);
    if (why.find("Access denied for user") != std::string::npos)
        throw ConfigError("db_password", "***",
                          "the server refuses the login of db_user '" + (*cfg)["db_user"] + "': " + why);
    throw QVPolicyD::Unreachable("Cannot open database '" + name + "' on '" + (*cfg)["db_host"] +
                                 "': " + messageOf(e));
}

}  // namespace

void QVPolicyD::initPool(bool create) {
    const std::string& driver = (*cfg)["db_driver"];
    const std::string& library = (*cfg)["library_path"];
    try {
        DbPool::init((*cfg)["db_host"], (*cfg)["db_name"], (*cfg)["db_user"], (*cfg)["db_password"], driver,
                     PolicydSettings::driverOptions(create), library);
    } catch (const DB::DBException& e) {
        // The pool opens its first connection: was it the driver or the
        // database?
        try {
            DB::Driver probe(driver.c_str(), library.empty() ? nullptr : library.c_str());
        } catch (const DB::DBException& load) {
            throw ConfigError("db_driver", driver,
                              "cannot load the driver (library_path '" + library + "'): " + messageOf(load));
        }
        cannotOpen(e);
    }
}

std::optional<DB::Connection> QVPolicyD::tryConnection() {
    if (!DbPool::instance) return std::nullopt;
    try {
        return DbPool::getConnection();
    } catch (const DB::DBException& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "No database connection: %s", messageOf(e).c_str());
        return std::nullopt;
    }
}

DB::Connection QVPolicyD::connect() {
    try {
        return DbPool::getConnection();
    } catch (const DB::DBException& e) {
        cannotOpen(e);
    }
}

void QVPolicyD::openDatabase() {
    initPool(true);
    DB::Connection conn = connect();
    int32_t version = -1;
    bool created = false;
    for (;;) {
        try {
            readVersion(conn, version);
            break;
        } catch (const DB::DBException&) {
            if (version != -1 || created) throw;
            createSchema(conn);
            created = true;
        }
    }
    upgradeSchema(conn, version);
    migrate(conn);
    refreshSubmitMap(conn);
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Database %s (%08d) opened", (*cfg)["db_name"].c_str(),
                 version);
    _open = true;
    // The supervisor opens the database once; every worker it forks starts
    // from this reference, so a worker started while the clock is stepped
    // does not take the stepped clock as sane. A reference a clean-up left
    // in the database goes before the clock at start.
    loadClockReference(conn);
}

namespace {

const char* const CLOCK_REFERENCE_KEY = "clockref";

// This boot's id: a monotonic time of another boot means nothing.
std::string bootId() {
    std::string id;
    if (FILE* f = fopen("/proc/sys/kernel/random/boot_id", "re")) {
        char line[64] = {};
        if (fgets(line, sizeof line, f)) id = line;
        fclose(f);
    }
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id.empty() ? "-" : id;
}

}  // namespace

void QVPolicyD::loadClockReference(DB::Connection& conn) {
    const int64_t mono = monotonicNow();
    // Without a stored one: what this process has, else the clocks now.
    if (!_saneTick) _saneTick = Tick{now(), mono};
    try {
        auto stmt = conn.prepare("SELECT QVP_VALUE FROM QVPOLICYD WHERE QVP_KEY = :1");
        stmt->bindString(CLOCK_REFERENCE_KEY);
        stmt->execute();
        DB::Row* row = stmt->fetchRow();
        const char* value = row ? row->string("QVP_VALUE") : nullptr;
        long long wall = 0, boot = 0;
        char id[64] = {};
        if (!value || sscanf(value, "%lld %lld %63s", &wall, &boot, id) != 3) return;
        // Same boot: both clocks as they were. After a reboot only the wall
        // clock is known; the time in between counts as a step until it is
        // accepted or the clock is back in step.
        if (bootId() == id)
            _saneTick = Tick{int64_t(wall), int64_t(boot)};
        else if (!_loadedOnce)
            _saneTick = Tick{int64_t(wall), mono};
        _loadedOnce = true;
    } catch (const DB::DBException& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Could not read the clean-up's clock reference, taking the clock as right: %s",
                     messageOf(e).c_str());
    }
}

void QVPolicyD::storeClockReference(DB::Connection& conn, const Tick& tick) {
    const std::string value = std::to_string(tick.wall) + " " + std::to_string(tick.mono) + " " + bootId();
    auto update = conn.prepare("UPDATE QVPOLICYD SET QVP_VALUE = :1 WHERE QVP_KEY = :2");
    update->bindString(value.c_str());
    update->bindString(CLOCK_REFERENCE_KEY);
    update->execute();
    if (update->affectedRows() > 0) return;
    auto insert = conn.prepare("INSERT INTO QVPOLICYD (QVP_KEY, QVP_VALUE) VALUES (:1, :2)");
    insert->bindString(CLOCK_REFERENCE_KEY);
    insert->bindString(value.c_str());
    insert->execute();
}

void QVPolicyD::createSchema(DB::Connection& conn) {
    for (const CreateStep& step : CREATE_STEPS) {
        try {
            conn.exec(step.sql);
        } catch (const DB::DBException& e) {
            const std::string message = std::string(step.text) + ": " + messageOf(e);
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, message);
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, step.sql);
            throw std::runtime_error(message);
        }
    }
}

void QVPolicyD::upgradeSchema(DB::Connection& conn, int32_t& version) {
    if (version != 1 && version != 2) return;
    auto step = [&](const char* const(&statements)[2], int32_t next) {
        try {
            conn.begin();
            for (const char* sql : statements) conn.exec(sql);
            conn.commit();
        } catch (const DB::DBException& e) {
            // The open transaction is rolled back when the connection goes.
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Cannot update database: %s",
                         messageOf(e).c_str());
            throw std::runtime_error(messageOf(e));
        }
        version = next;
    };
    if (version == 1) step(UPGRADE_TO_2, 2);
    step(UPGRADE_TO_3, 3);
    readVersion(conn, version);
}

namespace {

// One row's first column of a passthrough query, empty when there is none.
std::string firstValue(DB::Connection& conn, const char* driver, const std::string& sql, const char* column) {
    auto stmt = conn.prepare_passthrough(driver, sql.c_str(), 0);
    stmt->execute();
    DB::Row* row = stmt->fetchRow();
    const char* value = row ? row->string(column) : nullptr;
    return value ? value : "";
}

// The right a refusal names, for the line that says what to grant.
std::string refusalOf(const DB::DBException& e, const char* right) {
    const std::string message = messageOf(e);
    if (message.find("command denied") != std::string::npos)
        return message + " (grant the daemon's database account " + right + " on the database)";
    return message;
}

}  // namespace

bool QVPolicyD::binaryNames(DB::Connection& conn, std::string& why) {
    if ((*cfg)["db_driver"] != "mysql") return true;
    // MariaDB's default collations fold case and accents, so that
    // "anna@strasse.test" would be the row of "anna@straße.test", and its
    // "_bin" ones pad with blanks, so that "pad@x.test " would be the row of
    // "pad@x.test". Names compare byte for byte, as SQLite compares them; a
    // binary collation only tells apart rows a folding one joined, so the
    // unique indexes hold. The column keeps its character set.
    struct Column {
        const char* table;
        const char* column;
        const char* type;
    };
    const Column columns[] = {{"USERS", "U_USER", "VARCHAR(255)"}, {"QVPOLICYD", "QVP_KEY", "VARCHAR(64)"}};
    for (const Column& c : columns) {
        const std::string where = std::string("WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '") +
                                  c.table + "' AND COLUMN_NAME = '" + c.column + "'";
        const std::string charset = firstValue(
            conn, "mysql", "SELECT CHARACTER_SET_NAME AS V FROM information_schema.COLUMNS " + where, "V");
        if (charset.empty()) continue;
        const std::string collation = firstValue(
            conn, "mysql", "SELECT COLLATION_NAME AS V FROM information_schema.COLUMNS " + where, "V");
        // MariaDB names its binary collation without padding "_nopad_bin";
        // MySQL's "_bin" of utf8mb4 pads, its "utf8mb4_0900_bin" does not.
        std::string target;
        for (const std::string& candidate : {charset + "_nopad_bin", charset + "_0900_bin"}) {
            if (!firstValue(conn, "mysql",
                            "SELECT COLLATION_NAME AS V FROM information_schema.COLLATIONS WHERE "
                            "COLLATION_NAME = '" +
                                candidate + "'",
                            "V")
                     .empty()) {
                target = candidate;
                break;
            }
        }
        if (target.empty()) target = charset + "_bin";
        if (collation == target) continue;
        // The names come from the server's own catalogue, not from a peer.
        const std::string alter = std::string("ALTER TABLE ") + c.table + " MODIFY " + c.column + " " +
                                  c.type + " CHARACTER SET " + charset + " COLLATE " + target + " NOT NULL";
        try {
            conn.prepare_passthrough("mysql", alter.c_str(), 0)->execute();
        } catch (const DB::DBException& e) {
            why = StringUtil::sprintf("%s.%s still compares names by %s (not byte for byte): %s", c.table,
                                      c.column, collation.c_str(), refusalOf(e, "ALTER").c_str());
            return false;
        }
        QV_LOG_NOPOS(Log::NOTICE, Log::Category::Default, "%s.%s now compares names byte for byte (was %s)",
                     c.table, c.column, collation.c_str());
    }
    return true;
}

bool QVPolicyD::timeIndex(DB::Connection& conn, std::string& why) {
    const bool sqlite = (*cfg)["db_driver"] == "sqlite";
    const std::string found =
        sqlite ? firstValue(conn, "sqlite",
                            "SELECT name AS V FROM sqlite_master WHERE type = 'index' AND name = 'S_TS_IDX'",
                            "V")
               : firstValue(conn, "mysql",
                            "SELECT INDEX_NAME AS V FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                            "DATABASE() AND TABLE_NAME = 'STATS' AND INDEX_NAME = 'S_TS_IDX'",
                            "V");
    if (!found.empty()) return true;
    try {
        conn.exec("CREATE INDEX S_TS_IDX ON STATS(S_TS)");
    } catch (const DB::DBException& e) {
        why = "STATS has no index on S_TS, so the minute's clean-up reads the whole table: " +
              refusalOf(e, "INDEX");
        return false;
    }
    QV_LOG_NOPOS(Log::NOTICE, Log::Category::Default, "Made the index S_TS_IDX on STATS(S_TS)");
    return true;
}

bool QVPolicyD::migrate(DB::Connection& conn) {
    if (_migrated) return true;
    std::string why;
    bool done = false;
    try {
        if (_refusalLogged && (*cfg)["db_driver"] == "mysql") {
            // MariaDB keeps a connection's rights on the database as they
            // were at its last USE: without it a grant made since the
            // refusal would wait for the connection's end.
            std::string name = (*cfg)["db_name"];
            for (size_t at = name.find('`'); at != std::string::npos; at = name.find('`', at + 2))
                name.insert(at, "`");
            conn.prepare_passthrough("mysql", ("USE `" + name + "`").c_str(), 0)->execute();
        }
        done = binaryNames(conn, why);
        std::string index;
        if (!timeIndex(conn, index)) {
            why += (why.empty() ? "" : "; ") + index;
            done = false;
        }
    } catch (const DB::DBException& e) {
        why = "Could not check the tables for changes of this version: " + messageOf(e);
    }
    if (done) {
        _migrated = true;
        return true;
    }
    QV_LOG_NOPOS(_refusalLogged ? Log::DEBUG : Log::WARNING, Log::Category::Default,
                 "%s -> the daemon works without it and tries again every minute", why.c_str());
    _refusalLogged = true;
    return false;
}

void QVPolicyD::start(EventLoop& loop, double seconds, double firstRetry) {
    _loop = &loop;
    if (!_open) {
        // Served meanwhile with temporary answers: the connections find no
        // pool.
        _retryDelay = FIRST_RETRY_SECONDS;
        retryTimer = WatcherPtr<EventWatcherTimer>(loop.watchTimer(firstRetry, [this](int) { retryOpen(); }));
    }
    try {
        // What an earlier worker left there is newer than the supervisor's.
        DB::Connection conn = DbPool::getConnection();
        loadClockReference(conn);
    } catch (const std::exception&) {
        if (!_saneTick) _saneTick = Tick{now(), monotonicNow()};
    }
    expiryTimer = WatcherPtr<EventWatcherTimer>(loop.watchTimer(
        0,
        [this](int) {
            try {
                DB::Connection conn = DbPool::getConnection();
                if (!expireBatch(conn, EXPIRE_BATCH)) expiryTimer->set(0);
            } catch (const std::exception& e) {
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "DBCleanup failed, retrying at the next run: %s", e.what());
            }
        },
        false));
    expiryTimer->stop();
    cleanupTimer = WatcherPtr<EventWatcherTimer>(loop.watchTimer(
        seconds,
        [this](int) {
            if (!_open) return;
            try {
                DB::Connection conn = DbPool::getConnection();
                migrate(conn);
                startCleanup(conn);
                // The deletions go in batches between the loop's other work,
                // so no answer waits for the whole table.
                if (!_expiry.empty()) expiryTimer->set(0);
                // Windows free up and accounts come and go.
                refreshSubmitMap(conn, true);
            } catch (const std::exception& e) {
                // Old buckets only cost space: the next tick tries again.
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "DBCleanup failed, retrying at the next run: %s", e.what());
            }
        },
        true));
}

void QVPolicyD::retryOpen() {
    try {
        openDatabase();
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "%s -> postfix gets temporary answers; trying again in %.0f s", e.what(), _retryDelay);
        retryTimer->set(_retryDelay);
        _retryDelay = std::min(_retryDelay * 2, LAST_RETRY_SECONDS);
        return;
    }
    QV_LOG_NOPOS(Log::NOTICE, Log::Category::Default, "Database %s opened: postfix is served from it again",
                 (*cfg)["db_name"].c_str());
}

void QVPolicyD::stop() {
    _resendTimer.reset();
    _resendArmed = false;
    _loop = nullptr;
    cleanupTimer.reset();
    expiryTimer.reset();
    retryTimer.reset();
}

void QVPolicyD::setUserLimits(DB::Connection& conn, const std::string& user, int32_t interval1,
                              int32_t limit1, int32_t interval2, int32_t limit2) {
    if (!storableName(user)) throw std::invalid_argument("user name is empty or holds a control byte");
    try {
        const int32_t id = findUser(conn, user);
        if (id != -1) {
            auto stmt = conn.prepare(
                "UPDATE USERS SET U_LIMIT_1_INTERVAL=:1, U_LIMIT_1_LIMIT=:2, U_LIMIT_2_INTERVAL=:3, "
                "U_LIMIT_2_LIMIT=:4 WHERE U_ID=:5 ");
            stmt->bindInt32(&interval1);
            stmt->bindInt32(&limit1);
            stmt->bindInt32(&interval2);
            stmt->bindInt32(&limit2);
            stmt->bindInt32(&id);
            stmt->execute();
        } else {
            auto stmt = conn.prepare(
                "INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, "
                "U_LIMIT_2_LIMIT) VALUES (:1, :2, :3, :4, :5)");
            bindName(*stmt, user);
            stmt->bindInt32(&interval1);
            stmt->bindInt32(&limit1);
            stmt->bindInt32(&interval2);
            stmt->bindInt32(&limit2);
            stmt->execute();
        }
    } catch (const DB::DBException& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, messageOf(e));
        throw std::runtime_error(messageOf(e));
    }
}

std::vector<UserStats> QVPolicyD::getUserStats(DB::Connection& conn, const std::string& user) {
    std::vector<UserStats> entries;
    try {
        auto stmt = conn.prepare(
            "SELECT U_USER,        U_LIMIT_1_INTERVAL,        U_LIMIT_1_LIMIT,        U_LIMIT_2_INTERVAL,    "
            "  "
            "  U_LIMIT_2_LIMIT,        COALESCE(SUM(S_COUNT), 0) AS CHECKSUM FROM USERS          LEFT JOIN "
            "STATS ON U_ID = S_USERID WHERE U_USER = :1 GROUP BY U_ID ");
        bindName(*stmt, user);
        stmt->execute();
        while (DB::Row* row = stmt->fetchRow()) {
            UserStats entry;
            const char* name = row->string("U_USER");
            entry.user = name ? name : "";
            entry.interval1 = row->int32("U_LIMIT_1_INTERVAL");
            entry.limit1 = row->int32("U_LIMIT_1_LIMIT");
            entry.interval2 = row->int32("U_LIMIT_2_INTERVAL");
            entry.limit2 = row->int32("U_LIMIT_2_LIMIT");
            entry.sum = row->int64("CHECKSUM");
            entries.push_back(std::move(entry));
        }
    } catch (const DB::DBException& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, messageOf(e));
    }
    return entries;
}

void QVPolicyD::removeUser(DB::Connection& conn, const std::string& user) {
    try {
        const int32_t id = findUser(conn, user);
        if (id == -1) return;
        for (const char* sql : {"DELETE FROM USERS WHERE U_ID=:1", "DELETE FROM STATS WHERE S_USERID = :1"}) {
            auto stmt = conn.prepare(sql);
            stmt->bindInt32(&id);
            stmt->execute();
        }
    } catch (const DB::DBException& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, messageOf(e));
        throw std::runtime_error(messageOf(e));
    }
}

void QVPolicyD::startCleanup(DB::Connection& conn) {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "DBCleanup triggered");
    _expiry.clear();
    if (!_saneTick) loadClockReference(conn);
    const int64_t wall = now();
    const int64_t mono = monotonicNow();
    // A wall clock far ahead of the monotonic one since the last sane run
    // was stepped forward: deleting would erase counts that are still
    // current once the step is undone. One far behind was stepped back:
    // moving the buckets ahead of it into its present would date them into
    // the past once the step is undone, and give the limit again. The
    // reference stays at the last sane run, so a step that outlasts a tick
    // is still seen as one.
    bool deleting = true;
    bool moving = true;
    const int64_t offset = (wall - _saneTick->wall) - (mono - _saneTick->mono);
    const bool stepped = offset > MAX_CLOCK_STEP || offset < -MAX_CLOCK_STEP;
    if (stepped) {
        const bool ahead = offset > 0;
        if (!_steppedSince) {
            if (ahead)
                QV_LOG_NOPOS(
                    Log::WARNING, Log::Category::Default,
                    "Wall clock runs %lld s ahead of the last clean-up -> no counts deleted while it "
                    "stays ahead",
                    (long long)offset);
            else
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "Wall clock runs %lld s behind the last clean-up -> no counts moved while it "
                             "stays behind",
                             (long long)-offset);
            _steppedSince = mono;
        }
        if (mono - *_steppedSince >= ACCEPT_CLOCK_STEP_AFTER) {
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Wall clock stayed %lld s %s for %lld s -> taken as the right time",
                         (long long)(ahead ? offset : -offset), ahead ? "ahead" : "behind",
                         (long long)(mono - *_steppedSince));
            _steppedSince.reset();
        } else {
            deleting = !ahead;
            moving = ahead;
        }
    } else if (_steppedSince) {
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default,
                     "Wall clock back in step -> old counts deleted again");
        _steppedSince.reset();
    }
    if (deleting && moving) {
        _saneTick = Tick{wall, mono};
        try {
            storeClockReference(conn, *_saneTick);
        } catch (const DB::DBException& e) {
            // Kept in memory; a restart before the next store starts from
            // an older reference, which only holds the clean-up longer.
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Could not store the clean-up's clock reference: %s", messageOf(e).c_str());
        }
    }
    // The rejections, the moves and the list of users to expire in one
    // transaction; the deletions follow in batches (expireBatch).
    try {
        inTransaction(conn, [&] { cleanupInTransaction(conn, moving, deleting); });
        _rejected.clear();
    } catch (const DB::DBException& e) {
        _expiry.clear();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, messageOf(e));
        throw std::runtime_error(messageOf(e));
    }
}

void QVPolicyD::cleanupStats(DB::Connection& conn) {
    startCleanup(conn);
    while (!expireBatch(conn, EXPIRE_BATCH)) {
    }
}

bool QVPolicyD::expireBatch(DB::Connection& conn, size_t users) {
    if (_expiry.empty()) return true;
    const long at = long(_expiryAt);
    try {
        inTransaction(conn, [&] {
            // Each user's own rows by the primary key, against the windows
            // as they are now: a row another user's short window would let
            // go is never read for it, whatever the table's size.
            for (size_t n = 0; n < users && _expiryNext < _expiry.size(); ++n, ++_expiryNext) {
                const int32_t id = _expiry[_expiryNext];
                auto stmt = conn.prepare(
                    "DELETE FROM STATS WHERE S_USERID = :1 AND S_TS < :2 - 60 * (SELECT "
                    "IF(U_LIMIT_1_INTERVAL > "
                    "U_LIMIT_2_INTERVAL, U_LIMIT_1_INTERVAL, U_LIMIT_2_INTERVAL) FROM USERS WHERE U_ID = "
                    ":3)");
                stmt->bindInt32(&id);
                stmt->bindInt64(&at);
                stmt->bindInt32(&id);
                stmt->execute();
            }
        });
    } catch (const DB::DBException& e) {
        // The rest waits for the next tick, which lists the users again.
        _expiry.clear();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, messageOf(e));
        throw std::runtime_error(messageOf(e));
    }
    if (_expiryNext < _expiry.size()) return false;
    _expiry.clear();
    return true;
}

void QVPolicyD::cleanupInTransaction(DB::Connection& conn, bool moving, bool deleting) {
    flushRejected(conn);
    const int64_t t = now();
    if (moving) moveFutureBuckets(conn, t);
    if (!deleting) return;
    // The larger window decides: buckets one of the pairs still counts stay.
    // Users whose windows are all 0 or less lose every bucket.
    _expiryAt = t;
    _expiryNext = 0;
    auto stmt = conn.prepare("SELECT U_ID FROM USERS ORDER BY U_ID");
    stmt->execute();
    while (DB::Row* row = stmt->fetchRow()) _expiry.push_back(row->int32("U_ID"));
}

void QVPolicyD::flushRejected(DB::Connection& conn) {
    if (_rejected.empty()) return;
    for (const auto& entry : _rejected) {
        const int32_t id = entry.first;
        const long added = long(entry.second);
        auto stmt = conn.prepare("UPDATE USERS SET U_REJECTED_COUNT = U_REJECTED_COUNT + :1 WHERE U_ID = :2");
        stmt->bindInt64(&added);
        stmt->bindInt32(&id);
        stmt->execute();
    }
}

void QVPolicyD::moveFutureBuckets(DB::Connection& conn, int64_t now) {
    struct Future {
        int32_t id;
        int64_t width;
        int64_t count;
    };
    std::vector<Future> found;
    {
        const long after = long(now);
        auto stmt = conn.prepare(
            "SELECT S_USERID, U_LIMIT_1_INTERVAL, U_LIMIT_2_INTERVAL, SUM(S_COUNT) AS FUTURE FROM STATS "
            "INNER "
            "JOIN USERS ON U_ID = S_USERID WHERE S_TS > :1 GROUP BY S_USERID, U_LIMIT_1_INTERVAL, "
            "U_LIMIT_2_INTERVAL");
        stmt->bindInt64(&after);
        stmt->execute();
        while (DB::Row* row = stmt->fetchRow()) {
            const int64_t i1 = row->int32("U_LIMIT_1_INTERVAL");
            const int64_t i2 = row->int32("U_LIMIT_2_INTERVAL");
            found.push_back(
                {row->int32("S_USERID"), std::max<int64_t>(1, std::min(i1, i2)) * 60, row->int64("FUTURE")});
        }
    }
    for (const Future& f : found) {
        if (f.count <= 0) continue;
        // After a step back the clock's buckets lie ahead of it and would
        // count for as long as the step: their mails count in the current
        // bucket.
        const long bucket = long(now - now % f.width);
        moveInTransaction(conn, f.id, long(now), bucket, long(f.count));
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default,
                     "%lld mails counted ahead of the clock moved to bucket %ld", (long long)f.count, bucket);
    }
}

void QVPolicyD::moveInTransaction(DB::Connection& conn, int32_t id, long after, long bucket, long moved) {
    auto run = [&](const char* sql, bool withCount) {
        auto stmt = conn.prepare(sql);
        if (withCount) stmt->bindInt64(&moved);
        stmt->bindInt32(&id);
        stmt->bindInt64(withCount ? &bucket : &after);
        stmt->execute();
        return stmt->affectedRows();
    };
    run("DELETE FROM STATS WHERE S_USERID=:1 AND S_TS > :2", false);
    if (run("UPDATE STATS SET S_COUNT = S_COUNT + :1 WHERE S_USERID = :2 AND S_TS = :3", true) == 0)
        run("INSERT INTO STATS (S_COUNT, S_USERID, S_TS, S_COUNT_REJECTED) VALUES (:1, :2, :3, 0)", true);
}

int QVPolicyD::dumpDatabase(DB::Connection& conn) {
    int32_t version = -1;
    bool found;
    try {
        found = readVersion(conn, version);
    } catch (const DB::DBException& e) {
        if (messageOf(e) != "no such table: QVPOLICYD") throw;
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Database not initialized");
        return 64;
    }
    if (!found) {
        fprintf(stderr, "Error: failed to read database revision -> unable to dump!\n");
        return 65;
    }
    if (version != 3) {
        fprintf(stderr, "Error: invalid database revision (%d) -> unable to dump!\n", int(version));
        return 65;
    }
    // What the clean-up would leave, read without running it: a dump that
    // wrote would hold the write lock the worker's checks wait for. Read a
    // few users at a time, each batch its own short read: SQLite's read lock
    // lasts while a statement is open, and one read over every bucket would
    // keep the worker's commits out past their wait. Between batches a
    // waiting commit goes first (the dump then waits for it).
    setBusyTimeout(conn, 60000);
    const long at = long(now());
    std::vector<std::pair<std::string, std::string>> lines;
    int32_t after = 0;
    for (bool more = true; more;) {
        auto stmt = conn.prepare(
            "SELECT U_ID, U_USER,   U_LIMIT_1_INTERVAL,   U_LIMIT_1_LIMIT,   U_LIMIT_2_INTERVAL,   "
            "U_LIMIT_2_LIMIT,   COALESCE(SUM(S_COUNT), 0) AS SUMCOUNT,   U_SEND_STATUS, U_REJECTED_COUNT "
            "FROM "
            "USERS   LEFT JOIN STATS "
            "ON (U_ID = S_USERID AND S_TS >= :1 - 60 * IF(U_LIMIT_1_INTERVAL > U_LIMIT_2_INTERVAL, "
            "U_LIMIT_1_INTERVAL, U_LIMIT_2_INTERVAL)) WHERE U_ID > :2 GROUP BY U_ID ORDER BY U_ID LIMIT 10");
        stmt->bindInt64(&at);
        stmt->bindInt32(&after);
        stmt->execute();
        more = false;
        while (DB::Row* row = stmt->fetchRow()) {
            more = true;
            after = row->int32("U_ID");
            const char* user = row->string("U_USER");
            // Rows stored before control bytes were refused must not forge rows.
            const std::string name = Log::escape(user ? user : "", true);
            lines.emplace_back(
                user ? user : "",
                StringUtil::sprintf("%s\t%d\t%d\t%d\t%d\t%" PRIu64 "\t%s\t%" PRIu64 "\n", name.c_str(),
                                    int(row->int32("U_LIMIT_1_INTERVAL")), int(row->int32("U_LIMIT_1_LIMIT")),
                                    int(row->int32("U_LIMIT_2_INTERVAL")), int(row->int32("U_LIMIT_2_LIMIT")),
                                    row->uint64("SUMCOUNT"), row->int32("U_SEND_STATUS") == 1 ? "yes" : "no",
                                    row->uint64("U_REJECTED_COUNT")));
        }
    }
    // By name, as the database compares them; every row was read before the
    // first is printed, so a reader that stops the output holds no lock.
    std::sort(lines.begin(), lines.end());
    printf("# User\tInterval_1\tLimit_1\tInterval_2\tLimit_2\tMails\tBlocked\tRejected_Mails\n");
    fflush(stdout);
    for (const auto& line : lines) {
        fputs(line.second.c_str(), stdout);
        fflush(stdout);
    }
    return 0;
}
