// The built-in "sqlite" driver.
#include "DB/SqlWriter.h"
#include "DB/db.h"

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// The driver's part of a statement, made by sqlitePrepare and freed by sqliteFreeStmt. It owns the
// native statement and the types array, which stays null until an execute finds columns.
struct SqliteStmt {
    sqlite3_stmt* native;
    // Binds made since the last reset. The next one goes to parameter bound + 1.
    int16_t bound;
    int32_t lastStep;  // 0, SQLITE_ROW (a row waits) or SQLITE_DONE
    int* types;        // SQLite type of each column of the current row
};

// Usable from the successful open in sqliteConnect until the disconnect.
sqlite3* db(DB_CONN* conn) {
    return static_cast<sqlite3*>(conn->native);
}

// Null after sqliteFreeStmt. Reset and free test for that; the other callers need a prepared
// statement.
SqliteStmt* data(DB_STMT* stmt) {
    return static_cast<SqliteStmt*>(stmt->driver_data);
}

// Runs one pragma; on failure the reason is the connection's error text.
int runPragma(DB_CONN* conn, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db(conn), sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return 0;
    db_error_printf(conn, "error while executing '%s': %s", sql.c_str(),
                    message ? message : sqlite3_errmsg(db(conn)));
    // SQLite allocated the message, so it goes back through sqlite3_free, which accepts null. It
    // must outlive the error call above, which reads it.
    sqlite3_free(message);
    return -1;
}

bool oneOf(const std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed)
        if (value == a) return true;
    return false;
}

