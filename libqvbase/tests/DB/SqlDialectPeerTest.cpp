// Translated statements run on the real products: SQLite through Debian's
// python3 sqlite3 module (numbered ?NNN placeholders), MariaDB on a private
// server through PREPARE ... EXECUTE ... USING with the parameters in the
// order the translation's order map gives.
#include "DB/SqlDialectSupport.h"
#include "DB/SqlWriter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawnp so that the
// server inherits this process's environment, PATH included.
extern char** environ;

namespace {

using json = nlohmann::json;

// One statement of the sequence both tests run. With rows null it just has to succeed; with rows
// "" it must also return nothing.
struct Step {
    const char* sql;   // portable SQL
    // A braced {7} becomes a JSON array of one element. No parameters must be written
    // json::array(), because {} would make a JSON null, which the Python runner cannot bind.
    json params;       // values of :1, :2 ... in order
    const char* rows;  // expected rows ("a|b" lines, sorted), or null when not checked
    // SQLite needs no such switch: it looks up an unqualified table name in the attached databases
    // too, so "user" is found in the one attached as mysql.
    bool inMysqlDb;    // run with the database "mysql" as the current one (MariaDB)
};

const char* const quoted = "it's a \\ \"q\"";

// Worked examples, a string equal to a column name, a string with quotes and
// backslashes, and the system's own statements (the statement factory's, the
// nested set's and the database commands'), in an order where each sees the
// rows the earlier ones left.
const std::vector<Step>& steps() {
    // Parameters go by number, not by place. UPDATE t SET a = :2, b = :1 WHERE c <> :1 with {"c1",
    // 9} sets a to 9 and b to c1 in rows 2 and 3. Row 4 has a NULL c, for which <> is not true, so
    // it keeps 4|b4. The later DELETE of a = 9 is rolled back, which is why the count after it is
    // still 4. Moving or adding a step can change the rows expected further down.
    static const std::vector<Step> s = {
        {"CREATE TABLE IF NOT EXISTS big (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, n "
         "VARCHAR(64) "
         "DEFAULT 0 NOT NULL)",
         json::array(), nullptr, false},
        {"CREATE TABLE t (id INTEGER AUTO_INCREMENT PRIMARY KEY, a INTEGER, b VARCHAR(32), c VARCHAR(32), x "
         "INTEGER)",
         json::array(), nullptr, false},
        {"CREATE TABLE u (id INTEGER, d VARCHAR(8))", json::array(), nullptr, false},
        {"INSERT INTO t (id, a, b, c, x) VALUES (:1, :2, :3, :4, :5)", {1, 1, "b1", "c1", 7}, nullptr, false},
        {"INSERT INTO t (id, a, b, c, x) VALUES (:1, :2, :3, :4, :5)", {2, 2, "b2", "c2", 8}, nullptr, false},
        {"INSERT INTO t (id, a, b, c, x) VALUES (:1, :2, :3, :4, :5)",
         {3, 3, "b_3", "c3", 7},
         nullptr,
         false},
        {"INSERT INTO t (a, b) VALUES (:1, :2)", {4, "b4"}, nullptr, false},
        {"INSERT INTO big (n) VALUES (:1)", {"one"}, nullptr, false},
        {"SELECT id, n FROM big", json::array(), "1|one", false},
        {"SELECT a, b FROM t WHERE x = :1", {7}, "1|b1\n3|b_3", false},
        {"SELECT IF(a > 1, b, c) AS v FROM t", json::array(), "b2\nb4\nb_3\nc1", false},
        // The escaped underscore matches only itself, in LIKE and in NOT LIKE.
        {"SELECT CHAR_LENGTH(a || b) FROM t WHERE a LIKE :1 AND b NOT LIKE :2",
         {"%", "b\\_%"},
         "3\n3\n3",
         false},
        {"SELECT b FROM t WHERE b LIKE :1", {"b\\_%"}, "b_3", false},
        {"SELECT COUNT(*) FROM t GROUP BY a HAVING COUNT(DISTINCT b) > 2 ORDER BY a DESC LIMIT 5, 10",
         json::array(), "", false},
        {"CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a, b)", json::array(), nullptr, false},
        {"DROP INDEX IF EXISTS i ON t", json::array(), nullptr, false},
        {"CREATE INDEX i ON t (a)", json::array(), nullptr, false},
        {"INSERT INTO u (id, d) VALUES (:1, :2)", {1, "d1"}, nullptr, false},
        {"SELECT a FROM t LEFT OUTER JOIN u ON t.id = u.id", json::array(), "1\n2\n3\n4", false},
        {"SELECT t.a, u.d FROM t LEFT JOIN u ON t.id = u.id WHERE u.d IS NOT NULL", json::array(), "1|d1",
         false},
        {"SELECT x.* FROM t x", json::array(), "1|1|b1|c1|7\n2|2|b2|c2|8\n3|3|b_3|c3|7\n4|4|b4|NULL|NULL",
         false},
        {"SELECT a FROM t WHERE NOT a = 1 AND (x = 7) IS NOT TRUE AND (c = 'c2') IS TRUE", json::array(), "2",
         false},
        {"SELECT a FROM t WHERE (x = 7) IS UNKNOWN", json::array(), "4", false},
        {"SELECT a FROM t WHERE a IN (SELECT id FROM u) OR a NOT IN (1, 2, :1)", {4}, "1\n3", false},
        {"BEGIN", json::array(), nullptr, false},
        {"UPDATE t SET a = :2, b = :1 WHERE c <> :1", {"c1", 9}, nullptr, false},
        {"COMMIT", json::array(), nullptr, false},
        {"SELECT a, b FROM t WHERE id > :1 ORDER BY id", {1}, "4|b4\n9|c1\n9|c1", false},
        {"BEGIN", json::array(), nullptr, false},
        {"DELETE FROM t WHERE a = :1", {9}, nullptr, false},
        {"ROLLBACK", json::array(), nullptr, false},
        {"SELECT COUNT(*) FROM t", json::array(), "4", false},
        {"ALTER TABLE t ADD COLUMN e INTEGER DEFAULT NULL", json::array(), nullptr, false},
        {"ALTER TABLE u RENAME w", json::array(), nullptr, false},
        {"SELECT d, COALESCE(NULL, 'z') FROM w", json::array(), "d1|z", false},
        {"DROP TABLE IF EXISTS w", json::array(), nullptr, false},
        {"DROP TABLE big", json::array(), nullptr, false},
        // A string equal to a column name compares as a string; quotes and backslashes survive.
        {"CREATE TABLE hosts (host VARCHAR(32), note VARCHAR(64))", json::array(), nullptr, false},
        {"INSERT INTO hosts (host, note) VALUES ('host', 'it\\'s a \\ \"q\"'), ('other', 'x')", json::array(),
         nullptr, false},
        {"SELECT note FROM hosts WHERE host = 'host'", json::array(), quoted, false},
        {"SELECT host FROM hosts WHERE note = :1", {quoted}, "host", false},
        {"INSERT INTO hosts (host, note) VALUES (:1, :2)", {"bound", quoted}, nullptr, false},
        {"SELECT note FROM hosts WHERE host = :1", {"bound"}, quoted, false},
        // Search patterns as the table listing builds them: backslash, underscore
        // and percent escaped with a backslash, in LIKE and NOT LIKE alike.
        {"INSERT INTO hosts (host, note) VALUES (:1, :2), (:3, :4)",
         {"search", "1a_b%c\\d2", "decoy", "1axb%c\\d2"},
         nullptr,
         false},
        {"SELECT host FROM hosts WHERE note LIKE :1", {"%a\\_b\\%c\\\\d%"}, "search", false},
        {"SELECT host FROM hosts WHERE note NOT LIKE :1 AND host LIKE :2",
         {"%a\\_b\\%c\\\\d%", "%e%"},
         "decoy\nother",
         false},
        // The statement factory's forms.
        {"CREATE TABLE grp (id INTEGER AUTO_INCREMENT PRIMARY KEY, active INTEGER, deleted INTEGER, grp "
         "INTEGER)",
         json::array(), nullptr, false},
        {"INSERT INTO grp (active, deleted, grp) VALUES (:1, :2, :3)", {"1", nullptr, "7"}, nullptr, false},
        {"SELECT grp FROM grp WHERE active=:1 AND deleted IS NULL AND grp=:2", {"1", "7"}, "7", false},
        {"UPDATE grp SET active=:1, deleted=:2 WHERE grp=:3 LIMIT 1", {"0", "1", "7"}, nullptr, false},
        {"SELECT active, deleted FROM grp WHERE grp=:1", {"7"}, "0|1", false},
        // The nested set's forms, with a scope.
        {"CREATE TABLE tree (id INTEGER AUTO_INCREMENT PRIMARY KEY, lft BIGINT, rgt BIGINT, lvl INTEGER, "
         "scope "
         "INTEGER)",
         json::array(), nullptr, false},
        {"INSERT INTO tree (lft, rgt, lvl, scope) VALUES (:1, :2, :3, :4)", {1, 2, 0, 5}, nullptr, false},
        {"SELECT * FROM tree WHERE id=:1", {1}, "1|1|2|0|5", false},
        {"UPDATE tree SET lft=lft+2 WHERE lft> :1 AND scope=:2", {2, 5}, nullptr, false},
        {"UPDATE tree SET rgt=rgt+2 WHERE rgt>= :1 AND scope=:2", {2, 5}, nullptr, false},
        {"INSERT INTO tree (lft, rgt, lvl, scope) VALUES (:1, :2, :3, :4)", {2, 3, 1, 5}, nullptr, false},
        {"SELECT id, lft, rgt FROM tree ORDER BY lft", json::array(), "1|1|4\n2|2|3", false},
        {"DELETE FROM tree WHERE id=:1 AND scope=:2", {2, 5}, nullptr, false},
        {"UPDATE tree SET lft = lft - 2 WHERE lft > :1 AND scope=:2", {2, 5}, nullptr, false},
        {"UPDATE tree SET rgt = rgt - 2 WHERE rgt > :1 AND scope=:2", {2, 5}, nullptr, false},
        {"SELECT id, lft, rgt FROM tree", json::array(), "1|1|2", false},
        // The database commands' portable statements.
        {"SELECT DISTINCT host FROM mysql.user WHERE user=:1 and host=:2",
         {"qvu", "localhost"},
         "localhost",
         false},
        {"SELECT user FROM user WHERE user=:1 AND host='%'", {"qvu"}, "qvu", true},
        {"SELECT DISTINCT host FROM mysql.user WHERE user=:1", {"qvu"}, "%\nlocalhost", false},
        {"SELECT COUNT(*) FROM mysql.db WHERE user=:1 AND db <> :2", {"qvu", "qvtest"}, "0", false},
        {"DELETE FROM mysql.db WHERE user=:1 AND db=:2", {"qvu", "qvtest"}, nullptr, false},
        {"SELECT COUNT(*) FROM mysql.db WHERE user=:1", {"qvu"}, "0", false},
        {"SELECT PLUGIN_NAME, PLUGIN_STATUS, PLUGIN_TYPE, PLUGIN_TYPE_VERSION FROM "
         "information_schema.plugins WHERE "
         "PLUGIN_TYPE='AUTHENTICATION' AND PLUGIN_STATUS='ACTIVE'",
         json::array(), nullptr, false},
    };
    return s;
}

// Sorting makes the comparison independent of the order in which rows arrive, so expected rows are
// written in byte order: 3|b_3 and 1|b1 become "1|b1\n3|b_3". No rows give an empty string. The
// argument is taken by value, so the caller's rows stay as they were.
std::string sortedRows(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : "\n") + r;
    return out;
}

