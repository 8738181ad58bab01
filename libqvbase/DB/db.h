#pragma once

// The flat database interface: plain functions with the db_ prefix over the
// driver table and its handle records.

#include <cstdint>

struct SqlNode;
struct SqlText;
struct DB_DRV;
struct DB_CONN;
struct DB_STMT;
struct DB_ROW;

// Date-time value of the flat database interface, passed by value.
struct DB_TIME {
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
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

// The driver table. Its entry order is shared with loadable driver libraries;
// the entries after dialect (connect ... last_insert_id) follow in that order.
struct DB_DRV {
    const char* name;
    void* handle;
    const char* error;
    char* error_buf;
    void (*logger)(const char* text);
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
};

extern "C" {

// Version text of the database access layer; never null, never fails.
const char* db_lib_version(void);

// Translates a portable statement for a driver (none: the common rules only)
// without a connection. 0 with a newly malloc'ed text in *out that the caller
// frees; -1 after one line on standard error. Any thread.
int db_translate(DB_DRV* drv, const char* sql, char** out);

// Statement functions of the flat layer that the MariaDB dialect hook uses
// for its index-existence check.
DB_STMT* db_prepare_passthrough(DB_CONN* conn, const char* driver, const char* sql, int16_t count);
int db_param_add_string(DB_STMT* stmt, const char* value);
int db_execute(DB_STMT* stmt);
int db_fetchrow(DB_STMT* stmt, DB_ROW** row);
int32_t db_col_get_int32_idx(DB_ROW* row, int index);
void db_finish(DB_STMT* stmt);
}
