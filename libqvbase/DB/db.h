#pragma once

// The flat database interface: plain functions with the db_ prefix over the
// driver table and its handle records. The records are shared with loadable
// driver libraries, so their layout is fixed.
//
// Threads: the functions take no locks. A connection, its statements and rows
// are used by one thread at a time (a pool hands each thread its own). A
// driver table is shared by every thread; the reason of a failed connect or
// pool operation is kept per thread (db_drv_error).

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

struct SqlNode;
struct SqlText;
struct DB_DRV;
struct DB_CONN;
struct DB_STMT;
struct DB_ROW;
struct DB_POOL;

// Date-time value of the flat database interface, passed by value.
struct DB_TIME {
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
};

// Exact decimal: value / 10^scale.
struct DB_DECIMAL {
    int64_t value;
    int8_t scale;
};

struct DB_STATS {
    int32_t open;
    int32_t cached;
};

// Column type codes of col_type.
enum : int {
    DB_TYPE_NULL = 0,
    DB_TYPE_INTEGER = 1,
    DB_TYPE_FLOAT = 2,
    DB_TYPE_TEXT = 3,
    DB_TYPE_DATETIME = 4,
    DB_TYPE_DECIMAL = 5,
    DB_TYPE_OTHER = 6,
};

// The SQL writer's two operations, handed to every driver's init so that its
// dialect hook writes sub-nodes and text through them.
struct DB_WRITER {
    // Writes one tree node for a driver (or none) and a connection (or none);
    // 0 or a non-zero failure.
    int (*write)(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* node, int top, uint32_t* order);
    // Appends a text; none appends nothing. 0, or -1 when the text cannot grow.
    int (*append)(SqlText* out, const char* text);
};

// The driver table: 48 pointer-sized entries whose order a loadable driver
// library shares. Operations returning int give 0 for success and -1 with
// the reason in the connection's error text. thread_init, thread_cleanup,
// cache_invalidate, begin, commit and rollback may be empty.
struct DB_DRV {
    const char* name;                  // loaded by this name, ignoring case
    void* handle;                      // dlopen handle; none for a built-in driver
    const char* error;                 // current error text (error_buf or a constant)
    char* error_buf;                   // 256 bytes, allocated by the loader
    void (*logger)(const char* text);  // log callback, none until set
    int (*init)(DB_DRV* drv, const char* libraryDir, const DB_WRITER* writer);
    int (*cleanup)(DB_DRV* drv);
    int (*thread_init)(DB_DRV* drv);
    int (*thread_cleanup)(DB_DRV* drv);
    const char* (*get_name)(DB_DRV* drv);
    const char* (*get_software)(DB_DRV* drv);
    const char* (*get_version)(DB_DRV* drv);
    // Offered every tree node before the common rules; sets *handled to 1 when
    // it wrote the node itself. 0 or a failure that ends the translation.
    int (*dialect)(DB_DRV* drv, DB_CONN* conn, SqlText* out, const SqlNode* node, int top, int* handled,
                   uint32_t* order);
    int (*connect)(DB_CONN* conn);
    void (*disconnect)(DB_CONN* conn);
    const char* (*server_info)(DB_CONN* conn);
    unsigned long (*server_info_int)(DB_CONN* conn);
    int (*prepare)(DB_STMT* stmt);
    int (*execute)(DB_STMT* stmt);
    uint64_t (*affected_rows)(DB_STMT* stmt);
    // 0 with *row the statement's row handle, or none after the last row.
    int (*fetch)(DB_STMT* stmt, DB_ROW** row);
    void (*reset)(DB_STMT* stmt);
    void (*free_stmt)(DB_STMT* stmt);
    void (*cache_invalidate)(DB_STMT* stmt);
    // Column text, owned by the driver until the next fetch.
    const char* (*col_string)(DB_ROW* row, int index);
    int32_t (*col_int32)(DB_ROW* row, int index);
    uint32_t (*col_uint32)(DB_ROW* row, int index);
    int64_t (*col_int64)(DB_ROW* row, int index);
    uint64_t (*col_uint64)(DB_ROW* row, int index);
    float (*col_float)(DB_ROW* row, int index);
    double (*col_double)(DB_ROW* row, int index);
    // 0 with *out filled; non-zero when the column holds no date.
    int (*col_datetime)(DB_ROW* row, int index, DB_TIME* out);
    DB_DECIMAL (*col_decimal)(DB_ROW* row, int index, int8_t scale);
    int (*col_is_null)(DB_ROW* row, int index);
    int (*col_type)(DB_ROW* row, int index);
    // Each appends the next positional parameter; none binds SQL NULL.
    int (*bind_string)(DB_STMT* stmt, const char* value);
    int (*bind_int32)(DB_STMT* stmt, const int32_t* value);
    int (*bind_uint32)(DB_STMT* stmt, const uint32_t* value);
    int (*bind_int64)(DB_STMT* stmt, const int64_t* value);
    int (*bind_uint64)(DB_STMT* stmt, const uint64_t* value);
    int (*bind_float)(DB_STMT* stmt, const float* value);
    int (*bind_double)(DB_STMT* stmt, const double* value);
    int (*bind_datetime)(DB_STMT* stmt, const DB_TIME* value);
    int (*bind_decimal)(DB_STMT* stmt, const DB_DECIMAL* value);
    int (*begin)(DB_CONN* conn);
    int (*commit)(DB_CONN* conn);
    int (*rollback)(DB_CONN* conn);
    uint64_t (*last_insert_id)(DB_CONN* conn);
};
static_assert(sizeof(DB_DRV) == 48 * sizeof(void*), "the driver table is 48 entries");

