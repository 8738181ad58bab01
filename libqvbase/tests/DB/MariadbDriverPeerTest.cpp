// The "mysql" driver on a private MariaDB server: options, binding through
// the order map, conversions, table settings, lost connections, secrets and
// the server's sql_mode. Errors the server cannot be made to give (2012,
// 1156, 1615, 2057, old versions) come from swapped client functions.
#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/MariadbSupport.h"
#include "DB/Statement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using DB::mysqlClient;
using qvtest::MariadbLog;
using qvtest::SwapEntry;

// Supplies the private server and the connect, value and run helpers. The tests do not disconnect
// what connect() returns; where a DB::Connection is to take a handle over, it goes through
// detach() first.
class MariadbDriver : public qvtest::MariadbTest {};

TEST_F(MariadbDriver, OptionsAreCheckedBeforeConnecting) {
    // The messages are compared whole, so they are part of the contract. Numeric options refuse
    // trailing text such as "5s" and an empty value, and 31536001 and 3601 are each one past the
    // largest value allowed.
    struct Case {
        const char* options;
        const char* error;  // null: the connect succeeds
    } cases[] = {
        {"port=70000", "invalid value '70000' for option 'port' (allowed: 0-65535)"},
        {"port=abc", "invalid value 'abc' for option 'port' (number expected)"},
        {"port=", "invalid value '' for option 'port' (number expected)"},
        {"compress", "unknown/unsupported option: 'compress'"},
        {"tls-verify", "unknown/unsupported option: 'tls-verify'"},
        {"lock-wait=5s", "invalid value '5s' for option 'lock-wait' (number expected)"},
        {"lock-wait=31536001", "invalid value '31536001' for option 'lock-wait' (allowed: 0-31536000)"},
        {"statement-time=31536001",
         "invalid value '31536001' for option 'statement-time' (allowed: 0-31536000)"},
        {"read-timeout=1s", "invalid value '1s' for option 'read-timeout' (number expected)"},
        {"read-timeout=3601", "invalid value '3601' for option 'read-timeout' (allowed: 0-3600)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // The port option given here comes after the suite's and wins.
        DB_CONN* conn = connect(c.options);
        EXPECT_EQ(conn, nullptr);
        // No connection exists after a refusal, so the text comes from the driver.
        EXPECT_STREQ(db_drv_error(drv), c.error);
    }
    // Empty values and empty items are ignored; the settings stay as they were.
    DB_CONN* conn = connect("charset=,,strict-mode,collation=");
    // "strict-mode" stands between empty items here to show that skipping those does not stop the
    // parsing of what follows.
    ASSERT_NE(conn, nullptr) << db_drv_error(drv);
    EXPECT_EQ(_charset, nullptr);
    EXPECT_EQ(_collation, nullptr);
    // strict-mode keeps the server's strict modes; without it they go.
    EXPECT_NE(value(conn, "SELECT @@SESSION.sql_mode").find("STRICT_TRANS_TABLES"), std::string::npos);
    // A second connection is opened while the first is still there: sql_mode is a session setting,
    // so the two can differ on the same server.
    DB_CONN* lax = connect();
    ASSERT_NE(lax, nullptr);
    std::string mode = value(lax, "SELECT @@SESSION.sql_mode");
    // The prefix covers both STRICT_TRANS_TABLES and STRICT_ALL_TABLES.
    EXPECT_EQ(mode.find("STRICT_"), std::string::npos) << mode;
    EXPECT_EQ(mode.find("ONLY_FULL_GROUP_BY"), std::string::npos) << mode;
}

// The escape is only right in the set the server reads: a set the server
// does not know (gb18030 on MariaDB 10.11, which keeps utf8mb4 then) fails
// the connect and leaves the table settings alone. Each connection escapes
// in its own set, whatever another connect named.
TEST_F(MariadbDriver, TheServerMustUseTheClientsCharacterSet) {
    EXPECT_EQ(connect("charset=gb18030,collation=gb18030_chinese_ci"), nullptr);
    // The message names both sides, the set the client asked for and the two the server really
    // uses, because the server itself reports no error for this mismatch.
    EXPECT_STREQ(db_drv_error(drv),
                 "the server does not use the character set 'gb18030' of the client (character_set_client "
                 "'utf8mb4', character_set_connection 'utf8mb4')");
    EXPECT_EQ(_charset, nullptr);
    EXPECT_EQ(_collation, nullptr);

    DB_CONN* gbk = connect("charset=gbk");
    ASSERT_NE(gbk, nullptr) << db_drv_error(drv);
    // A successful connect does change the shared table setting. The next connect names no set and
    // must still talk utf8mb4, which shows that the connection's own set is not taken from the
    // setting left by gbk.
    EXPECT_STREQ(_charset, "gbk");
    DB_CONN* plain = connect();
    ASSERT_NE(plain, nullptr) << db_drv_error(drv);
    // CONCAT_WS joins both variables with a space, so one query checks the set for incoming text
    // and the one for literals.
    const char* sets = "SELECT CONCAT_WS(' ', @@character_set_client, @@character_set_connection)";
    EXPECT_EQ(value(gbk, sets), "gbk gbk");
    EXPECT_EQ(value(plain, sets), "utf8mb4 utf8mb4");
    // "\xe2\x82\xac'" ends in the bytes ac 5c 27 once escaped: one gbk
    // character and a quote unless the escape follows the connection's set.
    char* escaped = db_escape_string(plain, "\xe2\x82\xac'", 4);
    ASSERT_NE(escaped, nullptr);
    // In utf8mb4 the first three bytes are one character, so the backslash goes just before the
    // quote.
    EXPECT_STREQ(escaped, "\xe2\x82\xac\\'");
    // The escaped text is allocated for the caller, who frees it with free().
    std::free(escaped);
    // The sets both sides know connect, under whichever name (utf8 is the
    // server's utf8mb3; auto is the locale's).
    for (const char* charset : {"utf8", "big5", "sjis", "cp932", "latin1", "eucjpms", "auto"}) {
        // Failures here are not fatal, so one refused set does not hide the result of the others.
        DB_CONN* c = connect(std::string("charset=") + charset);
        EXPECT_NE(c, nullptr) << charset << ": " << db_drv_error(drv);
    }
}

// A numbered parameter may occur several times in the SQL, while the wire protocol has only
// positional question marks. The order map bridges the two, and the caller adds each parameter
// once, in number order.
TEST_F(MariadbDriver, ParameterUsedTwiceFillsBothPlaceholders) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    ASSERT_EQ(run(c, "CREATE TABLE t (a INTEGER, b VARCHAR(16), c VARCHAR(16))"), "");
    ASSERT_EQ(run(c, "INSERT INTO t (a, b, c) VALUES (0, 'x', 'keep'), (0, 'x', 'other')"), "");
    DB_STMT* s = db_prepare(c, "UPDATE t SET a = :2, b = :1 WHERE c <> :1");
    ASSERT_NE(s, nullptr) << db_error(c);
    // Entry 0 holds the count of placeholders; the entries after it give the 1-based parameter
    // number for each placeholder from left to right. Here ":2, :1, :1" becomes 3 followed by 2,
    // 1, 1.
    ASSERT_EQ(s->order[0], 3u);
    EXPECT_EQ(std::vector<uint32_t>(s->order + 1, s->order + 4), (std::vector<uint32_t>{2, 1, 1}));
    int32_t seven = 7;
    ASSERT_EQ(db_param_add_string(s, "keep"), 0);
    ASSERT_EQ(db_param_add_int32(s, &seven), 0);
    // The limit is the number of distinct parameters, 2, not the 3 placeholders. The refused call
    // leaves the two earlier bindings usable, as the execute below shows.
    EXPECT_EQ(db_param_add_int32(s, &seven), -1);
    EXPECT_STREQ(db_error(c), "Unexpected SQL parameter (2 parameters expected)");
    ASSERT_EQ(db_execute(s), 0) << db_error(c);
    // Only the row with c = 'other' passes c <> 'keep'. Parameters bound by position instead of by
    // number would put 'keep' into a and 7 into b.
    EXPECT_EQ(db_affected_rows(s), 1u);
    db_finish(s);
    EXPECT_EQ(value(c, "SELECT CONCAT(a, '|', b) FROM t WHERE c = 'other'"), "7|keep");
    EXPECT_EQ(value(c, "SELECT CONCAT(a, '|', b) FROM t WHERE c = 'keep'"), "0|x");

    // The same text again, now with one parameter missing: values from the finished run must not
    // fill the gap, or an old value would be written silently.
    s = db_prepare(c, "UPDATE t SET a = :2, b = :1 WHERE c <> :1");
    ASSERT_EQ(db_param_add_string(s, "keep"), 0);
    EXPECT_EQ(db_execute(s), -1);
    EXPECT_STREQ(db_error(c), "Missing SQL parameters (1 of 2 parameters provided)");
    db_finish(s);
}