// Runs the statements on an in-memory SQLite database, one result line each.
const char* const sqliteRunner = R"PY(
import json, sqlite3, sys
job = json.load(open(sys.argv[1]))
db = sqlite3.connect(':memory:', isolation_level=None)
db.execute("ATTACH ':memory:' AS mysql")
db.execute("ATTACH ':memory:' AS information_schema")
for s in job['setup']:
    db.execute(s)
for step in job['steps']:
    try:
        rows = db.execute(step['sql'], step['params']).fetchall()
        out = ['|'.join('NULL' if v is None else str(v) for v in r) for r in rows]
        print(json.dumps({'ok': True, 'rows': out}))
    except Exception as e:
        print(json.dumps({'ok': False, 'error': str(e)}))
)PY";

// Gives SQLite the system tables that MariaDB has by itself, in the databases the runner attaches
// as mysql and information_schema. The rows for qvu match what the MariaDB test creates with
// CREATE USER and GRANT, so one set of expected rows fits both. Change the users in both places.
const std::vector<std::string> sqliteSetup = {
    "CREATE TABLE mysql.user (user TEXT, host TEXT)",
    "INSERT INTO mysql.user VALUES ('qvu', 'localhost'), ('qvu', '%'), ('root', 'localhost')",
    "CREATE TABLE mysql.db (user TEXT, db TEXT)",
    "INSERT INTO mysql.db VALUES ('qvu', 'qvtest')",
    "CREATE TABLE information_schema.plugins (PLUGIN_NAME TEXT, PLUGIN_STATUS TEXT, PLUGIN_TYPE TEXT, "
    "PLUGIN_TYPE_VERSION TEXT)",
    "INSERT INTO information_schema.plugins VALUES ('mysql_native_password', 'ACTIVE', 'AUTHENTICATION', "
    "'2.1')",
};

