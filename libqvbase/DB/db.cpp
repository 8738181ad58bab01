// The flat database interface: connections, the statement cache, statements,
// transactions and the error text.
#include "DB/db.h"

#include "DB/IntrusiveList.h"
#include "DB/MariadbDriver.h"
#include "DB/SqlWriter.h"
#include "DB/dbDriverError.h"
#include "DB/dbSecrets.h"
#include "DB/dbText.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// One switch for the whole process. While it is on, db_execute counts and stamps the start,
// db_finish adds up the times and db_disconnect logs the ranking.
int db_profiling = 0;

namespace {

using DB::copyText;

// In bytes. It bounds what db_error_printf stores; db_error_printf_append may grow the text beyond
// it.
constexpr size_t errorLimit = 255;

// Frees the texts but not the record. The record comes from calloc, so this also works when only
// some texts were copied: free ignores null.
void freeConnTexts(DB_CONN* conn) {
    std::free(conn->host);
    std::free(conn->database);
    std::free(conn->user);
    std::free(conn->password);
    std::free(conn->options);
    std::free(conn->error);
}

// Unlinks and frees a statement entry.
void dropEntry(DB_STMT_ENTRY*& first, DB_STMT_ENTRY*& last, DB_STMT_ENTRY* e) {
    // Only the list entry goes; the statement it points to stays. Callers that walk on must read
    // e->next before this.
    DB::listUnlink(first, last, e);
    std::free(e);
}

const EVP_MD* md5() {
    // Fetched once: an implicit fetch per digest costs more than the digest.
    static const EVP_MD* md = [] {
        // EVP_md5() stands in when the fetch yields nothing, so the result is usable either way.
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? fetched : EVP_md5();
    }();
    return md;
}

void digestOf(const char* text, uint8_t out[16]) {
    unsigned len = 0;
    // A failed digest becomes all zeros, the mark isCached reads as "not cached", so db_finish
    // deletes such a statement instead of keeping it.
    if (EVP_Digest(text, std::strlen(text), out, &len, md5(), nullptr) != 1 || len != 16)
        std::memset(out, 0, 16);
}

char** copySecrets(const char* const* secrets, bool& failed) {
    // No list is not a failure: the result is null and failed stays as it was. Callers must
    // therefore test failed, not the returned pointer.
    if (!secrets) return nullptr;
    size_t n = 0;
    while (secrets[n]) ++n;
    // The list ends with a null pointer. The extra zeroed slot gives the copy the same end: two
    // secrets take three slots.
    auto** copy = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    if (!copy) {
        failed = true;
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) copy[i] = copyText(secrets[i], failed);
    return copy;
}

void freeSecrets(char** secrets) {
    if (!secrets) return;
    for (char** s = secrets; *s; ++s) std::free(*s);
    std::free(secrets);
}

// Frees memory only. The driver's part must be released and the list entries removed before,
// because nothing can reach the statement afterwards.
void freeStmtMemory(DB_STMT* stmt) {
    std::free(stmt->sql);
    std::free(stmt->order);
    freeSecrets(stmt->secrets);
    std::free(stmt);
}

// The least recently used idle cached statement with this digest, or none.
// It becomes the most recently used.
DB_STMT* takeCached(DB_CONN* conn, const uint8_t digest[16]) {
    // Busy entries are passed over, so preparing the same SQL again while the first statement is
    // in use leads to a second statement with the same digest.
    for (DB_STMT_ENTRY* e = conn->cached_first; e; e = e->next)
        if (!e->stmt->busy && std::memcmp(e->stmt->digest, digest, 16) == 0) {
            // The list is ordered by use, oldest first. Moving the entry to the end is what keeps
            // makeRoom from closing a statement that was just wanted.
            DB::listUnlink(conn->cached_first, conn->cached_last, e);
            DB::listAppend(conn->cached_first, conn->cached_last, e);
            return e->stmt;
        }
    return nullptr;
}

bool isCached(const DB_STMT* stmt) {
    // Records from newStmt start with a zeroed digest, so a statement counts as uncached until
    // db_prepare or the passthrough variant copies a digest in.
    static const uint8_t none[16] = {};
    return std::memcmp(stmt->digest, none, 16) != 0;
}

// Closes idle statements, least recently used first, until one more fits
// under the connection's bound. Statements handed out are never closed: the
// cache stays above the bound while more than that are in use.
void makeRoom(DB_CONN* conn) {
    if (conn->cached_count < conn->cache_limit) return;
    // Logged once per connection, since a full cache would otherwise write this line at each
    // further prepare.
    if (!conn->cache_limit_logged) {
        conn->cache_limit_logged = 1;
        char line[128];
        std::snprintf(line, sizeof line,
                      "Statement cache full (%i statements): closing the least recently used ones",
                      int(conn->cache_limit));
        db_drv_log(conn->driver, line);
    }
    DB_STMT_ENTRY* e = conn->cached_first;
    // With a limit of 100 and 100 cached, closing one idle statement leaves 99 and ends the loop.
    // After the limit is lowered to 10, the same loop closes idle ones until 9 are left.
    while (e && conn->cached_count >= conn->cache_limit) {
        // Read now, because db_stmt_delete frees the entry e itself.
        DB_STMT_ENTRY* next = e->next;
        if (!e->stmt->busy) db_stmt_delete(e->stmt);
        e = next;
    }
}

// Marks the statement busy and appends it to the open list; none when the
// entry cannot be had (the statement stays as it was).
DB_STMT* handOut(DB_CONN* conn, DB_STMT* stmt) {
    auto* e = static_cast<DB_STMT_ENTRY*>(std::calloc(1, sizeof(DB_STMT_ENTRY)));
    if (!e) {
        db_error_printf(conn, "malloc(%i) failed: %s", int(sizeof(DB_STMT_ENTRY)), std::strerror(errno));
        return nullptr;
    }
    e->stmt = stmt;
    // The open list, open_count and busy change together here, and db_finish takes all three back.
    // The transaction commands refuse to run while open_count is above zero, so a statement left
    // unfinished blocks them.
    DB::listAppend(conn->open_first, conn->open_last, e);
    conn->open_count++;
    stmt->busy = 1;
    return stmt;
}

int cacheAdd(DB_CONN* conn, DB_STMT* stmt) {
    auto* e = static_cast<DB_STMT_ENTRY*>(std::calloc(1, sizeof(DB_STMT_ENTRY)));
    if (!e) {
        db_error_printf(conn, "malloc(%i) failed: %s", int(sizeof(DB_STMT_ENTRY)), std::strerror(errno));
        return -1;
    }
    e->stmt = stmt;
    // Joins at the end, as the most recently used. On the failure above nothing was linked and the
    // statement still belongs to the caller.
    DB::listAppend(conn->cached_first, conn->cached_last, e);
    conn->cached_count++;
    return 0;
}

DB_STMT* newStmt(DB_CONN* conn) {
    // The zeroed record is idle, has no secrets and no digest; the caller fills in the SQL, the
    // counts and, for a cached statement, the digest.
    auto* stmt = static_cast<DB_STMT*>(std::calloc(1, sizeof(DB_STMT)));
    if (!stmt) {
        db_error_printf(conn, "Can't create SQL statement object: %s", std::strerror(errno));
        return nullptr;
    }
    stmt->conn = conn;
    stmt->col_count = -1;
    return stmt;
}

// Driver prepare, cache and hand-out of a new statement; none after a failure,
// with the statement gone.
DB_STMT* prepareNew(DB_CONN* conn, DB_STMT* stmt, bool cached) {
    // Room first: the server counts the new statement as soon as it is prepared.
    if (cached) makeRoom(conn);
    int rc;
    {
        // While the scope lives, db_error_printf masks these secrets in whatever error the driver
        // sets. The inner block ends it before db_stmt_delete can free the list it was given.
        DB::SecretScope scope(stmt->secrets);
        rc = conn->driver->prepare(stmt);
    }
    if (rc != 0) {
        db_stmt_delete(stmt);
        return nullptr;
    }
    // When the entry cannot be had, the statement is not in the cache yet, so db_stmt_delete finds
    // no entry and leaves cached_count alone.
    if (cached && cacheAdd(conn, stmt) != 0) {
        db_stmt_delete(stmt);
        return nullptr;
    }
    if (!handOut(conn, stmt)) {
        // A cached one stays idle in the cache; an uncached one has no other owner.
        if (!cached) db_stmt_delete(stmt);
        return nullptr;
    }
    return stmt;
}

std::string vformat(const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    // The first pass only measures. It works on a copy because vsnprintf uses up its argument list
    // and the second pass needs it again.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return {};
    // One byte more for the terminator vsnprintf writes, trimmed off below: for "abc" n is 3, the
    // buffer has 4 bytes and the result 3.
    std::string out(size_t(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, ap);
    out.resize(size_t(n));
    return out;
}

// Sets the refusal text of a transaction command with one line per open statement.
int refuseWithOpen(DB_CONN* conn, const char* message) {
    // Passed through "%s" so that a percent sign in the message is not read as a format. This call
    // replaces the old error text; the loop then adds to it.
    db_error_printf(conn, "%s", message);
    for (DB_STMT_ENTRY* e = conn->open_first; e; e = e->next)
        db_error_printf_append(conn, "\nSQL: %s", DB::shownSql(e->stmt).c_str());
    return -1;
}

void writeProfile(DB_CONN* conn) {
    DB_DRV* drv = conn->driver;
    if (!drv->logger) return;
    std::vector<DB_STMT*> ranked;
    for (DB_STMT_ENTRY* e = conn->cached_first; e; e = e->next)
        if (e->stmt->time_total > 0) ranked.push_back(e->stmt);
    // Only statements still in the cache are ranked; the times of closed or uncached ones are gone
    // with them. Equal times keep their cache order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const DB_STMT* a, const DB_STMT* b) { return a->time_total > b->time_total; });
    if (ranked.size() > 10) ranked.resize(10);
    drv->logger("TOP 10 SQLs:");
    int rank = 0;
    for (DB_STMT* stmt : ranked) {
        char line[512];
        // time_total is in microseconds, so 2500 prints as 2.5000 msec. Long SQL is cut to what
        // fits the line buffer.
        std::snprintf(line, sizeof line, "#%i: time=%0.4fmsec, SQL='%s'", ++rank,
                      double(float(stmt->time_total) / 1000.0f), DB::shownSql(stmt).c_str());
        drv->logger(line);
    }
}

uint64_t microsSince(const struct timeval& start) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // From 10 s 900000 us to 12 s 100000 us this is 2 * 1000000 - 800000 = 1200000. The
    // microsecond part may be negative, hence signed arithmetic.
    int64_t us = (int64_t(now.tv_sec) - start.tv_sec) * 1000000 + (now.tv_usec - start.tv_usec);
    // The wall clock can be set back between the two readings; the difference then counts as 0
    // instead of wrapping to a huge unsigned value.
    return us > 0 ? uint64_t(us) : 0;
}

}  // namespace