TEST_F(MariadbDriver, DecimalParametersKeepSignAndDigits) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    // DECIMAL(65,30) leaves 35 digits before the point and 30 after it, enough for every case
    // below without rounding by the server.
    ASSERT_EQ(exec(c, "CREATE TABLE d (id INTEGER, v DECIMAL(65,30))"), "");
    // A decimal is an integer and a count of fraction digits, so -5 at scale 2 is -0.05, where the
    // whole part is 0 and cannot carry the sign. 5000000000 does not fit 32 bits, and INT64_MIN
    // has no positive counterpart in int64_t, so plain negation would overflow.
    struct Case {
        int64_t value;
        int8_t scale;
        const char* stored;
    } cases[] = {
        {12345, 2, "123.450000000000000000000000000000"},
        {-5, 2, "-0.050000000000000000000000000000"},
        {5000000000, 2, "50000000.000000000000000000000000000000"},
        {INT64_MIN, 30, "-0.000000000009223372036854775808"},
        {INT64_MAX, 0, "9223372036854775807.000000000000000000000000000000"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.stored);
        DB_STMT* s = db_prepare(c, "INSERT INTO d (id, v) VALUES (:1, :2)");
        ASSERT_NE(s, nullptr) << db_error(c);
        int32_t id = int32_t(i);
        DB_DECIMAL d{k.value, k.scale};
        ASSERT_EQ(db_param_add_int32(s, &id), 0);
        ASSERT_EQ(db_param_add_decimal(s, &d), 0);
        ASSERT_EQ(db_execute(s), 0) << db_error(c);
        db_finish(s);
        // The comparison uses the text of the stored column, padded to 30 fraction digits, so
        // neither a lost digit nor a lost sign can hide behind a conversion to double.
        EXPECT_EQ(value(c, ("SELECT v FROM d WHERE id = " + std::to_string(i)).c_str()), k.stored);
    }
    EXPECT_EQ(DB::Mariadb::decimalText(-5, 2), "-0.05");
    // Scale 0 still gets a fraction digit.
    EXPECT_EQ(DB::Mariadb::decimalText(12345, 0), "12345.0");
    // A negative scale multiplies: 7 at scale -2 is 7 times 100.
    EXPECT_EQ(DB::Mariadb::decimalText(7, -2), "700.0");
    // Read back at a chosen scale, rounded half away from zero.
    DB_STMT* s = db_prepare(c, "SELECT v FROM d WHERE id = 1");
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_execute(s), 0);
    ASSERT_EQ(db_fetchrow(s, &row), 0);
    ASSERT_NE(row, nullptr);
    // The row holds -0.05. At scale 1 that lies halfway between -0.1 and 0 and goes away from zero
    // to -1 tenth; at scale 2 it is exactly -5.
    EXPECT_EQ(drv->col_decimal(row, 0, 1).value, -1);
    EXPECT_EQ(drv->col_decimal(row, 0, 2).value, -5);
    EXPECT_EQ(drv->col_type(row, 0), DB_TYPE_DECIMAL);
    db_finish(s);
}

TEST_F(MariadbDriver, DecimalTextReading) {
    // The expected value is the number times ten to the scale, rounded half away from zero: 12.345
    // at scale 2 is 1234.5 and becomes 1235, and -1.005 becomes -101. Scale -1 keeps the digits as
    // written. At scale 2 the text ending in .08 lands exactly on INT64_MIN and is accepted, while
    // .09 is one beyond and is refused.
    struct Case {
        const char* text;
        int scale;
        int64_t value;
        bool ok;
    } cases[] = {
        {"12.345", 2, 1235, true},
        {"-0.25", 2, -25, true},
        {"0.25", 2, 25, true},
        {"1.5", 2, 150, true},
        {"-1.005", 2, -101, true},
        {"7", -1, 7, true},
        {"1.5x", 2, 0, false},
        {"x", 0, 0, false},
        // Beyond 64 bits: refused, never wrapped.
        {"99999999999999999.5", 2, 0, false},
        {"-92233720368547758.09", 2, 0, false},
        {"1.5", 19, 0, false},
        {"-92233720368547758.08", 2, INT64_MIN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at 99 so that the refused cases prove that the output is set to 0 rather than
        // left alone.
        int64_t v = 99;
        int s = 0;
        EXPECT_EQ(DB::Mariadb::readDecimal(c.text, c.scale, v, s), c.ok);
        EXPECT_EQ(v, c.value);
    }
}

TEST_F(MariadbDriver, ColumnsConvertByWireType) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    // The DDL goes through passthrough so that the column types reach the server exactly as
    // written, with no translation in between.
    DB_STMT* s = db_prepare_passthrough(
        c, "mysql",
        "CREATE TABLE v (su SMALLINT UNSIGNED, ti TINYINT, bu BIGINT UNSIGNED, f DOUBLE, dt DATETIME, "
        "s VARCHAR(8), n INTEGER, txt LONGTEXT, y YEAR)",
        0);
    ASSERT_EQ(db_execute(s), 0) << db_error(c);
    db_finish(s);
    // The unsigned columns hold their largest values, which would read as -1 if the unsigned flag
    // were ignored. The long text has 1048577 characters, one more than 2 to the 20th.
    s = db_prepare_passthrough(c, "mysql",
                               "INSERT INTO v VALUES (65535, -1, 18446744073709551615, -2.5, "
                               "'2024-02-29 08:05:00', '42', NULL, REPEAT('x', 1048577), 2024)",
                               0);
    ASSERT_EQ(db_execute(s), 0) << db_error(c);
    db_finish(s);

    // The columns txt and y are left out here because the later statements give them their own
    // outcome.
    s = db_prepare(c, "SELECT su, ti, bu, f, dt, s, n FROM v");
    ASSERT_NE(s, nullptr) << db_error(c);
    ASSERT_EQ(db_execute(s), 0) << db_error(c);
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_fetchrow(s, &row), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(db_col_get_string_idx(row, 0), "65535");
    EXPECT_EQ(db_col_get_int32_idx(row, 0), 65535);
    EXPECT_STREQ(db_col_get_string_idx(row, 1), "-1");
    EXPECT_EQ(db_col_get_int32_idx(row, 1), -1);
    EXPECT_STREQ(db_col_get_string_idx(row, 2), "18446744073709551615");
    EXPECT_EQ(db_col_get_uint64_idx(row, 2), UINT64_MAX);
    // The SQLite driver rounds -2.5 to -3; code that runs on both must not rely on either result.
    EXPECT_EQ(db_col_get_int32_idx(row, 3), -2);  // cut toward zero
    // Floats are printed with six decimals, whatever the stored value needs.
    EXPECT_STREQ(db_col_get_string_idx(row, 3), "-2.500000");
    EXPECT_EQ(db_col_type_idx(row, 3), DB_TYPE_FLOAT);
    EXPECT_STREQ(db_col_get_string_idx(row, 4), "2024-02-29 08:05:00");
    DB_TIME t{};
    EXPECT_EQ(db_col_get_datetime_idx(row, 4, &t), 0);
    EXPECT_EQ(t.year, 2024u);
    EXPECT_EQ(t.minute, 5u);
    // A datetime has no integer form: the getter answers -1, the same value a real -1 gives, so
    // the column type has to be checked first.
    EXPECT_EQ(db_col_get_int32_idx(row, 4), -1);
    EXPECT_EQ(db_col_type_idx(row, 4), DB_TYPE_DATETIME);
    // Lookup by name ignores case: "S" finds the column s, whose text '42' converts to a number.
    EXPECT_EQ(db_col_get_int64_name(row, "S"), 42);
    EXPECT_EQ(db_col_get_datetime_idx(row, 5, &t), -1);
    EXPECT_EQ(db_col_is_null_idx(row, 6), 1);
    // The string getter gives a null pointer for NULL. It does so for an oversized value as well,
    // so is_null or the type is the reliable test.
    EXPECT_EQ(db_col_get_string_idx(row, 6), nullptr);
    EXPECT_EQ(db_col_type_idx(row, 6), DB_TYPE_NULL);
    // The end of the result is not an error: the call returns 0 and sets row to null.
    ASSERT_EQ(db_fetchrow(s, &row), 0);
    EXPECT_EQ(row, nullptr);
    db_finish(s);

    // A value beyond the result buffer counts as truncated; the row still comes.
    s = db_prepare(c, "SELECT txt, su FROM v");
    ASSERT_EQ(db_execute(s), 0) << db_error(c);
    ASSERT_EQ(db_fetchrow(s, &row), 0);
    ASSERT_NE(row, nullptr);
    // The oversized column reads as a null pointer, and the column after it is still correct, so
    // one long value does not spoil the rest of the row.
    EXPECT_EQ(db_col_get_string_idx(row, 0), nullptr);
    EXPECT_EQ(db_col_get_int32_idx(row, 1), 65535);
    db_finish(s);

    // A wire type the driver does not read.
    s = db_prepare(c, "SELECT y FROM v");
    // Preparing works and the refusal comes from execute, before any row could be fetched with a
    // column nobody can read.
    EXPECT_EQ(db_execute(s), -1);
    EXPECT_STREQ(db_error(c), "Unknown/unsupported MYSQL type '13'");
    db_finish(s);
}

