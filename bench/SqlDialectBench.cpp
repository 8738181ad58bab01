// Translation of portable statements for MySQL (parse and write), beside
// python3-sqlglot transpiling the same texts from MySQL to SQLite in one
// process and loop; parse of nesting near the parser's depth limit; the node
// storage one statement takes.
#include "DB/SqlParseState.h"
#include "DB/SqlWriter.h"
#include "DB/db.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Shared by the MySQL, sqlglot and storage benchmarks, so their per-statement figures cover the
// same mix. An entry must not contain a newline, because the sqlglot benchmark joins the texts
// with newlines and python splits them there again.
const std::vector<std::string> examples = {
    "SELECT a, b FROM t WHERE x = :1",
    "UPDATE t SET a = :2, b = :1 WHERE c <> :1",
    "INSERT INTO t (a, b) VALUES (:1, :2)",
    "BEGIN",
    "SELECT IF(a > 1, b, c) AS v FROM t",
    "SELECT CHAR_LENGTH(a || b) FROM t WHERE a LIKE :1 AND b NOT LIKE :2",
    "SELECT COUNT(*) FROM t GROUP BY a HAVING COUNT(DISTINCT b) > 2 ORDER BY a DESC LIMIT 5, 10",
    "DROP INDEX IF EXISTS i ON t",
    "CREATE TABLE IF NOT EXISTS t (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, n VARCHAR(64) "
    "DEFAULT 0 "
    "NOT NULL)",
    "CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a, b)",
    "SELECT a FROM t LEFT OUTER JOIN u ON t.id = u.id",
    "ALTER TABLE t RENAME u",
    "SELECT x.* FROM t x",
    "SELECT grp FROM grp WHERE active=:1 AND deleted IS NULL AND grp=:2",
    "UPDATE tree SET rgt=rgt+2 WHERE rgt>= :1 AND scope=:2",
    "SELECT DISTINCT host FROM mysql.user WHERE user=:1 and host=:2",
};

// The empty braces initialise the fields that are not assigned here, so db_translate gets no
// indeterminate values from this local driver.
DB_DRV mysqlDriver() {
    DB_DRV d{};
    d.name = "mysql";
    d.dialect = mysqlDialectHook;
    return d;
}

// Translates one statement per iteration, taking the 16 examples in turn: n = 15 picks the last
// and n = 16 wraps to the first. Iterations therefore equal statements, and the rate counter
// divides them by elapsed time.
void BM_DbTranslateMysql(benchmark::State& state) {
    DB_DRV drv = mysqlDriver();
    size_t n = 0;
    for (auto _ : state) {
        // Null at the start of each pass, so the free below is harmless if a failed translation
        // leaves it unset.
        char* out = nullptr;
        if (db_translate(&drv, examples[n++ % examples.size()].c_str(), &out) != 0)
            state.SkipWithError("failed");
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.counters["statements/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DbTranslateMysql);

// The same texts through sqlglot, timed inside python so that start-up and
// import are left out. Reports its statements per second as a counter.
void BM_SqlglotTranspileAnchor(benchmark::State& state) {
    if (access("/usr/bin/python3", X_OK) != 0) {
        state.SkipWithError("no /usr/bin/python3");
        return;
    }
    // Runs whole passes over the texts until a second has gone by, then divides by the time really
    // taken, since the clock is checked just between passes. n counts failed transpiles too. A
    // missing module prints -1, which ends up as a rate below zero.
    std::string script =
        "import sys, time\n"
        "try:\n import sqlglot\nexcept ImportError:\n print(-1); sys.exit(0)\n"
        "texts = sys.stdin.read().split('\\n')\n"
        "ok = 0\nstart = time.perf_counter()\nn = 0\n"
        "while time.perf_counter() - start < 1.0:\n"
        " for t in texts:\n"
        "  n += 1\n"
        "  try:\n   sqlglot.transpile(t, read='mysql', write='sqlite'); ok += 1\n"
        "  except Exception:\n   pass\n"
        "print(n / (time.perf_counter() - start))\n";
    std::string input;
    // The separator goes before each text but the first; a trailing newline would give python an
    // empty seventeenth text to count.
    for (const auto& e : examples) input += (input.empty() ? "" : "\n") + e;
    char path[] = "/tmp/qvbench-sqlglot-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, input.data(), input.size()) != ssize_t(input.size())) {
        state.SkipWithError("temp file");
        return;
    }
    close(fd);
    std::string scriptPath = std::string(path) + ".py";
    if (FILE* f = std::fopen(scriptPath.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    // Stays or becomes -1 when popen fails, no number can be read or the import fails, so one test
    // after the loop covers the three.
    double rate = -1;
    for (auto _ : state) {
        std::string cmd = "/usr/bin/python3 " + scriptPath + " < " + path;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p || std::fscanf(p, "%lf", &rate) != 1) rate = -1;
        if (p) pclose(p);
    }
    unlink(path);
    unlink(scriptPath.c_str());
    if (rate < 0) {
        state.SkipWithError("python3-sqlglot not installed");
        return;
    }
    state.counters["statements/s"] = rate;
}
// One iteration is enough because the script loops for a second by itself; a further one would
// just overwrite rate.
BENCHMARK(BM_SqlglotTranspileAnchor)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ParseNestedParentheses(benchmark::State& state) {
    int depth = int(state.range(0));
    // Depth 3 gives SELECT (((a))) FROM t. The text is built before the loop, so the time covers
    // parsing and the parse state's construction and destruction.
    std::string sql =
        "SELECT " + std::string(size_t(depth), '(') + "a" + std::string(size_t(depth), ')') + " FROM t";
    for (auto _ : state) {
        SqlParseState ps;
        if (sqlParse(&ps, sql.c_str()) != 0) state.SkipWithError(ps.error);
        benchmark::DoNotOptimize(ps.root);
    }
}
BENCHMARK(BM_ParseNestedParentheses)->Arg(100)->Arg(9000);

void BM_NodeStoragePerStatement(benchmark::State& state) {
    size_t used = 0, held = 0, count = 0;
    for (auto _ : state) {
        for (const auto& e : examples) {
            // A fresh state per statement keeps one statement's nodes out of the next one's
            // figures.
            SqlParseState ps;
            sqlParse(&ps, e.c_str());
            used += ps.storageUsed();
            held += ps.storageHeld();
            ++count;
        }
    }
    state.counters["bytes_used/stmt"] = double(used) / double(count);
    state.counters["bytes_held/stmt"] = double(held) / double(count);
}
BENCHMARK(BM_NodeStoragePerStatement);

}  // namespace
