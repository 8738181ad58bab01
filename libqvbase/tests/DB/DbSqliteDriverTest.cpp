// The shared driver suite on SQLite, and SQLite's own options and conversions.
#include "DbDriverSuite.h"
#include "support/TestSupport.h"

#include <sqlite3.h>

#include <cmath>

namespace {

// Stands between the typed suite and the driver: the constructor loads the driver once, and
// connect() then hands out connections to one database file. A constructor cannot use the fatal
// gtest assertions, so a failed load shows as ready() returning false. The destructor body unloads
// the driver before _dir is destroyed.
class SqliteBackend {
public:
    SqliteBackend() {
        const char* error = nullptr;
        _drv = db_drv_load("sqlite", nullptr, &error);
    }
    ~SqliteBackend() { db_drv_unload(_drv); }
    bool ready() { return _drv != nullptr; }
    std::string why() { return "sqlite driver did not load"; }
    DB_DRV* driver() { return _drv; }
    // Repeated calls open the same t.db, so connections from one backend see each other's
    // committed data. The "create" option lets the first call start from an empty directory.
    DB_CONN* connect() {
        return db_connect(_drv, nullptr, _dir.file("t.db").c_str(), nullptr, nullptr, "create");
    }

private:
    qvtest::TempDir _dir;
    DB_DRV* _drv = nullptr;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, DbDriverSuite, ::testing::Types<SqliteBackend>);

namespace {

class DbSqliteDriver : public ::testing::Test {
protected:
    void SetUp() override {
        drv = db_drv_load("sqlite", nullptr, nullptr);
        // A load returns the driver object itself, not a copy. A fatal failure here keeps the test
        // body from running, while TearDown still runs.
        ASSERT_EQ(drv, &drv_sqlite);
    }
    void TearDown() override { db_drv_unload(drv); }
    // An empty file name means t.db in this test's directory, so calls without one reach the same
    // database. The result is null when the open fails, with the reason in db_drv_error(drv).
    DB_CONN* open(const char* options, const std::string& file = "") {
        return db_connect(drv, nullptr, (file.empty() ? dir.file("t.db") : file).c_str(), nullptr, nullptr,
                          options);
    }