TEST_F(MariadbDriver, UncachedStatementsRunAsPlainQueries) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    // A count of -1 sends the text as a plain query outside the statement cache, while 0 or more
    // goes through a prepared statement.
    DB_STMT* s = db_prepare_passthrough(c, "mysql", "SHOW VARIABLES LIKE 'version'", -1);
    ASSERT_NE(s, nullptr) << db_error(c);
    // A plain query has no placeholders, so binding is refused at once instead of at execute.
    EXPECT_EQ(db_param_add_string(s, "x"), -1);
    ASSERT_EQ(db_execute(s), 0) << db_error(c);
    EXPECT_EQ(db_col_count(s), 2);
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_fetchrow(s, &row), 0);
    ASSERT_NE(row, nullptr);
    // The server names the column Variable_name; the lookup matches in lower case.
    EXPECT_STREQ(db_col_get_string_name(row, "variable_name"), "version");
    // Plain queries return their values as text, so the typed getters have to convert from strings
    // here.
    EXPECT_EQ(db_col_type_idx(row, 0), DB_TYPE_TEXT);
    DB_TIME t;
    EXPECT_EQ(db_col_get_datetime_idx(row, 1, &t), -1);
    ASSERT_EQ(db_fetchrow(s, &row), 0);
    EXPECT_EQ(row, nullptr);
    db_finish(s);
    DB_STATS st{};
    db_get_stats(c, &st);
    // Nothing was kept, so one-off statements do not push useful ones out of the cache.
    EXPECT_EQ(st.cached, 0);

    // Prepare succeeds even for a broken text, because a plain query first meets the server at
    // execute.
    s = db_prepare_passthrough(c, "mysql", "SELEKT 1", -1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(db_execute(s), -1);
    EXPECT_NE(std::string(db_error(c)).find("SQL syntax"), std::string::npos) << db_error(c);
    db_finish(s);
}

TEST_F(MariadbDriver, CreatedTablesCarryTheCharsetCollationAndRowFormat) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    // This statement goes through translation, which is where the table options get added; a
    // passthrough CREATE would get the server's defaults.
    ASSERT_EQ(run(c,
                  "CREATE TABLE IF NOT EXISTS t (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, n "
                  "VARCHAR(64) DEFAULT 0 NOT NULL)"),
              "");
    DB_STMT* s = db_prepare_passthrough(c, "mysql", "SHOW CREATE TABLE t", 0);
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_execute(s), 0) << db_error(c);
    ASSERT_EQ(db_fetchrow(s, &row), 0);
    ASSERT_NE(row, nullptr);
    // Column 1 of SHOW CREATE TABLE is the statement as the server would write it. The text is
    // copied because db_finish ends the use of the row.
    std::string create = db_col_get_string_idx(row, 1);
    db_finish(s);
    // No charset or collation was given to connect(), so these are the driver's own defaults, in
    // the server's spelling "CHARSET=" and "COLLATE=".
    EXPECT_NE(create.find("CHARSET=utf8mb4"), std::string::npos) << create;
    EXPECT_NE(create.find("COLLATE=utf8mb4_unicode_ci"), std::string::npos) << create;
    EXPECT_NE(create.find("ROW_FORMAT=DYNAMIC"), std::string::npos) << create;
}

TEST_F(MariadbDriver, CreateIndexIfNotExistsBecomesDoNothingTheSecondTime) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    ASSERT_EQ(run(c, "CREATE TABLE t (a INTEGER, b VARCHAR(8))"), "");
    const char* sql = "CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a, b)";
    DB_STMT* s = db_prepare(c, sql);
    ASSERT_NE(s, nullptr) << db_error(c);
    // The translation looks for the index itself and sends a plain CREATE when it is missing,
    // since MySQL has no IF NOT EXISTS for an index.
    EXPECT_STREQ(db_get_sql(s), "CREATE UNIQUE INDEX i ON t ( a, b)");
    ASSERT_EQ(db_execute(s), 0) << db_error(c);
    db_finish(s);
    // The cached statement would run the CREATE again: a new connection translates anew.
    DB_CONN* c2 = connect();
    ASSERT_NE(c2, nullptr);
    s = db_prepare(c2, sql);
    ASSERT_NE(s, nullptr) << db_error(c2);
    // DO 0 evaluates a constant and returns no rows, so callers can execute the statement as usual
    // without a special case for an index that is there.
    EXPECT_STREQ(db_get_sql(s), "DO 0");
    EXPECT_EQ(db_execute(s), 0) << db_error(c2);
    db_finish(s);
    DB_STATS st{};
    // The lookup for the index must not leave a statement of its own open on the connection.
    EXPECT_EQ(db_get_stats(c2, &st)->open, 0);
    // STATISTICS holds one row for each column of an index, so one index on a and b counts as 2.
    EXPECT_EQ(value(c2,
                    "SELECT COUNT(*) FROM INFORMATION_SCHEMA.STATISTICS WHERE table_schema=DATABASE() AND "
                    "index_name='i'"),
              "2");
}

TEST_F(MariadbDriver, QuotedValuesStayValuesUnderNoBackslashEscapes) {
    // New sessions copy the global value when they connect, so this has to come before connect().
    ASSERT_EQ(server->sql("SET GLOBAL sql_mode='NO_BACKSLASH_ESCAPES'").exitCode, 0);
    // The server outlives this test, and a failed ASSERT returns early. The destructor puts the
    // mode back on that way out too.
    struct Restore {
        qvtest::MariaDbServer* s;
        ~Restore() { s->sql("SET GLOBAL sql_mode=DEFAULT"); }
    } restore{server};
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    // The driver takes the mode out of its session, because its quoting relies on backslash
    // escapes being read.
    EXPECT_EQ(value(c, "SELECT @@SESSION.sql_mode").find("NO_BACKSLASH_ESCAPES"), std::string::npos);
    ASSERT_EQ(run(c, "CREATE TABLE t (a VARCHAR(32), b VARCHAR(32))"), "");
    // The writer doubles the backslash; read without backslash escapes the
    // value would come back with two.
    ASSERT_EQ(run(c, "INSERT INTO t (a, b) VALUES ('x\\y', 'it\\'s')"), "");
    EXPECT_EQ(value(c, "SELECT COUNT(*) FROM t"), "1");
    // The C++ literal "x\\y" is the three characters x, backslash, y. A doubled backslash that the
    // server did not undo would give four.
    EXPECT_EQ(value(c, "SELECT a FROM t"), "x\\y");
    EXPECT_EQ(value(c, "SELECT b FROM t"), "it's");
}

