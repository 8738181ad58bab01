#pragma once

// The reason of a failure that has no connection to keep it (a connect, a
// pool operation). Connects on one driver run on many threads at once, so the
// reason is kept per thread and per driver. Internal to the database layer.

#include "DB/db.h"

namespace DB {

// Sets the calling thread's error text of drv, cut to 255 characters; it is
// what db_drv_error returns on this thread until the next one replaces it.
void setDriverError(const DB_DRV* drv, const char* text);
// Forgets the calling thread's error text of drv.
void clearDriverError(const DB_DRV* drv);

}  // namespace DB
