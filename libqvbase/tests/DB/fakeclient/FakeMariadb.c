/* A stand-in for the MariaDB client library with a chosen version, for the
 * loader's tests: FAKE_VERSION is the version it reports, FAKE_NO_INFOV leaves
 * out its last function, FAKE_INIT_FAILS makes the library's start-up fail. */
#include <stdarg.h>
#include <stddef.h>

#define STUB(f) \
    int f(void) { return 0; }

STUB(mysql_options)
STUB(mysql_get_client_info)
STUB(mysql_thread_init)
STUB(mysql_thread_end)
STUB(mysql_init)
STUB(mysql_error)
STUB(mysql_errno)
STUB(mysql_real_connect)
STUB(mysql_query)
STUB(mysql_close)
STUB(mysql_get_server_info)
STUB(mysql_affected_rows)
STUB(mysql_store_result)
STUB(mysql_fetch_row)
STUB(mysql_stmt_init)
STUB(mysql_stmt_close)
STUB(mysql_stmt_prepare)
STUB(mysql_stmt_execute)
STUB(mysql_stmt_affected_rows)
STUB(mysql_stmt_error)
STUB(mysql_stmt_errno)
STUB(mysql_stmt_result_metadata)
STUB(mysql_num_fields)
STUB(mysql_fetch_fields)
STUB(mysql_stmt_fetch)
STUB(mysql_stmt_bind_param)
STUB(mysql_stmt_bind_result)
STUB(mysql_stmt_store_result)
STUB(mysql_stmt_free_result)
STUB(mysql_stmt_reset)
STUB(mysql_free_result)
STUB(mysql_autocommit)
STUB(mysql_commit)
STUB(mysql_rollback)
STUB(mysql_insert_id)
STUB(mysql_get_server_version)
STUB(mysql_real_escape_string)

static int ended;

int mysql_server_init(int argc, char** argv, char** groups) {
    (void)argc;
    (void)argv;
    (void)groups;
#ifdef FAKE_INIT_FAILS
    return 1;
#else
    return 0;
#endif
}

void mysql_server_end(void) { ended++; }

/* How often mysql_server_end ran, for the unload test. */
int fake_server_end_calls(void) { return ended; }

unsigned long mysql_get_client_version(void) { return 30320; }

#ifndef FAKE_NO_INFOV
char mariadb_get_infov(void* mysql, int value, void* arg, ...) {
    (void)mysql;
    if (value != 4) return 1;
    *(size_t*)arg = FAKE_VERSION;
    return 0;
}
#endif