TEST_F(MariadbDriver, LostConnectionHealsOutsideATransaction) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    ASSERT_EQ(run(c, "CREATE TABLE t (a INTEGER)"), "");
    int32_t one = 1;
    // A read is asked again on a new connection.
    DB_STMT* s = db_prepare(c, "SELECT COUNT(*) FROM t WHERE a = :1");
    ASSERT_EQ(db_param_add_int32(s, &one), 0);
    // The connection id shows which session answers, so a different id later proves a reconnect.
    std::string id = value(c, "SELECT CONNECTION_ID()");
    // The KILL comes from another session, so the driver learns of it when it next uses the
    // connection.
    ASSERT_EQ(server->sql("KILL " + id).exitCode, 0);
    // The statement was prepared on the dead session. Success means that it was prepared again on
    // the new one and that the bound 1 was carried over.
    EXPECT_EQ(db_execute(s), 0) << db_error(c);
    db_finish(s);
    EXPECT_NE(value(c, "SELECT CONNECTION_ID()"), id);
    std::vector<std::string> log = MariadbLog::take();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Lost connection to MySQL server (mysql_stmt_execute), trying to reconnect...");
    // A write whose reply was lost may have run: it fails, and the next
    // statement opens a new connection.
    s = db_prepare(c, "INSERT INTO t (a) VALUES (:1)");
    ASSERT_EQ(db_param_add_int32(s, &one), 0);
    // Asked again because the earlier loss has already changed the session, and the KILL must hit
    // the current one.
    id = value(c, "SELECT CONNECTION_ID()");
    ASSERT_EQ(server->sql("KILL " + id).exitCode, 0);
    EXPECT_EQ(db_execute(s), -1);
    EXPECT_STREQ(db_error(c),
                 "Lost connection to MySQL server (mysql_stmt_execute) - the write's outcome is unknown, not "
                 "run again");
    db_finish(s);
    s = db_prepare(c, "INSERT INTO t (a) VALUES (:1)");
    ASSERT_EQ(db_param_add_int32(s, &one), 0);
    EXPECT_EQ(db_execute(s), 0) << db_error(c);
    db_finish(s);
    // One row in total: the failed insert did not run, and the one after it ran once.
    EXPECT_EQ(value(c, "SELECT COUNT(*) FROM t"), "1");
    EXPECT_NE(value(c, "SELECT CONNECTION_ID()"), id);
}

// The server drops a connection left idle past its wait_timeout (a proxy's
// idle limit or a restart likewise): with "no-retry" the first statement
// after it failed, a read too, and deferred a mail. A read, or a request
// that never left, is run once on a new connection; only a write whose
// reply was lost fails.
TEST_F(MariadbDriver, NoRetryReadsAgainAfterTheServerDroppedAnIdleConnection) {
    // Sessions copy the global timeout at connect, so it is lowered before connect() and put back
    // by the guard below.
    ASSERT_EQ(server->sql("SET GLOBAL wait_timeout = 1").exitCode, 0);
    struct Restore {
        const qvtest::MariaDbServer& server;
        ~Restore() { server.sql("SET GLOBAL wait_timeout = 28800"); }
    } restore{*server};
    DB_CONN* c = connect("read-timeout=3,no-retry");
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    ASSERT_EQ(run(c, "CREATE TABLE t (a INTEGER)"), "");
    // Until the server has dropped the connection it gave id.
    auto dropped = [&](const std::string& id) {
        // Bounded to 60 seconds so that a server that keeps the session makes the checks fail
        // instead of hanging the run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The process list is read through the server's own client. A question asked on c would
        // count as activity and restart its idle time.
        while (server->value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) != "0" &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    std::string id = value(c, "SELECT CONNECTION_ID()");
    dropped(id);
    // A read has no side effects, so it can be sent again even with "no-retry", and the caller
    // sees just the answer.
    EXPECT_EQ(value(c, "SELECT COUNT(*) FROM t"), "0") << db_error(c);
    // A cached write after the drop: the request cannot leave, so it is
    // sent once on a new connection.
    DB_STMT* s = db_prepare(c, "INSERT INTO t (a) VALUES (1)");
    ASSERT_NE(s, nullptr) << db_error(c);
    // This query also restarts the idle time, so the drop waited for next belongs to the session
    // with this id.
    id = value(c, "SELECT CONNECTION_ID()");
    dropped(id);
    const int rc = db_execute(s);
    // The message is copied right away, since finishing the statement and later calls on the
    // connection may change it.
    const std::string error = rc == 0 ? "" : db_error(c);
    db_finish(s);
    // Run at most once: done, or refused as a write whose reply was lost.
    if (rc != 0) {
        EXPECT_NE(error.find("the write's outcome is unknown"), std::string::npos) << error;
    }
    // Whether the request left before the loss was noticed depends on timing, so both outcomes
    // pass. The row count must agree with the return code: a reported success means exactly one
    // row, a reported failure means none.
    EXPECT_EQ(value(c, "SELECT COUNT(*) FROM t"), rc == 0 ? "1" : "0") << db_error(c);
    EXPECT_NE(value(c, "SELECT CONNECTION_ID()"), id);
}

TEST_F(MariadbDriver, LockWaitsHoldOnEveryConnectAndAfterAReconnect) {
    DB_CONN* c = connect("lock-wait=2,read-timeout=3,no-retry");
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    // One option sets two server variables: lock_wait_timeout bounds waits for table metadata
    // locks, innodb_lock_wait_timeout waits for row locks.
    const char* waits = "SELECT CONCAT(@@SESSION.lock_wait_timeout, '|', @@SESSION.innodb_lock_wait_timeout)";
    EXPECT_EQ(value(c, waits), "2|2");
    ASSERT_EQ(run(c, "CREATE TABLE t (a INTEGER)"), "");
    std::string id = value(c, "SELECT CONNECTION_ID()");
    ASSERT_EQ(server->sql("KILL " + id).exitCode, 0);
    // "no-retry": a statement that was not sent yet connects again once,
    // with the same bounds.
    DB_STMT* s = db_prepare(c, "INSERT INTO t (a) VALUES (1)");
    ASSERT_NE(s, nullptr) << db_error(c);
    // The connection was killed before this execute, so success needs a reconnect and a new
    // prepare. The count of 1 below shows that the insert was not sent twice.
    EXPECT_EQ(db_execute(s), 0) << db_error(c);
    db_finish(s);
    EXPECT_EQ(value(c, "SELECT COUNT(*) FROM t"), "1");
    EXPECT_NE(value(c, "SELECT CONNECTION_ID()"), id);
    EXPECT_EQ(value(c, waits), "2|2");
}

// The session bounds belong to the connect: a connection the server dropped
// (a KILL, its wait_timeout) comes back with them, not with the server's
// defaults of a day's lock wait and no statement time.
TEST_F(MariadbDriver, SessionBoundsHoldOnEveryReconnect) {
    DB_CONN* c = connect("lock-wait=3,statement-time=7");
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    const char* bounds =
        "SELECT CONCAT_WS(' ', @@SESSION.lock_wait_timeout, @@SESSION.innodb_lock_wait_timeout, "
        "@@SESSION.max_statement_time)";
    // Three rounds, because bounds put back after the first reconnect could still be lost at the
    // next one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // MariaDB reports max_statement_time in seconds with six decimals, hence 7.000000.
        EXPECT_EQ(value(c, bounds), "3 3 7.000000");
        std::string id = value(c, "SELECT CONNECTION_ID()");
        ASSERT_EQ(server->sql("KILL " + id).exitCode, 0);
        // This is the first statement after the KILL, so it is the one that reconnects, and it
        // must already run under the bounds.
        EXPECT_EQ(value(c, bounds), "3 3 7.000000");
        EXPECT_NE(value(c, "SELECT CONNECTION_ID()"), id);
    }
    // A blocked lock gives up after the bound also on the new connection.
    ASSERT_EQ(run(c, "CREATE TABLE t (a INTEGER)"), "");
    // A separate client holds the table lock. The lock lives as long as its session, so the
    // process stays open until the end of the test.
    qvtest::ChildProcess holder({"mariadb", "--no-defaults", "--unbuffered", "--socket=" + server->socket(),
                                 "-uroot", qvtest::MariaDbServer::database()});
    ASSERT_TRUE(holder.writeInput("LOCK TABLES t WRITE; SELECT 'locked';\n"));
    // The word is printed after LOCK TABLES has returned. Without this wait the ALTER could run
    // first and find no lock.
    ASSERT_TRUE(holder.waitFor("locked", qvtest::kReadyWait));
    // run() returns the error text, or an empty string on success. ALTER needs the metadata lock,
    // so the 3 seconds of lock-wait end it.
    EXPECT_NE(run(c, "ALTER TABLE t ADD COLUMN b INTEGER").find("Lock wait timeout"), std::string::npos);
    // Without the options the server's own settings stay.
    DB_CONN* plain = connect();
    ASSERT_NE(plain, nullptr) << db_drv_error(drv);
    // Zero means no limit on the statement time.
    EXPECT_EQ(value(plain, "SELECT @@SESSION.max_statement_time"), "0.000000");
}

