/*
 * Puts a C connection pool and its driver behind Connection handles and reports failures to get or
 * release a connection as DBException. A handle carries a pointer to its pool, so the pool must
 * outlive it.
 */
#include "DB/Pool.h"

#include "DB/Connection.h"
#include "DB/DBException.h"

#include <exception>

namespace DB {

Pool::Pool(DB_POOL* pool, DB_DRV* drv) : _pool(pool), _drv(drv) {}

Pool::~Pool() {
    db_pool_destroy(_pool);
}

int Pool::threadInit() {
    return db_drv_thread_init(_drv);
}

int Pool::threadCleanup() {
    return db_drv_thread_cleanup(_drv);
}

Connection Pool::get() {
    DB_CONN* conn = db_pool_get_connection(_pool);
    if (!conn) {
        const char* error = db_drv_error(_drv);
        throwDBException(DBException(error ? error : "Unknown error", nullptr));
    }
    return Connection(conn, this);
}

Connection Pool::clone(int poolId) {
    if (DB_CONN* conn = db_pool_find_connection(_pool, poolId)) return Connection(conn, this);
    return get();
}

void Pool::release(Connection* conn) {
    // A handle without a connection is ignored, which makes a second release of the same handle
    // harmless.
    if (!conn || !conn->handle()) return;
    DB_CONN* raw = conn->handle();
    // The handle lets go, so that its destruction does not give it back again.
    raw->references--;
    // Cleared before the pool is called, so the handle is empty even when the release throws.
    conn->_conn = nullptr;
    conn->_pool = nullptr;
    if (db_pool_release_connection(_pool, raw) != 0)
        throwDBException(DBException("Error while releasing connection to pool", nullptr));
}

}  // namespace DB
