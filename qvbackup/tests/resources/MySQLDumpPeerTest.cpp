// The MySQL source with the real mysqldump and mysql against a private
// MariaDB server. The option files name no port or socket, so the tools find
// the server at the system's socket path: the calling thread, which runs the
// loop and forks every program, gets a private /run whose
// mysqld/mysqld.sock leads to the private server.
#include "BackupTestSupport.h"
#include "resources/MySQLDump.h"
#include "support/MariaDbServer.h"

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using Resources::MySQLDump;
using Resources::Resource;

// The account's password holds what an option file must quote and escape.
const char* const kPassword = "a\"b\\c#d e";

// Once per test process (ctest runs each test in its own).
std::string isolateMySqlTest() {
    // The initializer runs on the first call and the outcome is kept, a failure too: later calls
    // return the same text without trying again. Empty text means that this thread has its own
    // /run.
    static const std::string error = []() -> std::string {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
        // A new mount namespace starts with copies that keep their propagation. Where "/" is
        // shared, the tmpfs below would also appear over the host's /run, so every mount is made
        // private first.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("private mounts: ") + strerror(errno);
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
            return std::string("tmpfs on /run: ") + strerror(errno);
        // The fresh tmpfs is empty, and SetUp can only place its socket link in a directory that
        // exists.
        if (mkdir("/run/mysqld", 0755) != 0) return std::string("mkdir /run/mysqld: ") + strerror(errno);
        return "";
    }();
    return error;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class MySQLDumpPeer : public backuptest::AgentFixture {
protected:
    // The order matters: skips come first, then the private /run, the server, the link to its
    // socket and the data. The base fixture starts last, so a test that stops early has not set it
    // up.
    void SetUp() override {
        QV_REQUIRE_MARIADB();
        QV_REQUIRE_PROGRAM("mysqldump");
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        std::string isolated = isolateMySqlTest();
        if (!isolated.empty()) {
            // In CI a missing isolation is a failure, since a skip there would hide that these
            // tests no longer run.
            if (qvtest::inCi()) FAIL() << isolated;
            GTEST_SKIP() << "no private /run here: " << isolated;
        }
        std::string started = server.start();
        ASSERT_EQ(started, "");
        // The tools run as nobody: the socket's directory must let it through.
        ASSERT_EQ(chmod(std::filesystem::path(server.socket()).parent_path().c_str(), 0711), 0);
        // The private /run lasts as long as the process, so a second test in it finds the link of
        // the first, which leads to another server. create_symlink throws if the name exists;
        // remove accepts a missing one.
        std::filesystem::remove("/run/mysqld/mysqld.sock");
        std::filesystem::create_symlink(server.socket(), "/run/mysqld/mysqld.sock");
        // Row 2 holds a semicolon and two comment marks, which dump and import must carry as plain
        // text. In the password, four backslashes here are two in the SQL and one in the stored
        // value, which makes it equal to kPassword.
        qvtest::CommandResult r = server.sql(
            "CREATE DATABASE shop; CREATE DATABASE blog; CREATE DATABASE shop_copy;\n"
            "CREATE TABLE shop.items (id INT PRIMARY KEY, name VARCHAR(32));\n"
            "INSERT INTO shop.items VALUES (1, 'one'), (2, 'two; -- #x');\n"
            "CREATE TABLE blog.posts (id INT PRIMARY KEY, title VARCHAR(32));\n"
            "INSERT INTO blog.posts VALUES (7, 'hello');\n"
            "CREATE USER 'shopper'@'localhost' IDENTIFIED BY 'a\"b\\\\c#d e';\n"
            "GRANT ALL ON *.* TO 'shopper'@'localhost';\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // One account must hold the hash of this password, so that a later "Access denied" cannot
        // come from a badly created user.
        ASSERT_EQ(server.value("SELECT COUNT(*) FROM mysql.user WHERE authentication_string = "
                               "PASSWORD('a\"b\\\\c#d e')"),
                  "1");
        AgentFixture::SetUp();
    }
    void TearDown() override {
        // The source goes before the base fixture is torn down. SetUp may have skipped before it
        // reached AgentFixture::SetUp, hence the test of workerLoop.
        source.reset();
        if (workerLoop) AgentFixture::TearDown();
    }
    // No host is given, so the option file says localhost, for which the MySQL tools connect
    // through the socket and not over TCP. That is what leads them to the private server.
    static json entry(const std::string& database, const std::string& password = kPassword) {
        return {{"database", database}, {"user", "shopper"}, {"password", password}};
    }
    // Builds the source, lets the caller fill its directory, processes it
    // to its one report.
    bool runSource(const json& databases, Resource::directions direction,
                   const std::function<void(const std::string&)>& fill = {}) {
        // Tests call this several times, so the count and the file list of an earlier run must not
        // be taken for those of this one.
        reports = 0;
        files.clear();
        source = std::make_unique<MySQLDump>(json{{"type", "mysql"}, {"databases", databases}}, 7,
                                             "backup.backup", direction, "nobody");
        tempDir = source->getBasePath();
        // The restored files have to be in place before process(), which opens them for the
        // import.
        if (fill) fill(tempDir);
        bool ok = false;
        source->process([&](bool good, const std::list<std::string>& got) {
            ++reports;
            ok = good;
            files = got;
        });
        EXPECT_TRUE(runUntil([&] { return reports > 0; }, 60));
        // The condition is never true, so the loop simply runs on for 0.2 seconds. A second report
        // would arrive in that time and be counted below.
        runUntil([] { return false; }, 0.2);
        EXPECT_EQ(reports, 1);
        // The option files hold the password, so none may be left once the report is in, whether
        // the run succeeded or failed. The directory itself must still exist here, or the iterator
        // throws.
        for (const auto& e : std::filesystem::directory_iterator(tempDir))
            EXPECT_NE(e.path().extension(), ".ini") << e.path();
        return ok;
    }

    qvtest::MariaDbServer server;
    // Kept after runSource so that a test can still read getError() and the directory; the next
    // run replaces it.
    std::unique_ptr<MySQLDump> source;
    std::string tempDir;
    int reports = 0;
    std::list<std::string> files;
};

TEST_F(MySQLDumpPeer, DumpsInOrderAndRestoresIntoAnotherDatabaseOnly) {
    ASSERT_TRUE(runSource({entry("shop"), entry("blog")}, Resource::backup)) << source->getError();
    EXPECT_EQ(files, (std::list<std::string>{"shop.sql", "blog.sql"}));
    // The dump is read into memory here because cleanup() below removes the directory that holds
    // it.
    const std::string shopDump = readWhole(tempDir + "/shop.sql");
    EXPECT_NE(shopDump.find("INSERT INTO `items` VALUES"), std::string::npos) << shopDump;
    EXPECT_NE(shopDump.find("(2,'two; -- #x')"), std::string::npos);
    // The entry does not ask for create-db, so the dump must not create a database. The same text
    // can then be imported into shop_copy.
    EXPECT_EQ(shopDump.find("CREATE DATABASE"), std::string::npos);
    EXPECT_NE(readWhole(tempDir + "/blog.sql").find("(7,'hello')"), std::string::npos);
    source->cleanup();

    // The original changes after the backup; the restore goes elsewhere.
    ASSERT_EQ(server.sql("DELETE FROM shop.items WHERE id = 1;").exitCode, 0);
    // The file keeps the name of the dumped database, shop.sql, while the rows go to
    // target-database.
    json restore = entry("shop");
    restore["target-database"] = "shop_copy";
    ASSERT_TRUE(runSource(json::array({restore}), Resource::restore, [&](const std::string& dir) {
        std::ofstream(dir + "/shop.sql") << shopDump;
    })) << source->getError();
    EXPECT_EQ(files, std::list<std::string>{"shop.sql"});
    // Row 1 is back in the copy although it was deleted from shop after the dump, and shop still
    // has row 2 alone. Together they show that the import wrote to the target and left the
    // original as it was.
    EXPECT_EQ(server.value("SELECT GROUP_CONCAT(id, ':', name ORDER BY id) FROM shop_copy.items"),
              "1:one,2:two; -- #x");
    EXPECT_EQ(server.value("SELECT GROUP_CONCAT(id ORDER BY id) FROM shop.items"), "2");
    EXPECT_EQ(server.value("SELECT COUNT(*) FROM blog.posts"), "1");
}

TEST_F(MySQLDumpPeer, ToolFailuresCarryTheirStatusAndStderr) {
    qvtest::TempDir emptyBin;
    // The tools run as nobody, who must be able to search this directory. Otherwise the lookup
    // could end in "Permission denied" and not in the expected "No such file or directory".
    ASSERT_EQ(chmod(emptyBin.path().c_str(), 0755), 0);
    // A copy, because the setenv calls below may invalidate the pointer that getenv returned.
    const std::string oldPath = getenv("PATH");
    // This import goes into shop itself, where id 2 is already taken, so inserting (2, 'again')
    // breaks the primary key.
    json duplicate = entry("shop");
    duplicate["target-database"] = "shop";
    struct Case {
        const char* what;
        json databases;
        Resource::directions direction;
        std::string path;     // the daemon's PATH while it runs
        std::string sqlFile;  // restored before the import
        std::string error;    // the first line
        std::string stderrPart;
    };
    const Case cases[] = {
        {"wrong password",
         {entry("shop", "wrong"), entry("blog")},
         Resource::backup,
         oldPath,
         "",
         "mysqldump process returned with status code 2 (jobId: 7)",
         "Access denied for user 'shopper'"},
        {"no mysqldump",
         {entry("shop")},
         Resource::backup,
         emptyBin.path(),
         "",
         "mysqldump process returned with status code 71 (jobId: 7)",
         "mysqldump: No such file or directory"},
        {"duplicate row",
         {duplicate},
         Resource::restore,
         oldPath,
         "INSERT INTO items VALUES (2, 'again');\n",
         "mysql process returned with status code 1 (jobId: 7)",
         "Duplicate entry '2' for key 'PRIMARY'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // PATH belongs to the whole process, so it is changed for the run alone and put back
        // before the checks.
        setenv("PATH", c.path.c_str(), 1);
        bool ok = runSource(c.databases, c.direction, [&](const std::string& dir) {
            if (!c.sqlFile.empty()) std::ofstream(dir + "/shop.sql") << c.sqlFile;
        });
        setenv("PATH", oldPath.c_str(), 1);
        EXPECT_FALSE(ok);
        const std::string& error = source->getError();
        // rfind from position 0 tests for a prefix. The added newline requires the status line to
        // end there, with the tool's stderr after it.
        EXPECT_EQ(error.rfind(c.error + "\n", 0), 0u) << error;
        EXPECT_NE(error.find(c.stderrPart), std::string::npos) << error;
        // These are the first characters of kPassword, which must not show up in an error text.
        EXPECT_EQ(error.find("a\"b"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(tempDir + "/blog.sql"));  // the first failure ends it
    }
    // Still the two rows from SetUp: the refused insert added nothing.
    EXPECT_EQ(server.value("SELECT COUNT(*) FROM shop.items"), "2");
}

}  // namespace

TEST_F(MySQLDumpPeer, ARestoredDumpRunsNoClientCommands) {
    qvtest::TempDir markers;
    // Open to nobody, so that a command that did run could create its marker. Without this a
    // missing marker would prove nothing.
    ASSERT_EQ(chmod(markers.path().c_str(), 0777), 0);
    json restore = entry("shop");
    restore["target-database"] = "shop_copy";
    const std::string shellMarker = markers.path() + "/shell";
    const std::string teeMarker = markers.path() + "/tee";
    const char* const commands[] = {"\\! touch ", "system touch ", "tee "};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const std::string marker = std::string(command) == "tee " ? teeMarker : shellMarker;
        bool ok = runSource(json::array({restore}), Resource::restore, [&](const std::string& dir) {
            // The command stands on the first line and a valid statement on the second. The client
            // must stop at the first, so table t is not created either, which the count after the
            // loop confirms.
            std::ofstream(dir + "/shop.sql") << command << marker << "\nCREATE TABLE t (id INT);\n";
        });
        EXPECT_FALSE(ok);
        EXPECT_NE(source->getError().find("sandbox"), std::string::npos) << source->getError();
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    EXPECT_EQ(server.value("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'shop_copy'"),
              "0");
}

TEST_F(MySQLDumpPeer, AClientWithoutTheCommandFilterImportsNothing) {
    qvtest::TempDir bin;
    ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
    // An older client: the option is unknown, or taken without a trace.
    const std::pair<const char*, const char*> clients[] = {
        {"unknown", "#!/bin/sh\necho \"mysql: unknown option '--sandbox'\" >&2\nexit 7\n"},
        {"silent", "#!/bin/sh\necho 'sandbox FALSE'\nexit 0\n"},
    };
    json restore = entry("shop");
    restore["target-database"] = "shop_copy";
    // One client fails with status 7, the other exits with 0 but prints FALSE for the option. The
    // second shows that a zero exit status alone does not count as support.
    for (const auto& [what, script] : clients) {
        SCOPED_TRACE(what);
        const std::string program = bin.path() + "/" + what;
        std::ofstream(program) << script;
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        // The flag is static and outlives a source. It is cleared for each client so that an
        // earlier acceptance cannot stand in for the check.
        MySQLDump::setSandboxAccepted(false);
        reports = 0;
        // Built by hand and not through runSource, because importProgram has to be set between
        // construction and process().
        source = std::make_unique<MySQLDump>(json{{"type", "mysql"}, {"databases", json::array({restore})}},
                                             7, "backup.backup", Resource::restore, "nobody");
        source->importProgram = program;
        tempDir = source->getBasePath();
        std::ofstream(tempDir + "/shop.sql") << "CREATE TABLE t (id INT);\n";
        // Starts as true, so the check below passes only if the report itself says that the run
        // failed.
        bool ok = true;
        source->process([&](bool good, const std::list<std::string>&) {
            ++reports;
            ok = good;
        });
        ASSERT_TRUE(runUntil([&] { return reports > 0; }, 60));
        EXPECT_FALSE(ok);
        EXPECT_EQ(source->getError().rfind("The mysql client does not accept --sandbox", 0), 0u)
            << source->getError();
    }
    MySQLDump::setSandboxAccepted(false);
    EXPECT_EQ(server.value("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'shop_copy'"),
              "0");
}