TEST(SqlDialectPeer, TranslatedStatementsRunOnSqlite) {
    QV_REQUIRE_PROGRAM("/usr/bin/python3");
    json job = {{"setup", sqliteSetup}, {"steps", json::array()}};
    for (const Step& s : steps()) {
        // Translation happens here in the test, and the runner receives finished SQLite text. A
        // failed translation ends the test at once, as later steps depend on the rows of earlier
        // ones.
        DB::SqlTranslation t = DB::translateSql(qvtest::sqliteDialect(), nullptr, s.sql);
        ASSERT_TRUE(t.ok) << s.sql << ": " << t.error;
        // Slot 0 of the order map is unused, so a size of 1 means that it has no entries. Numbered
        // placeholders such as ?2 already say which value they take.
        EXPECT_EQ(t.order.size(), 1u) << "SQLite numbers its placeholders itself: " << s.sql;
        // Counts distinct numbers, not occurrences: a statement with :2, :1 and :1 has two
        // parameters.
        ASSERT_EQ(t.parameters, s.params.size()) << s.sql;
        job["steps"].push_back({{"sql", t.text}, {"params", s.params}});
    }
    qvtest::TempDir dir;
    std::string path = dir.write("job.json", job.dump());
    // With -c the job's path arrives as sys.argv[1]. The runner opens its connection with
    // isolation_level=None, so Python starts no transactions of its own and the BEGIN, COMMIT and
    // ROLLBACK steps take effect as written.
    qvtest::CommandResult r = qvtest::run({"/usr/bin/python3", "-c", sqliteRunner, path});
    // The runner catches the error of each step and prints it as a result, so a nonzero exit means
    // that the setup statements or the script itself failed.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    // The runner prints exactly one JSON line per step, in order, so line i belongs to step i.
    for (size_t i = 0; i < steps().size(); ++i) {
        const Step& s = steps()[i];
        SCOPED_TRACE(s.sql);
        ASSERT_TRUE(std::getline(lines, line)) << r.err;
        json res = json::parse(line);
        // Stops at the first statement that failed, since the steps after it would run on the
        // wrong rows.
        ASSERT_TRUE(res["ok"].get<bool>()) << job["steps"][i]["sql"] << ": " << res["error"];
        if (s.rows) {
            EXPECT_EQ(sortedRows(res["rows"].get<std::vector<std::string>>()), s.rows);
        }
    }
}

