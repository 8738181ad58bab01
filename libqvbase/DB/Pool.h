#pragma once

#include "DB/db.h"

namespace DB {

class Connection;

// Owner of one DB_POOL (not of its driver). Created and destroyed on the
// main thread while no thread holds or waits for a connection; get, clone and
// release may be called from any thread (the pool's lock guards them).
class Pool {
public:
    Pool(DB_POOL* pool, DB_DRV* drv);
    // Closes every connection of the pool.
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int threadInit();
    int threadCleanup();
    // The calling thread's connection; blocks while all are in use. Throws
    // DBException with the driver's error text (this thread holds one
    // already, or none was free and opening one failed).
    Connection get();
    // A further handle on the in-use connection with that pool id, else get().
    Connection clone(int poolId);
    // Gives the handle's connection back; the handle then refers to none.
    // Throws "Error while releasing connection to pool" for one this pool
    // did not hand out (it is closed).
    void release(Connection* conn);

    DB_POOL* handle() const { return _pool; }

private:
    DB_POOL* _pool;
    DB_DRV* _drv;
};

}  // namespace DB
