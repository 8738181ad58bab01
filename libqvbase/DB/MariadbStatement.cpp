// Statements of the "mysql" driver: preparing, binding, executing and
// fetching, with reconnects after lost connections and re-preparation when
// the server invalidated a prepared statement.
#include "DB/MariadbDriver.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace DB {
namespace Mariadb {

namespace {

// Re-preparations after error 1615 before giving up; the waits between them
// (1, 2, 4 ... 32 s) add up to the 63 s the message names.
constexpr int repreparations = 7;
// Reconnects within one execution before giving up: a server that drops
// every statement must not keep the caller in a loop.
constexpr int reconnects = 3;

// Undoes what an execution built on the result side: the stored plain result, the binds with their
// buffers, the row and the column names. Parameter values and the native statement stay. It may
// run when nothing was built, because each pointer is tested or may be null for free, and is
// cleared afterwards.
void freeResultSide(DB_STMT* stmt, Stmt* d) {
    if (d->result) my.mysql_free_result(d->result);
    d->result = nullptr;
    d->plainRow = nullptr;
    d->resBinds.clear();
    d->resLengths.clear();
    d->resNull.clear();
    d->resError.clear();
    d->resBuffers.clear();
    d->colTexts.clear();
    std::free(stmt->row);
    stmt->row = nullptr;
    if (stmt->col_names) {
        // The names are counted by col_count, so this loop must run before the count is set to -1
        // below.
        for (int i = 0; i < stmt->col_count; ++i) std::free(stmt->col_names[i]);
        std::free(stmt->col_names);
        stmt->col_names = nullptr;
    }
    // -1 means the columns are not known yet and makes runPrepared read the metadata again; 0
    // means the statement returns no columns.
    stmt->col_count = -1;
}

// Leaves native null, which execute takes as the sign to prepare again, and which makes a second
// call do nothing.
void closeNative(Stmt* d) {
    if (d->native) my.mysql_stmt_close(d->native);
    d->native = nullptr;
}

// 0, or -1 with "malloc" in the error text.
int copyNames(DB_STMT* stmt, MYSQL_FIELD* fields, unsigned int n) {
    // At least one slot is asked for, since calloc of zero bytes may return null and would then
    // look like a failed allocation.
    stmt->col_names = static_cast<char**>(std::calloc(n ? n : 1, sizeof(char*)));
    if (!stmt->col_names) {
        db_error_printf(stmt->conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(n * sizeof(char*)),
                        std::strerror(errno));
        return -1;
    }
    // The names are duplicated because the field array belongs to the result or metadata, which is
    // freed before the statement is. The caller sets col_count to n afterwards; freeResultSide
    // needs it to free these copies.
    for (unsigned int i = 0; i < n; ++i) stmt->col_names[i] = strdup(fields[i].name ? fields[i].name : "");
    return 0;
}

// True for a statement that changes nothing when it runs twice.
bool isRead(const char* sql) {
    // Leading blanks and opening parentheses are skipped, so "(SELECT 1) UNION ..." counts as a
    // read. Anything not recognised, such as a statement starting with a comment or with WITH,
    // counts as a write and is therefore not repeated after a lost reply.
    const char* p = sql ? sql : "";
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '(') ++p;
    for (const char* word : {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN"}) {
        const size_t n = std::strlen(word);
        // The word must end here: "select*" matches, while "SELECTED" and "SHOW_x" do not. A null
        // SQL text was turned into "" above and matches nothing.
        if (strncasecmp(p, word, n) == 0 &&
            (p[n] == '\0' || !std::isalnum(static_cast<unsigned char>(p[n]))) && p[n] != '_')
            return true;
    }
    return false;
}

// Handles a lost connection met in `where`. In a transaction the work is
// lost and the caller fails. A statement the server may have run already
// (sent is true, and the error says the reply, not the request, was lost)
// is not run again unless it is a read: a second run of a write would
// count twice. Otherwise the connection is opened again and the caller
// starts over (1); with "no-retry" only once, so a server dropped idle
// (wait_timeout, a proxy, a restart) costs no answer.
// -1 with the error text set; the next statement reconnects then.
int lostConnection(DB_STMT* stmt, const char* where, bool sent = false, unsigned int error = 0) {
    DB_CONN* conn = stmt->conn;
    // Closes the native statement while its connection is still there. The bound parameters
    // survive in the driver data, so the caller can start over with the same values.
    invalidate(stmt);
    if (conn->in_transaction) {
        dropConnection(conn);
        db_error_printf(conn, "Lost connection to MySQL server during transaction - aborting...");
        return -1;
    }
    // 2006: the request did not leave; 2013 and 2055: it may have run.
    if (sent && error != 2006 && !isRead(stmt->sql)) {
        dropConnection(conn);
        db_error_printf(
            conn, "Lost connection to MySQL server (%s) - the write's outcome is unknown, not run again",
            where);
        return -1;
    }
    char line[128];
    snprintf(line, sizeof line, "Lost connection to MySQL server (%s), trying to reconnect...", where);
    log(conn, line);
    dropConnection(conn);
    if (connect(conn) != 0) {
        // The reason is copied before the new message is formatted, because that message is
        // written to the same connection whose error text is being read.
        const char* reason = db_error(conn);
        std::string why = reason ? reason : "";
        db_error_printf(conn, "Reconnect to MySQL server failed: %s", why.c_str());
        return -1;
    }
    return 1;
}

// The native statement for a cached statement; 0, 1 (lost and reconnected:
// start over) or -1.
int prepareNative(DB_STMT* stmt, Stmt* d) {
    // Works on a local handle and stores it in d only after the server accepted the statement, so
    // a non-null native means it is prepared.
    MYSQL_STMT* s = my.mysql_stmt_init(native(stmt->conn));
    if (!s) {
        db_error_printf(stmt->conn, "Can't allocate MySQL statement - out of memory");
        return -1;
    }
    if (my.mysql_stmt_prepare(s, stmt->sql, std::strlen(stmt->sql)) != 0) {
        // The number and the text belong to the statement handle, so both are read before it is
        // closed. For a lost connection the text is left to lostConnection, which sets its own or
        // reconnects.
        unsigned int error = my.mysql_stmt_errno(s);
        if (!isLost(error)) db_error_printf(stmt->conn, "%s", my.mysql_stmt_error(s));
        my.mysql_stmt_close(s);
        if (isLost(error)) return lostConnection(stmt, "mysql_prepare");
        return -1;
    }
    d->native = s;
    return 0;
}

// Types handled as character buffers; decimals are among them because they arrive as digits.
// bindResults sizes these columns by their declared length, and fetch puts a terminator behind
// their value, so both must use the same list.
bool isText(enum_field_types t) {
    return t == MYSQL_TYPE_NEWDECIMAL || t == MYSQL_TYPE_TINY_BLOB || t == MYSQL_TYPE_MEDIUM_BLOB ||
           t == MYSQL_TYPE_LONG_BLOB || t == MYSQL_TYPE_BLOB || t == MYSQL_TYPE_VAR_STRING ||
           t == MYSQL_TYPE_STRING;
}

// One result bind per column, by wire type; 0 or -1.
int bindResults(DB_STMT* stmt, Stmt* d, MYSQL_RES* meta) {
    unsigned int n = my.mysql_num_fields(meta);
    MYSQL_FIELD* fields = my.mysql_fetch_fields(meta);
    if (copyNames(stmt, fields, n) != 0) return -1;
    stmt->col_count = static_cast<int16_t>(n);
    // All vectors get their final size before the loop takes addresses in them. Resizing one later
    // would leave the binds pointing at freed memory, so a change of columns has to go through
    // freeResultSide and a new bind.
    d->resBinds.assign(n, MYSQL_BIND{});
    d->resLengths.assign(n, 0);
    d->resNull.assign(n, 0);
    d->resError.assign(n, 0);
    d->resBuffers.assign(n, {});
    d->colTexts.assign(n, {});
    for (unsigned int i = 0; i < n; ++i) {
        MYSQL_BIND& b = d->resBinds[i];
        enum_field_types t = fields[i].type;
        size_t size;
        switch (t) {
            case MYSQL_TYPE_TINY:
                size = 1;
                break;
            case MYSQL_TYPE_SHORT:
                size = 2;
                break;
            case MYSQL_TYPE_LONG:
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_FLOAT:
                size = 4;
                break;
            case MYSQL_TYPE_DOUBLE:
            case MYSQL_TYPE_LONGLONG:
                size = 8;
                break;
            case MYSQL_TYPE_NULL:
                size = 0;
                break;
            case MYSQL_TYPE_TIMESTAMP:
            case MYSQL_TYPE_DATE:
            case MYSQL_TYPE_TIME:
            case MYSQL_TYPE_DATETIME:
                size = sizeof(MYSQL_TIME);
                break;
            default:
                if (!isText(t)) {
                    db_error_printf(stmt->conn, "Unknown/unsupported MYSQL type '%i'", int(t));
                    return -1;
                }
                // LONGTEXT declares 4 GiB: longer values come back truncated.
                size = std::min<unsigned long>(fields[i].length, mariadbResultCap) + 1;
        }
        d->resBuffers[i].assign(size, 0);
        b.buffer_type = t;
        b.buffer = size ? d->resBuffers[i].data() : nullptr;
        b.buffer_length = size;
        b.length = &d->resLengths[i];
        b.is_null = &d->resNull[i];
        b.error = &d->resError[i];
        // Without the flag a large unsigned value would be taken as negative, such as 4294967295
        // in a 32-bit column as -1.
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
    }
    if (my.mysql_stmt_bind_result(d->native, d->resBinds.data()) != 0) {
        db_error_printf(stmt->conn, "mysql_stmt_bind_result() failed: %s", my.mysql_stmt_error(d->native));
        return -1;
    }
    return 0;
}

// A statement that is not cached, as a plain query; 0, 1 (start over) or -1.
int runPlain(DB_STMT* stmt, Stmt* d) {
    DB_CONN* conn = stmt->conn;
    MYSQL* h = native(conn);
    // The same statement can be executed repeatedly, so the previous result and names are released
    // before new ones are stored.
    freeResultSide(stmt, d);
    if (my.mysql_query(h, stmt->sql) != 0) {
        unsigned int error = my.mysql_errno(h);
        if (isLost(error)) return lostConnection(stmt, "mysql_query", true, error);
        db_error_printf(conn, "%s", my.mysql_error(h));
        return -1;
    }
    d->result = my.mysql_store_result(h);
    if (!d->result) {
        unsigned int error = my.mysql_errno(h);
        // No result and no error number means that the statement succeeded without returning rows,
        // as an UPDATE does.
        if (error == 0) {
            stmt->col_count = 0;
            return 0;
        }
        // The query itself has already succeeded here, so it is not started over, not even for a
        // read; the caller gets the failure.
        if (isLost(error)) {
            dropConnection(conn);
            db_error_printf(conn, "Lost connection to MySQL server while storing results - aborting...");
            return -1;
        }
        db_error_printf(conn, "%s", my.mysql_error(h));
        return -1;
    }
    unsigned int n = my.mysql_num_fields(d->result);
    if (n == 0) {
        my.mysql_free_result(d->result);
        d->result = nullptr;
        stmt->col_count = 0;
        return 0;
    }
    if (copyNames(stmt, my.mysql_fetch_fields(d->result), n) != 0) return -1;
    stmt->col_count = static_cast<int16_t>(n);
    return 0;
}

// One pass over a prepared statement; 0, 1 (start over), 2 (re-prepare) or -1.
int runPrepared(DB_STMT* stmt, Stmt* d, int& failures) {
    DB_CONN* conn = stmt->conn;
    // Counts parameters, not placeholders: one parameter may fill several placeholders, as
    // bindEach shows.
    if (d->bound < stmt->param_count) {
        db_error_printf(conn, "Missing SQL parameters (%i of %i parameters provided)", d->bound,
                        stmt->param_count);
        return -1;
    }
    // Binding is repeated on each pass, because after a reconnect or a re-preparation the native
    // statement is a new one that knows nothing of the earlier binds.
    if (d->bound > 0 && !d->params.empty() && my.mysql_stmt_bind_param(d->native, d->params.data()) != 0) {
        db_error_printf(conn, "mysql_stmt_bind_param: %s", my.mysql_stmt_error(d->native));
        return -1;
    }
    if (my.mysql_stmt_execute(d->native) != 0) {
        unsigned int error = my.mysql_stmt_errno(d->native);
        if (isLost(error)) return lostConnection(stmt, "mysql_stmt_execute", true, error);
        if (error == 1615 || error == 2057) {
            if (++failures > repreparations) {
                db_error_printf(
                    conn,
                    "Re-preparation of MySQL statement failed (7 attempts, waited 63 seconds) - see "
                    "MySQL bug #41119, #42041");
                return -1;
            }
            if (error == 1615) {
                db_error_printf(conn, "MySQL error #1516 - trying to recover (see MySQL bug #41119, #42041)");
                log(conn, "Prepared statements invalidated - trying to recover...");
            }
            // The first failure is retried at once, the second waits 1, the third 2, and the
            // seventh 1 << 5 = 32. The eighth exceeds the limit above and gives up.
            if (failures > 1) mariadbSleep(1u << (failures - 2));
            // Drops the native statement and the result binds, so the next pass prepares again and
            // reads the metadata anew. The parameters are kept.
            invalidate(stmt);
            return 2;
        }
        db_error_printf(conn, "mysql_stmt_execute: (%i) %s", int(error), my.mysql_stmt_error(d->native));
        return -1;
    }
    failures = 0;
    // Done on the first execution of a native statement only. Later executions find col_count set
    // and fetch into the same buffers.
    if (stmt->col_count < 0) {
        MYSQL_RES* meta = my.mysql_stmt_result_metadata(d->native);
        if (!meta) {
            stmt->col_count = 0;
            return 0;
        }
        int rc = my.mysql_num_fields(meta) == 0 ? 0 : bindResults(stmt, d, meta);
        if (my.mysql_num_fields(meta) == 0) stmt->col_count = 0;
        // The field array goes with the metadata. Nothing built by bindResults points into it,
        // since types and lengths were read out and names were copied.
        my.mysql_free_result(meta);
        if (rc != 0) return rc;
    }
    // Brings the whole result to the client, so the connection is free for other statements while
    // the rows are being fetched.
    if (stmt->col_count > 0 && my.mysql_stmt_store_result(d->native) != 0) {
        db_error_printf(conn, "mysql_stmt_store_result() failed: %s", my.mysql_stmt_error(d->native));
        return -1;
    }
    return 0;
}

// The next free parameter's number, or -1 after "Unexpected SQL parameter".
int nextParam(DB_STMT* stmt, Stmt* d) {
    // Numbers start at 1. With param_count 2, three calls return 1, 2 and -1, and the third leaves
    // bound unchanged.
    if (d->bound >= stmt->param_count) {
        db_error_printf(stmt->conn, "Unexpected SQL parameter (%i parameters expected)", stmt->param_count);
        return -1;
    }
    return ++d->bound;
}

// Fills every placeholder that takes parameter n.
template <typename Fill>
int bindEach(DB_STMT* stmt, Fill fill) {
    // Parameters are bound by position in call order: each successful call takes the next number,
    // and fill then writes the value into the binds of that number. fill may run several times or
    // not at all, so it must not depend on being called once.
    Stmt* d = data(stmt);
    if (!d) {
        db_error_printf(stmt->conn, "Statement not prepared");
        return -1;
    }
    int n = nextParam(stmt, d);
    if (n < 0) return -1;
    if (!stmt->order) return 0;
    // order[0] is the number of placeholders, and order[i] the parameter that placeholder i takes.
    // With {3, 1, 2, 1}, binding parameter 1 fills placeholders 1 and 3, and parameter 2 fills
    // placeholder 2.
    for (uint32_t i = 1; i <= stmt->order[0] && i <= d->params.size(); ++i) {
        if (stmt->order[i] != uint32_t(n)) continue;
        MYSQL_BIND& b = d->params[i - 1];
        b = MYSQL_BIND{};
        // The length and null flag live in vectors sized once in prepare, so these addresses hold
        // until the driver data is deleted.
        b.length = &d->paramLengths[i - 1];
        b.is_null = &d->paramNull[i - 1];
        d->paramLengths[i - 1] = 0;
        d->paramNull[i - 1] = 0;
        fill(b, d->paramLengths[i - 1], d->paramNull[i - 1]);
    }
    return 0;
}

// Binds a value of fixed size; a null pointer becomes SQL NULL. The bind keeps the pointer and
// makes no copy, so the value must stay alive and unmoved until execute has returned, including
// its repeated passes.
template <typename T>
int bindValue(DB_STMT* stmt, const T* value, enum_field_types type, bool isUnsigned) {
    return bindEach(stmt, [&](MYSQL_BIND& b, unsigned long& length, my_bool& null) {
        b.buffer_type = value ? type : MYSQL_TYPE_NULL;
        b.buffer = const_cast<T*>(value);
        b.buffer_length = value ? sizeof(T) : 0;
        b.is_unsigned = isUnsigned;
        length = value ? sizeof(T) : 0;
        null = value ? 0 : 1;
    });
}

}  // namespace

// Creates the driver data on the first call and prepares the statement on the server if it is a
// cached one. Statements with a negative placeholder_count are sent as text by execute, so for
// them only the driver data is made.
int prepare(DB_STMT* stmt) {
    try {
        if (reconnectOnDemand(stmt->conn) != 0) return -1;
        Stmt* d = data(stmt);
        bool created = false;
        if (!d) {
            d = new Stmt;
            created = true;
            size_t n = stmt->placeholder_count > 0 ? size_t(stmt->placeholder_count) : 0;
            d->params.assign(n, MYSQL_BIND{});
            d->paramLengths.assign(n, 0);
            d->paramNull.assign(n, 1);
            // Placeholders start as SQL NULL, matching the null flags set above, until bindEach
            // fills them.
            for (size_t i = 0; i < n; ++i) d->params[i].buffer_type = MYSQL_TYPE_NULL;
            // Attached before preparing, because lostConnection reaches the driver data through
            // the statement when it invalidates it.
            stmt->driver_data = d;
        }
        if (stmt->placeholder_count < 0) return 0;
        for (;;) {
            int rc = prepareNative(stmt, d);
            if (rc == 1) continue;  // reconnected: prepare on the new connection
            // Only data made by this call is deleted; data from an earlier call stays attached and
            // is released by freeStmt.
            if (rc != 0 && created) {
                delete d;
                stmt->driver_data = nullptr;
            }
            return rc;
        }
    } catch (const std::bad_alloc&) {
        db_error_printf(stmt->conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(sizeof(Stmt)),
                        std::strerror(ENOMEM));
        return -1;
    }
}

// Repeats whole passes until one succeeds or fails for good. Each pass reconnects if needed,
// prepares if the native statement is gone, and then binds and runs; parameters outlive the
// passes, so the caller does not bind again.
int execute(DB_STMT* stmt) {
    try {
        Stmt* d = data(stmt);
        if (!d) {
            db_error_printf(stmt->conn, "Statement not prepared");
            return -1;
        }
        int failures = 0;
        int restarts = 0;
        for (;;) {
            if (reconnectOnDemand(stmt->conn) != 0) return -1;
            int rc;
            if (stmt->placeholder_count < 0) {
                rc = runPlain(stmt, d);
            } else {
                rc = d->native ? 0 : prepareNative(stmt, d);
                if (rc == 0) rc = runPrepared(stmt, d, failures);
            }
            // Re-preparation is bounded by failures inside runPrepared and does not use up a
            // reconnect.
            if (rc == 2) continue;
            if (rc != 1) return rc;
            // Normally three restarts are allowed and the fourth loss gives up; with no-retry one
            // is allowed and the second gives up.
            if (++restarts > (noRetry(stmt->conn) ? 1 : reconnects)) {
                db_error_printf(stmt->conn, "Lost connection to MySQL server %i times - giving up", restarts);
                return -1;
            }
        }
    } catch (const std::bad_alloc&) {
        db_error_printf(stmt->conn, "malloc failed: %s", std::strerror(ENOMEM));
        return -1;
    }
}

// Returns 0 with a row, 0 with *row null after the last row, or -1 with the error text set.
// Fetching from a statement that has no result is an error, not an empty result.
int fetch(DB_STMT* stmt, DB_ROW** row) {
    *row = nullptr;
    Stmt* d = data(stmt);
    DB_CONN* conn = stmt->conn;
    if (!d) {
        db_error_printf(conn, "Error while fetching row (empty result)");
        return -1;
    }
    if (stmt->placeholder_count < 0) {
        if (!d->result) {
            db_error_printf(conn, "Error while fetching row (empty result)");
            return -1;
        }
        d->plainRow = my.mysql_fetch_row(d->result);
        if (!d->plainRow) return 0;
    } else {
        if (!d->native || stmt->col_count <= 0) {
            db_error_printf(conn, "Error while fetching row (empty result)");
            return -1;
        }
        int rc = my.mysql_stmt_fetch(d->native);
        if (rc == MYSQL_NO_DATA) return 0;
        // Truncation is accepted as a row: the buffer holds the beginning of the value, and the
        // terminator below closes it.
        if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
            unsigned int error = my.mysql_stmt_errno(d->native);
            db_error_printf(conn, "Error while fetching data: %s", my.mysql_stmt_error(d->native));
            // The message is formatted before the connection is dropped, because it is read from
            // the native statement.
            if (isLost(error)) dropConnection(conn);
            return -1;
        }
        // Texts are read as C strings: terminate each within its buffer.
        for (size_t i = 0; i < d->resBinds.size(); ++i) {
            if (!isText(d->resBinds[i].buffer_type) || d->resBuffers[i].empty()) continue;
            // The length reported can exceed the buffer when a value was truncated, so the end is
            // limited to the last byte. With a buffer of 21, a length of 5 gives index 5 and a
            // length of 500 gives index 20.
            size_t end = std::min<size_t>(d->resLengths[i], d->resBuffers[i].size() - 1);
            d->resBuffers[i][end] = 0;
        }
    }
    // One row object serves all fetches of the statement, so a row pointer kept by the caller
    // shows the newest row after the next fetch. It is freed by reset or when the result side is
    // released.
    if (!stmt->row) {
        stmt->row = static_cast<DB_ROW*>(std::calloc(1, sizeof(DB_ROW)));
        if (!stmt->row) {
            db_error_printf(conn, "malloc(%i) failed: %s", int(sizeof(DB_ROW)), std::strerror(errno));
            return -1;
        }
        stmt->row->stmt = stmt;
        stmt->row->driver_data = d;
    }
    *row = stmt->row;
    return 0;
}