extern "C" {

DB_CONN* db_connect(DB_DRV* drv, const char* host, const char* database, const char* user,
                    const char* password, const char* options) {
    if (!drv) return nullptr;
    auto* conn = static_cast<DB_CONN*>(std::calloc(1, sizeof(DB_CONN)));
    if (!conn) {
        DB::setDriverError(drv, "Out of memory");
        return nullptr;
    }
    conn->driver = drv;
    conn->cache_limit = DB_CACHE_LIMIT_DEFAULT;
    bool failed = false;
    conn->host = copyText(host, failed);
    conn->database = copyText(database, failed);
    conn->user = copyText(user, failed);
    conn->password = copyText(password, failed);
    conn->options = copyText(options, failed);
    // The driver connects only when all texts were copied. The error it leaves in conn->error is
    // passed on below before freeConnTexts frees it.
    if (!failed && drv->connect(conn) == 0) return conn;
    // The reason stays with this thread: other threads connect on the same driver.
    if (failed)
        DB::setDriverError(drv, "Out of memory");
    else if (conn->error)
        DB::setDriverError(drv, conn->error);
    freeConnTexts(conn);
    std::free(conn);
    return nullptr;
}

void db_disconnect(DB_CONN* conn) {
    if (!conn) return;
    // Comes first, as the ranking reads the cached statements that are deleted next.
    if (db_profiling) writeProfile(conn);
    while (conn->cached_first) db_stmt_delete(conn->cached_first->stmt);
    // Open statements that were never cached die with the connection: nothing
    // can reach them afterwards.
    while (conn->open_first) {
        DB_STMT* stmt = conn->open_first->stmt;
        dropEntry(conn->open_first, conn->open_last, conn->open_first);
        conn->driver->free_stmt(stmt);
        freeStmtMemory(stmt);
    }
    conn->driver->disconnect(conn);
    freeConnTexts(conn);
    std::free(conn);
}

const char* db_get_server_info(DB_CONN* conn) {
    return conn ? conn->driver->server_info(conn) : nullptr;
}

unsigned long db_get_server_info_int(DB_CONN* conn) {
    return conn ? conn->driver->server_info_int(conn) : 0;
}

int32_t db_conn_get_pool_id(DB_CONN* conn) {
    return conn ? conn->pool_id : 0;
}

DB_STATS* db_get_stats(DB_CONN* conn, DB_STATS* stats) {
    if (!conn || !stats) return nullptr;
    // A cached statement in use is counted in both numbers: open counts statements handed out,
    // cached counts cache entries whether busy or idle.
    stats->open = conn->open_count;
    stats->cached = conn->cached_count;
    return stats;
}

uint64_t db_last_insert_id(DB_CONN* conn) {
    return conn ? conn->driver->last_insert_id(conn) : 0;
}

int db_begin(DB_CONN* conn) {
    // A driver without a begin entry reports success and in_transaction stays 0; endTransaction
    // treats a missing entry the same way.
    if (!conn->driver->begin) return 0;
    if (conn->in_transaction) {
        db_error_printf(conn, "A transaction is already running (BEGIN)");
        return -1;
    }
    if (conn->open_count > 0) return refuseWithOpen(conn, "Transaction requested, but still open statements");
    conn->in_transaction = 1;
    return conn->driver->begin(conn);
}

namespace {

// COMMIT or ROLLBACK: only inside a transaction and with no statement open.
int endTransaction(DB_CONN* conn, int (*end)(DB_CONN*), const char* name) {
    // Tested before the transaction flag: with a driver that lacks the command, COMMIT or ROLLBACK
    // succeeds even though no transaction was recorded.
    if (!end) return 0;
    if (!conn->in_transaction) {
        db_error_printf(conn, "No transaction running (%s)", name);
        return -1;
    }
    // The error text names the command and then lists the SQL of each open statement, so the
    // caller can see which one was not finished.
    if (conn->open_count > 0) {
        std::string message = std::string("No ") + name + " possible, still open statements";
        return refuseWithOpen(conn, message.c_str());
    }
    conn->in_transaction = 0;
    return end(conn);
}

}  // namespace

int db_commit(DB_CONN* conn) {
    return endTransaction(conn, conn->driver->commit, "COMMIT");
}

int db_rollback(DB_CONN* conn) {
    return endTransaction(conn, conn->driver->rollback, "ROLLBACK");
}

int db_cache_invalidate(DB_CONN* conn) {
    // Reaches busy and idle cached statements alike and removes none from the cache; what the call
    // does to each is up to the driver.
    if (conn && conn->driver->cache_invalidate)
        for (DB_STMT_ENTRY* e = conn->cached_first; e; e = e->next) conn->driver->cache_invalidate(e->stmt);
    return 0;
}

const char* db_error(DB_CONN* conn) {
    // An empty text counts as no error. The pointer is the connection's own buffer and is good
    // only until the next error text replaces or extends it.
    return conn && conn->error && conn->error[0] ? conn->error : nullptr;
}

void db_error_printf(DB_CONN* conn, const char* format, ...) {
    if (!conn) return;
    va_list ap;
    va_start(ap, format);
    // The new text is complete before the old one is freed below, so an argument may point into
    // the current error text.
    std::string text = vformat(format, ap);
    va_end(ap);
    // Masked before the cut, so that no part of a secret survives it.
    if (const char* const* secrets = DB::SecretScope::current())
        text = DB::maskSecrets(text.c_str(), secrets);
    if (text.size() > errorLimit) text.resize(errorLimit);
    char* copy = strdup(text.c_str());
    // Without memory for the copy the previous error text stays in place.
    if (!copy) return;
    std::free(conn->error);
    conn->error = copy;
}

void db_error_printf_append(DB_CONN* conn, const char* format, ...) {
    if (!conn) return;
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    if (const char* const* secrets = DB::SecretScope::current())
        text = DB::maskSecrets(text.c_str(), secrets);
    // The text grows in place: "abc" plus "de" has old = 3 and asks for 6 bytes, and the copy
    // overwrites the old terminator. Without an earlier error old is 0 and realloc acts as malloc.
    size_t old = conn->error ? std::strlen(conn->error) : 0;
    auto* grown = static_cast<char*>(std::realloc(conn->error, old + text.size() + 1));
    // A failed realloc leaves the old block untouched, so conn->error still holds the earlier
    // text.
    if (!grown) return;
    std::memcpy(grown + old, text.c_str(), text.size() + 1);
    conn->error = grown;
}

char* db_escape_string(DB_CONN* conn, const char* text, size_t length) {
    if (!conn) return nullptr;
    // Compares the driver record's address, so only connections made with drv_mariadb itself reach
    // the MariaDB escape.
    if (conn->driver != &drv_mariadb) {
        db_error_printf(conn, "the driver has no escape of its own");
        return nullptr;
    }
    return DB::Mariadb::escapeString(conn, text ? text : "", text ? length : 0);
}

DB_STMT* db_prepare(DB_CONN* conn, const char* sql) {
    if (!conn) return nullptr;
    if (!sql) sql = "";
    uint8_t digest[16];
    digestOf(sql, digest);
    // The key is the digest of the SQL as the caller wrote it, taken before translation, so a hit
    // skips both translation and the driver's prepare.
    if (DB_STMT* cached = takeCached(conn, digest)) return handOut(conn, cached);

    DB::SqlTranslation t;
    try {
        t = DB::translateSql(conn->driver, conn, sql);
    } catch (const std::bad_alloc&) {
        db_error_printf(conn, "Can't get buffer memory: %s", std::strerror(ENOMEM));
        return nullptr;
    }
    if (!t.ok) {
        db_error_printf(conn, "%s", t.error.c_str());
        return nullptr;
    }
    // The statement records hold the counts in 16 bits.
    uint32_t most = std::max(t.parameters, t.references);
    // 32767 passes and 32768 is refused. A larger count would turn negative in 16 bits, and
    // db_finish reads a negative placeholder_count as "delete on finish".
    if (most > uint32_t(INT16_MAX)) {
        db_error_printf(conn, "Too many SQL parameters (%u, at most %i)", unsigned(most), int(INT16_MAX));
        return nullptr;
    }
    DB_STMT* stmt = newStmt(conn);
    if (!stmt) return nullptr;
    // One slot more than there are references: 3 references take 4 slots, 16 bytes. The allocation
    // uses the larger of this and t.order's real size, so the copy below fits.
    size_t orderBytes = (size_t(t.references) + 1) * sizeof(uint32_t);
    stmt->order =
        static_cast<uint32_t*>(std::calloc(1, std::max(orderBytes, t.order.size() * sizeof(uint32_t))));
    stmt->sql = strdup(t.text.c_str());
    if (!stmt->order || !stmt->sql) {
        if (!stmt->order)
            db_error_printf(conn, "Can't allocate %i bytes: %s", int(orderBytes), std::strerror(ENOMEM));
        else
            db_error_printf(conn, "Can't get buffer memory: %s", std::strerror(ENOMEM));
        // Not db_stmt_delete: the driver has not seen this statement yet, so there is nothing for
        // its free_stmt to release.
        freeStmtMemory(stmt);
        return nullptr;
    }
    std::copy(t.order.begin(), t.order.end(), stmt->order);
    stmt->param_count = int16_t(t.parameters);
    stmt->placeholder_count = int16_t(t.references);
    // The digest stays zero here, so db_finish deletes the statement and the next db_prepare of
    // the same SQL translates it again.
    if (t.askedServer) return prepareNew(conn, stmt, false);
    std::memcpy(stmt->digest, digest, 16);
    return prepareNew(conn, stmt, true);
}

DB_STMT* db_prepare_passthrough_secret(DB_CONN* conn, const char* driver, const char* sql, int16_t count,
                                       const char* const* secrets) {
    if (!conn) return nullptr;
    if (!sql) sql = "";
    // Set up before the first check, so that the error texts of this function are masked too.
    DB::SecretScope scope(secrets);
    const char* own = conn->driver->name;
    // The SQL goes to the driver untranslated, so the caller must name the driver it was written
    // for.
    if (!own || !driver || std::strcmp(own, driver) != 0) {
        db_error_printf(conn, "Invalid connection for passthrough statement: driver=%s, statement=%s",
                        own ? own : "(null)", driver ? driver : "(null)");
        return nullptr;
    }
    bool failed = false;
    // A count of zero or more makes the statement cacheable. A negative one gives it no order
    // array and no digest, and db_finish deletes it.
    if (count >= 0) {
        uint8_t digest[16];
        digestOf(sql, digest);
        if (DB_STMT* cached = takeCached(conn, digest)) {
            if (secrets) {
                // The same SQL may come with other secrets. The copy is complete before the old
                // list is freed, and from then on binds, execute and fetch mask with the new one.
                char** copy = copySecrets(secrets, failed);
                if (!failed) {
                    freeSecrets(cached->secrets);
                    cached->secrets = copy;
                } else {
                    freeSecrets(copy);
                }
            }
            return handOut(conn, cached);
        }
        DB_STMT* stmt = newStmt(conn);
        if (!stmt) return nullptr;
        stmt->order = static_cast<uint32_t*>(std::calloc(size_t(count) + 1, sizeof(uint32_t)));
        stmt->sql = strdup(sql);
        stmt->secrets = copySecrets(secrets, failed);
        if (!stmt->order || !stmt->sql || failed) {
            db_error_printf(conn, "Can't get buffer memory: %s", std::strerror(ENOMEM));
            freeStmtMemory(stmt);
            return nullptr;
        }
        // The first slot holds the count, then each placeholder takes the parameter of its own
        // number: a count of 3 gives 3, 1, 2, 3.
        stmt->order[0] = uint32_t(count);
        for (int i = 1; i <= count; ++i) stmt->order[i] = uint32_t(i);
        stmt->param_count = count;
        stmt->placeholder_count = count;
        std::memcpy(stmt->digest, digest, 16);
        return prepareNew(conn, stmt, true);
    }
    DB_STMT* stmt = newStmt(conn);
    if (!stmt) return nullptr;
    stmt->sql = strdup(sql);
    stmt->secrets = copySecrets(secrets, failed);
    if (!stmt->sql || failed) {
        db_error_printf(conn, "Can't get buffer memory: %s", std::strerror(ENOMEM));
        freeStmtMemory(stmt);
        return nullptr;
    }
    stmt->param_count = count;
    stmt->placeholder_count = count;
    return prepareNew(conn, stmt, false);
}

DB_STMT* db_prepare_passthrough(DB_CONN* conn, const char* driver, const char* sql, int16_t count) {
    return db_prepare_passthrough_secret(conn, driver, sql, count, nullptr);
}

// Each of these passes the value to the driver entry and returns its result. No position is given,
// so the driver keeps track of the next parameter; the scope masks secrets in an error it sets.
#define DB_BIND(fn, entry, type)                       \
    int fn(DB_STMT* stmt, const type* value) {         \
        DB::SecretScope scope(stmt->secrets);          \
        return stmt->conn->driver->entry(stmt, value); \
    }
DB_BIND(db_param_add_string, bind_string, char)
DB_BIND(db_param_add_int32, bind_int32, int32_t)
DB_BIND(db_param_add_uint32, bind_uint32, uint32_t)
DB_BIND(db_param_add_int64, bind_int64, int64_t)
DB_BIND(db_param_add_uint64, bind_uint64, uint64_t)
DB_BIND(db_param_add_float, bind_float, float)
DB_BIND(db_param_add_double, bind_double, double)
DB_BIND(db_param_add_datetime, bind_datetime, DB_TIME)
DB_BIND(db_param_add_decimal, bind_decimal, DB_DECIMAL)
#undef DB_BIND

int db_execute(DB_STMT* stmt) {
    // db_finish measures from this stamp, so the time includes fetching the rows. A second execute
    // before the finish restarts the clock.
    if (db_profiling) {
        stmt->executions++;
        gettimeofday(&stmt->started, nullptr);
    }
    DB::SecretScope scope(stmt->secrets);
    return stmt->conn->driver->execute(stmt);
}

uint64_t db_affected_rows(DB_STMT* stmt) {
    return stmt->conn->driver->affected_rows(stmt);
}

// The end of the rows is not an error: Statement::fetchRow takes a result of 0 with a null row as
// "no more".
int db_fetchrow(DB_STMT* stmt, DB_ROW** row) {
    DB::SecretScope scope(stmt->secrets);
    return stmt->conn->driver->fetch(stmt, row);
}

const char* db_get_sql(DB_STMT* stmt) {
    // For db_prepare this is the translated text, for the passthrough variants the caller's own.
    return stmt ? stmt->sql : nullptr;
}

void db_finish(DB_STMT* stmt) {
    // A statement that is not handed out has nothing to finish (a second
    // finish must not disturb the open count).
    if (!stmt || !stmt->busy) return;
    DB_CONN* conn = stmt->conn;
    conn->open_count--;
    // The stamp is nonzero only after an execute with profiling on, so switching profiling on in
    // between adds no false time. It is cleared below so that the next use of a cached statement
    // starts without it.
    if (db_profiling && (stmt->started.tv_sec || stmt->started.tv_usec)) {
        stmt->time_last = microsSince(stmt->started);
        stmt->time_longest = std::max(stmt->time_longest, stmt->time_last);
        stmt->time_total += stmt->time_last;
        stmt->started = {};
    }
    // New entries join at the end, so the search from there finds a statement finished soon after
    // its hand-out in a few steps.
    for (DB_STMT_ENTRY* e = conn->open_last; e; e = e->prev)
        if (e->stmt == stmt) {
            dropEntry(conn->open_first, conn->open_last, e);
            break;
        }
    // From here on takeCached may hand the statement out again and makeRoom may close it.
    stmt->busy = 0;
    if (stmt->placeholder_count < 0 || !isCached(stmt)) {
        db_stmt_delete(stmt);
        return;
    }
    // A cached statement stays prepared; the driver only resets it for its next use.
    conn->driver->reset(stmt);
}

void db_stmt_delete(DB_STMT* stmt) {
    if (!stmt) return;
    DB_CONN* conn = stmt->conn;
    // The driver goes first, while the record and its texts still exist. The open list is not
    // touched here, which is why db_finish removes the open entry before it calls this.
    conn->driver->free_stmt(stmt);
    for (DB_STMT_ENTRY* e = conn->cached_first; e; e = e->next)
        if (e->stmt == stmt) {
            dropEntry(conn->cached_first, conn->cached_last, e);
            conn->cached_count--;
            break;
        }
    freeStmtMemory(stmt);
}

void db_set_cache_limit(DB_CONN* conn, int32_t limit) {
    // 0 and negative limits become 1. Nothing is closed here; a cache above the new limit shrinks
    // when the next cached statement is prepared.
    if (conn) conn->cache_limit = std::max<int32_t>(limit, 1);
}

void db_set_profiling(int on) {
    db_profiling = on ? 1 : 0;
}

}  // extern "C"

extern "C" const char* db_lib_version(void) {
    return "1.23.6";
}
