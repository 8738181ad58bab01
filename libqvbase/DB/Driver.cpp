/*
 * Wraps a DB_DRV from loading to unloading and forwards calls to the C functions. connect() and
 * pool() turn raw results into owned C++ objects, or into a DBException when the result is null.
 * Those objects go on using the same driver table, so they must be destroyed before the Driver.
 */
#include "DB/Driver.h"

#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/Pool.h"

#include <exception>

namespace DB {

namespace {
// A failed connect or pool leaves no object to ask, so the text comes from the driver, which
// prefers the calling thread's own failure.
[[noreturn]] void throwDriverError(DB_DRV* drv) {
    const char* error = db_drv_error(drv);
    throwDBException(DBException(error ? error : "Unknown error", nullptr));
}
}  // namespace

// When loading fails the constructor throws and the destructor does not run, so there is no unload
// to match.
Driver::Driver(const char* name, const char* libraryDir) : _drv(nullptr) {
    const char* error = nullptr;
    _drv = db_drv_load(name, libraryDir, &error);
    if (!_drv) throwDBException(DBException(error ? error : "Unknown error", nullptr));
}

Driver::~Driver() {
    db_drv_unload(_drv);
}

int Driver::threadInit() {
    return db_drv_thread_init(_drv);
}

int Driver::threadCleanup() {
    return db_drv_thread_cleanup(_drv);
}

const char* Driver::getName() const {
    return _drv ? db_drv_get_name(_drv) : nullptr;
}

const char* Driver::getSoftware() const {
    return _drv ? db_drv_get_software(_drv) : nullptr;
}

const char* Driver::getVersion() const {
    return _drv ? db_drv_get_version(_drv) : nullptr;
}

void Driver::setLogFunction(void (*fn)(const char*)) {
    db_drv_set_log_fn(_drv, fn);
}

void Driver::setProfiling(bool on) {
    db_set_profiling(on ? 1 : 0);
}

void Driver::log(const char* text) {
    db_drv_log(_drv, text);
}

std::unique_ptr<Connection> Driver::connect(const char* host, const char* database, const char* user,
                                            const char* password, const char* options) {
    DB_CONN* conn = db_connect(_drv, host, database, user, password, options);
    if (!conn) throwDriverError(_drv);
    return std::make_unique<Connection>(conn);
}

std::unique_ptr<Pool> Driver::pool(const char* host, const char* database, const char* user,
                                   const char* password, const char* options, unsigned initial,
                                   unsigned maximum) {
    DB_POOL* pool = db_pool_init(_drv, host, database, user, password, options, initial, maximum);
    if (!pool) throwDriverError(_drv);
    return std::make_unique<Pool>(pool, _drv);
}

}  // namespace DB
