/*
 * Runs one set of checks against whichever backend is plugged in, each test on its own connection
 * with a newly created table t. SetUp sends the driver's log to a process-wide list, connects and
 * creates t; the tests then work through the flat calls or a DB::Connection around the same conn.
 * TearDown disconnects what conn still holds, so a test that gives conn to an owning handle or
 * disconnects it must set the member to null. Log lines are checked by emptying the list before a
 * step and comparing what it holds after it.
 */
#pragma once

// The behaviour every database driver shares through the flat layer and the
// DB:: classes, as a type-parameterised suite. A driver joins by defining a
// backend and instantiating the suite in one test file:
//
//   struct Backend {
//       bool ready();                  // false: the test is skipped with why()
//       std::string why();
//       DB_DRV* driver();              // loaded for the backend's lifetime
//       DB_CONN* connect();            // a fresh connection to an empty database
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, DbDriverSuite, ::testing::Types<Backend>);

#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/Row.h"
#include "DB/Statement.h"
#include "DB/db.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

// The driver log callback is a plain function: lines go to one process-wide list.
struct DriverLog {
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    // Hands out the list without locking; write and take hold lock() around their use of it.
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void write(const char* text) {
        std::lock_guard<std::mutex> g(lock());
        // A std::string must not be built from a null pointer, so a null text is stored as a
        // visible marker.
        lines().push_back(text ? text : "(null)");
    }
    // Returns the lines written since the last call and leaves the list empty. The swap happens
    // under the lock, so a line written meanwhile lands either in this result or in the next one,
    // never in both.
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock());
        std::vector<std::string> out;
        out.swap(lines());
        return out;
    }
};

}  // namespace qvtest

// The base class depends on Backend, so the tests have to reach these members through this->; a
// bare conn would not be found.
template <typename Backend>
class DbDriverSuite : public ::testing::Test {
protected:
    // Skipping or a failed assertion returns from SetUp early, which can leave conn null. The log
    // list is emptied after the callback is set, so lines of an earlier test do not count for this
    // one.
    void SetUp() override {
        backend = std::make_unique<Backend>();
        if (!backend->ready()) GTEST_SKIP() << backend->why();
        db_drv_set_log_fn(backend->driver(), qvtest::DriverLog::write);
        qvtest::DriverLog::take();
        conn = backend->connect();
        ASSERT_NE(conn, nullptr) << db_drv_error(backend->driver());
        run("CREATE TABLE t (id INTEGER, name VARCHAR(64))");
    }
    // Also runs after a skipped or failed SetUp, hence the checks. The disconnect comes before the
    // callback is removed, so what the driver logs while closing still goes to the list.
    void TearDown() override {
        if (conn) db_disconnect(conn);
        if (backend && backend->ready()) db_drv_set_log_fn(backend->driver(), nullptr);
    }

    // Prepares, executes and finishes one statement without parameters. Its failed ASSERT leaves
    // only this function, not the test that called it. The finished statement stays in the
    // connection's cache, which is why the cache counts in the tests include the CREATE from
    // SetUp.
    void run(const char* sql) {
        DB_STMT* stmt = db_prepare(conn, sql);
        ASSERT_NE(stmt, nullptr) << db_error(conn);
        EXPECT_EQ(db_execute(stmt), 0) << db_error(conn);
        db_finish(stmt);
    }
    DB_STATS stats() {
        DB_STATS s{};
        db_get_stats(conn, &s);
        return s;
    }
    // The number of rows in t, or -1 when preparing, executing or fetching fails, so a broken
    // query cannot pass for an empty table.
    int64_t count() {
        DB_STMT* stmt = db_prepare(conn, "SELECT COUNT(*) FROM t");
        DB_ROW* row = nullptr;
        int64_t n = -1;
        if (stmt && db_execute(stmt) == 0 && db_fetchrow(stmt, &row) == 0 && row)
            n = db_col_get_int64_idx(row, 0);
        db_finish(stmt);
        return n;
    }

    std::unique_ptr<Backend> backend;
    DB_CONN* conn = nullptr;
};

TYPED_TEST_SUITE_P(DbDriverSuite);

