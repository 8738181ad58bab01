/*
 * Builds driver records holding little more than a name and a dialect hook, so SQL can be
 * translated without loading a driver or connecting. Each dialect function hands out one static
 * record, shared by all its callers. translate() runs db_translate on such a record and returns
 * its result code, its text and what it wrote to standard error.
 */
#pragma once

// Driver records with only the dialect hooks, for tests that translate.

#include "DB/SqlWriter.h"
#include "DB/db.h"
#include "Util/ConsoleCapture.h"

#include <cstdio>
#include <cstdlib>
#include <string>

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

struct Translated {
    int rc;
    std::string text;
    std::string err;
};

// db_translate with its standard error captured.
inline Translated translate(DB_DRV* drv, const std::string& sql) {
    Translated t;
    FILE* tmp = std::tmpfile();
    char* out = nullptr;
    {
        // Lives in its own block so that the capture is over before the file is rewound and read.
        FdRedirect redirect(2, fileno(tmp));
        t.rc = db_translate(drv, sql.c_str(), &out);
    }
    // text stays empty when no output was set; otherwise it is copied and the C buffer freed here.
    if (out) {
        t.text = out;
        std::free(out);
    }
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) t.err.append(buf, n);
    std::fclose(tmp);
    return t;
}

}  // namespace qvtest
