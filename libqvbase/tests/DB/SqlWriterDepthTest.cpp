// Long lists and long left-nested chains are written without a stack frame
// per item, and a tree nested past the writer's bound is refused, all on a
// thread with a 1 MiB stack (a deep recursion there ends the process).
#include "DB/SqlDialectSupport.h"
#include "DB/SqlWriter.h"
#include "DB/db.h"
#include "Util/ConsoleCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Runs f on a new thread whose stack is 1 MiB.
void onSmallStack(const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t(1) << 20), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

// "SELECT a FROM t WHERE a IN (item, item, ...)" and
// "SELECT a FROM t WHERE a = item + item + ...".
std::string inList(size_t n, const std::string& item) {
    std::string sql = "SELECT a FROM t WHERE a IN (" + item;
    sql.reserve(sql.size() + n * (item.size() + 2));
    for (size_t i = 1; i < n; ++i) sql += ", " + item;
    return sql + ")";
}

std::string plusChain(size_t n) {
    std::string sql = "SELECT a FROM t WHERE a = 0";
    sql.reserve(sql.size() + n * 4);
    for (size_t i = 0; i < n; ++i) sql += " + 1";
    return sql;
}

size_t countPieces(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

TEST(SqlWriterDepth, LongListsAndChainsAreWrittenOnASmallStack) {
    for (size_t n : {size_t(100000), size_t(1000000)}) {
        SCOPED_TRACE(n);
        std::string list = inList(n, ":1");
        std::string chain = plusChain(n);
        onSmallStack([&] {
            qvtest::Translated l = qvtest::translate(qvtest::mysqlDialect(), list);
            ASSERT_EQ(l.rc, 0) << l.err;
            EXPECT_EQ(l.text.rfind("SELECT a FROM t WHERE a IN ( ?, ?", 0), 0u);
            EXPECT_EQ(countPieces(l.text, " ?"), n);
            qvtest::Translated c = qvtest::translate(qvtest::sqliteDialect(), chain);
            ASSERT_EQ(c.rc, 0) << c.err;
            EXPECT_EQ(c.text.rfind("SELECT a FROM t WHERE a = 0 + 1 + 1", 0), 0u);
            EXPECT_EQ(countPieces(c.text, " + 1"), n);
        });
    }
}

TEST(SqlWriterDepth, LongStatementsArePreparedOrRefusedClearly) {
    qvtest::TempDir dir;
    DB_DRV* drv = db_drv_load("sqlite", nullptr, nullptr);
    ASSERT_NE(drv, nullptr);
    DB_CONN* conn = db_connect(drv, nullptr, dir.file("t.db").c_str(), nullptr, nullptr, "create");
    ASSERT_NE(conn, nullptr) << db_drv_error(drv);
    DB_STMT* create = db_prepare(conn, "CREATE TABLE t (a INTEGER)");
    ASSERT_NE(create, nullptr) << db_error(conn);
    ASSERT_EQ(db_execute(create), 0);
    db_finish(create);

    for (size_t n : {size_t(100000), size_t(1000000)}) {
        SCOPED_TRACE(n);
        std::string numbers = inList(n, "1");
        std::string parameters = inList(n, ":1");
        std::string chain = plusChain(n);
        onSmallStack([&] {
            DB_STMT* s = db_prepare(conn, numbers.c_str());
            ASSERT_NE(s, nullptr) << db_error(conn);
            ASSERT_EQ(db_execute(s), 0) << db_error(conn);
            db_finish(s);
            // The statement records count placeholders in 16 bits.
            EXPECT_EQ(db_prepare(conn, parameters.c_str()), nullptr);
            EXPECT_EQ(std::string(db_error(conn)),
                      "Too many SQL parameters (" + std::to_string(n) + ", at most 32767)");
            // Written in full; SQLite itself refuses an expression this deep.
            EXPECT_EQ(db_prepare(conn, chain.c_str()), nullptr);
            EXPECT_EQ(std::string(db_error(conn)).rfind("Expression tree is too large", 0), 0u)
                << db_error(conn);
        });
    }
    db_disconnect(conn);
    db_drv_unload(drv);
}

TEST(SqlWriterDepth, DeepNestingIsRefusedWithTheTranslationError) {
    auto nested = [](size_t depth) {
        return "SELECT " + std::string(depth, '(') + "a" + std::string(depth, ')') + " FROM t";
    };
    std::string concat = "SELECT a";
    for (int i = 0; i < 100000; ++i) concat += " || a";
    concat += " FROM t";
    onSmallStack([&] {
        // Real statements nest a few levels; close to the bound still fits the stack.
        for (DB_DRV* drv : {static_cast<DB_DRV*>(nullptr), qvtest::sqliteDialect(), qvtest::mysqlDialect()}) {
            qvtest::Translated fine = qvtest::translate(drv, nested(390));
            EXPECT_EQ(fine.rc, 0) << fine.err;
        }
        // As deep as the parser takes: refused, not a crash.
        for (DB_DRV* drv : {static_cast<DB_DRV*>(nullptr), qvtest::sqliteDialect(), qvtest::mysqlDialect()}) {
            qvtest::Translated deep = qvtest::translate(drv, nested(9000));
            EXPECT_EQ(deep.rc, -1);
            EXPECT_EQ(deep.err, "Error while translating SQL command\n");
        }
        // MySQL writes a || b as CONCAT(a, b): a long chain nests there.
        qvtest::Translated mysql = qvtest::translate(qvtest::mysqlDialect(), concat);
        EXPECT_EQ(mysql.rc, -1);
        EXPECT_EQ(mysql.err, "Error while translating SQL command\n");
        qvtest::Translated sqlite = qvtest::translate(qvtest::sqliteDialect(), concat);
        EXPECT_EQ(sqlite.rc, 0) << sqlite.err;
    });
}

}  // namespace