TEST_F(MariadbDriver, LostConnectionInATransactionAborts) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    ASSERT_EQ(run(c, "CREATE TABLE t (a INTEGER)"), "");
    // Asked before the transaction begins, so that this query is not part of it.
    std::string id = value(c, "SELECT CONNECTION_ID()");
    ASSERT_EQ(db_begin(c), 0) << db_error(c);
    ASSERT_EQ(run(c, "INSERT INTO t (a) VALUES (1)"), "");
    ASSERT_EQ(server->sql("KILL " + id).exitCode, 0);
    // Reconnecting quietly here would run the second insert alone and outside the transaction,
    // after the server had already rolled back the first.
    EXPECT_EQ(run(c, "INSERT INTO t (a) VALUES (2)"),
              "Lost connection to MySQL server during transaction - aborting...");
    // The flag is cleared along with the connection, so the next statement counts as outside a
    // transaction and may reconnect.
    EXPECT_EQ(c->in_transaction, 0);
    EXPECT_EQ(c->native, nullptr);
    // The next statement opens a new connection; the aborted work is gone.
    EXPECT_EQ(value(c, "SELECT COUNT(*) FROM t"), "0");
    std::vector<std::string> log = MariadbLog::take();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Reconnecting to database server...");
}

TEST_F(MariadbDriver, AccountStatementPasswordNeverShows) {
    // The wrapper takes the handle over, so the fixture has to let go of it first.
    DB::Connection conn(detach(connect()));
    ASSERT_NE(conn.handle(), nullptr) << db_drv_error(drv);
    const char* secret = "Zx9-secret-pw";
    // The stray word at the end makes the statement fail to parse, so no account is created and an
    // error is certain.
    std::string sql = std::string("CREATE USER 'acc'@'%' IDENTIFIED BY '") + secret + "' TYPO";
    // Both ways to the server are covered, the plain query with -1 and the prepared one with 0,
    // because they report errors at different steps.
    for (short count : {short(-1), short(0)}) {
        SCOPED_TRACE(count);
        std::vector<std::string> texts;
        try {
            // The last argument lists the texts to be masked. Prepare and execute are both inside
            // the try, since the failure may come from either.
            std::unique_ptr<DB::Statement> s =
                conn.prepare_passthrough("mysql", sql.c_str(), count, {secret});
            s->execute();
            ADD_FAILURE() << "the statement ran";
        } catch (const DB::DBException& e) {
            // Walks from the outer exception to the innermost and collects messages and SQL texts,
            // as a secret could show at any level. It is a std::function because the lambda has to
            // call itself.
            std::function<void(const std::exception&)> walk = [&](const std::exception& x) {
                texts.push_back(x.what());
                if (auto* d = dynamic_cast<const DB::DBException*>(&x); d && d->sql())
                    texts.push_back(d->sql());
                auto* nested = dynamic_cast<const std::nested_exception*>(&x);
                // rethrow_nested() ends the program when nothing is nested, so the pointer is
                // checked first.
                if (!nested || !nested->nested_ptr()) return;
                try {
                    nested->rethrow_nested();
                } catch (const std::exception& inner) {
                    walk(inner);
                }
            };
            walk(e);
        }
        ASSERT_FALSE(texts.empty());
        // The masking must leave the useful part: the reader still learns that it was a syntax
        // error.
        EXPECT_NE(texts[0].find("SQL syntax"), std::string::npos) << texts[0];
        // Besides the exceptions, the connection's last error and the log are places where the SQL
        // could end up.
        if (db_error(conn.handle())) texts.push_back(db_error(conn.handle()));
        for (const std::string& l : MariadbLog::take()) texts.push_back(l);
        for (const std::string& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
    }
}

// Client functions standing in for a server that answers with a chosen error.
struct FakeErrors {
    static inline std::vector<unsigned int> connectErrors;  // one per connect attempt, 0 = the real one
    // While this is not zero, both error getters report it. A call let through to the real client
    // sets it back to 0.
    static inline unsigned int lastError = 0;
    // The authentication plugin asked for before each connect attempt, empty if none was set.
    static inline std::vector<std::string> plugins;
    static inline std::vector<bool> passwords;
    static inline std::vector<unsigned int> executeErrors;  // one per execution, 0 = the real one

    // Notes what this attempt was given, then takes one entry from the queue. A non-zero entry
    // fails the attempt without contacting the server; 0 or an empty queue lets the real connect
    // run.
    static MYSQL* STDCALL connect(MYSQL* h, const char* host, const char* user, const char* pw,
                                  const char* db, unsigned int port, const char* socket,
                                  unsigned long flags) {
        passwords.push_back(pw != nullptr);
        plugins.push_back(plugin);
        // Cleared after it is recorded, so that a plugin set for one attempt does not appear to
        // belong to the next.
        plugin.clear();
        if (!connectErrors.empty()) {
            unsigned int e = connectErrors.front();
            connectErrors.erase(connectErrors.begin());
            if (e) {
                lastError = e;
                return nullptr;
            }
        }
        lastError = 0;
        return real.connect(h, host, user, pw, db, port, socket, flags);
    }
    // Takes note of the plugin name alone; every option is still passed on, so real connects
    // behave as usual.
    static int STDCALL options(MYSQL* h, enum mysql_option o, const void* v) {
        if (o == MYSQL_DEFAULT_AUTH && v) plugin = static_cast<const char*>(v);
        return real.options(h, o, v);
    }
    static inline std::string plugin;
    static unsigned int STDCALL errnum(MYSQL* h) { return lastError ? lastError : real.errnum(h); }
    // Takes one entry per call, as connect does. A faked failure returns non-zero without sending
    // anything, so the server has no trace of the statement.
    static int STDCALL execute(MYSQL_STMT* s) {
        if (!executeErrors.empty()) {
            unsigned int e = executeErrors.front();
            executeErrors.erase(executeErrors.begin());
            if (e) {
                lastError = e;
                return 1;
            }
        }
        lastError = 0;
        return real.execute(s);
    }
    static unsigned int STDCALL stmtErrnum(MYSQL_STMT* s) {
        return lastError ? lastError : real.stmtErrnum(s);
    }

    // The client functions as they were before the swap. It has to be filled before the fakes go
    // in, otherwise a fake would save and call itself.
    struct Real {
        decltype(mysqlClient.mysql_real_connect) connect;
        decltype(mysqlClient.mysql_errno) errnum;
        decltype(mysqlClient.mysql_stmt_execute) execute;
        decltype(mysqlClient.mysql_stmt_errno) stmtErrnum;
        decltype(mysqlClient.mysql_options) options;
    };
    static inline Real real;
};

// Puts the fakes between driver and client for the length of one test and records the waits
// instead of sleeping, so the long retry series run without delay.
class MariadbSwapped : public qvtest::MariadbTest {
protected:
    void SetUp() override {
        qvtest::MariadbTest::SetUp();
        // If the base set-up skipped or failed, nothing is swapped and savedSleep stays null,
        // which TearDown checks for.
        if (IsSkipped() || HasFatalFailure()) return;
        FakeErrors::real = {mysqlClient.mysql_real_connect, mysqlClient.mysql_errno,
                            mysqlClient.mysql_stmt_execute, mysqlClient.mysql_stmt_errno,
                            mysqlClient.mysql_options};
        // The fakes keep their state in static members shared by all tests, so leftovers of an
        // earlier test have to go.
        FakeErrors::plugin.clear();
        FakeErrors::connectErrors.clear();
        FakeErrors::executeErrors.clear();
        FakeErrors::plugins.clear();
        FakeErrors::passwords.clear();
        FakeErrors::lastError = 0;
        // Each entry puts its fake in place and belongs to swaps until TearDown. A
        // shared_ptr<void> still destroys the object by its real type, so entries of different
        // types fit in one vector.
        swaps.push_back(std::make_shared<SwapEntry<decltype(mysqlClient.mysql_real_connect)>>(
            mysqlClient.mysql_real_connect, FakeErrors::connect));
        swaps.push_back(std::make_shared<SwapEntry<decltype(mysqlClient.mysql_errno)>>(
            mysqlClient.mysql_errno, FakeErrors::errnum));
        swaps.push_back(std::make_shared<SwapEntry<decltype(mysqlClient.mysql_stmt_execute)>>(
            mysqlClient.mysql_stmt_execute, FakeErrors::execute));
        swaps.push_back(std::make_shared<SwapEntry<decltype(mysqlClient.mysql_stmt_errno)>>(
            mysqlClient.mysql_stmt_errno, FakeErrors::stmtErrnum));
        swaps.push_back(std::make_shared<SwapEntry<decltype(mysqlClient.mysql_options)>>(
            mysqlClient.mysql_options, FakeErrors::options));
        savedSleep = DB::mariadbSleep;
        // A lambda without captures converts to the plain function pointer needed here, which is
        // why slept is static.
        DB::mariadbSleep = [](unsigned int s) { slept.push_back(s); };
        slept.clear();
    }
    void TearDown() override {
        // The base class finishes while the fakes are still in place; clearing swaps afterwards
        // gives the client its real functions back.
        qvtest::MariadbTest::TearDown();
        swaps.clear();
        if (savedSleep) DB::mariadbSleep = savedSleep;
    }
    std::vector<std::shared_ptr<void>> swaps;
    void (*savedSleep)(unsigned int) = nullptr;
    static inline std::vector<unsigned int> slept;
};

TEST_F(MariadbSwapped, HandshakeFailureTriesTheCachingSha2PluginOnce) {
    // The first attempt gets 2012 and the second is real, so a working connection together with
    // two recorded attempts shows exactly one retry.
    FakeErrors::connectErrors = {2012, 0};
    ASSERT_NE(connect(), nullptr) << db_drv_error(drv);
    ASSERT_EQ(FakeErrors::plugins.size(), 2u);
    EXPECT_EQ(FakeErrors::plugins[1], "caching_sha2_password");

    FakeErrors::plugins.clear();
    // With a second failure the driver must give up: two attempts are recorded and the 0 that
    // would have let a third succeed is not reached.
    FakeErrors::connectErrors = {2012, 2012, 0};
    EXPECT_EQ(connect(), nullptr);
    EXPECT_EQ(FakeErrors::plugins.size(), 2u);
}

TEST_F(MariadbSwapped, PacketsOutOfOrderOnLocalhostRetriesWithoutPassword) {
    FakeErrors::connectErrors = {1156, 0};
    // Connects directly because the rule depends on the host name "localhost"; the socket option
    // leads to the private server.
    DB_CONN* c =
        db_connect(drv, "localhost", "qvtest", "qv", "qvpass", ("socket=" + server->socket()).c_str());
    ASSERT_EQ(c, nullptr);  // qv needs its password: the retry is refused by the server
    // The first attempt carries the password, the second none. Both are recorded before the
    // outcome is decided.
    EXPECT_EQ(FakeErrors::passwords, (std::vector<bool>{true, false}));

    // Over TCP to 127.0.0.1 the error ends the connect.
    FakeErrors::passwords.clear();
    FakeErrors::connectErrors = {1156};
    EXPECT_EQ(connect(), nullptr);
    EXPECT_EQ(FakeErrors::passwords, (std::vector<bool>{true}));
}

TEST_F(MariadbSwapped, UnreachableServerIsTriedSevenTimes) {
    // One error per allowed attempt.
    FakeErrors::connectErrors = {2003, 2003, 2003, 2003, 2003, 2003, 2003};
    EXPECT_EQ(connect(), nullptr);
    // The wait doubles from 1 to 32 seconds, 63 in total. Seven attempts have six gaps, and there
    // is no wait after the last failure.
    EXPECT_EQ(slept, (std::vector<unsigned int>{1, 2, 4, 8, 16, 32}));
    std::vector<std::string> log = MariadbLog::take();
    ASSERT_EQ(log.size(), 6u);
    // Searching backwards from position 0 matches only at the start, so the client's own wording
    // after the number is left open.
    EXPECT_EQ(log[0].rfind("Connection to MySQL server failed, trying again in 1 second(s). Error 2003: ", 0),
              0u)
        << log[0];
}

TEST_F(MariadbSwapped, UnreachableServerWithNoRetryFailsAtOnce) {
    FakeErrors::connectErrors = {2003, 2003};
    EXPECT_EQ(connect("no-retry"), nullptr);
    // No wait and no log line: the caller asked for a quick answer and gets the failure itself.
    EXPECT_TRUE(slept.empty());
    EXPECT_TRUE(MariadbLog::take().empty());
}

TEST_F(MariadbSwapped, InvalidatedPreparedStatementIsPreparedAgain) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    ASSERT_EQ(run(c, "CREATE TABLE t (a INTEGER)"), "");
    DB_STMT* s = db_prepare(c, "INSERT INTO t (a) VALUES (:1)");
    int32_t v = 5;
    ASSERT_EQ(db_param_add_int32(s, &v), 0);
    // The first error leads to a new prepare at once, the second to one after a wait of 1 second,
    // and the third execution is real.
    FakeErrors::executeErrors = {1615, 2057, 0};
    ASSERT_EQ(db_execute(s), 0) << db_error(c);
    db_finish(s);
    EXPECT_EQ(value(c, "SELECT a FROM t"), "5");  // the binding survived
    // Two invalidations in one execute give a single log line.
    EXPECT_EQ(MariadbLog::take(),
              std::vector<std::string>{"Prepared statements invalidated - trying to recover..."});
    EXPECT_EQ(slept, (std::vector<unsigned int>{1}));

    s = db_prepare(c, "INSERT INTO t (a) VALUES (:1)");
    ASSERT_EQ(db_param_add_int32(s, &v), 0);
    // Eight failures cover the first execution and seven more after re-preparing. The first
    // re-prepare is immediate and the other six wait 1, 2, 4, 8, 16 and 32 seconds, which gives
    // the 63 in the message.
    FakeErrors::executeErrors.assign(8, 1615);
    EXPECT_EQ(db_execute(s), -1);
    EXPECT_STREQ(db_error(c),
                 "Re-preparation of MySQL statement failed (7 attempts, waited 63 seconds) - see MySQL bug "
                 "#41119, #42041");
    // The list was not cleared in between, so the leading 1 belongs to the first half of this
    // test.
    EXPECT_EQ(slept, (std::vector<unsigned int>{1, 1, 2, 4, 8, 16, 32}));
    db_finish(s);
}

