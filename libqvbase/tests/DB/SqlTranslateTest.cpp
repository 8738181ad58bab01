/*
 * Translates SQL statements for three targets, no driver, SQLite and MySQL, and compares the
 * written text, the parameter order and the error output. A table of worked examples drives the
 * main test and also feeds the threaded one. The MySQL table options come from global driver
 * settings, which some tests change under the settings lock and put back, since later tests in the
 * same process read them. The last test checks how the output buffer grows.
 */
#include "DB/MysqlSettings.h"
#include "DB/SqlDialectSupport.h"
#include "DB/SqlWriter.h"
#include "DB/db.h"
#include "Util/ConsoleCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Order = std::vector<uint32_t>;

using qvtest::translate;
using qvtest::Translated;

// Returns the parameter order without its leading count element, so the examples list just
// parameter numbers. An empty map has no count to skip, and stepping past its begin would be
// undefined. A failed translation is reported, but the comparison still goes on.
Order orderOf(DB_DRV* drv, const std::string& sql) {
    DB::SqlTranslation t = DB::translateSql(drv, nullptr, sql.c_str());
    EXPECT_TRUE(t.ok) << sql;
    return Order(t.order.begin() + (t.order.empty() ? 0 : 1), t.order.end());
}

struct Case {
    const char* sql;
    const char* common;  // no driver; its order map is the MySQL one unless mysql differs
    const char* sqlite;  // null: as common
    const char* mysql;   // null: as common
    Order order;         // order map without its count element (SQLite's is always empty)
};