// One entry of a connection's statement cache or open list.
struct DB_STMT_ENTRY {
    DB_STMT* stmt;
    DB_STMT_ENTRY* prev;
    DB_STMT_ENTRY* next;
};

// One connection, made by db_connect and owned by whoever holds it (a pool or
// a DB::Connection).
struct DB_CONN {
    DB_DRV* driver;
    char* host;
    char* database;
    char* user;
    char* password;
    char* options;
    void* native;                 // the driver's connection
    char* error;                  // last error text; success never clears it
    DB_STMT_ENTRY* cached_first;  // every cached statement, oldest first
    DB_STMT_ENTRY* cached_last;
    int32_t cached_count;
    uint8_t in_transaction;
    int32_t open_count;
    DB_STMT_ENTRY* open_first;  // statements handed out, in hand-out order
    DB_STMT_ENTRY* open_last;
    int32_t references;  // DB::Connection handles on it
    int32_t pool_id;     // hand-out number given by the pool
    // Idle statements are closed, least recently used first, so that the
    // cache keeps at most this many (db_set_cache_limit): servers bound the
    // prepared statements of all their clients together.
    int32_t cache_limit;
    uint8_t cache_limit_logged;  // the driver log has been told once
};

// The statement cache bound of a new connection.
enum : int32_t { DB_CACHE_LIMIT_DEFAULT = 64 };

// One prepared statement.
struct DB_STMT {
    DB_CONN* conn;
    int16_t col_count;          // -1 until the driver knows it
    char** col_names;           // col_count owned texts, or none
    DB_ROW* row;                // the driver's row handle, or none
    int16_t param_count;        // distinct parameters; drivers refuse one more
    int16_t placeholder_count;  // -1: not cached, deleted at finish
    uint8_t busy;
    uint8_t digest[16];  // MD5 of the prepared text; zero when not cached
    char* sql;           // the driver text
    void* driver_data;
    int32_t executions;
    uint64_t time_last;  // microseconds
    uint64_t time_total;
    uint64_t time_longest;
    struct timeval started;
    uint32_t* order;  // [0] = placeholders n, [1..n] = parameter of each
    // Texts shown as "***" wherever the statement's SQL or errors are shown
    // (owned, ending with none), or none. Only the flat layer touches it.
    char** secrets;
};

// The row handle a driver hands out at fetch; one per statement.
struct DB_ROW {
    DB_STMT* stmt;
    void* driver_data;
};