// A text prepared again while its first statement is still in use gets a second statement, and
// both stay cached. Here a is prepared first and finished last, and it is a that the next prepare
// returns.
TYPED_TEST_P(DbDriverSuite, BusyCopiesAreCachedTwiceAndTheOlderIsReused) {
    const char* sql = "SELECT name FROM t WHERE id = :1";
    DB_STMT* a = db_prepare(this->conn, sql);
    DB_STMT* b = db_prepare(this->conn, sql);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    int32_t one = 1;
    ASSERT_EQ(db_param_add_int32(a, &one), 0);
    ASSERT_EQ(db_execute(a), 0);
    db_finish(b);
    db_finish(a);
    DB_STATS s = this->stats();
    EXPECT_EQ(s.open, 0);
    EXPECT_EQ(s.cached, 3);  // the table's CREATE and the two copies

    // The finished one comes back as it is: no new statement, nothing bound.
    DB_STMT* again = db_prepare(this->conn, sql);
    EXPECT_EQ(again, a);
    EXPECT_EQ(this->stats().cached, 3);
    // The value bound before the first execute is gone after db_finish, so the reused statement
    // reports 0 of 1 parameters and does not run with the old id.
    EXPECT_EQ(db_execute(again), -1);
    EXPECT_STREQ(db_error(this->conn), "Missing SQL parameters (0 of 1 parameters provided)");
    db_finish(again);
}

// Too few values are noticed at execute, one too many already when it is added. Neither refusal
// spoils the statement: after the failed execute the second value can still be added, and after
// the refused "extra" the two good values go in as one row.
TYPED_TEST_P(DbDriverSuite, ParameterCountsAreEnforced) {
    DB_STMT* stmt = db_prepare(this->conn, "INSERT INTO t (id, name) VALUES (:1, :2)");
    ASSERT_NE(stmt, nullptr) << db_error(this->conn);
    int32_t id = 7;
    ASSERT_EQ(db_param_add_int32(stmt, &id), 0);
    EXPECT_EQ(db_execute(stmt), -1);
    EXPECT_STREQ(db_error(this->conn), "Missing SQL parameters (1 of 2 parameters provided)");
    ASSERT_EQ(db_param_add_string(stmt, "seven"), 0);
    EXPECT_EQ(db_param_add_string(stmt, "extra"), -1);
    EXPECT_STREQ(db_error(this->conn), "Unexpected SQL parameter (2 parameters expected)");
    EXPECT_EQ(db_execute(stmt), 0) << db_error(this->conn);
    db_finish(stmt);
    EXPECT_EQ(this->count(), 1);
    // Success does not clear the old error.
    EXPECT_STREQ(db_error(this->conn), "Unexpected SQL parameter (2 parameters expected)");
}

TYPED_TEST_P(DbDriverSuite, RowsAndColumns) {
    this->run("INSERT INTO t (id, name) VALUES (1, 'one')");
    this->run("INSERT INTO t (id, name) VALUES (2, NULL)");
    // From here c owns the connection, so the member has to be cleared once c has let go of it.
    DB::Connection c(this->conn);
    auto stmt = c.prepare("SELECT id, name FROM t ORDER BY id");
    stmt->execute();
    EXPECT_EQ(stmt->colCount(), 2);
    // Column names are found whatever their case: "NAME" here and "Name" below both mean column 1,
    // selected as name.
    EXPECT_EQ(stmt->colIndex("NAME"), 1);
    EXPECT_FALSE(stmt->hasColumn("nosuch"));
    DB::Row* row = stmt->fetchRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->int32(0), 1);
    EXPECT_STREQ(row->string("Name"), "one");
    EXPECT_EQ(row->string("nosuch"), nullptr);
    EXPECT_TRUE(row->isNull("nosuch"));
    // Two columns make 0 and 1 the valid indexes; 2 is the first one past the end and -1 lies
    // before the start. Both read as 0 and as NULL instead of failing.
    for (int bad : {2, -1}) {
        EXPECT_EQ(db_col_get_int32_idx(row->handle(), bad), 0);
        EXPECT_EQ(db_col_is_null_idx(row->handle(), bad), 1);
    }
    row = stmt->fetchRow();
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isNull(1));
    EXPECT_EQ(row->colType(1), DB_TYPE_NULL);
    EXPECT_EQ(stmt->fetchRow(), nullptr);
    EXPECT_EQ(this->conn->references, 2);  // the handle and the statement's
    // The statement holds a reference to the connection, so it goes first; the count falls from 2
    // to 1 and the assignment below then drops the last one.
    stmt.reset();
    EXPECT_EQ(this->conn->references, 1);
    // The last handle closes the connection.
    c = DB::Connection();
    this->conn = nullptr;
}