// The expected texts are the writer's exact output, including its spacing, as in "a= ?" or "( a,
// b)". Where placeholders are a bare "?", the order map tells which parameter each one takes: "a =
// :2, b = :1 WHERE c <> :1" becomes three marks with order 2, 1, 1. SQLite writes the number into
// the placeholder, as ?2, and needs no map. A change in the writer's spacing therefore shows up in
// many rows at once.
const Case cases[] = {
    {"SELECT a, b FROM t WHERE x = :1",
     "SELECT a, b FROM t WHERE x = ?",
     "SELECT a, b FROM t WHERE x = ?1",
     nullptr,
     {1}},
    {"UPDATE t SET a = :2, b = :1 WHERE c <> :1",
     "UPDATE t SET a= ?, b= ? WHERE c <> ?",
     "UPDATE t SET a= ?2, b= ?1 WHERE c <> ?1",
     nullptr,
     {2, 1, 1}},
    {"INSERT INTO t (a, b) VALUES (:1, :2)",
     "INSERT INTO t  ( a, b) VALUES ( ?, ?)",
     "INSERT INTO t  ( a, b) VALUES ( ?1, ?2)",
     nullptr,
     {1, 2}},
    {"BEGIN", "BEGIN", "BEGIN IMMEDIATE", nullptr, {}},
    {"COMMIT", "COMMIT", nullptr, nullptr, {}},
    {"rollback", "ROLLBACK", nullptr, nullptr, {}},
    {"SELECT IF(a > 1, b, c) AS v FROM t",
     "SELECT IF( a > 1,  b,  c) AS v FROM t",
     "SELECT CASE WHEN  a > 1 THEN  b ELSE  c END  AS v FROM t",
     nullptr,
     {}},
    {"SELECT CHAR_LENGTH(a || b) FROM t WHERE a LIKE :1 AND b NOT LIKE :2",
     "SELECT CHAR_LENGTH( a ||  b) FROM t WHERE a LIKE ? AND b NOT LIKE ?",
     "SELECT LENGTH( a ||  b) FROM t WHERE a LIKE ?1 ESCAPE '\\' AND b NOT LIKE ?2 ESCAPE '\\'",
     "SELECT CHAR_LENGTH( CONCAT( a,  b )) FROM t WHERE a LIKE ? AND b NOT LIKE ?",
     {1, 2}},
    {"SELECT COUNT(*) FROM t GROUP BY a HAVING COUNT(DISTINCT b) > 2 ORDER BY a DESC LIMIT 5, 10",
     "SELECT COUNT( *) FROM t GROUP BY a HAVING COUNT(DISTINCT  b) > 2 ORDER BY a DESC LIMIT 10 OFFSET 5",
     nullptr,
     nullptr,
     {}},
    {"DROP INDEX IF EXISTS i ON t", "DROP INDEX IF EXISTS i ON t", "DROP INDEX IF EXISTS i", nullptr, {}},
    {"DROP TABLE t", "DROP TABLE t", nullptr, nullptr, {}},
    {"CREATE TABLE IF NOT EXISTS t (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, n VARCHAR(64) "
     "DEFAULT 0 NOT NULL)",
     "CREATE TABLE IF NOT EXISTS t ( id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, n VARCHAR( 64) "
     "DEFAULT 0 NOT NULL)",
     "CREATE TABLE IF NOT EXISTS t ( id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, n VARCHAR( 64) DEFAULT 0 "
     "NOT "
     "NULL)",
     "CREATE TABLE IF NOT EXISTS t ( id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, n VARCHAR( 64) "
     "DEFAULT 0 NOT NULL) ENGINE=InnoDB CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci ROW_FORMAT DYNAMIC",
     {}},
    {"CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, PRIMARY KEY (id), FOREIGN KEY (t_id) REFERENCES "
     "t "
     "(id) ON DELETE SET NULL)",
     "CREATE TABLE u ( id INTEGER PRIMARY KEY, t_id INTEGER, PRIMARY KEY ( id), FOREIGN KEY ( t_id) "
     "REFERENCES  t "
     "( id ) ON DELETE SET NULL)",
     nullptr,
     "CREATE TABLE u ( id INTEGER PRIMARY KEY, t_id INTEGER, PRIMARY KEY ( id), FOREIGN KEY ( t_id) "
     "REFERENCES  t "
     "( id ) ON DELETE SET NULL) ENGINE=InnoDB CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci ROW_FORMAT "
     "DYNAMIC",
     {}},
    {"CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a, b)",
     "CREATE UNIQUE INDEX IF NOT EXISTS i ON t ( a, b)",
     nullptr,
     "CREATE UNIQUE INDEX i ON t ( a, b)",
     {}},
    {"CREATE INDEX i ON t (a)", "CREATE INDEX i ON t ( a)", nullptr, nullptr, {}},
    {"SELECT a FROM t LEFT OUTER JOIN u ON t.id = u.id",
     "SELECT a FROM t LEFT OUTER JOIN u ON t.id = u.id",
     nullptr,
     nullptr,
     {}},
    {"SELECT a FROM t INNER JOIN u ON t.id = u.id",
     "SELECT a FROM t INNER JOIN u ON t.id = u.id",
     nullptr,
     nullptr,
     {}},
    {"ALTER TABLE t RENAME u", "ALTER TABLE t RENAME TO u", nullptr, nullptr, {}},
    {"ALTER TABLE t ADD COLUMN c INTEGER DEFAULT NULL",
     "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT NULL",
     nullptr,
     nullptr,
     {}},
    {"SELECT x.* FROM t x", "SELECT x.* FROM t AS x", nullptr, nullptr, {}},
    {"SELECT a FROM t ORDER BY a", "SELECT a FROM t ORDER BY a ASC", nullptr, nullptr, {}},
    {"SELECT * FROM t WHERE a IN (SELECT b FROM u WHERE c = :2) AND d NOT IN (1, :1)",
     "SELECT * FROM t WHERE a IN (SELECT b FROM u WHERE c = ?) AND d NOT IN ( 1, ?)",
     "SELECT * FROM t WHERE a IN (SELECT b FROM u WHERE c = ?2) AND d NOT IN ( 1, ?1)",
     nullptr,
     {2, 1}},
    {"SELECT COALESCE(a, -1) + 2 * b FROM t UNION SELECT c FROM u",
     "SELECT COALESCE( a, -1) + 2 * b FROM t UNION SELECT c FROM u",
     nullptr,
     nullptr,
     {}},
    {"DELETE FROM t WHERE a IS NOT NULL ORDER BY a LIMIT :1",
     "DELETE FROM t WHERE a IS NOT NULL ORDER BY a ASC LIMIT ?",
     "DELETE FROM t WHERE a IS NOT NULL ORDER BY a ASC LIMIT ?1",
     nullptr,
     {1}},
    // NOT before a condition and the truth-value tests are written, not refused.
    {"SELECT a FROM t WHERE NOT a = 1 OR (b = 2) IS NOT TRUE",
     "SELECT a FROM t WHERE NOT a = 1 OR ( b = 2) IS NOT TRUE",
     nullptr,
     nullptr,
     {}},
    {"SELECT a FROM t WHERE (a = 1) IS UNKNOWN",
     "SELECT a FROM t WHERE ( a = 1) IS UNKNOWN",
     "SELECT a FROM t WHERE ( a = 1) IS NULL",
     nullptr,
     {}},
    // Strings are SQL literals: single quotes, quotes doubled, and for MySQL backslashes doubled.
    {"SELECT a FROM t WHERE b = 'it\\'s' AND c = 'a\\b' AND d = 'say \"hi\"'",
     "SELECT a FROM t WHERE b = 'it''s' AND c = 'a\\b' AND d = 'say \"hi\"'",
     nullptr,
     "SELECT a FROM t WHERE b = 'it''s' AND c = 'a\\\\b' AND d = 'say \"hi\"'",
     {}},
};