// The options after the file is open; -1 with the error text set.
int applyOptions(DB_CONN* conn) {
    std::string options = conn->options ? conn->options : "";
    bool synchronous = false;
    bool journal = false;
    size_t start = 0;
    // For "create,synchronous=2", 20 characters long, the first comma is at 6 and start becomes 7.
    // The second item ends at 20, start becomes 21 and the loop stops.
    while (start <= options.size()) {
        size_t comma = options.find(',', start);
        if (comma == std::string::npos) comma = options.size();
        std::string item = options.substr(start, comma - start);
        start = comma + 1;
        // Skipping empty items lets null options and doubled commas through. Items beginning with
        // create are passed over because sqliteConnect has dealt with that option when opening the
        // file.
        if (item.empty() || item.rfind("create", 0) == 0) continue;
        if (item.rfind("synchronous=", 0) == 0) {
            // 12 is the length of "synchronous="; the 13 below is that of "journal_mode=".
            std::string value = item.substr(12);
            if (!oneOf(value, {"0", "1", "2"})) {
                db_error_printf(conn, "unsupported value '%s' for option 'synchronous' (allowed: 0/1/2)",
                                value.c_str());
                return -1;
            }
            if (runPragma(conn, "PRAGMA synchronous=" + value) != 0) return -1;
            synchronous = true;
        } else if (item.rfind("journal_mode=", 0) == 0) {
            std::string value = item.substr(13);
            if (!oneOf(value, {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"})) {
                db_error_printf(conn,
                                "unsupported value '%s' for option 'journal_mode' "
                                "(allowed: DELETE/TRUNCATE/PERSIST/MEMORY/WAL/OFF)",
                                value.c_str());
                return -1;
            }
            if (runPragma(conn, "PRAGMA journal_mode=" + value) != 0) return -1;
            journal = true;
        } else {
            db_error_printf(conn, "unknown/unsupported option: '%s'", item.c_str());
            return -1;
        }
    }
    // The defaults are a preference: a database that refuses them still works.
    if (!synchronous) runPragma(conn, "PRAGMA synchronous=1");
    if (!journal) runPragma(conn, "PRAGMA journal_mode=TRUNCATE");
    // SQLite by default does not enforce foreign keys unless the connection asks for it. Unlike
    // the two preferences above, a failure here refuses the connection.
    return runPragma(conn, "PRAGMA foreign_keys=on");
}

// "create" counts as a whole item; only its first occurrence is looked at.
bool wantsCreate(const char* options) {
    if (!options) return false;
    const char* at = std::strstr(options, "create");
    if (!at) return false;
    // at[-1] is read only when the match is not at the very start. "recreate" fails this test,
    // while "create,journal_mode=WAL" passes both.
    bool starts = at == options || at[-1] == ',';
    // The match is six characters long, so at[6] is at worst the terminating zero.
    bool ends = at[6] == '\0' || at[6] == ',';
    return starts && ends;
}

int sqliteConnect(DB_CONN* conn) {
    // NOMUTEX switches off SQLite's own locking of the connection, so two threads must not use it
    // at the same time. Without the create flag a missing file is an error and no new database
    // appears.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (wantsCreate(conn->options)) flags |= SQLITE_OPEN_CREATE;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(conn->database ? conn->database : "", &handle, flags, nullptr) != SQLITE_OK) {
        // db_connect hands the reason on to the calling thread's driver error.
        db_error_printf(conn, "%s", handle ? sqlite3_errmsg(handle) : "out of memory");
        // A failed open usually still yields a handle, which holds the message and must be closed
        // once that has been read. Closing null does nothing.
        sqlite3_close(handle);
        return -1;
    }
    conn->native = handle;
    if (applyOptions(conn) != 0) {
        sqlite3_close(handle);
        conn->native = nullptr;
        return -1;
    }
    sqlite3_busy_timeout(handle, 5000);
    return 0;
}

void sqliteDisconnect(DB_CONN* conn) {
    sqlite3_close(db(conn));
    conn->native = nullptr;
}

// The engine runs inside this process, so there is no server to ask. This and the numeric form
// give the version of the header compiled in, while sqliteVersion asks the library itself.
const char* sqliteServerInfo(DB_CONN*) {
    return "SQLite " SQLITE_VERSION;
}

unsigned long sqliteServerInfoInt(DB_CONN*) {
    return SQLITE_VERSION_NUMBER;
}

int sqlitePrepare(DB_STMT* stmt) {
    DB_CONN* conn = stmt->conn;
    sqlite3_stmt* native = nullptr;
    // The length counts the terminating zero, which lets SQLite use the text without first copying
    // it.
    if (sqlite3_prepare_v2(db(conn), stmt->sql, int(std::strlen(stmt->sql)) + 1, &native, nullptr) !=
        SQLITE_OK) {
        db_error_printf(conn, "%s", sqlite3_errmsg(db(conn)));
        sqlite3_finalize(native);
        return -1;
    }
    // Zeroed memory is the right start: nothing bound, no step taken, no types.
    auto* d = static_cast<SqliteStmt*>(std::calloc(1, sizeof(SqliteStmt)));
    if (!d) {
        db_error_printf(conn, "malloc(%i) failed: %s", int(sizeof(SqliteStmt)), std::strerror(errno));
        sqlite3_finalize(native);
        return -1;
    }
    // Ownership passes to the statement only now; the failure paths above finalize the native
    // statement themselves.
    d->native = native;
    stmt->driver_data = d;
    return 0;
}

// Takes the first step itself, so that an INSERT, which has no rows to fetch, really runs and
// reports its errors here. A first row is left waiting for sqliteFetch.
int sqliteExecute(DB_STMT* stmt) {
    DB_CONN* conn = stmt->conn;
    SqliteStmt* d = data(stmt);
    // SQLite would treat an unbound parameter as NULL without complaint, so the count is checked
    // before the step.
    if (d->bound < stmt->param_count) {
        db_error_printf(conn, "Missing SQL parameters (%i of %i parameters provided)", d->bound,
                        stmt->param_count);
        return -1;
    }
    int rc = sqlite3_step(d->native);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        db_error_printf(conn, "%s", sqlite3_errmsg(db(conn)));
        return -1;
    }
    d->lastStep = rc;
    // -1 marks columns not yet described. Later runs of the same statement skip this block and
    // keep the names. A statement without a result gets 0 and no arrays.
    if (stmt->col_count == -1) {
        int n = sqlite3_column_count(d->native);
        if (n > 0) {
            d->types = static_cast<int*>(std::calloc(size_t(n), sizeof(int)));
            stmt->col_names = static_cast<char**>(std::calloc(size_t(n), sizeof(char*)));
            // Both arrays or neither: what was allocated is released and col_count stays -1, so a
            // later execute describes the columns again.
            if (!d->types || !stmt->col_names) {
                db_error_printf(conn, "malloc(%lu) failed: %s", static_cast<unsigned long>(n * sizeof(char*)),
                                std::strerror(errno));
                std::free(d->types);
                d->types = nullptr;
                std::free(stmt->col_names);
                stmt->col_names = nullptr;
                return -1;
            }
            for (int i = 0; i < n; ++i) {
                const char* name = sqlite3_column_name(d->native, i);
                // Copied because SQLite's own name does not outlive the native statement.
                // sqliteFreeStmt frees the copies.
                stmt->col_names[i] = strdup(name ? name : "");
            }
        }
        stmt->col_count = int16_t(n);
    }
    return 0;
}

