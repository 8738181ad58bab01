// The SQL builders on both drivers: the statement factory's SELECT, INSERT
// and UPDATE, the nested-set tree, and the listing's search pattern in LIKE.
#include "DB/Connection.h"
#include "DB/NestedSet.h"
#include "DB/Row.h"
#include "DB/SqlFactory.h"
#include "DB/Statement.h"
#include "DB/TableQuery.h"
#include "DB/db.h"
#include "ParamRequest.h"
#include "Socket/Request.h"
#include "Util/StringUtil.h"
#include "support/MariaDbServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Backend for the typed fixture below, which uses three members: error, empty when the backend can
// be used; drv, the loaded driver; and connect(), which opens a connection. Any other backend
// needs the same three.
struct BuildersSqlite {
    qvtest::TempDir dir;
    DB_DRV* drv = nullptr;
    std::string error;
    BuildersSqlite() {
        const char* e = nullptr;
        drv = db_drv_load("sqlite", nullptr, &e);
        if (!drv) error = e ? e : "cannot load sqlite";
    }
    ~BuildersSqlite() { db_drv_unload(drv); }
    DB_CONN* connect() {
        // The database file lies in this object's own temporary directory. The fixture makes a new
        // backend for each test, so no tables carry over from an earlier one.
        return db_connect(drv, nullptr, dir.file("t.db").c_str(), nullptr, nullptr, "create");
    }
};

struct BuildersMariadb {
    // One server for the whole suite: starting one per test costs a second.
    static qvtest::MariaDbServer& server() {
        // Built at the first call and kept until the program ends, so it outlives each
        // BuildersMariadb object.
        static qvtest::MariaDbServer s;
        return s;
    }
    DB_DRV* drv = nullptr;
    std::string error;
    BuildersMariadb() {
        if (!qvtest::MariaDbServer::available()) {
            error = "peer program missing: mariadbd";
            return;
        }
        // Runs for each test against the one shared server, so this relies on start() accepting
        // repeated calls.
        error = server().start();
        if (!error.empty()) return;
        // The server outlives the tests, so the tables of the previous one are still there.
        // Without the reset, the fixture's CREATE TABLE tree would fail from the second test on.
        if (server().sql("DROP DATABASE IF EXISTS qvtest; CREATE DATABASE qvtest;").exitCode != 0) {
            error = "cannot reset the database";
            return;
        }
        const char* e = nullptr;
        drv = db_drv_load("mysql", nullptr, &e);
        if (!drv) error = e ? e : "cannot load mysql";
    }
    ~BuildersMariadb() {
        // drv is still null when the constructor returned early or the driver did not load.
        if (drv) db_drv_unload(drv);
    }
    DB_CONN* connect() {
        std::string options = "port=" + std::to_string(server().port());
        return db_connect(drv, "127.0.0.1", "qvtest", "qv", "qvpass", options.c_str());
    }
};

// Each test gets its own backend, an open connection and an empty table "tree". Members are
// destroyed in reverse order of declaration, so conn has to stay declared after backend: the
// connection must go before the driver is unloaded.
template <typename Backend>
class SqlBuilders : public ::testing::Test {
protected:
    void SetUp() override {
        backend = std::make_unique<Backend>();
        if (!backend->error.empty()) {
            // In CI a backend that cannot start is a failure, so that lost coverage is noticed;
            // elsewhere the test is skipped. Either way SetUp returns here, the test body does not
            // run, and conn stays null.
            if (qvtest::inCi()) FAIL() << backend->error;
            GTEST_SKIP() << backend->error;
        }
        DB_CONN* c = backend->connect();
        ASSERT_NE(c, nullptr) << db_drv_error(backend->drv);
        conn = std::make_unique<DB::Connection>(c);
        conn->exec(
            "CREATE TABLE tree (id INTEGER AUTO_INCREMENT PRIMARY KEY, name VARCHAR(32), lft BIGINT, rgt "
            "BIGINT, lvl INTEGER, scope INTEGER)");
    }
    // Closes the connection while the backend and its driver still exist. After an early return
    // from SetUp conn is null and the reset does nothing.
    void TearDown() override { conn.reset(); }