// Runs each example through the three targets. The return codes are asserted first, so a refused
// statement ends the test with its error message instead of a string mismatch.
TEST(SqlTranslate, WorkedExamplesForEveryDialect) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Translated common = translate(nullptr, c.sql);
        Translated sqlite = translate(qvtest::sqliteDialect(), c.sql);
        Translated mysql = translate(qvtest::mysqlDialect(), c.sql);
        ASSERT_EQ(common.rc, 0) << common.err;
        ASSERT_EQ(sqlite.rc, 0) << sqlite.err;
        ASSERT_EQ(mysql.rc, 0) << mysql.err;
        EXPECT_EQ(common.text, c.common);
        // A null expectation means this dialect writes the same as the common form.
        EXPECT_EQ(sqlite.text, c.sqlite ? c.sqlite : c.common);
        EXPECT_EQ(mysql.text, c.mysql ? c.mysql : c.common);
        // A successful translation must leave the error output empty as well.
        EXPECT_EQ(common.err + sqlite.err + mysql.err, "");
        // Without a driver and for MySQL the placeholders are positional, so both need the same
        // map. SQLite's numbered placeholders leave it empty even when the statement has
        // parameters.
        EXPECT_EQ(orderOf(nullptr, c.sql), c.order);
        EXPECT_EQ(orderOf(qvtest::mysqlDialect(), c.sql), c.order);
        EXPECT_EQ(orderOf(qvtest::sqliteDialect(), c.sql), Order{});
    }
}