    qvtest::TempDir dir;
    DB_DRV* drv = nullptr;
};

TEST_F(DbSqliteDriver, OptionsSetPragmasOrFailClearly) {
    DB_CONN* c = open("create");
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    // The table marks the file: a later insert into it shows that the file was neither replaced
    // nor emptied.
    DB::Connection(c).exec("CREATE TABLE kept (a INTEGER)");

    // Option values are compared with case, so "wal" is refused although "WAL" is a listed value.
    // An empty item between commas and an empty string count as no option. The last two cases can
    // open without creating anything because t.db exists by then.
    struct Case {
        const char* options;
        const char* error;  // none: accepted
    } cases[] = {
        {"synchronous=3", "unsupported value '3' for option 'synchronous' (allowed: 0/1/2)"},
        {"journal_mode=wal",
         "unsupported value 'wal' for option 'journal_mode' (allowed: "
         "DELETE/TRUNCATE/PERSIST/MEMORY/WAL/OFF)"},
        {"foo", "unknown/unsupported option: 'foo'"},
        {"create,,synchronous=0", nullptr},
        {"", nullptr},
    };
    for (const Case& k : cases) {
        DB_CONN* conn = open(k.options);
        if (!k.error) {
            EXPECT_NE(conn, nullptr) << k.options << ": " << db_drv_error(drv);
            db_disconnect(conn);
            continue;
        }
        EXPECT_EQ(conn, nullptr) << k.options;
        // A failed open leaves no connection to ask, so the message is read from the driver.
        EXPECT_STREQ(db_drv_error(drv), k.error);
    }
    // The refused options left the file as it was.
    c = open(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NO_THROW(DB::Connection(c).exec("INSERT INTO kept (a) VALUES (1)"));
}

TEST_F(DbSqliteDriver, WithoutCreateAMissingFileFailsAndDefaultsApply) {
    // SQLite itself would create a missing file by default; without "create" the driver must
    // refuse.
    EXPECT_EQ(open(nullptr, dir.file("missing.db")), nullptr);
    EXPECT_STREQ(db_drv_error(drv), "unable to open database file");
    DB_CONN* c = open("create,journal_mode=WAL", dir.file("old.db"));
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    db_disconnect(c);
    // WAL mode is stored in the database file, so a plain reopen would still report "wal". Reading
    // "truncate" below shows that the driver sets its default at every open without the option.
    c = open(nullptr, dir.file("old.db"));
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    // The journal mode is kept in the open connection; a probe on it answers.
    DB_STMT* s = db_prepare_passthrough(c, "sqlite", "PRAGMA journal_mode", -1);
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_execute(s), 0);
    ASSERT_EQ(db_fetchrow(s, &row), 0);
    EXPECT_STREQ(db_col_get_string_idx(row, 0), "truncate");
    db_finish(s);
    // SQLite usually leaves foreign keys off and keeps the switch per connection, so a 1 here
    // comes from the driver.
    s = db_prepare_passthrough(c, "sqlite", "PRAGMA foreign_keys", -1);
    ASSERT_EQ(db_execute(s), 0);
    ASSERT_EQ(db_fetchrow(s, &row), 0);
    EXPECT_EQ(db_col_get_int32_idx(row, 0), 1);
    db_finish(s);
    // SQLITE_VERSION comes from the header at compile time, so this also needs the linked library
    // to be of that same version.
    EXPECT_STREQ(db_get_server_info(c), "SQLite " SQLITE_VERSION);
    db_disconnect(c);
}

// One value per row through every getter.
TEST_F(DbSqliteDriver, ConversionsFollowTheStoredType) {
    DB_CONN* c = open("create");
    ASSERT_NE(c, nullptr);
    DB_STMT* s = db_prepare_passthrough(
        c, "sqlite",
        "SELECT 2.5, -2.5, '2024-02-29', '2024-02-29 10:11:12', 'yesterday', 42, '7.6', NULL, x'00', 1e19",
        -1);
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_execute(s), 0) << db_error(c);
    ASSERT_EQ(db_fetchrow(s, &row), 0);
    ASSERT_NE(row, nullptr);
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The text '7.6' in column 6 is
    // rounded in the same way to 8.
    EXPECT_EQ(db_col_get_int32_idx(row, 0), 3);
    EXPECT_EQ(db_col_get_int32_idx(row, 1), -3);
    EXPECT_EQ(db_col_get_int64_idx(row, 1), -3);
    DB_TIME t{};
    EXPECT_EQ(db_col_get_datetime_idx(row, 2, &t), 0);
    // A date without a time reads as midnight.
    EXPECT_EQ(std::vector<uint32_t>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
              std::vector<uint32_t>({2024, 2, 29, 0, 0, 0}));
    EXPECT_EQ(db_col_get_datetime_idx(row, 3, &t), 0);
    EXPECT_EQ(std::vector<uint32_t>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
              std::vector<uint32_t>({2024, 2, 29, 10, 11, 12}));
    // The 99 is planted so that the check below can tell a cleared struct from one left untouched
    // on failure.
    t.year = 99;
    EXPECT_EQ(db_col_get_datetime_idx(row, 4, &t), -1);
    EXPECT_EQ(t.year, 0u);
    EXPECT_EQ(db_col_get_datetime_idx(row, 5, &t), -1);
    EXPECT_STREQ(db_col_get_string_idx(row, 5), "42");
    EXPECT_EQ(db_col_get_int32_idx(row, 6), 8);
    EXPECT_FLOAT_EQ(db_col_get_float_idx(row, 6), 7.6f);
    // The decimal value is the number times ten to the scale: 2.5 at scale 2 is 250, and 42 is
    // 4200. Scale -1 leaves the choice to the driver, which gives an integer scale 0.
    EXPECT_EQ(drv->col_decimal(row, 0, 2).value, 250);
    EXPECT_EQ(drv->col_decimal(row, 5, 2).value, 4200);
    EXPECT_EQ(drv->col_decimal(row, 5, -1).scale, 0);
    EXPECT_EQ(db_col_type_idx(row, 7), DB_TYPE_NULL);
    EXPECT_EQ(db_col_is_null_idx(row, 7), 1);
    // A blob is not NULL, yet its string getter returns a null pointer, so callers must ask
    // is_null to tell the two apart.
    EXPECT_EQ(db_col_type_idx(row, 8), DB_TYPE_OTHER);
    EXPECT_EQ(db_col_is_null_idx(row, 8), 0);
    EXPECT_EQ(db_col_get_string_idx(row, 8), nullptr);
    // 1e19 lies above the signed 64-bit maximum of about 9.22e18 but fits unsigned, so a
    // conversion by way of int64 would lose it.
    EXPECT_EQ(db_col_get_uint64_idx(row, 9), 10000000000000000000ull);
    db_finish(s);
    db_disconnect(c);
}

TEST_F(DbSqliteDriver, BindsEveryTypeAndRunsBeforeFetch) {
    DB_CONN* c = open("create");
    ASSERT_NE(c, nullptr);
    DB::Connection conn(c);
    conn.exec("CREATE TABLE v (a INTEGER, b DOUBLE, c TEXT, d DATETIME)");
    DB_STMT* ins = db_prepare(c, "INSERT INTO v (a, b, c, d) VALUES (:1, :2, :3, :4)");
    ASSERT_NE(ins, nullptr) << db_error(c);
    // Above INT32_MAX on purpose: bound as a signed 32-bit number it would come back as
    // -294967296.
    uint32_t big = 4000000000u;
    // 12345 at scale 2 stands for 123.45, the value read back from column b.
    DB_DECIMAL dec{12345, 2};
    DB_TIME when{2024, 2, 29, 1, 2, 3};
    ASSERT_EQ(db_param_add_uint32(ins, &big), 0);
    ASSERT_EQ(db_param_add_decimal(ins, &dec), 0);
    // A null string pointer binds SQL NULL, not an empty string.
    ASSERT_EQ(db_param_add_string(ins, nullptr), 0);
    ASSERT_EQ(db_param_add_datetime(ins, &when), 0);
    ASSERT_EQ(db_execute(ins), 0) << db_error(c);
    // In effect before any fetch.
    EXPECT_EQ(db_last_insert_id(c), 1u);
    EXPECT_EQ(db_affected_rows(ins), 1u);
    db_finish(ins);
    auto sel = conn.prepare("SELECT a, b, c, d FROM v");
    sel->execute();
    DB::Row* row = sel->fetchRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->uint32(0), big);
    EXPECT_DOUBLE_EQ(row->getDouble(1), 123.45);
    EXPECT_TRUE(row->isNull(2));
    DB_TIME got = row->datetime("d");
    EXPECT_EQ(got.second, 3u);
    // The single execute inserted one row; fetching did not run the insert again.
    EXPECT_EQ(sel->fetchRow(), nullptr);
}

}  // namespace
