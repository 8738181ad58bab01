// The "mysql" driver on a private MariaDB server: a cached prepare/execute/
// finish of one SELECT through the flat layer beside the same statement in a
// raw Connector/C loop (their ratio is the layer's cost), and DbPool
// get/release at 1, 3 and 8 threads, with the server's process list checked
// to hold at most the pool's three connections. Built only beside the tests,
// whose server helper it uses; skipped when no server can be started.
#ifdef QV_BENCH_MARIADB

#include "DB/DbPool.h"
#include "DB/MysqlClient.h"
#include "DB/db.h"
#include "support/MariaDbServer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

struct Server {
    Server() {
        error = qvtest::MariaDbServer::available() ? server.start() : "mariadbd missing";
        if (!error.empty()) return;
        server.sql(
            "CREATE TABLE qvtest.t (id INTEGER PRIMARY KEY, name VARCHAR(64));"
            "INSERT INTO qvtest.t SELECT seq, CONCAT('n', seq) FROM seq_0_to_99;");
        options = "port=" + std::to_string(server.port());
    }
    static Server& get() {
        static Server s;
        return s;
    }
    qvtest::MariaDbServer server;
    std::string error;
    std::string options;
};

struct Flat {
    Flat() {
        drv = db_drv_load("mysql", nullptr, nullptr);
        if (drv) conn = db_connect(drv, "127.0.0.1", "qvtest", "qv", "qvpass", Server::get().options.c_str());
    }
    ~Flat() {
        if (conn) db_disconnect(conn);
        if (drv) db_drv_unload(drv);
    }
    DB_DRV* drv = nullptr;
    DB_CONN* conn = nullptr;
};

void BM_MariadbCachedStatement(benchmark::State& state) {
    if (!Server::get().error.empty()) return state.SkipWithError(Server::get().error.c_str());
    Flat f;
    if (!f.conn) return state.SkipWithError("cannot connect");
    int32_t id = 0;
    for (auto _ : state) {
        DB_STMT* s = db_prepare(f.conn, "SELECT name FROM t WHERE id = :1");
        int32_t v = id++ % 100;
        db_param_add_int32(s, &v);
        db_execute(s);
        DB_ROW* row = nullptr;
        while (db_fetchrow(s, &row) == 0 && row) benchmark::DoNotOptimize(db_col_get_string_idx(row, 0));
        db_finish(s);
    }
}
BENCHMARK(BM_MariadbCachedStatement)->UseRealTime();

// The same statement straight on the client library, prepared once.
void BM_MariadbRawConnector(benchmark::State& state) {
    if (!Server::get().error.empty()) return state.SkipWithError(Server::get().error.c_str());
    Flat f;  // keeps the library loaded
    if (!f.conn) return state.SkipWithError("cannot connect");
    DB::MysqlClient& my = DB::mysqlClient;
    MYSQL* h = my.mysql_init(nullptr);
    if (!my.mysql_real_connect(h, "127.0.0.1", "qv", "qvpass", "qvtest",
                               unsigned(Server::get().server.port()), nullptr, 0)) {
        my.mysql_close(h);
        return state.SkipWithError("raw connect failed");
    }
    MYSQL_STMT* s = my.mysql_stmt_init(h);
    const char* sql = "SELECT name FROM t WHERE id = ?";
    my.mysql_stmt_prepare(s, sql, std::strlen(sql));
    int32_t v = 0;
    MYSQL_BIND param{};
    param.buffer_type = MYSQL_TYPE_LONG;
    param.buffer = &v;
    char name[65];
    unsigned long length = 0;
    MYSQL_BIND result{};
    result.buffer_type = MYSQL_TYPE_STRING;
    result.buffer = name;
    result.buffer_length = sizeof name;
    result.length = &length;
    my.mysql_stmt_bind_result(s, &result);
    int32_t id = 0;
    for (auto _ : state) {
        v = id++ % 100;
        my.mysql_stmt_bind_param(s, &param);
        my.mysql_stmt_execute(s);
        my.mysql_stmt_store_result(s);
        while (my.mysql_stmt_fetch(s) == 0) benchmark::DoNotOptimize(name);
        my.mysql_stmt_free_result(s);
    }
    my.mysql_stmt_close(s);
    my.mysql_close(h);
}
BENCHMARK(BM_MariadbRawConnector)->UseRealTime();

void BM_MariadbDbPoolGetRelease(benchmark::State& state) {
    Server& srv = Server::get();
    if (!srv.error.empty()) return state.SkipWithError(srv.error.c_str());
    // Made once, before any thread asks; kept for the later thread counts.
    static const bool made =
        (DbPool::init("127.0.0.1", "qvtest", "qv", "qvpass", "mysql", srv.options, ""), true);
    benchmark::DoNotOptimize(made);
    DB_DRV* drv = &drv_mariadb;  // the table the pool loaded: built in, one per process
    db_drv_thread_init(drv);
    for (auto _ : state) {
        DB::Connection c = DbPool::getConnection();
        benchmark::DoNotOptimize(c.handle());
    }
    db_drv_thread_cleanup(drv);
    if (state.thread_index() == 0) {
        std::string n =
            srv.server.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='qv'");
        state.counters["processlist"] = std::stod(n.empty() || n[0] == 'E' ? "-1" : n);
        if (n != "1" && n != "2" && n != "3") state.SkipWithError(("processlist holds " + n).c_str());
    }
}
// Each thread count runs alone, so the pool is made once and reused.
BENCHMARK(BM_MariadbDbPoolGetRelease)->Threads(1)->Threads(3)->Threads(8)->UseRealTime();

}  // namespace

#endif