// SQLite keeps this count per connection, for the latest INSERT, UPDATE or DELETE, so it must be
// read before another one runs.
uint64_t sqliteAffectedRows(DB_STMT* stmt) {
    return uint64_t(sqlite3_changes(db(stmt->conn)));
}

// Returns 0 with a row, 0 with a null row at the end, or -1. With two rows, execute has stepped to
// the first and the first call hands it over; the second call steps to the next, and the third
// steps, finds the end and records it.
int sqliteFetch(DB_STMT* stmt, DB_ROW** row) {
    DB_CONN* conn = stmt->conn;
    SqliteStmt* d = data(stmt);
    *row = nullptr;
    // The end is remembered until a reset, because another step would start the statement over
    // again.
    if (d->lastStep == SQLITE_DONE) return 0;
    if (d->lastStep == 0) {
        int rc = sqlite3_step(d->native);
        if (rc == SQLITE_DONE) {
            d->lastStep = SQLITE_DONE;
            return 0;
        }
        if (rc != SQLITE_ROW) {
            db_error_printf(conn, "%s", sqlite3_errmsg(db(conn)));
            // Keeping the failing code sends later calls to the branch below, which reports an
            // error without stepping again.
            d->lastStep = rc;
            return -1;
        }
    } else if (d->lastStep != SQLITE_ROW) {
        db_error_printf(conn, "%s", sqlite3_errmsg(db(conn)));
        return -1;
    }
    // The waiting row is used up, so the next call has to step. Until then its columns can still
    // be read.
    d->lastStep = 0;
    // One DB_ROW serves the whole statement: a pointer kept from an earlier fetch shows the newest
    // row. It lives until reset or free.
    if (!stmt->row) {
        stmt->row = static_cast<DB_ROW*>(std::calloc(1, sizeof(DB_ROW)));
        if (!stmt->row) {
            db_error_printf(conn, "malloc(%i) failed: %s", int(sizeof(DB_ROW)), std::strerror(errno));
            return -1;
        }
        stmt->row->stmt = stmt;
    }
    // Recorded before any getter runs, because reading a number as text converts it inside SQLite,
    // and its type is no longer reliable after that.
    for (int i = 0; i < stmt->col_count && d->types; ++i) d->types[i] = sqlite3_column_type(d->native, i);
    *row = stmt->row;
    return 0;
}

// sqlite3_reset alone keeps the bindings, so they are cleared separately, and bound returns to 0
// so that binding starts at parameter 1 again. Column names and the types array stay for the next
// run.
void sqliteReset(DB_STMT* stmt) {
    std::free(stmt->row);
    stmt->row = nullptr;
    if (SqliteStmt* d = data(stmt)) {
        sqlite3_reset(d->native);
        sqlite3_clear_bindings(d->native);
        d->lastStep = 0;
        d->bound = 0;
    }
}