// Errors found by the scanner, the parser and the writer come out the same way. Parsing does not
// depend on the target, and the writer's refusal of a three-part name is expected from each of
// them too.
TEST(SqlTranslate, ErrorsGoToStandardErrorWithTheFirstMessage) {
    const struct {
        const char* sql;
        const char* error;
    } errors[] = {
        {"SELECT a FROM", "syntax error, unexpected end of file, expecting TKIDENTIFIER or '('"},
        {"SELECT FROM", "syntax error, unexpected TKFROM"},
        {"BEGIN COMMIT", "syntax error, unexpected TKCOMMIT, expecting end of file"},
        {"", "syntax error, unexpected end of file"},
        {"SELECT 1", "syntax error, unexpected end of file, expecting TKFROM"},
        {"DROP TABLE", "syntax error, unexpected end of file, expecting TKIDENTIFIER or TKIF"},
        {"CREATE INDEX IF NOT EXISTS i ON t (a)", "syntax error, unexpected TKIF, expecting TKIDENTIFIER"},
        {"SELECT a FROM t WHERE b = 1 IS NULL",
         "syntax error, unexpected TKNULL, expecting TKFALSE or TKNOT or TKTRUE or TKUNKNOWN"},
        {"SELECT a FROM t CROSS JOIN u", "syntax error, unexpected TKCROSS, expecting end of file"},
        // Digits running into a name: servers would read a column or an alias.
        {"SELECT a FROM t LIMIT 1_0",
         "syntax error, unexpected invalid token, expecting TKNUMBER or TKPARAMETER or TKSTRING"},
        {"SELECT a FROM t WHERE b = 1_0", "syntax error, unexpected invalid token"},
        {"SELECT 1e5 FROM t", "syntax error, unexpected invalid token"},
        {"SELECT 0x10 FROM t", "syntax error, unexpected invalid token"},
        {"SELECT a FROM t WHERE b = _1", "Unknown/unexpected character"},
        {"CREATE TABLE t (a INTEGER NOT NULL DEFAULT 1)",
         "syntax error, unexpected TKDEFAULT, expecting ')' or ','"},
        // A scanner error fails even a statement that is complete up to it.
        {"SELECT a FROM t;", "Unknown/unexpected character"},
        {":0", "Unknown/unexpected character"},
        {"SELECT \"a\" FROM t", "Unknown/unexpected character"},
        {"SELECT 'abc\n' FROM t", "Unterminated quote"},
        // The writer has no form for a name of three parts.
        {"SELECT a FROM x.y.z", "Error while translating SQL command"},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.sql);
        // The cast gives the braced list a single element type; a bare nullptr has a type of its
        // own and the loop would not compile.
        for (DB_DRV* drv : {static_cast<DB_DRV*>(nullptr), qvtest::sqliteDialect(), qvtest::mysqlDialect()}) {
            Translated t = translate(drv, e.sql);
            EXPECT_EQ(t.rc, -1);
            // The output is the message and one newline, so a second message, such as the parser's
            // complaint after a scanner error, would fail here.
            EXPECT_EQ(t.err, std::string(e.error) + "\n");
            // No partial statement may come back with an error.
            EXPECT_EQ(t.text, "");
        }
    }
}

// Sets other values than the defaults and expects them in the table options. The settings are
// process-wide, so they are put back before the result is checked, and a failed check cannot leave
// them changed for the next test.
TEST(SqlTranslate, MysqlCreateTableReadsTheDriverSettings) {
    const char* sql = "CREATE TABLE t (a TEXT)";
    {
        std::lock_guard<std::mutex> lock(DB::mysqlSettingsLock);
        // Allocated with strdup because these two are released with free below. The row format is
        // a plain pointer to a literal or null and must not be freed.
        _charset = strdup("utf8");
        _collation = strdup("utf8_unicode_ci");
        // Null leaves the ROW_FORMAT clause out of the statement, as the expected text shows.
        _row_format = nullptr;
    }
    // The block above has already released the lock. std::mutex is not recursive, so a translation
    // that takes the same lock on this thread could not go on while it was held.
    Translated changed = translate(qvtest::mysqlDialect(), sql);
    {
        std::lock_guard<std::mutex> lock(DB::mysqlSettingsLock);
        std::free(_charset);
        std::free(_collation);
        // Cleared so that no pointer to freed memory stays in the settings. With both null the
        // writer falls back to utf8mb4 and utf8mb4_unicode_ci, which the next test expects.
        _charset = _collation = nullptr;
        _row_format = "DYNAMIC";
    }
    EXPECT_EQ(changed.text,
              "CREATE TABLE t ( a TEXT) ENGINE=InnoDB CHARACTER SET utf8 COLLATE utf8_unicode_ci");
}

