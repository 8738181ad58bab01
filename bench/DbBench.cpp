// The flat database layer on SQLite: a cached prepare/execute/finish beside
// the same statement in a raw sqlite3 loop (the ratio is the layer's cost),
// a cache miss against a hit, the lookup among 1,000 cached texts, profiling
// on and off, and pool get/release at 1, 3 and 8 threads.
#include "DB/db.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

struct Database {
    Database() {
        char tmpl[] = "/tmp/qvbench-db-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        file = dir + "/bench.db";
        drv = db_drv_load("sqlite", nullptr, nullptr);
        conn = db_connect(drv, nullptr, file.c_str(), nullptr, nullptr,
                          "create,journal_mode=MEMORY,synchronous=0");
        run("CREATE TABLE t (id INTEGER, name VARCHAR(64))");
        for (int i = 0; i < 100; ++i)
            run(("INSERT INTO t (id, name) VALUES (" + std::to_string(i) + ", 'n')").c_str());
    }
    ~Database() {
        db_disconnect(conn);
        db_drv_unload(drv);
        std::remove(file.c_str());
        rmdir(dir.c_str());
    }
    void run(const char* sql) {
        DB_STMT* s = db_prepare(conn, sql);
        db_execute(s);
        db_finish(s);
    }
    std::string dir, file;
    DB_DRV* drv = nullptr;
    DB_CONN* conn = nullptr;
};

const char* query = "SELECT name FROM t WHERE id = :1";

void selectOnce(DB_CONN* conn, int32_t id) {
    DB_STMT* s = db_prepare(conn, query);
    db_param_add_int32(s, &id);
    db_execute(s);
    DB_ROW* row = nullptr;
    while (db_fetchrow(s, &row) == 0 && row) benchmark::DoNotOptimize(db_col_get_string_idx(row, 0));
    db_finish(s);
}

void BM_DbCachedStatement(benchmark::State& state) {
    Database db;
    db_set_profiling(int(state.range(0)));
    int32_t id = 0;
    for (auto _ : state) selectOnce(db.conn, id++ % 100);
    db_set_profiling(0);
    state.SetLabel(state.range(0) ? "profiling on" : "profiling off");
}
BENCHMARK(BM_DbCachedStatement)->Arg(0)->Arg(1);

void BM_DbRawSqlite(benchmark::State& state) {
    Database db;
    sqlite3* h = nullptr;
    sqlite3_open_v2(db.file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, "SELECT name FROM t WHERE id = ?1", -1, &s, nullptr);
    int id = 0;
    for (auto _ : state) {
        sqlite3_bind_int(s, 1, id++ % 100);
        while (sqlite3_step(s) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(s, 0));
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
}
BENCHMARK(BM_DbRawSqlite);

// Every round parses, translates and prepares again.
void BM_DbCacheMiss(benchmark::State& state) {
    Database db;
    for (auto _ : state) {
        DB_STMT* s = db_prepare(db.conn, query);
        db_finish(s);
        db_stmt_delete(s);
    }
}
BENCHMARK(BM_DbCacheMiss);

void BM_DbCacheHit(benchmark::State& state) {
    Database db;
    for (auto _ : state) db_finish(db_prepare(db.conn, query));
}
BENCHMARK(BM_DbCacheHit);

// The lookup walks the cache: the newest of 1,000 texts is the slowest to find.
void BM_DbCacheLookupAmong1000(benchmark::State& state) {
    Database db;
    std::string last;
    for (int i = 0; i < 1000; ++i) {
        last = "SELECT name FROM t WHERE id = " + std::to_string(i);
        db_finish(db_prepare(db.conn, last.c_str()));
    }
    for (auto _ : state) db_finish(db_prepare(db.conn, last.c_str()));
}
BENCHMARK(BM_DbCacheLookupAmong1000);

const char* otherName(DB_DRV*) {
    return "Other";
}

// A pool of at most three connections, shared by the benchmark's threads.
struct SharedPool {
    SharedPool() {
        table = drv_sqlite;
        table.get_name = otherName;  // lifts the one-connection limit of SQLite
        table.error_buf = buf;
        pool = db_pool_init(&table, nullptr, db.file.c_str(), nullptr, nullptr, nullptr, 1, 3);
    }
    ~SharedPool() { db_pool_destroy(pool); }
    Database db;
    DB_DRV table;
    char buf[256] = {};
    DB_POOL* pool = nullptr;
};

void BM_DbPoolGetRelease(benchmark::State& state) {
    static SharedPool shared;  // one for every thread of the run
    for (auto _ : state) {
        DB_CONN* c = db_pool_get_connection(shared.pool);
        benchmark::DoNotOptimize(c);
        db_pool_release_connection(shared.pool, c);
    }
}
BENCHMARK(BM_DbPoolGetRelease)->Threads(1)->Threads(3)->Threads(8)->UseRealTime();

}  // namespace