// Pointers are set to null as they are freed, so a second call does nothing. The names are freed
// by col_count, which must still be the value execute stored.
void sqliteFreeStmt(DB_STMT* stmt) {
    if (SqliteStmt* d = data(stmt)) {
        sqlite3_finalize(d->native);
        std::free(d->types);
        std::free(d);
        stmt->driver_data = nullptr;
    }
    std::free(stmt->row);
    stmt->row = nullptr;
    if (stmt->col_names) {
        for (int i = 0; i < stmt->col_count; ++i) std::free(stmt->col_names[i]);
        std::free(stmt->col_names);
        stmt->col_names = nullptr;
    }
}

// Columns. Every getter goes by the type fetch recorded for the current row.

int typeOf(DB_ROW* row, int index) {
    SqliteStmt* d = data(row->stmt);
    // Without a types array the columns read as NULL, and the getters give their null or zero
    // answer. The index is not checked and must be below col_count.
    return d->types ? d->types[index] : SQLITE_NULL;
}

sqlite3_stmt* nativeOf(DB_ROW* row) {
    return data(row->stmt)->native;
}

// The column as a double for the float and text cases; false for the rest.
bool asDouble(DB_ROW* row, int index, double& out) {
    // Integers are left out on purpose: a double holds only 53 bits exactly, so callers read them
    // directly first.
    switch (typeOf(row, index)) {
        case SQLITE_FLOAT:
            out = sqlite3_column_double(nativeOf(row), index);
            return true;
        case SQLITE_TEXT: {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(nativeOf(row), index));
            // strtod takes the number at the start of the text: "12.5 km" gives 12.5, and text
            // without a number gives 0.
            out = text ? std::strtod(text, nullptr) : 0.0;
            return true;
        }
        default:
            return false;
    }
}

// Half away from zero, then into the signed 64-bit range (NaN gives 0).
int64_t roundedSigned(double d) {
    // 2.5 gives 3 and -2.5 gives -3. NaN and the limits are dealt with first, because converting a
    // value outside the range to an integer is undefined.
    if (std::isnan(d)) return 0;
    d = std::round(d);
    // As a double this literal is 2^63, the first value too large for int64_t, hence >= and not >.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
}

// As roundedSigned, but values from 2^63 up keep their unsigned value.
uint64_t roundedUnsigned(double d) {
    if (std::isnan(d)) return 0;
    d = std::round(d);
    if (d >= 9223372036854775808.0)
        return d >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : uint64_t(d);
    // Negative values wrap as they do for stored integers: -1.0 gives the same bits as -1.
    return uint64_t(roundedSigned(d));
}

// The text belongs to SQLite and lasts at most until the next step, reset or free, so a caller
// that needs it longer copies it. NULL and blob columns give null.
const char* sqliteColString(DB_ROW* row, int index) {
    switch (typeOf(row, index)) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
        case SQLITE_TEXT:
            return reinterpret_cast<const char*>(sqlite3_column_text(nativeOf(row), index));
        default:
            return nullptr;
    }
}

// Shared by the signed getters and the 32-bit unsigned one. An integer 7 gives 7, the text "2.6"
// gives 3, and NULL or a blob gives 0.
int64_t integerOf(DB_ROW* row, int index) {
    if (typeOf(row, index) == SQLITE_INTEGER) return sqlite3_column_int64(nativeOf(row), index);
    double d;
    return asDouble(row, index, d) ? roundedSigned(d) : 0;
}

int32_t sqliteColInt32(DB_ROW* row, int index) {
    if (typeOf(row, index) == SQLITE_INTEGER) return sqlite3_column_int(nativeOf(row), index);
    return int32_t(integerOf(row, index));
}

uint32_t sqliteColUint32(DB_ROW* row, int index) {
    // Read as 64 bits first, so 4294967295, which sqliteBindUint32 stores as a positive number,
    // comes back unchanged.
    return uint32_t(integerOf(row, index));
}

