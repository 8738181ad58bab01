#pragma once

#include "DB/db.h"

#include <memory>

namespace DB {

class Connection;
class Pool;

// One loaded driver. Lives as long as any connection or pool made from it;
// loaded at start-up and unloaded at shut-down on the main thread. Any
// thread may call threadInit, threadCleanup, log, connect and the getters.
class Driver {
public:
    // Loads the driver by name (built in, else <libraryDir or .>/db_<name>.so).
    // Throws DBException with the loader's text ("Unknown error" without one).
    Driver(const char* name, const char* libraryDir);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    int threadInit();
    int threadCleanup();
    // None when no driver is loaded.
    const char* getName() const;
    const char* getSoftware() const;
    const char* getVersion() const;
    void setLogFunction(void (*fn)(const char*));
    // Process-wide: affects every driver.
    void setProfiling(bool on);
    void log(const char* text);

    // A direct connection with one reference and no pool. Throws DBException
    // with the driver's error text.
    std::unique_ptr<Connection> connect(const char* host, const char* database, const char* user,
                                        const char* password, const char* options);
    // A pool over this driver; the driver outlives it. Throws DBException.
    std::unique_ptr<Pool> pool(const char* host, const char* database, const char* user, const char* password,
                               const char* options, unsigned initial, unsigned maximum);

    DB_DRV* handle() const { return _drv; }

private:
    DB_DRV* _drv;
};

}  // namespace DB
