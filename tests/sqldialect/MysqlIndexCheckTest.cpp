// The MySQL hook's index-existence check, over a recording stand-in for the
// flat layer's statement functions (the check against a real server belongs
// with the MariaDB driver). This binary defines those functions itself, so it
// is kept apart from the other tests.
#include "DB/SqlWriter.h"
#include "DB/db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Fake {
    std::vector<std::string> calls;
    bool prepareFails = false;
    bool executeFails = false;
    bool noRow = false;
    int32_t count = 0;
};
// Global because the C functions below take no context argument through which a test could reach
// them.
Fake fake;

}  // namespace

namespace {
// Handles are only compared and passed back, never looked into.
int statementStorage;
int rowStorage;
// The addresses of two separate ints give non-null, distinct handles. Nothing may read through
// them, as no real object of these types lies behind them.
DB_STMT* const theStatement = reinterpret_cast<DB_STMT*>(&statementStorage);
DB_ROW* const theRow = reinterpret_cast<DB_ROW*>(&rowStorage);
}  // namespace

extern "C" {
DB_STMT* db_prepare_passthrough(DB_CONN*, const char* driver, const char* sql, int16_t count) {
    // The recorded parameter count sits before the SQL text, which is why the expected string
    // below has a 2 for its two question marks.
    fake.calls.push_back(std::string("prepare ") + driver + " " + std::to_string(count) + " " + sql);
    return fake.prepareFails ? nullptr : theStatement;
}
int db_param_add_string(DB_STMT*, const char* value) {
    fake.calls.push_back(std::string("bind ") + value);
    return 0;
}
int db_execute(DB_STMT*) {
    fake.calls.push_back("execute");
    return fake.executeFails ? -1 : 0;
}
// Returns 0 even when there is no row, so a caller can learn of the missing row only from the null
// pointer.
int db_fetchrow(DB_STMT*, DB_ROW** row) {
    fake.calls.push_back("fetch");
    *row = fake.noRow ? nullptr : theRow;
    return 0;
}
int32_t db_col_get_int32_idx(DB_ROW*, int index) {
    fake.calls.push_back("column " + std::to_string(index));
    return fake.count;
}
void db_finish(DB_STMT*) {
    fake.calls.push_back("finish");
}
}

namespace {

const char* const statistics =
    "prepare mysql 2 SELECT COUNT(1) AS idx_exists FROM INFORMATION_SCHEMA.STATISTICS WHERE "
    "table_schema=DATABASE() AND table_name=? AND index_name=?";

DB::SqlTranslation translateOnConnection(const char* sql) {
    DB_DRV drv{};
    drv.name = "mysql";
    drv.dialect = mysqlDialectHook;
    static int connection;
    return DB::translateSql(&drv, reinterpret_cast<DB_CONN*>(&connection), sql);
}

class MysqlIndexCheck : public ::testing::Test {
protected:
    // Drops the calls and failure flags of the previous test, which would otherwise leak through
    // the global.
    void SetUp() override { fake = Fake(); }
};

TEST_F(MysqlIndexCheck, AbsentIndexIsCreatedWithoutIfNotExists) {
    DB::SqlTranslation t = translateOnConnection("CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a, b)");
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_EQ(t.text, "CREATE UNIQUE INDEX i ON t ( a, b)");
    EXPECT_TRUE(t.askedServer);  // so the flat layer does not cache it
    // The binds follow the order of the question marks, table t first and index i second, although
    // the statement names the index first.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{statistics, "bind t", "bind i", "execute", "fetch",
                                                    "column 0", "finish"}));
}

TEST_F(MysqlIndexCheck, ExistingIndexBecomesAStatementThatDoesNothing) {
    fake.count = 1;
    DB::SqlTranslation t = translateOnConnection("CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a, b)");
    ASSERT_TRUE(t.ok) << t.error;
    // DO evaluates an expression and returns no result, so the caller can still execute the
    // translation as usual.
    EXPECT_EQ(t.text, "DO 0");
    EXPECT_EQ(fake.calls.back(), "finish");
}

TEST_F(MysqlIndexCheck, FailuresFailTheTranslationAndFinishTheQuery) {
    fake.prepareFails = true;
    EXPECT_FALSE(translateOnConnection("CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a)").ok);
    // A failed prepare gives no handle, so there is nothing to bind or finish and the list ends
    // after one entry.
    EXPECT_EQ(fake.calls, std::vector<std::string>{statistics});

    // SetUp runs once per test, so each further scenario within this test resets the recording
    // itself.
    fake = Fake();
    fake.executeFails = true;
    DB::SqlTranslation t = translateOnConnection("CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a)");
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.error, "Error while translating SQL command");
    // After a failed execute no row is fetched, but the statement is still finished, or its handle
    // would leak.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{statistics, "bind t", "bind i", "execute", "finish"}));

    fake = Fake();
    fake.noRow = true;
    // A missing row must count as an error, not as a count of 0, which would let the CREATE
    // through.
    EXPECT_FALSE(translateOnConnection("CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a)").ok);
    EXPECT_EQ(fake.calls.back(), "finish");
}

TEST_F(MysqlIndexCheck, NoQueryWithoutIfNotExists) {
    DB::SqlTranslation t = translateOnConnection("CREATE INDEX i ON t (a)");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.text, "CREATE INDEX i ON t ( a)");
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_FALSE(t.askedServer);
}

}  // namespace