int64_t sqliteColInt64(DB_ROW* row, int index) {
    return integerOf(row, index);
}

uint64_t sqliteColUint64(DB_ROW* row, int index) {
    // The reverse of sqliteBindUint64: 2^63 is stored as a negative integer, and the cast brings
    // it back.
    if (typeOf(row, index) == SQLITE_INTEGER) return uint64_t(sqlite3_column_int64(nativeOf(row), index));
    double d;
    return asDouble(row, index, d) ? roundedUnsigned(d) : 0;
}

double sqliteColDouble(DB_ROW* row, int index) {
    // Exact up to 2^53; larger integers are rounded to the nearest double.
    if (typeOf(row, index) == SQLITE_INTEGER) return double(sqlite3_column_int64(nativeOf(row), index));
    double d;
    return asDouble(row, index, d) ? d : 0.0;
}

float sqliteColFloat(DB_ROW* row, int index) {
    return float(sqliteColDouble(row, index));
}

int sqliteColDatetime(DB_ROW* row, int index, DB_TIME* out) {
    // SQLite has no date type, so only text in the form written by sqliteBindDatetime can be read.
    if (typeOf(row, index) != SQLITE_TEXT) return -1;
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(nativeOf(row), index));
    DB_TIME t{};
    // sscanf returns the number of fields read. A date alone gives 3 and is taken as midnight, a
    // full time gives 6, and a time cut short gives 4 or 5 and is refused. The fields go into a
    // local, so out is untouched on failure.
    int n = text ? std::sscanf(text, "%4u-%2u-%2u %2u:%2u:%2u", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                               &t.second)
                 : 0;
    if (n == 3) {
        t.hour = t.minute = t.second = 0;
    } else if (n != 6) {
        return -1;
    }
    *out = t;
    return 0;
}

// The result is a scaled integer: a stored 12 read with scale 2 gives value 1200. A negative scale
// counts as 0, and NULL or a blob gives value 0.
DB_DECIMAL sqliteColDecimal(DB_ROW* row, int index, int8_t scale) {
    if (scale < 0) scale = 0;
    DB_DECIMAL result{0, scale};
    double factor = std::pow(10.0, scale);
    if (typeOf(row, index) == SQLITE_INTEGER) {
        int64_t v = sqlite3_column_int64(nativeOf(row), index);
        // Multiplies as an integer, because going through a double would lose digits beyond 2^53.
        for (int i = 0; i < scale; ++i) v *= 10;
        result.value = v;
        return result;
    }
    double d;
    if (asDouble(row, index, d)) {
        d *= factor;
        // NaN and values outside the 64-bit range must be caught before the cast, which is
        // undefined for them.
        if (std::isnan(d))
            result.value = 0;
        else if (d >= 9223372036854775807.0)
            result.value = std::numeric_limits<int64_t>::max();
        else if (d <= -9223372036854775808.0)
            result.value = std::numeric_limits<int64_t>::min();
        else
            result.value = int64_t(d);
    }
    return result;
}

int sqliteColIsNull(DB_ROW* row, int index) {
    return typeOf(row, index) == SQLITE_NULL ? 1 : 0;
}

// The type is that of the value in the current row. SQLite ties types to values, not columns, so
// the answer may change from row to row.
int sqliteColType(DB_ROW* row, int index) {
    switch (typeOf(row, index)) {
        case SQLITE_INTEGER:
            return DB_TYPE_INTEGER;
        case SQLITE_FLOAT:
            return DB_TYPE_FLOAT;
        case SQLITE_TEXT:
            return DB_TYPE_TEXT;
        case SQLITE_BLOB:
            return DB_TYPE_OTHER;
        default:
            return DB_TYPE_NULL;
    }
}

// Binding. The n-th bind sets SQLite parameter n; one too many is refused.