TEST_F(MariadbSwapped, ServerDroppingEveryStatementEndsTheReconnects) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    ASSERT_EQ(run(c, "CREATE TABLE t (a INTEGER)"), "");
    DB_STMT* s = db_prepare(c, "SELECT a FROM t WHERE a = :1");
    int32_t v = 5;
    ASSERT_EQ(db_param_add_int32(s, &v), 0);
    // More errors than the driver may use up, so the end must come from its own limit and not from
    // an empty queue.
    FakeErrors::executeErrors.assign(10, 2013);
    EXPECT_EQ(db_execute(s), -1);
    EXPECT_STREQ(db_error(c), "Lost connection to MySQL server 4 times - giving up");
    // Ten queued and six left means four executions. The reconnects between them are real and
    // succeed, so without a limit this would go on for as long as the server kept dropping
    // statements.
    EXPECT_EQ(FakeErrors::executeErrors.size(), 6u);
    db_finish(s);
    // The rest must go, or the following query could take one of the faked errors.
    FakeErrors::executeErrors.clear();
    EXPECT_EQ(value(c, "SELECT COUNT(*) FROM t"), "0");
}

// A reply lost after the request left (2013, 2055) may mean the write ran:
// running it again counted one mail several times. A read is asked again, a
// request that never left (2006) is sent again, with "no-retry" only once;
// the next statement opens a new connection.
TEST_F(MariadbSwapped, LostReplyNeverRunsAWriteAgain) {
    // One row is an option string, a statement, the errors to play back and the outcome;
    // executions counts the calls to execute, faked ones included.
    struct Case {
        const char* options;
        const char* sql;
        std::vector<unsigned int> errors;
        int rc;
        const char* error;
        size_t executions;
    };
    const char* const unknown =
        "Lost connection to MySQL server (mysql_stmt_execute) - the write's outcome is unknown, not run "
        "again";
    const char* const twice = "Lost connection to MySQL server 2 times - giving up";
    // The same statement text ends differently by error: 2006 means that the request was not sent,
    // so even an insert is repeated, while after 2013 or 2055 only the SELECT is. "no-retry" still
    // allows one repeat, so the SELECT with two losses fails after 2 executions.
    const Case cases[] = {
        {"", "INSERT INTO t (a) VALUES (:1)", {2013, 0}, -1, unknown, 1},
        {"", "UPDATE t SET a = a + :1", {2055, 0}, -1, unknown, 1},
        {"", "INSERT INTO t (a) VALUES (:1)", {2006, 0}, 0, "", 2},
        {"", "SELECT a FROM t WHERE a = :1", {2013, 0}, 0, "", 2},
        {"no-retry", "SELECT a FROM t WHERE a = :1", {2013, 0}, 0, "", 2},
        {"no-retry", "INSERT INTO t (a) VALUES (:1)", {2006, 0}, 0, "", 2},
        {"no-retry", "INSERT INTO t (a) VALUES (:1)", {2013, 0}, -1, unknown, 1},
        {"no-retry", "SELECT a FROM t WHERE a = :1", {2013, 2013, 0}, -1, twice, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.options) + " " + k.sql);
        DB_CONN* c = connect(k.options);
        ASSERT_NE(c, nullptr) << db_drv_error(drv);
        // All cases use the same database, so the table may exist already and is emptied to give
        // each case a count from zero.
        ASSERT_EQ(run(c, "CREATE TABLE IF NOT EXISTS t (a INTEGER)"), "");
        ASSERT_EQ(run(c, "DELETE FROM t"), "");
        DB_STMT* s = db_prepare(c, k.sql);
        int32_t v = 5;
        ASSERT_EQ(db_param_add_int32(s, &v), 0);
        // Set after the preparations, because any statement executed through the fake takes an
        // entry from the queue.
        FakeErrors::executeErrors = k.errors;
        EXPECT_EQ(db_execute(s), k.rc);
        // The check below compares pointers, not texts. That works because the table uses the very
        // constant twice, so new rows have to do the same.
        if (k.rc != 0) {
            EXPECT_STREQ(db_error(c), k.error);
            // Given up after its one reconnect, the new connection stays.
            if (k.error != twice) {
                EXPECT_EQ(c->native, nullptr);
            }
        }
        // Each execution removed one entry, so the difference is the number of executions: three
        // queued and one left means two.
        EXPECT_EQ(k.errors.size() - FakeErrors::executeErrors.size(), k.executions);
        db_finish(s);
        // Emptied before the count is read, so that no unused entry meets that query.
        FakeErrors::executeErrors.clear();
        // A faked failure never reached the server: only a real run is there.
        EXPECT_EQ(value(c, "SELECT COUNT(*) FROM t"),
                  std::string(k.sql).rfind("INSERT", 0) == 0 && k.rc == 0 ? "1" : "0");
    }
}