// A private MariaDB server on a temporary directory and a UNIX socket.
class MariaDb {
public:
    MariaDb() = default;
    ~MariaDb() { stop(); }

    // Empty on success, else what went wrong.
    std::string start() {
        // Starting takes two stages: mariadb-install-db fills the data directory with the system
        // tables, then mariadbd is spawned on it and polled until it answers. On each failure the
        // text returned is what the test prints.
        std::string data = _dir.file("data");
        // Its bootstrap server removes the temporary tables in its tmpdir:
        // a private one, not another server's /tmp.
        qvtest::CommandResult install =
            qvtest::run({"mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=root",
                         "--tmpdir=" + _dir.path(), "--auth-root-authentication-method=socket",
                         "--skip-test-db", "--innodb-log-file-size=16M"});
        if (install.exitCode != 0) return "mariadb-install-db failed: " + install.out + install.err;
        // The first entry is the program's own name, argv[0]. --no-defaults has to be the first
        // option, and keeps the machine's configuration files out. --skip-networking leaves the
        // socket in the temporary directory as the one way in, so no port can clash with another
        // server.
        std::vector<std::string> args = {"mariadbd",
                                         "--no-defaults",
                                         "--user=root",
                                         "--datadir=" + data,
                                         "--socket=" + socket(),
                                         "--skip-networking",
                                         "--pid-file=" + _dir.file("mysqld.pid"),
                                         "--log-error=" + _dir.file("error.log"),
                                         "--skip-log-bin",
                                         "--innodb-buffer-pool-size=32M",
                                         "--innodb-log-file-size=16M",
                                         "--tmpdir=" + _dir.path(),
                                         "--character-set-server=utf8mb4",
                                         "--collation-server=utf8mb4_general_ci"};
        std::vector<char*> argv;
        // The pointers refer to the strings in args, so args must not change or go away before the
        // spawn. The null added afterwards marks the end of the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&_pid, "mariadbd", nullptr, nullptr, argv.data(), environ) != 0) {
            // After a failed spawn the pid has no defined value, so it is reset to keep stop()
            // from signalling some other process.
            _pid = -1;
            return "cannot start mariadbd";
        }
        // Bounded readiness poll: at least a minute.
        for (int i = 0; i < 1200; ++i) {
            // The ping succeeds once the server accepts connections on the socket. Root is
            // identified by the socket login chosen at installation, so no password is given.
            if (qvtest::run({"mariadb-admin", "--no-defaults", "--socket=" + socket(), "-uroot", "ping"})
                    .exitCode == 0)
                return "";
            int status;
            // With WNOHANG the call returns 0 while the server runs and its pid once it has ended,
            // so a server that dies at startup is reported right away with its log. The call has
            // then also reaped the process, and the pid must be forgotten because the system may
            // reuse it.
            if (waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = -1;
                return "mariadbd ended: " + qvtest::readFile(_dir.file("error.log"));
            }
            // 1200 rounds of 50 ms make 60 s of sleeping, and the time of the pings comes on top.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The process may still be running here, and _pid is kept so that the destructor can end
        // it.
        return "mariadbd did not answer";
    }

