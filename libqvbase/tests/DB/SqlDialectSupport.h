#pragma once

// Driver records with only the dialect hooks, for tests that translate.

#include "DB/SqlWriter.h"
#include "DB/db.h"

namespace qvtest {

inline DB_DRV* sqliteDialect() {
    static DB_DRV drv = [] {
        DB_DRV d{};
        d.name = "sqlite";
        d.dialect = sqliteDialectHook;
        return d;
    }();
    return &drv;
}

inline DB_DRV* mysqlDialect() {
    static DB_DRV drv = [] {
        DB_DRV d{};
        d.name = "mysql";
        d.dialect = mysqlDialectHook;
        return d;
    }();
    return &drv;
}

}  // namespace qvtest