// The client library packs a version as major times 10000 plus minor times 100 plus patch, so
// 100100 is 10.1.0.
unsigned long STDCALL oldServer(MYSQL*) {
    return 100100;
}

TEST_F(MariadbSwapped, OldServerWithoutLargePrefixFallsBackToUtf8) {
    // This swap is local to the test and ends with its scope, before the fixture restores its own.
    SwapEntry<decltype(mysqlClient.mysql_get_server_version)> swap(mysqlClient.mysql_get_server_version,
                                                                   oldServer);
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    // 10.11 knows no innodb_file_format: it reads as NULL.
    EXPECT_STREQ(db_error(c),
                 "Database too old - falling back to charset 'utf8' and collation 'utf8_unicode_ci'");
    EXPECT_STREQ(_charset, "utf8");
    EXPECT_STREQ(_collation, "utf8_unicode_ci");
    // Without a row format the translation leaves the clause out, as the CREATE text below shows.
    EXPECT_EQ(_row_format, nullptr);
    // The server reports the collation as utf8mb3 because it treats the name utf8 as an alias for
    // that set.
    EXPECT_EQ(value(c, "SELECT @@SESSION.collation_connection"), "utf8mb3_unicode_ci");
    char* sql = nullptr;
    ASSERT_EQ(db_translate(drv, "CREATE TABLE t (a INTEGER)", &sql), 0);
    // The table options follow the settings that the connect changed, although db_translate is
    // given the driver and no connection.
    EXPECT_STREQ(sql, "CREATE TABLE t ( a INTEGER) ENGINE=InnoDB CHARACTER SET utf8 COLLATE utf8_unicode_ci");
    std::free(sql);
}

// The buffer is static because the caller gets a bare pointer that must stay valid after the
// return.
char* STDCALL mysqlServerInfo(MYSQL*) {
    static char version[] = "8.0.36";
    return version;
}

// Keeps the text of each plain query and passes it on, so what the driver sent can be checked
// while the server still answers for real.
struct QueryLog {
    static int STDCALL query(MYSQL* h, const char* sql) {
        queries.push_back(sql);
        return real(h, sql);
    }
    static inline std::vector<std::string> queries;
    static inline decltype(mysqlClient.mysql_query) real = nullptr;
};

// MySQL names its statement time differently and counts milliseconds; one
// without it (before 5.7.8) keeps the lock bounds.
TEST_F(MariadbSwapped, AServerWithoutTheStatementTimeKeepsTheLockBounds) {
    QueryLog::queries.clear();
    // Saved before the swap, or query() would end up calling itself.
    QueryLog::real = mysqlClient.mysql_query;
    SwapEntry<decltype(mysqlClient.mysql_query)> query(mysqlClient.mysql_query, QueryLog::query);
    SwapEntry<decltype(mysqlClient.mysql_get_server_info)> info(mysqlClient.mysql_get_server_info,
                                                                mysqlServerInfo);
    DB_CONN* c = connect("lock-wait=4,statement-time=2");
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    const auto& queries = QueryLog::queries;
    // The option counts seconds and this variable milliseconds: 2 becomes 2000.
    EXPECT_NE(std::find(queries.begin(), queries.end(), "SET SESSION max_execution_time=2000"),
              queries.end());
    std::vector<std::string> log = MariadbLog::take();
    // The real server is MariaDB and does not know the variable, so it plays a server without a
    // statement time. That costs one log line and not the connection.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("Statement time not bounded: Unknown system variable 'max_execution_time'", 0), 0u)
        << log[0];
    EXPECT_EQ(value(c, "SELECT @@SESSION.lock_wait_timeout"), "4");
    // The driver goes by the version text and does not try MariaDB's variable as well, so the
    // statement time stays unlimited.
    EXPECT_EQ(value(c, "SELECT @@SESSION.max_statement_time"), "0.000000");
}