// Cached statements are asked through their native handle, plain ones through the connection,
// where a later statement on the same connection replaces the count.
uint64_t affectedRows(DB_STMT* stmt) {
    Stmt* d = data(stmt);
    my_ulonglong n;
    if (stmt->placeholder_count < 0 || !d || !d->native) {
        if (!stmt->conn->native) return 0;
        n = my.mysql_affected_rows(native(stmt->conn));
    } else {
        n = my.mysql_stmt_affected_rows(d->native);
    }
    // The client library reports failure as -1 in an unsigned 64-bit number; callers get the
    // 32-bit maximum instead.
    return n == static_cast<my_ulonglong>(-1) ? 4294967295u : n;
}

// Prepares the statement for another round of binding and executing. Names, result binds and the
// native statement are kept for reuse.
void reset(DB_STMT* stmt) {
    std::free(stmt->row);
    stmt->row = nullptr;
    Stmt* d = data(stmt);
    if (!d) return;
    d->plainRow = nullptr;
    if (d->native) my.mysql_stmt_reset(d->native);
    d->ownedTimes.clear();
    d->ownedTexts.clear();
    // The binds may still point at the values released above. With bound at 0, runPrepared refuses
    // a statement with parameters until they have been bound again.
    d->bound = 0;
}

// Closes the native statement as well, so it has to be called before the connection's handle goes
// away.
void freeStmt(DB_STMT* stmt) {
    Stmt* d = data(stmt);
    if (d) {
        freeResultSide(stmt, d);
        closeNative(d);
        delete d;
        stmt->driver_data = nullptr;
    } else {
        std::free(stmt->row);
        stmt->row = nullptr;
    }
    stmt->col_count = -1;
}