// Covers the order BEGIN, statements, COMMIT or ROLLBACK, and what is refused outside it. A
// refused call leaves the transaction as it was: after the second BEGIN and the early COMMIT fail,
// the insert of 'kept' can still be committed.
TYPED_TEST_P(DbDriverSuite, TransactionsRefuseOpenStatements) {
    DB::Connection c(this->conn);
    c.begin();
    try {
        c.begin();
        FAIL() << "second BEGIN accepted";
    } catch (const DB::DBException& e) {
        EXPECT_STREQ(e.what(), "A transaction is already running (BEGIN)");
        // No statement text belongs to these calls, so sql() names the operation in brackets.
        EXPECT_STREQ(e.sql(), "[BEGIN]");
    }
    {
        // The inner block ends this statement's life; were it still open below, the real commit
        // would be refused as well.
        auto open = c.prepare("SELECT id FROM t");
        try {
            c.commit();
            FAIL() << "COMMIT with an open statement accepted";
        } catch (const DB::DBException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("No COMMIT possible, still open statements\nSQL: ") +
                                                 db_get_sql(open->handle()));
            EXPECT_STREQ(e.sql(), "[COMMIT]");
        }
    }
    c.exec("INSERT INTO t (id, name) VALUES (1, 'kept')");
    c.commit();
    EXPECT_THROW(c.rollback(), DB::DBException);
    EXPECT_STREQ(db_error(this->conn), "No transaction running (ROLLBACK)");
    c.begin();
    c.exec("INSERT INTO t (id, name) VALUES (2, 'dropped')");
    c.rollback();
    // Only 'kept' is left: its transaction was committed, the one with 'dropped' rolled back.
    EXPECT_EQ(this->count(), 1);
    c = DB::Connection();
    this->conn = nullptr;
}

TYPED_TEST_P(DbDriverSuite, LastHandleAbortsOpenStatementsAndRollsBack) {
    DB_CONN* raw = this->conn;
    // The handle c below closes the connection, so TearDown must not find it here if an assertion
    // ends the test early.
    this->conn = nullptr;
    {
        DB::Connection c(raw);
        c.begin();
        c.exec("INSERT INTO t (id, name) VALUES (1, 'lost')");
        DB_STMT* open = db_prepare(raw, "SELECT id FROM t");
        ASSERT_NE(open, nullptr);
        // The text is copied while the statement exists, because dropping the last handle aborts
        // it and the pointer must not be used after that.
        std::string sql = db_get_sql(open);
        qvtest::DriverLog::take();
        // Kept open past the handle, as a careless caller would.
        c = DB::Connection();
        // The order matters too: open statements are aborted before the rollback is forced, each
        // with its text on a line of its own.
        std::vector<std::string> want = {
            "ERROR: Releasing db connection, but still have open statements",
            "       aborting SQL: '" + sql + "'",
            "ERROR: Releasing db connection, but still have running transaction (-> forcing ROLLBACK)",
        };
        EXPECT_EQ(qvtest::DriverLog::take(), want);
    }
    this->conn = this->backend->connect();
    ASSERT_NE(this->conn, nullptr);
    // Since count() gives -1 on failure, 0 shows both that t can be read over the new connection
    // and that the uncommitted row is gone.
    EXPECT_EQ(this->count(), 0);
}

// exec is meant for one-off texts: the cache count is the same before and after it, whether the
// statement works or fails.
TYPED_TEST_P(DbDriverSuite, ExecLeavesNothingCachedAndFinishesOnFailure) {
    DB::Connection c(this->conn);
    int32_t before = this->stats().cached;
    c.exec("INSERT INTO t (id, name) VALUES (5, 'five')");
    EXPECT_EQ(this->stats().cached, before);
    EXPECT_THROW(c.exec("INSERT INTO nosuch (id) VALUES (1)"), DB::DBException);
    // The unknown table may be rejected at prepare or at execute, depending on the driver; in
    // either case no statement may stay open.
    DB_STATS s = this->stats();
    EXPECT_EQ(s.open, 0);
    EXPECT_EQ(s.cached, before);
    c = DB::Connection();
    this->conn = nullptr;
}

