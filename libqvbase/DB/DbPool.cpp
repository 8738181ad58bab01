/*
 * Keeps one driver and its pool behind a static instance. init() creates it, getConnection() hands
 * out its connections, and cleanup() destroys it, after which init() can create another.
 */
#include "DB/DbPool.h"

#include "DB/DBException.h"
#include "DB/Driver.h"
#include "DB/Pool.h"

DbPool* DbPool::instance = nullptr;

// _driver is declared before _pool and so is built first, as the pool's initializer needs it.
DbPool::DbPool(const std::string& host, const std::string& database, const std::string& user,
               const std::string& password, const std::string& driver, const std::string& options,
               const std::string& libraryPath)
    : _driver(
          std::make_unique<DB::Driver>(driver.c_str(), libraryPath.empty() ? nullptr : libraryPath.c_str())),
      _pool(_driver->pool(host.c_str(), database.c_str(), user.c_str(), password.c_str(), options.c_str(), 1,
                          3)) {}

DbPool::~DbPool() {
    // The pool's connections go before the driver they were made with.
    _pool.reset();
    _driver.reset();
}

void DbPool::init(const std::string& host, const std::string& database, const std::string& user,
                  const std::string& password, const std::string& driver, const std::string& options,
                  const std::string& libraryPath) {
    // A repeated init() keeps the existing pool, even if its arguments differ.
    if (instance) return;
    // The pointer is assigned after construction succeeds, so a throw leaves it null.
    instance = new DbPool(host, database, user, password, driver, options, libraryPath);
}

void DbPool::cleanup() {
    delete instance;
    instance = nullptr;
}

DB::Connection DbPool::getConnection() {
    if (!instance) throw DB::DBException("No database connection pool available.");
    return instance->_pool->get();
}