// Makes the next execute prepare again while keeping parameters and the bound count, which is what
// allows a restart without the caller's help.
void invalidate(DB_STMT* stmt) {
    Stmt* d = data(stmt);
    if (!d) return;
    freeResultSide(stmt, d);
    closeNative(d);
}

// The text is not copied and must stay unchanged until execute has returned. An empty text is sent
// as a string of length 0, distinct from the NULL sent for a null pointer.
int bindString(DB_STMT* stmt, const char* value) {
    return bindEach(stmt, [&](MYSQL_BIND& b, unsigned long& length, my_bool& null) {
        b.buffer_type = value ? MYSQL_TYPE_STRING : MYSQL_TYPE_NULL;
        b.buffer = const_cast<char*>(value);
        length = value ? std::strlen(value) : 0;
        b.buffer_length = length;
        null = value ? 0 : 1;
    });
}

// MYSQL_TYPE_LONG is 32 bits wide whatever the size of long on the platform, and
// MYSQL_TYPE_LONGLONG is 64; signedness is carried by the flag.
int bindInt32(DB_STMT* stmt, const int32_t* value) {
    return bindValue(stmt, value, MYSQL_TYPE_LONG, false);
}
int bindUint32(DB_STMT* stmt, const uint32_t* value) {
    return bindValue(stmt, value, MYSQL_TYPE_LONG, true);
}
int bindInt64(DB_STMT* stmt, const int64_t* value) {
    return bindValue(stmt, value, MYSQL_TYPE_LONGLONG, false);
}
int bindUint64(DB_STMT* stmt, const uint64_t* value) {
    return bindValue(stmt, value, MYSQL_TYPE_LONGLONG, true);
}
int bindFloat(DB_STMT* stmt, const float* value) {
    return bindValue(stmt, value, MYSQL_TYPE_FLOAT, false);
}
int bindDouble(DB_STMT* stmt, const double* value) {
    return bindValue(stmt, value, MYSQL_TYPE_DOUBLE, false);
}