    // Adds a childless root, 1..2 at level 0, and returns its id. Each scope numbers its own tree,
    // so roots of different scopes can both be 1..2.
    unsigned long insertRoot(const char* name, unsigned long scope) {
        SqlFactory f;
        f.add("name", name);
        f.add("lft", 1UL);
        f.add("rgt", 2UL);
        f.add("lvl", 0UL);
        f.add("scope", scope);
        f.getInsertStmt(*conn, "tree")->execute();
        return conn->lastInsertId();
    }
    // "name:lft..rgt@lvl" of every row of a scope, in left order.
    std::string tree(unsigned long scope) {
        std::unique_ptr<DB::Statement> s =
            conn->prepare("SELECT name, lft, rgt, lvl FROM tree WHERE scope = :1 ORDER BY lft");
        s->bindUInt64(&scope);
        s->execute();
        std::string out;
        while (DB::Row* r = s->fetchRow()) {
            if (!out.empty()) out += " ";
            out += std::string(r->string("name")) + ":" + std::to_string(r->uint64("lft")) + ".." +
                   std::to_string(r->uint64("rgt")) + "@" + std::to_string(r->uint64("lvl"));
        }
        return out;
    }

    std::unique_ptr<Backend> backend;
    std::unique_ptr<DB::Connection> conn;
};

using Backends = ::testing::Types<BuildersSqlite, BuildersMariadb>;
class BackendNames {
public:
    // GoogleTest calls this for each type to name the suites, giving SqlBuilders/SQLite in place
    // of SqlBuilders/0.
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, BuildersSqlite> ? "SQLite" : "MariaDB";
    }
};
TYPED_TEST_SUITE(SqlBuilders, Backends, BackendNames);

// A new child goes in at its parent's right edge, as the last child, and everything from there on
// moves by 2. Root 1..2 becomes 1..4 around a at 2..3, then 1..6 with b at 4..5. The root in scope
// 2 must keep 1..2 throughout, which shows that the shifts are limited by scope.
TYPED_TEST(SqlBuilders, NestedSetGrowsAndShrinksWithinItsScope) {
    NestedSet set("tree", "id", "lft", "rgt", "lvl", "scope");
    unsigned long root = this->insertRoot("root", 1);
    this->insertRoot("other", 2);
    EXPECT_EQ(this->tree(1), "root:1..2@0");

    SqlFactory row;
    row.add("name", "a");
    row.add("lft", "stale");  // overwritten for the insert, gone afterwards
    unsigned long a = set.insertChild(*this->conn, row, root);
    EXPECT_EQ(this->tree(1), "root:1..4@0 a:2..3@1");
    // Just the name is left: the position, level and scope columns needed for the insert were
    // taken out again, so the same row can serve for the next child.
    EXPECT_EQ(row.size(), 1u);
    EXPECT_STREQ(row.find("name"), "a");

    row.set("name", "b");
    unsigned long b = set.insertChild(*this->conn, row, root);
    EXPECT_NE(a, b);
    EXPECT_EQ(this->tree(1), "root:1..6@0 a:2..3@1 b:4..5@1");
    EXPECT_EQ(this->tree(2), "other:1..2@0");

    // Removing b at 4..5 closes a gap of 2: the root's right edge goes from 6 back to 4, while a
    // lies to the left and keeps its numbers.
    set.removeLeaf(*this->conn, b);
    EXPECT_EQ(this->tree(1), "root:1..4@0 a:2..3@1");
    EXPECT_EQ(this->tree(2), "other:1..2@0");

    // The root is 1..4, and a leaf's right edge is its left edge plus one. The refusal must leave
    // the numbering as it was, which the next check confirms.
    EXPECT_EQ(qvtest::errorText([&] { set.removeLeaf(*this->conn, root); }), "Can't remove node: not a leaf");
    EXPECT_EQ(this->tree(1), "root:1..4@0 a:2..3@1");
    EXPECT_EQ(qvtest::errorText([&] { set.insertChild(*this->conn, row, 999); }),
              "Unable to find reference node for nested set insert");
    EXPECT_THROW(set.removeLeaf(*this->conn, 999), std::runtime_error);
    EXPECT_EQ(this->tree(1), "root:1..4@0 a:2..3@1");
}