int nextIndex(DB_STMT* stmt) {
    SqliteStmt* d = data(stmt);
    if (d->bound >= stmt->param_count) {
        db_error_printf(stmt->conn, "Unexpected SQL parameter (%i parameters expected)", stmt->param_count);
        return -1;
    }
    // Raised before use because SQLite numbers parameters from 1. The place is used up even if the
    // bind then fails.
    return ++d->bound;
}

int checked(DB_STMT* stmt, int rc) {
    if (rc == SQLITE_OK) return 0;
    db_error_printf(stmt->conn, "Error while binding parameter: %s", sqlite3_errmsg(db(stmt->conn)));
    return -1;
}

// Taking a pointer lets null stand for SQL NULL, which uses up a place like any other value. The
// bind argument is called only with a real value and returns SQLite's code.
template <typename T, typename Bind>
int bindValue(DB_STMT* stmt, const T* value, Bind bind) {
    int index = nextIndex(stmt);
    if (index < 0) return -1;
    sqlite3_stmt* native = data(stmt)->native;
    return checked(stmt, value ? bind(native, index, *value) : sqlite3_bind_null(native, index));
}

// Does not use bindValue, which would pass on *value, here just the first character.
int sqliteBindString(DB_STMT* stmt, const char* value) {
    int index = nextIndex(stmt);
    if (index < 0) return -1;
    sqlite3_stmt* native = data(stmt)->native;
    // Not copied: the caller keeps the text until the statement has run.
    return checked(stmt, value
                             ? sqlite3_bind_text(native, index, value, int(std::strlen(value)), SQLITE_STATIC)
                             : sqlite3_bind_null(native, index));
}

int sqliteBindInt32(DB_STMT* stmt, const int32_t* value) {
    return bindValue(stmt, value,
                     [](sqlite3_stmt* s, int i, int32_t v) { return sqlite3_bind_int(s, i, v); });
}

int sqliteBindUint32(DB_STMT* stmt, const uint32_t* value) {
    return bindValue(stmt, value, [](sqlite3_stmt* s, int i, uint32_t v) {
        // Widened to 64 bits because values from 2^31 up would turn negative in sqlite3_bind_int.
        return sqlite3_bind_int64(s, i, sqlite3_int64(v));
    });
}

int sqliteBindInt64(DB_STMT* stmt, const int64_t* value) {
    return bindValue(stmt, value,
                     [](sqlite3_stmt* s, int i, int64_t v) { return sqlite3_bind_int64(s, i, v); });
}

int sqliteBindUint64(DB_STMT* stmt, const uint64_t* value) {
    return bindValue(stmt, value, [](sqlite3_stmt* s, int i, uint64_t v) {
        // SQLite integers are signed, so values from 2^63 up are stored as negative numbers with
        // the same bits and sort below zero in the database.
        return sqlite3_bind_int64(s, i, sqlite3_int64(v));
    });
}

int sqliteBindFloat(DB_STMT* stmt, const float* value) {
    return bindValue(stmt, value,
                     [](sqlite3_stmt* s, int i, float v) { return sqlite3_bind_double(s, i, v); });
}

int sqliteBindDouble(DB_STMT* stmt, const double* value) {
    return bindValue(stmt, value,
                     [](sqlite3_stmt* s, int i, double v) { return sqlite3_bind_double(s, i, v); });
}

int sqliteBindDatetime(DB_STMT* stmt, const DB_TIME* value) {
    return bindValue(stmt, value, [](sqlite3_stmt* s, int i, const DB_TIME& t) {
        char text[64];
        // The form that sqliteColDatetime reads back. The zero padding also makes these texts sort
        // in time order for four-digit years.
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                      t.minute, t.second);
        // The buffer is gone when the lambda returns, so SQLite is told to take its own copy.
        return sqlite3_bind_text(s, i, text, -1, SQLITE_TRANSIENT);
    });
}