// The value is converted to the client library's own structure, so unlike the numeric binds the
// caller's value may go away after this call. The copy belongs to the statement until reset or
// freeStmt.
int bindDatetime(DB_STMT* stmt, const DB_TIME* value) {
    try {
        MYSQL_TIME* copy = nullptr;
        if (value && data(stmt)) {
            auto t = std::make_unique<MYSQL_TIME>();
            *t = MYSQL_TIME{};
            t->year = value->year;
            t->month = value->month;
            t->day = value->day;
            t->hour = value->hour;
            t->minute = value->minute;
            t->second = value->second;
            t->time_type = MYSQL_TIMESTAMP_DATETIME;
            copy = t.get();
            // Held through a pointer, so its address stays the same when a further datetime makes
            // the vector grow.
            data(stmt)->ownedTimes.push_back(std::move(t));
        }
        return bindValue(stmt, copy, MYSQL_TYPE_DATETIME, false);
    } catch (const std::bad_alloc&) {
        db_error_printf(stmt->conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(sizeof(MYSQL_TIME)),
                        std::strerror(ENOMEM));
        return -1;
    }
}

// Sends the decimal as text, which the statement owns until reset or freeStmt. Without driver data
// no text is made, and bindEach reports that the statement is not prepared.
int bindDecimal(DB_STMT* stmt, const DB_DECIMAL* value) {
    try {
        std::string* text = nullptr;
        if (value && data(stmt)) {
            auto t = std::make_unique<std::string>(decimalText(value->value, value->scale));
            text = t.get();
            // The string object itself must not move: a short text is usually stored inside it, so
            // moving it would leave the bind with a stale address.
            data(stmt)->ownedTexts.push_back(std::move(t));
        }
        return bindEach(stmt, [&](MYSQL_BIND& b, unsigned long& length, my_bool& null) {
            b.buffer_type = text ? MYSQL_TYPE_NEWDECIMAL : MYSQL_TYPE_NULL;
            b.buffer = text ? text->data() : nullptr;
            length = text ? text->size() : 0;
            b.buffer_length = length;
            null = text ? 0 : 1;
        });
    } catch (const std::bad_alloc&) {
        db_error_printf(stmt->conn, "malloc failed: %s", std::strerror(ENOMEM));
        return -1;
    }
}

}  // namespace Mariadb
}  // namespace DB
