// The per-thread connection pool.
#include "DB/IntrusiveList.h"
#include "DB/db.h"
#include "DB/dbDriverError.h"
#include "DB/dbText.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

using DB::copyText;

struct PoolEntry {
    DB_CONN* conn;
    pid_t ownerPid;
    pthread_t ownerTid;
    bool owned;
    PoolEntry* prev;
    PoolEntry* next;
};

struct EntryList {
    PoolEntry* first = nullptr;
    PoolEntry* last = nullptr;

    void append(PoolEntry* e) { DB::listAppend(first, last, e); }
    void unlink(PoolEntry* e) { DB::listUnlink(first, last, e); }
};

}  // namespace

// Fields under lock: everything but driver and the five texts, which are
// fixed after init.
struct DB_POOL {
    DB_DRV* driver = nullptr;
    char* host = nullptr;
    char* database = nullptr;
    char* user = nullptr;
    char* password = nullptr;
    char* options = nullptr;
    uint32_t initial = 0;
    uint32_t maximum = 0;
    uint32_t openCount = 0;
    EntryList inUse;
    EntryList free;
    std::mutex lock;
    std::condition_variable returned;
    int32_t handOuts = 0;
};

namespace {

// Opens one more connection onto the free list. Called with the lock held
// (or before any other thread knows the pool).
int openOne(DB_POOL* pool) {
    DB_CONN* conn =
        db_connect(pool->driver, pool->host, pool->database, pool->user, pool->password, pool->options);
    if (!conn) return -1;
    auto* e = new (std::nothrow) PoolEntry{conn, -1, pthread_t(), false, nullptr, nullptr};
    if (!e) {
        db_disconnect(conn);
        DB::setDriverError(pool->driver, "Out of memory");
        return -1;
    }
    pool->free.append(e);
    pool->openCount++;
    return 0;
}

void closeAll(EntryList& list) {
    while (PoolEntry* e = list.first) {
        list.unlink(e);
        db_disconnect(e->conn);
        delete e;
    }
}

}  // namespace

extern "C" {

DB_POOL* db_pool_init(DB_DRV* drv, const char* host, const char* database, const char* user,
                      const char* password, const char* options, uint32_t initial, uint32_t maximum) {
    if (!drv) return nullptr;
    auto* pool = new (std::nothrow) DB_POOL;
    if (!pool) {
        DB::setDriverError(drv, "Out of memory");
        return nullptr;
    }
    // One SQLite connection per file: a second one would only wait for the first's locks.
    const char* name = drv->get_name(drv);
    if (name && std::strcmp(name, "SQLite") == 0) initial = maximum = 1;
    pool->driver = drv;
    bool failed = false;
    pool->host = copyText(host, failed);
    pool->database = copyText(database, failed);
    pool->user = copyText(user, failed);
    pool->password = copyText(password, failed);
    pool->options = copyText(options, failed);
    pool->initial = initial;
    pool->maximum = maximum;
    if (failed) {
        DB::setDriverError(drv, "Out of memory");
        db_pool_destroy(pool);
        return nullptr;
    }
    for (uint32_t i = 0; i < initial; ++i)
        if (openOne(pool) != 0) {
            db_pool_destroy(pool);
            return nullptr;
        }
    return pool;
}

DB_CONN* db_pool_get_connection(DB_POOL* pool) {
    if (!pool) return nullptr;
    pid_t pid = getpid();
    pthread_t tid = pthread_self();
    std::unique_lock<std::mutex> lock(pool->lock);
    for (PoolEntry* e = pool->inUse.first; e; e = e->next)
        if (e->owned && e->ownerPid == pid && pthread_equal(e->ownerTid, tid)) {
            DB::setDriverError(pool->driver, "Database connection already assigned to this thread");
            return nullptr;
        }
    // A failed open while none is free would leave this thread waiting for a
    // release that may never come: it reports the driver's reason instead.
    if (!pool->free.first && pool->openCount < pool->maximum && openOne(pool) != 0) return nullptr;
    pool->returned.wait(lock, [pool] { return pool->free.first != nullptr; });
    PoolEntry* e = pool->free.first;
    pool->free.unlink(e);
    e->ownerPid = pid;
    e->ownerTid = tid;
    e->owned = true;
    pool->inUse.append(e);
    e->conn->pool_id = ++pool->handOuts;
    return e->conn;
}

int db_pool_release_connection(DB_POOL* pool, DB_CONN* conn) {
    if (!pool) return -1;
    std::unique_lock<std::mutex> lock(pool->lock);
    PoolEntry* e = pool->inUse.first;
    while (e && e->conn != conn) e = e->next;
    if (!e) {
        // Released twice: it is free already, and closing it would leave the
        // free list pointing at a closed connection.
        for (PoolEntry* f = pool->free.first; f; f = f->next)
            if (f->conn == conn) {
                DB::setDriverError(pool->driver, "Released unknown database connection into pool");
                return -1;
            }
        db_disconnect(conn);
        DB::setDriverError(pool->driver, "Released unknown database connection into pool");
        return -1;
    }
    pool->inUse.unlink(e);
    e->ownerPid = -1;
    e->ownerTid = pthread_t();
    e->owned = false;
    pool->free.append(e);
    lock.unlock();
    pool->returned.notify_one();
    return 0;
}

DB_CONN* db_pool_find_connection(DB_POOL* pool, int32_t poolId) {
    if (!pool) return nullptr;
    std::lock_guard<std::mutex> lock(pool->lock);
    for (PoolEntry* e = pool->inUse.first; e; e = e->next)
        if (e->conn->pool_id == poolId) return e->conn;
    return nullptr;
}

void db_pool_destroy(DB_POOL* pool) {
    if (!pool) return;
    closeAll(pool->inUse);
    closeAll(pool->free);
    std::free(pool->host);
    std::free(pool->database);
    std::free(pool->user);
    std::free(pool->password);
    std::free(pool->options);
    delete pool;
}

}  // extern "C"
