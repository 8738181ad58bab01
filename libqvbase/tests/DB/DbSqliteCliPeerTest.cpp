// What the SQLite driver's options leave in the file, as the sqlite3 shell sees it.
#include "DB/db.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(DbSqliteCli, OptionsReachTheDatabaseFile) {
    QV_REQUIRE_PROGRAM("sqlite3");
    qvtest::TempDir dir;
    DB_DRV* drv = db_drv_load("sqlite", nullptr, nullptr);
    ASSERT_NE(drv, nullptr);
    struct Case {
        const char* options;
        const char* journal;
    } cases[] = {
        {"create,synchronous=2,journal_mode=WAL", "wal\n"},
        {"create", "delete\n"},  // TRUNCATE lasts only as long as the connection
    };
    int n = 0;
    for (const Case& k : cases) {
        std::string file = dir.file("f" + std::to_string(n++) + ".db");
        DB_CONN* c = db_connect(drv, nullptr, file.c_str(), nullptr, nullptr, k.options);
        ASSERT_NE(c, nullptr) << db_drv_error(drv);
        db_disconnect(c);
        auto r = qvtest::run({"sqlite3", file, "PRAGMA journal_mode"});
        EXPECT_EQ(r.out, k.journal) << k.options;
    }
    db_drv_unload(drv);
}

}  // namespace
