// sqltrans sqlite|mysql|none '<sql>': prints the statement as the driver would
// receive it, then its parameter order map. Errors go to standard error, exit 1.
#include "DB/SqlWriter.h"
#include "DB/db.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s sqlite|mysql|none '<sql>'\n", argv[0]);
        return 1;
    }
    DB_DRV drv{};
    DB_DRV* driver = &drv;
    if (std::strcmp(argv[1], "sqlite") == 0) {
        drv.name = "sqlite";
        drv.dialect = sqliteDialectHook;
    } else if (std::strcmp(argv[1], "mysql") == 0) {
        drv.name = "mysql";
        drv.dialect = mysqlDialectHook;
    } else if (std::strcmp(argv[1], "none") == 0) {
        driver = nullptr;
    } else {
        std::fprintf(stderr, "unknown dialect: %s\n", argv[1]);
        return 1;
    }
    DB::SqlTranslation t = DB::translateSql(driver, nullptr, argv[2]);
    if (!t.ok) {
        std::fprintf(stderr, "%s\n", t.error.c_str());
        return 1;
    }
    std::printf("%s\n[", t.text.c_str());
    for (size_t i = 1; i < t.order.size(); ++i) std::printf(i > 1 ? ", %u" : "%u", t.order[i]);
    std::printf("]\n");
    return 0;
}