// Fills the cache past a bound of 3 and follows which statements go. The CREATE from SetUp and the
// kept SELECT are two entries, so i = 0 brings the count to 3 and each of the nine texts after it
// pushes one out.
TYPED_TEST_P(DbDriverSuite, CacheClosesTheLeastRecentlyUsedPastItsBound) {
    DB_CONN* c = this->conn;
    EXPECT_EQ(c->cache_limit, DB_CACHE_LIMIT_DEFAULT);
    db_set_cache_limit(c, 3);
    // Lists the cached texts from the least to the most recently used, by walking the connection's
    // own list from cached_first.
    auto texts = [c] {
        std::vector<std::string> out;
        for (DB_STMT_ENTRY* e = c->cached_first; e; e = e->next) out.push_back(e->stmt->sql);
        return out;
    };
    DB_STMT* kept = db_prepare(c, "SELECT name FROM t");
    ASSERT_NE(kept, nullptr) << db_error(c);
    // Compared by the statement's own text, not by the literal passed to prepare, since the driver
    // may hold a rewritten form.
    std::string keptSql = kept->sql;
    db_finish(kept);
    for (int i = 0; i < 10; ++i) {
        std::string sql = "SELECT id FROM t WHERE id = " + std::to_string(i);
        DB_STMT* s = db_prepare(c, sql.c_str());
        ASSERT_NE(s, nullptr) << db_error(c);
        db_finish(s);
        // Used again: it stays while the others come and go.
        DB_STMT* again = db_prepare(c, "SELECT name FROM t");
        ASSERT_NE(again, nullptr);
        db_finish(again);
        EXPECT_LE(this->stats().cached, 3);
    }
    std::vector<std::string> now = texts();
    EXPECT_EQ(now.size(), 3u);
    // The kept statement was used last in each round, so it stands at the end of the list.
    EXPECT_EQ(now.back(), keptSql);
    // One line for nine additions past the bound: the message comes once, not with each statement
    // closed.
    EXPECT_EQ(qvtest::DriverLog::take(),
              std::vector<std::string>{
                  "Statement cache full (3 statements): closing the least recently used ones"});

    // Statements handed out are never closed: five at once go past the bound,
    // and the next addition closes the idle ones down to it again.
    std::vector<DB_STMT*> open;
    for (int i = 0; i < 5; ++i) {
        std::string sql = "SELECT name FROM t WHERE id = " + std::to_string(i);
        DB_STMT* s = db_prepare(c, sql.c_str());
        ASSERT_NE(s, nullptr) << db_error(c);
        open.push_back(s);
    }
    // The three idle statements have made room while these were added, so the count is exactly the
    // five in use, two above the bound.
    EXPECT_EQ(this->stats().cached, 5);
    // Executing all five shows that none was closed while the others were added.
    for (DB_STMT* s : open) EXPECT_EQ(db_execute(s), 0) << db_error(c);
    for (DB_STMT* s : open) db_finish(s);
    DB_STMT* next = db_prepare(c, "SELECT id, name FROM t");
    ASSERT_NE(next, nullptr);
    db_finish(next);
    EXPECT_EQ(this->stats().cached, 3);
    // Going past the bound a second time on this connection logs nothing more.
    EXPECT_TRUE(qvtest::DriverLog::take().empty());
}

TYPED_TEST_P(DbDriverSuite, PassthroughRules) {
    const char* name = this->backend->driver()->name;
    // Only has to differ from the name of the driver under test, so that the statement is meant
    // for another one.
    const char* other = std::string(name) == "sqlite" ? "mysql" : "sqlite";
    EXPECT_EQ(db_prepare_passthrough(this->conn, other, "SELECT 1", 0), nullptr);
    EXPECT_EQ(
        std::string(db_error(this->conn)),
        std::string("Invalid connection for passthrough statement: driver=") + name + ", statement=" + other);

    // A negative count is never cached and dies at finish.
    int32_t before = this->stats().cached;
    DB_STMT* once = db_prepare_passthrough(this->conn, name, "SELECT 1", -1);
    ASSERT_NE(once, nullptr) << db_error(this->conn);
    EXPECT_EQ(db_execute(once), 0);
    db_finish(once);
    EXPECT_EQ(this->stats().cached, before);

    // Passthrough and portable texts share the cache.
    DB_STMT* p = db_prepare_passthrough(this->conn, name, "SELECT 2", 0);
    ASSERT_NE(p, nullptr);
    db_finish(p);
    // Getting the same pointer back shows a cache hit, so two prepares of "SELECT 2" add one
    // entry.
    EXPECT_EQ(db_prepare_passthrough(this->conn, name, "SELECT 2", 0), p);
    db_finish(p);
    EXPECT_EQ(this->stats().cached, before + 1);
}