int sqliteBindDecimal(DB_STMT* stmt, const DB_DECIMAL* value) {
    return bindValue(stmt, value, [](sqlite3_stmt* s, int i, const DB_DECIMAL& v) {
        // Scale 0 stays an exact integer. Otherwise the value becomes a double: 1250 with scale 2
        // is stored as 12.5.
        if (v.scale == 0) return sqlite3_bind_int64(s, i, v.value);
        return sqlite3_bind_double(s, i, double(v.value) / std::pow(10.0, v.scale));
    });
}

// Transactions run as portable statements, so BEGIN takes the write lock at once.
int runPortable(DB_CONN* conn, const char* sql) {
    DB_STMT* stmt = db_prepare(conn, sql);
    if (!stmt) return -1;
    // The result is kept so that the statement is finished whether or not it ran.
    int rc = db_execute(stmt);
    db_finish(stmt);
    return rc == 0 ? 0 : -1;
}

int sqliteBegin(DB_CONN* conn) {
    return runPortable(conn, "BEGIN");
}

int sqliteCommit(DB_CONN* conn) {
    return runPortable(conn, "COMMIT");
}

int sqliteRollback(DB_CONN* conn) {
    return runPortable(conn, "ROLLBACK");
}

// The rowid of the connection's latest insert, or 0 if there was none. For an INTEGER PRIMARY KEY
// table it is the key itself, so it must be read before the next insert.
uint64_t sqliteLastInsertId(DB_CONN* conn) {
    return uint64_t(sqlite3_last_insert_rowid(db(conn)));
}

// Nothing to prepare: the dialect hook uses sqlWriterInterface directly, so the writer passed in
// is not kept.
int sqliteInit(DB_DRV*, const char*, const DB_WRITER*) {
    return 0;
}

int sqliteCleanup(DB_DRV*) {
    return 0;
}

const char* sqliteName(DB_DRV*) {
    return "SQLite";
}

const char* sqliteVersion(DB_DRV*) {
    return sqlite3_libversion();
}

}  // namespace

// The table through which the driver is called. constinit has it filled at compile time, so it is
// ready before any start-up code that might use it. The hooks left null are ones this driver does
// not supply.
constinit DB_DRV drv_sqlite = {
    .name = "sqlite",
    .handle = nullptr,
    .error = nullptr,
    .error_buf = nullptr,
    .logger = nullptr,
    .init = sqliteInit,
    .cleanup = sqliteCleanup,
    .thread_init = nullptr,
    .thread_cleanup = nullptr,
    .get_name = sqliteName,
    .get_software = sqliteName,
    .get_version = sqliteVersion,
    .dialect = sqliteDialectHook,
    .connect = sqliteConnect,
    .disconnect = sqliteDisconnect,
    .server_info = sqliteServerInfo,
    .server_info_int = sqliteServerInfoInt,
    .prepare = sqlitePrepare,
    .execute = sqliteExecute,
    .affected_rows = sqliteAffectedRows,
    .fetch = sqliteFetch,
    .reset = sqliteReset,
    .free_stmt = sqliteFreeStmt,
    .cache_invalidate = nullptr,
    .col_string = sqliteColString,
    .col_int32 = sqliteColInt32,
    .col_uint32 = sqliteColUint32,
    .col_int64 = sqliteColInt64,
    .col_uint64 = sqliteColUint64,
    .col_float = sqliteColFloat,
    .col_double = sqliteColDouble,
    .col_datetime = sqliteColDatetime,
    .col_decimal = sqliteColDecimal,
    .col_is_null = sqliteColIsNull,
    .col_type = sqliteColType,
    .bind_string = sqliteBindString,
    .bind_int32 = sqliteBindInt32,
    .bind_uint32 = sqliteBindUint32,
    .bind_int64 = sqliteBindInt64,
    .bind_uint64 = sqliteBindUint64,
    .bind_float = sqliteBindFloat,
    .bind_double = sqliteBindDouble,
    .bind_datetime = sqliteBindDatetime,
    .bind_decimal = sqliteBindDecimal,
    .begin = sqliteBegin,
    .commit = sqliteCommit,
    .rollback = sqliteRollback,
    .last_insert_id = sqliteLastInsertId,
};