TYPED_TEST(SqlBuilders, NestedSetWithoutLevelAndScope) {
    this->conn->exec("CREATE TABLE flat (id INTEGER AUTO_INCREMENT PRIMARY KEY, lft BIGINT, rgt BIGINT)");
    this->conn->exec("INSERT INTO flat (lft, rgt) VALUES (1, 2)");
    // The table has neither a level nor a scope column, so a statement that named either would
    // fail on both drivers.
    NestedSet set("flat", "id", "lft", "rgt", "", "");
    SqlFactory row;
    // The row is empty, so the insert consists of the columns the nested set adds itself. The
    // parent is id 1, the first value AUTO_INCREMENT gives in the new table.
    unsigned long child = set.insertChild(*this->conn, row, 1);
    std::unique_ptr<DB::Statement> s = this->conn->prepare("SELECT lft, rgt FROM flat WHERE id = :1");
    s->bindUInt64(&child);
    s->execute();
    DB::Row* r = s->fetchRow();
    ASSERT_NE(r, nullptr);
    // The child starts at the parent's old right edge, 2, and ends at 3.
    EXPECT_EQ(r->uint64("lft"), 2u);
    EXPECT_EQ(r->uint64("rgt"), 3u);
}

TYPED_TEST(SqlBuilders, FactoryStatementsBindEveryValue) {
    this->conn->exec(
        "CREATE TABLE grp (id INTEGER AUTO_INCREMENT PRIMARY KEY, b VARCHAR(16), a VARCHAR(16), c "
        "INTEGER)");
    SqlFactory f;
    f.add("b", "it's");  // a value never enters the text
    // The cast gives the null pointer the type of a text value; it is stored as SQL NULL.
    f.add("a", static_cast<const char*>(nullptr));
    f.add("c", 7);
    f.getInsertStmt(*this->conn, "grp")->execute();
    // The second row differs from the first in c alone, so the select below has to use c to tell
    // them apart.
    f.set("c", 8);
    f.getInsertStmt(*this->conn, "grp")->execute();

    // NULL columns become IS NULL; only the two values are bound.
    f.set("c", 7);
    // The conditions come from the stored values: b equal to the text, a IS NULL and c equal to 7.
    // Comparing a with a bound NULL would never be true and would find no row. The row with c = 8
    // is left out, so the second fetch gives null.
    std::unique_ptr<DB::Statement> s = f.getSelectStmt(*this->conn, "grp", "b, c");
    s->execute();
    DB::Row* r = s->fetchRow();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->string("b"), "it's");
    EXPECT_EQ(r->int32("c"), 7);
    EXPECT_EQ(s->fetchRow(), nullptr);
    s.reset();

    // Assignments take 1..3; the condition's placeholder comes after them.
    SqlFactory u;
    u.add("a", "set");
    u.add("c", 9);
    // The two assignments use up :1 and :2, hence :3 in the condition. The factory has bound its
    // own values, and the caller binds the one left over.
    std::unique_ptr<DB::Statement> up = u.getUpdateStmt(*this->conn, "grp", "c = :3", 1);
    int eight = 8;
    up->bindInt32(&eight);
    up->execute();
    EXPECT_EQ(up->affectedRows(), 1u);
    up.reset();
    std::unique_ptr<DB::Statement> check = this->conn->prepare("SELECT a FROM grp WHERE c = :1");
    int nine = 9;
    check->bindInt32(&nine);
    check->execute();
    r = check->fetchRow();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->string("a"), "set");
}

// Unescaped, a_b%c would also find xaXbYcx, because the underscore matches X and the percent sign
// matches Y. The row a_b% lacks the final c. The match has text on both sides, so the pattern must
// also allow for text around the search term.
TYPED_TEST(SqlBuilders, ListingSearchMatchesTheTextLiterally) {
    this->conn->exec("CREATE TABLE names (name VARCHAR(32))");
    for (const char* n : {"xa_b%cx", "xaXbYcx", "a_b%"}) {
        std::unique_ptr<DB::Statement> s = this->conn->prepare("INSERT INTO names (name) VALUES (:1)");
        s->bindString(n);
        s->execute();
    }
    qvtest::ParamRequest req(std::map<std::string, std::string>{{"search", "a_b%c"}});
    TableQuery q(req, {}, {"name"}, {});
    std::unique_ptr<DB::Statement> s = this->conn->prepare("SELECT name FROM names WHERE name LIKE :1");
    s->bindString(q.searchSql());
    s->execute();
    std::string got;
    while (DB::Row* r = s->fetchRow()) got += std::string(r->string(0)) + ";";
    EXPECT_EQ(got, "xa_b%cx;");
}

}  // namespace