TEST_F(MariadbSwapped, OldServerWithAChosenCharsetDropsTheRowFormat) {
    SwapEntry<decltype(mysqlClient.mysql_get_server_version)> swap(mysqlClient.mysql_get_server_version,
                                                                   oldServer);
    // A charset chosen by the user is kept on an old server. The fallback to utf8 does not apply,
    // and the row format alone is dropped.
    DB_CONN* c = connect("charset=latin1,collation=latin1_swedish_ci");
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    ASSERT_EQ(run(c, "CREATE TABLE t (a INTEGER)"), "");
    DB_STMT* s = db_prepare_passthrough(c, "mysql", "SHOW CREATE TABLE t", 0);
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_execute(s), 0);
    ASSERT_EQ(db_fetchrow(s, &row), 0);
    std::string create = db_col_get_string_idx(row, 1);
    db_finish(s);
    EXPECT_NE(create.find("CHARSET=latin1"), std::string::npos) << create;
    EXPECT_EQ(create.find("ROW_FORMAT"), std::string::npos) << create;
}

}  // namespace

namespace {

class MariadbStatementCache : public qvtest::MariadbTest {};

TEST_F(MariadbStatementCache, IndexExistenceIsAskedAtEveryPrepare) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    ASSERT_EQ(run(c, "CREATE TABLE it (id INTEGER)"), "");
    const char* create = "CREATE UNIQUE INDEX IF NOT EXISTS ux ON it (id)";
    const char* count =
        "SELECT COUNT(*) FROM INFORMATION_SCHEMA.STATISTICS WHERE table_schema=DATABASE() AND "
        "table_name='it' AND index_name='ux'";
    // The first run finds no index and creates it; this is the state that the next prepare has to
    // notice.
    EXPECT_EQ(run(c, create), "");
    EXPECT_EQ(value(c, count), "1");
    DB_STATS before{};
    db_get_stats(c, &before);
    // There now: nothing to do, and nothing of it is kept.
    DB_STMT* again = db_prepare(c, create);
    ASSERT_NE(again, nullptr) << db_error(c);
    EXPECT_STREQ(db_get_sql(again), "DO 0");
    EXPECT_EQ(db_execute(again), 0) << db_error(c);
    db_finish(again);
    DB_STATS after{};
    db_get_stats(c, &after);
    // "DO 0" was right at the moment of asking and not later. Kept in the cache, it would turn the
    // last run below into nothing after the index had been dropped.
    EXPECT_EQ(after.cached, before.cached);
    // Dropped by someone else: created again.
    ASSERT_EQ(server->sql("DROP INDEX ux ON qvtest.it").exitCode, 0);
    EXPECT_EQ(value(c, count), "0");
    // The same text as before on the same connection, yet it must create the index again.
    EXPECT_EQ(run(c, create), "");
    EXPECT_EQ(value(c, count), "1");
}

// Sets a server variable for one test and puts the old value back.
class GlobalVariable {
public:
    // The old value is read in the initializer list, before the body sets the new one. Name and
    // value go into the SQL unquoted, so text values need their own quotes.
    GlobalVariable(const qvtest::MariaDbServer& server, const std::string& name, const std::string& value)
        : _server(server), _name(name), _old(server.value("SELECT @@GLOBAL." + name)) {
        _set = server.sql("SET GLOBAL " + name + "=" + value).exitCode == 0;
    }
    // Runs when a test returns early too. The server is held by reference and must outlive this
    // object.
    ~GlobalVariable() { _server.sql("SET GLOBAL " + _name + "=" + _old); }
    bool set() const { return _set; }

private:
    // A reference and not a copy: the destructor sends its statement to the same running server.
    const qvtest::MariaDbServer& _server;
    std::string _name;
    std::string _old;
    bool _set;
};

TEST_F(MariadbStatementCache, BoundLeavesRoomForOtherConnections) {
    // The server counts the prepared statements of all its clients together.
    GlobalVariable limit(*server, "max_prepared_stmt_count", "50");
    ASSERT_TRUE(limit.set());
    DB_CONN* a = connect();
    DB_CONN* b = connect();
    ASSERT_TRUE(a && b) << db_drv_error(drv);
    db_set_cache_limit(a, 20);
    db_set_cache_limit(b, 20);
    // 200 different texts are four times the server's limit. If the driver did not close old
    // statements, preparing would fail long before the end.
    for (int i = 0; i < 200; ++i) {
        std::string sql = "SELECT " + std::to_string(i);
        ASSERT_EQ(value(a, sql.c_str()), std::to_string(i));
    }
    DB_STATS s{};
    EXPECT_EQ(db_get_stats(a, &s)->cached, 20);
    // The server's own count agrees with the cache, so evicted statements were really closed there
    // and not just forgotten by the client. The connection b has prepared nothing yet.
    EXPECT_EQ(server->value("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                            "VARIABLE_NAME='PREPARED_STMT_COUNT'"),
              "20");
    // 25 texts exceed the second cache's bound of 20, so b has to close statements as well.
    for (int i = 0; i < 25; ++i) {
        std::string sql = "SELECT 'b" + std::to_string(i) + "'";
        ASSERT_EQ(value(b, sql.c_str()), "b" + std::to_string(i));
    }
    std::vector<std::string> log = MariadbLog::take();
    // One line for each connection, although a alone closed 180 statements: the notice must not
    // flood the log.
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Statement cache full (20 statements): closing the least recently used ones"),
              2);
}

}  // namespace

namespace {

// Every text an exception chain carries: messages and SQL texts.
std::vector<std::string> chainTexts(const std::exception& x) {
    // The outer message comes first and inner levels follow, so callers can check texts[0] for
    // what the user sees.
    std::vector<std::string> texts{x.what()};
    if (auto* d = dynamic_cast<const DB::DBException*>(&x); d && d->sql()) texts.push_back(d->sql());
    // The pointer is checked because rethrow_nested() terminates the program when no exception is
    // held.
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&x); nested && nested->nested_ptr()) {
        try {
            nested->rethrow_nested();
        } catch (const std::exception& inner) {
            for (std::string& t : chainTexts(inner)) texts.push_back(std::move(t));
        }
    }
    return texts;
}

TEST_F(MariadbDriver, SecretsCutOrEscapedByTheServerNeverShow) {
    DB::Connection conn(detach(connect()));
    ASSERT_NE(conn.handle(), nullptr) << db_drv_error(drv);
    // The primary key makes the second insert of the same value fail with a message that quotes
    // the value.
    ASSERT_EQ(exec(conn.handle(), "CREATE TABLE s (v VARCHAR(200) PRIMARY KEY)"), "");
    // The first secret has 78 characters, so the server quotes only its beginning and a search for
    // the whole secret would miss it. The second contains a quote and a backslash, and the server
    // quotes it in its escaped form, which differs from the secret itself.
    struct Case {
        std::string secret;
        std::string sql;  // fails with the secret, or a start of it, in the server's message
        const char* shown;
        bool runTwice;  // the first run succeeds
    } cases[] = {
        // The server cuts the duplicate value after 64 characters.
        {"LongSecretValue123" + std::string(60, 'x'),
         "INSERT INTO s VALUES ('LongSecretValue123" + std::string(60, 'x') + "')",
         "Duplicate entry '***...'", true},
        {"qu'ote\\pw", "SELECT FROM 'qu\\'ote\\\\pw'", "near 'FROM '***''", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        if (c.runTwice) {
            // Stores the value, so that the next run is the duplicate.
            ASSERT_EQ(exec(conn.handle(), c.sql.c_str()), "");
        }
        std::vector<std::string> texts;
        try {
            conn.prepare_passthrough("mysql", c.sql.c_str(), 0, {c.secret})->execute();
            ADD_FAILURE() << "the statement ran";
        } catch (const DB::DBException& e) {
            texts = chainTexts(e);
        }
        ASSERT_FALSE(texts.empty());
        // Checks that the place of the secret is marked in the message, and thus that the server
        // did quote it and the masking did the work.
        EXPECT_NE(texts[0].find(c.shown), std::string::npos) << texts[0];
        texts.push_back(db_error(conn.handle()));
        // The first four characters are enough to catch a secret that was cut short.
        std::string start = c.secret.substr(0, 4);
        for (const std::string& t : texts) {
            EXPECT_EQ(t.find(start), std::string::npos) << t;
            // For the second secret the start "qu'o" would not match the escaped spelling, which
            // has a backslash before the quote; "ote" is the part after it and reads the same in
            // both.
            EXPECT_EQ(t.find("ote"), std::string::npos) << t;
        }
    }
}

}  // namespace