extern "C" {

// Built-in drivers, ending with none: drv_mariadb, drv_sqlite.
extern DB_DRV* drv_static_list[];
extern DB_DRV drv_sqlite;
extern DB_DRV drv_mariadb;
// Process-wide profiling switch (0 or 1), set at start-up.
extern int db_profiling;

// Driver loading. db_drv_load returns the driver or none with *error (when
// given) set to a text the caller does not free. Loading and unloading run at
// start-up and shut-down, not concurrently.
DB_DRV* db_drv_load(const char* name, const char* libraryDir, const char** error);
void db_drv_unload(DB_DRV* drv);
void db_drv_set_log_fn(DB_DRV* drv, void (*fn)(const char*));
void db_drv_log(DB_DRV* drv, const char* text);
const char* db_drv_get_name(DB_DRV* drv);
const char* db_drv_get_software(DB_DRV* drv);
const char* db_drv_get_version(DB_DRV* drv);
int db_drv_thread_init(DB_DRV* drv);
int db_drv_thread_cleanup(DB_DRV* drv);
// The calling thread's last failure text on drv (connect, pool), else the
// text the driver's init left; none when there is none.
const char* db_drv_error(DB_DRV* drv);

// Connections.
DB_CONN* db_connect(DB_DRV* drv, const char* host, const char* database, const char* user,
                    const char* password, const char* options);
void db_disconnect(DB_CONN* conn);
const char* db_get_server_info(DB_CONN* conn);
unsigned long db_get_server_info_int(DB_CONN* conn);
int32_t db_conn_get_pool_id(DB_CONN* conn);
DB_STATS* db_get_stats(DB_CONN* conn, DB_STATS* stats);
uint64_t db_last_insert_id(DB_CONN* conn);
int db_begin(DB_CONN* conn);
int db_commit(DB_CONN* conn);
int db_rollback(DB_CONN* conn);
int db_cache_invalidate(DB_CONN* conn);
// The error text, or none when there is none.
const char* db_error(DB_CONN* conn);
// Replace (cut to 255 characters) or extend the error text; none does nothing.
void db_error_printf(DB_CONN* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
void db_error_printf_append(DB_CONN* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sets the connection's statement cache bound (values below 1 count as 1).
// Idle statements above it are closed when the next one is added; statements
// handed out stay until they are finished.
void db_set_cache_limit(DB_CONN* conn, int32_t limit);

// Statements.
// A statement whose translation asked the server (MySQL's CREATE UNIQUE
// INDEX IF NOT EXISTS) is not cached: its text holds only at that moment.
// More than 32767 parameters or placeholders are refused.
DB_STMT* db_prepare(DB_CONN* conn, const char* sql);
// A text made fit to stand between single quotes in a statement of this
// connection, by the client library's own rules for the connection's
// character set (a connection lost before is opened again first). A newly
// allocated text the caller frees, or none with the reason in the error
// text; only the "mysql" driver has it.
char* db_escape_string(DB_CONN* conn, const char* text, size_t length);
DB_STMT* db_prepare_passthrough(DB_CONN* conn, const char* driver, const char* sql, int16_t count);
// As db_prepare_passthrough, and every text of secrets (ending with none) is
// shown as "***" in the connection's error text and wherever the flat layer
// shows the statement's SQL.
DB_STMT* db_prepare_passthrough_secret(DB_CONN* conn, const char* driver, const char* sql, int16_t count,
                                       const char* const* secrets);
int db_param_add_string(DB_STMT* stmt, const char* value);
int db_param_add_int32(DB_STMT* stmt, const int32_t* value);
int db_param_add_uint32(DB_STMT* stmt, const uint32_t* value);
int db_param_add_int64(DB_STMT* stmt, const int64_t* value);
int db_param_add_uint64(DB_STMT* stmt, const uint64_t* value);
int db_param_add_float(DB_STMT* stmt, const float* value);
int db_param_add_double(DB_STMT* stmt, const double* value);
int db_param_add_datetime(DB_STMT* stmt, const DB_TIME* value);
int db_param_add_decimal(DB_STMT* stmt, const DB_DECIMAL* value);
int db_execute(DB_STMT* stmt);
uint64_t db_affected_rows(DB_STMT* stmt);
int db_fetchrow(DB_STMT* stmt, DB_ROW** row);
const char* db_get_sql(DB_STMT* stmt);
void db_finish(DB_STMT* stmt);
void db_stmt_delete(DB_STMT* stmt);

// Columns: a bad index or no row gives the type's empty value.
int db_col_count(DB_STMT* stmt);
const char* db_col_name(DB_STMT* stmt, int index);
int db_col_idx(DB_STMT* stmt, const char* name);
const char* db_col_get_string_idx(DB_ROW* row, int index);
int32_t db_col_get_int32_idx(DB_ROW* row, int index);
uint32_t db_col_get_uint32_idx(DB_ROW* row, int index);
int64_t db_col_get_int64_idx(DB_ROW* row, int index);
uint64_t db_col_get_uint64_idx(DB_ROW* row, int index);
float db_col_get_float_idx(DB_ROW* row, int index);
double db_col_get_double_idx(DB_ROW* row, int index);
int db_col_get_datetime_idx(DB_ROW* row, int index, DB_TIME* out);
int db_col_is_null_idx(DB_ROW* row, int index);
int db_col_type_idx(DB_ROW* row, int index);
const char* db_col_get_string_name(DB_ROW* row, const char* name);
int32_t db_col_get_int32_name(DB_ROW* row, const char* name);
uint32_t db_col_get_uint32_name(DB_ROW* row, const char* name);
int64_t db_col_get_int64_name(DB_ROW* row, const char* name);
uint64_t db_col_get_uint64_name(DB_ROW* row, const char* name);
float db_col_get_float_name(DB_ROW* row, const char* name);
double db_col_get_double_name(DB_ROW* row, const char* name);
int db_col_get_datetime_name(DB_ROW* row, const char* name, DB_TIME* out);
int db_col_is_null_name(DB_ROW* row, const char* name);
int db_col_type_name(DB_ROW* row, const char* name);

// Utilities.
// Translates a portable statement for a driver (none: the common rules only)
// without a connection. 0 with a newly malloc'ed text in *out that the caller
// frees; -1 after one line on standard error. Any thread.
int db_translate(DB_DRV* drv, const char* sql, char** out);
// Version text of the database access layer; never null, never fails.
const char* db_lib_version(void);
void db_set_profiling(int on);

// Per-thread connection pool. Get, release and find may be called from any
// thread; init and destroy run when no thread holds or waits for a
// connection. Errors go to the driver's error text.
DB_POOL* db_pool_init(DB_DRV* drv, const char* host, const char* database, const char* user,
                      const char* password, const char* options, uint32_t initial, uint32_t maximum);
// The calling thread's connection, waiting while all are in use; none when
// this thread holds one already or when none is free and opening one failed.
DB_CONN* db_pool_get_connection(DB_POOL* pool);
int db_pool_release_connection(DB_POOL* pool, DB_CONN* conn);
DB_CONN* db_pool_find_connection(DB_POOL* pool, int32_t poolId);
void db_pool_destroy(DB_POOL* pool);
}
