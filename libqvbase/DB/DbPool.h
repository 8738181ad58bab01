#pragma once

#include "DB/Connection.h"

#include <memory>
#include <string>

namespace DB {
class Driver;
class Pool;
}  // namespace DB

// The program's one database pool: a driver and a pool of 1 to 3
// connections (one for SQLite). init and cleanup run on the main thread at
// start-up and shut-down; getConnection may be called from any thread, each
// thread releasing its connection (destroying its handles) before asking
// again.
class DbPool {
public:
    DbPool(const std::string& host, const std::string& database, const std::string& user,
           const std::string& password, const std::string& driver, const std::string& options,
           const std::string& libraryPath);
    ~DbPool();
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    // Creates the instance unless there is one; a failure passes the
    // DBException on and leaves none.
    static void init(const std::string& host, const std::string& database, const std::string& user,
                     const std::string& password, const std::string& driver, const std::string& options,
                     const std::string& libraryPath);
    static void cleanup();
    // Blocks while all connections are in use. Throws "No database connection
    // pool available." without an instance.
    static DB::Connection getConnection();

    static DbPool* instance;

private:
    std::unique_ptr<DB::Driver> _driver;
    std::unique_ptr<DB::Pool> _pool;
};