    void stop() {
        // More than a shortcut: kill() with -1 would signal every process this user may signal,
        // and with 0 the whole process group. It also makes a second call harmless, as when the
        // destructor follows an explicit stop().
        if (_pid <= 0) return;
        kill(_pid, SIGTERM);
        int status;
        // Waits until the server has shut down. The destructor calls stop() before the members are
        // destroyed, so the temporary directory is not removed under a running server.
        waitpid(_pid, &status, 0);
        _pid = -1;
    }

    qvtest::CommandResult sql(const std::string& script) {
        // -N drops the column names, -B separates columns with tabs, and -r turns off the client's
        // escaping. Without -r a backslash in a value would come back doubled and the quoting
        // steps would not match.
        return qvtest::run({"mariadb", "--no-defaults", "--socket=" + socket(), "-uroot", "-N", "-B", "-r"},
                           script);
    }

private:
    std::string socket() const { return _dir.file("mysqld.sock"); }

    qvtest::TempDir _dir;
    pid_t _pid = -1;
};

std::string mysqlLiteral(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    return out + "'";
}

// Strings are handled before dump(), which would wrap them in JSON's double quotes. Numbers come
// out as plain digits, and null becomes the bare keyword, not the text 'NULL'.
std::string mysqlValue(const json& v) {
    if (v.is_null()) return "NULL";
    if (v.is_string()) return mysqlLiteral(v.get<std::string>());
    return v.dump();
}