// Follows one secret through the places where a statement's text can come out: the exception's
// message and SQL, the connection's last error, and the log lines written when the connection
// closes.
TYPED_TEST_P(DbDriverSuite, SecretsAreMaskedInErrorsExceptionsAndLogs) {
    const char* name = this->backend->driver()->name;
    const std::string secret = "hunter2secret";
    DB_CONN* raw = this->conn;
    this->conn = nullptr;
    {
        DB::Connection c(raw);
        try {
            // Without quotes the secret is read as a column that t does not have, so the driver's
            // own message is likely to quote it; that makes the masking of foreign text visible,
            // not just that of the statement.
            c.prepare_passthrough(name, ("SELECT " + secret + " FROM t").c_str(), 0, {secret});
            FAIL() << "bad statement accepted";
        } catch (const DB::DBException& e) {
            EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("***"), std::string::npos) << e.what();
            EXPECT_STREQ(e.sql(), "SELECT *** FROM t");
        }
        ASSERT_NE(db_error(raw), nullptr);
        EXPECT_EQ(std::string(db_error(raw)).find(secret), std::string::npos);

        // A statement left open shows masked in the refusal and the abort lines.
        const char* secrets[] = {secret.c_str(), nullptr};
        DB_STMT* open =
            db_prepare_passthrough_secret(raw, name, ("SELECT '" + secret + "' AS v").c_str(), 0, secrets);
        ASSERT_NE(open, nullptr) << db_error(raw);
        // BEGIN is refused because of the open statement, and the refusal quotes its text.
        EXPECT_EQ(db_begin(raw), -1);
        EXPECT_EQ(std::string(db_error(raw)).find(secret), std::string::npos);
        EXPECT_NE(std::string(db_error(raw)).find("SQL: SELECT '***' AS v"), std::string::npos);
        qvtest::DriverLog::take();
    }
    std::vector<std::string> lines = qvtest::DriverLog::take();
    // Two lines, not the three of the test with a running transaction: the BEGIN above was
    // refused, so there is nothing to roll back.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "       aborting SQL: 'SELECT '***' AS v'");
}

// With profiling on, closing a connection logs its statements sorted by time, the largest first.
// The times are set by hand to make the result exact: 5, 20 and 10 give the order 1, 2, 0, and 20
// is printed as 0.0200msec, a thousandth of the stored number.
TYPED_TEST_P(DbDriverSuite, ProfileListsTheTenMostExpensive) {
    const char* texts[] = {"SELECT id FROM t", "SELECT name FROM t", "SELECT id, name FROM t"};
    std::vector<DB_STMT*> stmts;
    for (const char* sql : texts) {
        DB_STMT* s = db_prepare(this->conn, sql);
        ASSERT_NE(s, nullptr);
        db_finish(s);
        // The pointer stays usable after db_finish because the statement remains in the cache
        // until the connection closes.
        stmts.push_back(s);
    }
    stmts[0]->time_total = 5;
    stmts[1]->time_total = 20;
    stmts[2]->time_total = 10;
    std::vector<std::string> want = {
        "TOP 10 SQLs:",
        std::string("#1: time=0.0200msec, SQL='") + stmts[1]->sql + "'",
        std::string("#2: time=0.0100msec, SQL='") + stmts[2]->sql + "'",
        std::string("#3: time=0.0050msec, SQL='") + stmts[0]->sql + "'",
    };
    qvtest::DriverLog::take();
    // The switch takes no connection and so holds for all of them; it is turned off right after
    // the disconnect to keep the report out of later tests.
    db_set_profiling(1);
    db_disconnect(this->conn);
    db_set_profiling(0);
    this->conn = nullptr;
    EXPECT_EQ(qvtest::DriverLog::take(), want);
}

// A new TYPED_TEST_P has to be listed here as well; gtest stops with an error for one that is
// defined but not registered.
REGISTER_TYPED_TEST_SUITE_P(DbDriverSuite, BusyCopiesAreCachedTwiceAndTheOlderIsReused,
                            ParameterCountsAreEnforced, RowsAndColumns, TransactionsRefuseOpenStatements,
                            LastHandleAbortsOpenStatementsAndRollsBack,
                            ExecLeavesNothingCachedAndFinishesOnFailure,
                            CacheClosesTheLeastRecentlyUsedPastItsBound, PassthroughRules,
                            SecretsAreMaskedInErrorsExceptionsAndLogs, ProfileListsTheTenMostExpensive);
