// The per-thread pool, DB::Pool and DbPool on SQLite. Threads meet at
// barriers; nothing waits on time.
#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/DbPool.h"
#include "DB/Driver.h"
#include "DB/Pool.h"
#include "DB/Row.h"
#include "DB/Statement.h"
#include "DB/db.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

namespace {

// Counts connects and disconnects around the real SQLite driver.
struct CountingDriver {
    // The driver's callbacks are plain functions without an object, so the counters are static and
    // shared by all instances; the constructor resets them, which allows one instance per test.
    // They are atomic because pool threads connect at the same time.
    static inline std::atomic<int> opened{0};
    static inline std::atomic<int> closed{0};
    static int connect(DB_CONN* c) {
        opened++;
        return drv_sqlite.connect(c);
    }
    static void disconnect(DB_CONN* c) {
        closed++;
        drv_sqlite.disconnect(c);
    }
    // get_name decides the SQLite limit; "Other" lifts it for the threaded cases.
    static const char* otherName(DB_DRV*) { return "Other"; }

    // Works on a copy of the SQLite driver's table and leaves the real one untouched. error_buf
    // points into this same object, so an instance must not be copied or moved, and it has to
    // outlive the pools that use its table.
    CountingDriver(bool asSqlite) {
        table = drv_sqlite;
        table.connect = connect;
        table.disconnect = disconnect;
        if (!asSqlite) table.get_name = otherName;
        table.error_buf = buf;
        opened = 0;
        closed = 0;
    }
    DB_DRV table;
    char buf[256] = {};
};

class DbPoolThreads : public ::testing::Test {
protected:
    // Opens the pool on a file in the test's own directory; initial connections are opened at
    // once, and up to maximum may exist.
    DB_POOL* pool(CountingDriver& d, uint32_t initial, uint32_t maximum, const char* options = "create") {
        return db_pool_init(&d.table, nullptr, dir.file("p.db").c_str(), nullptr, nullptr, options, initial,
                            maximum);
    }
    qvtest::TempDir dir;
};

// Asking for 5 connections at once and 10 at most still opens one, because the driver calls itself
// SQLite. A second thread then has to make do with the same connection.
TEST_F(DbPoolThreads, SqliteGetsOneConnectionWhateverIsAsked) {
    CountingDriver d(true);
    DB_POOL* p = pool(d, 5, 10);
    ASSERT_NE(p, nullptr) << db_drv_error(&d.table);
    EXPECT_EQ(CountingDriver::opened, 1);
    DB_CONN* first = db_pool_get_connection(p);
    ASSERT_NE(first, nullptr);
    DB_CONN* second = nullptr;
    std::barrier meet(2);
    std::thread other([&] {
        meet.arrive_and_wait();  // asks while the main thread holds the only one
        second = db_pool_get_connection(p);
        db_pool_release_connection(p, second);
    });
    // Whether the other thread asks just before or just after the release, it ends up with the
    // same connection, so the result does not hang on timing. second is read only after join.
    meet.arrive_and_wait();
    EXPECT_EQ(db_pool_release_connection(p, first), 0);
    other.join();
    EXPECT_EQ(second, first);
    EXPECT_EQ(CountingDriver::opened, 1);
    db_pool_destroy(p);
    EXPECT_EQ(CountingDriver::closed, 1);
}

// With 0 initial connections the first request opens one. Each time a connection is handed out it
// gets the next pool_id, so one connection carries 1, 2 and 3 in turn, and an id can be looked up
// only while its connection is out.
TEST_F(DbPoolThreads, SameThreadTwiceIsRefusedAndIdsCount) {
    CountingDriver d(false);
    DB_POOL* p = pool(d, 0, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(CountingDriver::opened, 0);
    DB_CONN* c = db_pool_get_connection(p);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->pool_id, 1);
    EXPECT_EQ(db_pool_get_connection(p), nullptr);
    EXPECT_STREQ(db_drv_error(&d.table), "Database connection already assigned to this thread");
    EXPECT_EQ(db_pool_find_connection(p, 1), c);
    EXPECT_EQ(db_pool_release_connection(p, c), 0);
    EXPECT_EQ(db_pool_find_connection(p, 1), nullptr);
    for (int id : {2, 3}) {
        DB_CONN* again = db_pool_get_connection(p);
        EXPECT_EQ(again, c);
        EXPECT_EQ(again->pool_id, id);
        db_pool_release_connection(p, again);
    }
    EXPECT_EQ(CountingDriver::opened, 1);

    // A connection the pool never handed out is closed and refused.
    DB_CONN* stray = db_connect(&d.table, nullptr, dir.file("p.db").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(stray, nullptr);
    // The pool closes the stray itself, so it must not be disconnected here again; the count of 1
    // is that close.
    EXPECT_EQ(db_pool_release_connection(p, stray), -1);
    EXPECT_STREQ(db_drv_error(&d.table), "Released unknown database connection into pool");
    EXPECT_EQ(CountingDriver::closed, 1);
    db_pool_destroy(p);
}

// The second release fails like that of an unknown connection, but this one lies free in the pool.
// Closing it would leave the pool with a dead connection, so the test takes it out again and runs
// a statement on it.
TEST_F(DbPoolThreads, DoubleReleaseKeepsTheFreeConnectionOpen) {
    CountingDriver d(false);
    DB_POOL* p = pool(d, 1, 1);
    ASSERT_NE(p, nullptr);
    DB_CONN* c = db_pool_get_connection(p);
    EXPECT_EQ(db_pool_release_connection(p, c), 0);
    EXPECT_EQ(db_pool_release_connection(p, c), -1);
    EXPECT_EQ(CountingDriver::closed, 0);
    DB_CONN* again = db_pool_get_connection(p);
    EXPECT_EQ(again, c);
    DB_STMT* stmt = db_prepare(again, "CREATE TABLE x (a INTEGER)");
    ASSERT_NE(stmt, nullptr) << db_error(again);
    EXPECT_EQ(db_execute(stmt), 0);
    db_finish(stmt);
    db_pool_release_connection(p, again);
    db_pool_destroy(p);
    EXPECT_EQ(CountingDriver::closed, 1);
}

// Two holders use up the maximum of 2, and a third thread asks for one more. Just one holder gives
// its connection back, so the third can only get that one, and no further connection is opened.
TEST_F(DbPoolThreads, ThirdThreadReceivesExactlyTheReleasedConnection) {
    CountingDriver d(false);
    DB_POOL* p = pool(d, 1, 2, "create,journal_mode=WAL");
    ASSERT_NE(p, nullptr);
    DB_CONN* held[2] = {};
    DB_CONN* third = nullptr;
    // Both barriers count the two holders and the main thread. The first makes sure that both
    // connections are out before the waiter starts, the second keeps them out until then.
    std::barrier bothHeld(3);
    std::barrier release(3);
    std::thread holders[2];
    for (int i = 0; i < 2; ++i)
        holders[i] = std::thread([&, i] {
            held[i] = db_pool_get_connection(p);
            bothHeld.arrive_and_wait();
            release.arrive_and_wait();
            // Only the first holder gives its connection back before the third gets one.
            if (i == 0) db_pool_release_connection(p, held[i]);
        });
    bothHeld.arrive_and_wait();
    std::thread waiter([&] { third = db_pool_get_connection(p); });
    release.arrive_and_wait();
    waiter.join();
    holders[0].join();
    holders[1].join();
    // Released by the main thread, not by the one that got it; the pool accepts that.
    db_pool_release_connection(p, held[1]);
    ASSERT_TRUE(held[0] && held[1]);
    EXPECT_NE(held[0], held[1]);
    EXPECT_EQ(third, held[0]);
    EXPECT_EQ(CountingDriver::opened, 2);
    // The holders received ids 1 and 2, in whichever order, so this is the third time a connection
    // is handed out.
    EXPECT_EQ(third->pool_id, 3);
    db_pool_release_connection(p, third);
    db_pool_destroy(p);
    EXPECT_EQ(CountingDriver::closed, 2);
}

// With 0 initial connections init succeeds even though the directory is missing; the failure shows
// at the first request. No connection exists that could be released, so the request has to return
// with the reason and not wait.
TEST_F(DbPoolThreads, FailedOpenWithNoneFreeReportsTheReason) {
    CountingDriver d(false);
    DB_POOL* p =
        db_pool_init(&d.table, nullptr, dir.file("missing/p.db").c_str(), nullptr, nullptr, nullptr, 0, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(db_pool_get_connection(p), nullptr);
    EXPECT_STREQ(db_drv_error(&d.table), "unable to open database file");
    db_pool_destroy(p);
    // With one to open at init, init itself fails with the reason.
    EXPECT_EQ(
        db_pool_init(&d.table, nullptr, dir.file("missing/p.db").c_str(), nullptr, nullptr, nullptr, 1, 3),
        nullptr);
    EXPECT_STREQ(db_drv_error(&d.table), "unable to open database file");
}

// A pool of one connection makes each missed return visible, as the next get on this thread would
// fail. Copies of a handle share the connection, and it goes back when the last of them ends.
TEST_F(DbPoolThreads, PooledHandlesReturnWithTheLastCopy) {
    DB::Driver drv("sqlite", nullptr);
    auto pool = drv.pool(nullptr, dir.file("p.db").c_str(), nullptr, nullptr, "create", 1, 1);
    DB_CONN* raw = nullptr;
    {
        DB::Connection a = pool->get();
        raw = a.handle();
        {
            DB::Connection b = a;
            EXPECT_EQ(raw->references, 2);
        }
        // clone gives another handle to a connection already out, found by its id, where get
        // refuses the same thread a second time. The temporary handle ends with this line and
        // returns nothing, since a still holds the connection.
        EXPECT_EQ(pool->clone(a.getPoolID()).handle(), raw);
        EXPECT_EQ(db_pool_find_connection(pool->handle(), a.getPoolID()), raw);
        EXPECT_THROW(pool->get(), DB::DBException);
        a.exec("CREATE TABLE x (a INTEGER)");
    }
    EXPECT_EQ(db_pool_find_connection(pool->handle(), 1), nullptr);
    {
        // An explicit release leaves the handle empty: its end gives nothing back twice.
        DB::Connection a = pool->get();
        pool->release(&a);
        EXPECT_EQ(a.handle(), nullptr);
    }
    EXPECT_EQ(db_pool_find_connection(pool->handle(), 2), nullptr);
    // A handle destroyed on another thread than the one that got it.
    auto handle = std::make_unique<DB::Connection>(pool->get());
    // The move makes the thread the handle's only owner, and mutable lets it reset the captured
    // pointer. The get below works only if the return also cleared the assignment to the main
    // thread, which had asked for the connection.
    std::thread([h = std::move(handle)]() mutable { h.reset(); }).join();
    EXPECT_EQ(pool->get().handle(), raw);
}

TEST_F(DbPoolThreads, ProcessWidePool) {
    // The pool is global to the process, so one left by another test is removed first.
    DbPool::cleanup();
    EXPECT_EQ(qvtest::errorText([] { DbPool::getConnection(); }), "No database connection pool available.");
    EXPECT_THROW(DbPool::init("", "x", "", "", "nosuch", "", ""), DB::DBException);
    // A failed init leaves no half-made pool behind, so the next init can start anew.
    EXPECT_EQ(DbPool::instance, nullptr);
    DbPool::init("", dir.file("p.db"), "", "", "sqlite", "create", "");
    DbPool* first = DbPool::instance;
    // While a pool exists, init with other settings changes nothing; the first pool stays in use.
    DbPool::init("", dir.file("other.db"), "", "", "sqlite", "create", "");
    EXPECT_EQ(DbPool::instance, first);
    std::set<DB_CONN*> seen;
    std::barrier meet(3);
    std::vector<std::thread> threads;
    // The threads start together but share SQLite's single connection by turns. Each adds one row,
    // which makes the count of 3 below. At the end of each thread s is destroyed before c, so the
    // statement is finished before the connection goes back.
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            meet.arrive_and_wait();
            DB::Connection c = DbPool::getConnection();
            c.exec("CREATE TABLE IF NOT EXISTS t (a INTEGER)");
            auto s = c.prepare("INSERT INTO t (a) VALUES (:1)");
            int v = 1;
            s->bindInt32(&v);
            s->execute();
        });
    for (auto& t : threads) t.join();
    {
        DB::Connection c = DbPool::getConnection();
        auto s = c.prepare("SELECT COUNT(*) FROM t");
        s->execute();
        EXPECT_EQ(s->fetchRow()->int32(0), 3);
    }
    DbPool::cleanup();
    // A second cleanup finds no pool and must do no harm.
    DbPool::cleanup();
    EXPECT_THROW(DbPool::getConnection(), DB::DBException);
}

}  // namespace