// Builds one long script and runs it in a single client session, because the @p variables, the
// current database and open transactions live no longer than the session. The output is then cut
// back into steps and compared.
TEST(SqlDialectPeer, TranslatedStatementsRunOnMariaDb) {
    QV_REQUIRE_PROGRAM("mariadbd");
    QV_REQUIRE_PROGRAM("mariadb-install-db");
    QV_REQUIRE_PROGRAM("mariadb");
    MariaDb server;
    std::string failed = server.start();
    ASSERT_EQ(failed, "");

    // The driver's session: backslash escapes on, no strict-mode surprises for
    // the columns left out of INSERTs.
    std::string script =
        "SET SESSION sql_mode=(SELECT "
        "REPLACE(REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES',''),'STRICT_TRANS_TABLES',''));\n"
        "CREATE DATABASE qvtest;\nUSE qvtest;\n"
        "CREATE USER 'qvu'@'localhost';\nCREATE USER 'qvu'@'%';\n"
        "GRANT SELECT ON qvtest.* TO 'qvu'@'localhost';\n";
    std::vector<std::string> texts;
    for (size_t i = 0; i < steps().size(); ++i) {
        const Step& s = steps()[i];
        DB::SqlTranslation t = DB::translateSql(qvtest::mysqlDialect(), nullptr, s.sql);
        ASSERT_TRUE(t.ok) << s.sql << ": " << t.error;
        ASSERT_EQ(t.parameters, s.params.size()) << s.sql;
        texts.push_back(t.text);
        // Prints a line such as "@@step 3" ahead of the step's own output, which is how the loop
        // further down finds where each step begins.
        script += "SELECT '@@step " + std::to_string(i) + "';\n";
        // PREPARE resolves unqualified tables in the current database, so the switch comes before
        // it and is undone after the step.
        if (s.inMysqlDb) script += "USE mysql;\n";
        std::string usings;
        // MariaDB's ? marks carry no numbers, so order[k] says which parameter the k-th mark
        // takes, counting from 1. Marks that stand for :2, :1 and :1 give " USING @p2, @p1, @p1".
        // Without marks the text stays empty and the statement runs as a plain EXECUTE s.
        for (size_t k = 1; k < t.order.size(); ++k) {
            uint32_t n = t.order[k];
            // A number outside the range would name a variable this step does not set. MariaDB
            // reads an unset variable as NULL, or finds an earlier step's value in it, so the
            // mistake could pass without an error.
            ASSERT_GE(n, 1u);
            ASSERT_LE(n, s.params.size());
            usings += (k > 1 ? ", @p" : " USING @p") + std::to_string(n);
        }
        // Variables count from 1 like the placeholders, the JSON array from 0: :1 is params[0].
        for (size_t n = 1; n <= s.params.size(); ++n)
            script += "SET @p" + std::to_string(n) + " = " + mysqlValue(s.params[n - 1]) + ";\n";
        script +=
            "PREPARE s FROM " + mysqlLiteral(t.text) + ";\nEXECUTE s" + usings + ";\nDEALLOCATE PREPARE s;\n";
        if (s.inMysqlDb) script += "USE qvtest;\n";
    }
    qvtest::CommandResult r = server.sql(script);
    // In batch mode the client stops at the first SQL error and exits nonzero, so a zero here
    // means that every step ran.
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("@@step ", 0) == 0) {
            // Opens a list for the step even if no rows follow, so a statement without output
            // still has its place.
            rows.emplace_back();
            continue;
        }
        // Output ahead of the first marker belongs to no step, and back() on an empty vector is
        // undefined.
        ASSERT_FALSE(rows.empty()) << line;
        // Turns the client's tabs into the separator of the expected rows. It prints a null column
        // as NULL, the same word the SQLite runner uses.
        std::replace(line.begin(), line.end(), '\t', '|');
        rows.back().push_back(line);
    }
    // One list per step is what allows rows[i] to be compared with step i below.
    ASSERT_EQ(rows.size(), steps().size());
    for (size_t i = 0; i < steps().size(); ++i) {
        SCOPED_TRACE(texts[i]);
        if (steps()[i].rows) {
            EXPECT_EQ(sortedRows(rows[i]), steps()[i].rows);
        }
    }
    server.stop();
}

}  // namespace
