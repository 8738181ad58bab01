#pragma once

// The MariaDB client library (Connector/C), opened at run time and called only
// through this table of its functions, so the program runs on hosts without it
// and tests can stand in for single functions.
//
// The table is process-wide. It is filled by mysqlLibraryLoad and emptied by
// mysqlLibraryUnload, both during start-up and shut-down on one thread, while
// no connection exists; between them any thread reads it. Tests replace single
// entries only while no other thread uses the driver.

#include <mysql.h>

// The 41 functions in the order they are looked up; mariadb_get_infov last.
// clang-format off
#define QV_MYSQL_FUNCTIONS(X)     \
    X(mysql_server_init)          \
    X(mysql_options)              \
    X(mysql_server_end)           \
    X(mysql_get_client_version)   \
    X(mysql_get_client_info)      \
    X(mysql_thread_init)          \
    X(mysql_thread_end)           \
    X(mysql_init)                 \
    X(mysql_error)                \
    X(mysql_errno)                \
    X(mysql_real_connect)         \
    X(mysql_query)                \
    X(mysql_close)                \
    X(mysql_get_server_info)      \
    X(mysql_affected_rows)        \
    X(mysql_store_result)         \
    X(mysql_fetch_row)            \
    X(mysql_stmt_init)            \
    X(mysql_stmt_close)           \
    X(mysql_stmt_prepare)         \
    X(mysql_stmt_execute)         \
    X(mysql_stmt_affected_rows)   \
    X(mysql_stmt_error)           \
    X(mysql_stmt_errno)           \
    X(mysql_stmt_result_metadata) \
    X(mysql_num_fields)           \
    X(mysql_fetch_fields)         \
    X(mysql_stmt_fetch)           \
    X(mysql_stmt_bind_param)      \
    X(mysql_stmt_bind_result)     \
    X(mysql_stmt_store_result)    \
    X(mysql_stmt_free_result)     \
    X(mysql_stmt_reset)           \
    X(mysql_free_result)          \
    X(mysql_autocommit)           \
    X(mysql_commit)               \
    X(mysql_rollback)             \
    X(mysql_insert_id)            \
    X(mysql_get_server_version)   \
    X(mysql_real_escape_string)   \
    X(mariadb_get_infov)
// clang-format on

namespace DB {

struct MysqlClient {
    void* library = nullptr;
#define QV_MYSQL_ENTRY(f) decltype(&::f) f = nullptr;
    QV_MYSQL_FUNCTIONS(QV_MYSQL_ENTRY)
#undef QV_MYSQL_ENTRY
};

// The loaded library; every entry is null while it is not loaded.
extern MysqlClient mysqlClient;

// Lowest client version accepted, and how far above it a version may be.
constexpr unsigned long mysqlClientMinVersion = 100808;
constexpr unsigned long mysqlClientVersionSpan = 1000;

// Opens dir's "libmariadb.so" unless dir is a directory without one, else
// "libmariadb.so.3" (the run-time package's) where the dynamic loader finds
// it; looks up the
// functions, checks the version window and initialises the library. 0, or
// -1 with the reason in error (the library is closed again then). Nothing
// happens while the library is loaded already.
int mysqlLibraryLoad(const char* dir, const char** error);

// Ends the library and closes it; nothing when it is not loaded.
void mysqlLibraryUnload();

}  // namespace DB
