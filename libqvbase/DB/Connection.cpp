/*
 * Gives C++ code a counted handle on a DB_CONN. Constructors and assignment add to the count kept
 * in the connection itself, and drop() takes one off, so the handle that brings it to zero does
 * the cleanup. The two prepare methods turn SQL into Statement objects, and exec() builds on
 * prepare() for one-off statements. Where preparing, escaping or a transaction step fails, the C
 * layer's null or non-zero result becomes a DBException with the connection's error text.
 */
#include "DB/Connection.h"

#include "DB/DBException.h"
#include "DB/MariadbDriver.h"
#include "DB/Pool.h"
#include "DB/Statement.h"
#include "DB/dbSecrets.h"

#include <cstdlib>
#include <exception>
#include <string>

namespace DB {

namespace {
// The error text is masked as well as the SQL, since a server's message can quote part of the
// failing statement.
[[noreturn]] void throwConnError(DB_CONN* conn, const std::string& sql,
                                 const char* const* secrets = nullptr) {
    std::string message = maskSecrets(db_error(conn), secrets);
    throwDBException(DBException(message, maskSecrets(sql.c_str(), secrets)));
}
}  // namespace

Connection::Connection() : _conn(nullptr), _pool(nullptr) {}

Connection::Connection(DB_CONN* conn) : Connection(conn, nullptr) {}

// The new reference is added to the count already there, and drop() later takes off exactly one,
// so every non-empty handle stays balanced.
Connection::Connection(DB_CONN* conn, Pool* pool) : _conn(conn), _pool(pool) {
    if (_conn) _conn->references++;
}

Connection::Connection(const Connection& other) : Connection(other._conn, other._pool) {}

Connection& Connection::operator=(const Connection& other) {
    // Taking the new reference first keeps a shared connection open when
    // both handles refer to it (self-assignment included).
    if (other._conn) other._conn->references++;
    // Both fields are read before drop(), because other may be this same handle and drop() nulls
    // its members. Self-assignment with a count of 1 goes to 2 and back to 1, so nothing is
    // closed.
    DB_CONN* conn = other._conn;
    Pool* pool = other._pool;
    drop();
    _conn = conn;
    _pool = pool;
    return *this;
}

Connection::~Connection() {
    drop();
}

// Drops this handle's reference; the last one finishes what is still open,
// rolls back a running transaction, and closes or returns the connection.
// Never throws.
void Connection::drop() {
    // The handle is emptied before any work starts, so a second drop() finds null and returns.
    DB_CONN* conn = _conn;
    Pool* pool = _pool;
    _conn = nullptr;
    _pool = nullptr;
    // With two handles the first drop takes the count from 2 to 1 and stops here; the second
    // reaches 0 and goes on.
    if (!conn || --conn->references > 0) return;
    DB_DRV* drv = conn->driver;
    if (conn->open_count > 0) {
        db_drv_log(drv, "ERROR: Releasing db connection, but still have open statements");
        // The tail is read afresh on each pass, so the loop ends once db_finish has taken the last
        // statement off the list. The log line is built first, while the statement still exists.
        while (conn->open_last) {
            DB_STMT* stmt = conn->open_last->stmt;
            std::string line = "       aborting SQL: '" + shownSql(stmt) + "'";
            db_drv_log(drv, line.c_str());
            db_finish(stmt);
        }
    }
    // A pooled connection must not reach its next user inside this transaction.
    if (conn->in_transaction) {
        db_drv_log(
            drv, "ERROR: Releasing db connection, but still have running transaction (-> forcing ROLLBACK)");
        db_rollback(conn);
    }
    if (!pool) {
        db_disconnect(conn);
        return;
    }
    // A failed return is logged rather than thrown, because this also runs from the destructor.
    if (db_pool_release_connection(pool->handle(), conn) != 0) {
        const char* error = db_drv_error(drv);
        db_drv_log(drv, error ? error : "Error while releasing connection to pool");
    }
}

void Connection::log(const char* text) {
    if (_conn) db_drv_log(_conn->driver, text);
}

const char* Connection::getServerInfo() {
    return db_get_server_info(_conn);
}

unsigned long Connection::getServerInfoInt() {
    return db_get_server_info_int(_conn);
}

DB_STATS* Connection::getStats(DB_STATS* stats) {
    return db_get_stats(_conn, stats);
}

int Connection::getPoolID() {
    return db_conn_get_pool_id(_conn);
}

uint64_t Connection::lastInsertId() {
    return db_last_insert_id(_conn);
}

std::unique_ptr<Statement> Connection::prepare(const char* sql) {
    DB_STMT* stmt = db_prepare(_conn, sql);
    // A null sql becomes "" here, as a std::string cannot be built from a null pointer.
    if (!stmt) throwConnError(_conn, sql ? sql : "");
    return std::make_unique<Statement>(stmt, *this);
}

std::unique_ptr<Statement> Connection::prepare_passthrough(const char* driver, const char* sql, short count,
                                                           const std::vector<std::string>& secrets) {
    // These pointers borrow from the caller's strings, so the list is valid just for this call.
    // Secrets {"", "abc"} give {"abc", null}; {""} leaves the terminator alone, size 1, and null
    // is passed instead.
    std::vector<const char*> list;
    for (const std::string& s : secrets)
        if (!s.empty()) list.push_back(s.c_str());
    list.push_back(nullptr);
    const char* const* masked = list.size() > 1 ? list.data() : nullptr;
    DB_STMT* stmt = db_prepare_passthrough_secret(_conn, driver, sql, count, masked);
    if (!stmt) throwConnError(_conn, sql ? sql : "", masked);
    return std::make_unique<Statement>(stmt, *this);
}

std::string Connection::escape(const std::string& text) {
    // The result is a malloc'd buffer that must be freed here once it is copied.
    char* escaped = db_escape_string(_conn, text.data(), text.size());
    if (!escaped) {
        const char* why = _conn ? db_error(_conn) : nullptr;
        throwDBException(DBException(why ? why : "cannot escape a text", nullptr));
    }
    std::string result(escaped);
    std::free(escaped);
    return result;
}

std::vector<std::string> Connection::characters(const std::string& text) {
    std::vector<size_t> lengths;
    // The table's address identifies the driver, which matters because characterLengths belongs to
    // that driver alone.
    if (!_conn || _conn->driver != &drv_mariadb)
        throwDBException(DBException("the driver has no character sets of its own", nullptr));
    if (Mariadb::characterLengths(_conn, text.data(), text.size(), lengths) != 0) {
        const char* why = db_error(_conn);
        throwDBException(DBException(why ? why : "cannot read a text's characters", nullptr));
    }
    std::vector<std::string> out;
    out.reserve(lengths.size());
    // Lengths count bytes: "aé" in UTF-8 has lengths 1 and 2, cut at offsets 0 and 1.
    size_t at = 0;
    for (size_t n : lengths) {
        out.push_back(text.substr(at, n));
        at += n;
    }
    return out;
}

void Connection::exec(const char* sql) {
    // The count is changed before execute() runs; the "mysql" column getters read a negative count
    // as a plain query.
    std::unique_ptr<Statement> stmt = prepare(sql);
    // Nothing to bind: not worth a place in the cache.
    if (stmt->handle()->placeholder_count == 0) stmt->handle()->placeholder_count = -1;
    stmt->execute();
}

void Connection::begin() {
    if (db_begin(_conn) != 0) throwConnError(_conn, "[BEGIN]");
}

void Connection::commit() {
    if (db_commit(_conn) != 0) throwConnError(_conn, "[COMMIT]");
}

void Connection::rollback() {
    if (db_rollback(_conn) != 0) throwConnError(_conn, "[ROLLBACK]");
}

}  // namespace DB
