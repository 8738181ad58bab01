/*
 * Gives C callers the SQL translator: the result is a malloc'ed copy that the caller must free,
 * while a failed translation or exhausted memory is printed to stderr and returned as -1 with *out
 * left unwritten.
 */
#include "DB/SqlWriter.h"
#include "DB/db.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" int db_translate(DB_DRV* drv, const char* sql, char** out) {
    try {
        DB::SqlTranslation t = DB::translateSql(drv, nullptr, sql);
        if (!t.ok) {
            std::fprintf(stderr, "%s\n", t.error.c_str());
            return -1;
        }
        char* copy = strdup(t.text.c_str());
        if (!copy) {
            std::fprintf(stderr, "Can't get buffer memory: %s\n", std::strerror(ENOMEM));
            return -1;
        }
        *out = copy;
        return 0;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Can't get buffer memory: %s\n", std::strerror(ENOMEM));
        return -1;
    }
}