// Four threads translate while this one switches the row format back and forth. Each MySQL result
// has to match one of the two complete texts, with or without the clause; a mix of both would
// count as wrong.
TEST(SqlTranslate, TranslatesOnManyThreadsWhileTheDriverChangesItsSettings) {
    // Statements are prepared on many threads at once; the MySQL settings are
    // changed by a connect on yet another.
    const char* sql = "CREATE TABLE t (a TEXT)";
    const std::string withRowFormat =
        "CREATE TABLE t ( a TEXT) ENGINE=InnoDB CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci ROW_FORMAT "
        "DYNAMIC";
    const std::string withoutRowFormat =
        "CREATE TABLE t ( a TEXT) ENGINE=InnoDB CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci";
    // Shared by the four threads, which only count mismatches; the check itself is made once,
    // after they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                DB::SqlTranslation t = DB::translateSql(qvtest::mysqlDialect(), nullptr, sql);
                if (!t.ok || (t.text != withRowFormat && t.text != withoutRowFormat)) ++wrong;
                // Steps through the examples and starts again at the end, so 200 rounds visit each
                // of them several times. The SQLite text does not depend on the MySQL settings and
                // has one right answer.
                const Case& c = cases[size_t(k) % (sizeof cases / sizeof cases[0])];
                DB::SqlTranslation u = DB::translateSql(qvtest::sqliteDialect(), nullptr, c.sql);
                if (!u.ok || u.text != (c.sqlite ? c.sqlite : c.common)) ++wrong;
            }
        });
    }
    for (int k = 0; k < 200; ++k) {
        std::lock_guard<std::mutex> lock(DB::mysqlSettingsLock);
        // Even rounds set the format and odd ones clear it. The last round, 199, leaves it null,
        // so it has to be restored afterwards.
        _row_format = k % 2 ? nullptr : "DYNAMIC";
    }
    // The threads use the counter and the expected texts by reference, so they must end before
    // this function does and before the count is read.
    for (auto& t : threads) t.join();
    {
        std::lock_guard<std::mutex> lock(DB::mysqlSettingsLock);
        _row_format = "DYNAMIC";
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Pins the buffer's arithmetic: the size needed is rounded down to a multiple of 256, and 256 is
// added. For the first append, 6 characters and the terminator make 7, which rounds down to 0 and
// gives 256.
TEST(SqlTranslate, OutputGrowsByTheRoundingRule) {
    SqlText out;
    ASSERT_EQ(sqlTextAppend(&out, "SELECT"), 0);
    // The count includes the terminating zero: 6 characters and 1.
    EXPECT_EQ(out.used, 7u);
    EXPECT_EQ(out.capacity, 256u);
    // Appending null succeeds and adds nothing, as the counts further down confirm.
    ASSERT_EQ(sqlTextAppend(&out, nullptr), 0);
    std::string big(300, 'x');
    ASSERT_EQ(sqlTextAppend(&out, big.c_str()), 0);
    // 7 + 300 + 1 = 308 rounds down to 256, plus 256.
    EXPECT_EQ(out.capacity, 512u);
    // 7 and the 300 new characters; the terminator was already counted.
    EXPECT_EQ(out.used, 307u);
    EXPECT_EQ(std::string(out.c_str()), "SELECT" + big);
    // Past that it at least doubles, so long statements are not copied once per 256 bytes.
    ASSERT_EQ(sqlTextAppend(&out, big.c_str()), 0);
    // 307 + 300 + 1 = 608 rounds down to 512, and 256 more would make 768. Twice the old capacity
    // is larger, so 1024 is taken.
    EXPECT_EQ(out.capacity, 1024u);
    // The earlier content has to survive each move to a larger buffer.
    EXPECT_EQ(std::string(out.c_str()), "SELECT" + big + big);
}

}  // namespace
