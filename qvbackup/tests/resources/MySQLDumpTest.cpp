// The MySQL source against stand-ins for mysqldump and mysql that record how
// they were started, and what the option file held while they ran.
#include "channels/FakeToolFixture.h"
#include "resources/MySQLDump.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using Resources::MySQLDump;
using Resources::Resource;

const char* const kTrickyPassword = "p\"w\\ #'x";

// Runs the source with one recording program under both tool names. A test calls make(), puts
// restored files into tempDir if it imports, then start() and settle(), and compares calls() and
// reports with what it expects.
class MySQLDumpFake : public backuptest::FakeToolFixture {
protected:
    MySQLDumpFake() : FakeToolFixture("mysqldump") {}
    void SetUp() override {
        FakeToolFixture::SetUp();
        std::filesystem::copy_file(FAKE_RESTIC, dir.file("bin/mysql"));
        // The stand-in knows no options; the real client's check is a peer test.
        MySQLDump::setSandboxAccepted(true);
        nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
    }
    void TearDown() override {
        // The source is destroyed while the base fixture is still up. The sandbox flag is static,
        // so it is set back for tests that run later in the same process.
        source.reset();
        MySQLDump::setSandboxAccepted(false);
        FakeToolFixture::TearDown();
    }
    // Replaces any earlier source, so the returned reference holds until the next make() or
    // source.reset(). Nothing runs yet, which leaves room to write files or change runTimeout
    // before start().
    MySQLDump& make(const json& databases, Resource::directions direction = Resource::backup) {
        source = std::make_unique<MySQLDump>(
            json{{"type", "mysql"}, {"databases", databases}}, 7,
            direction == Resource::backup ? "backup.backup" : "backup.restore", direction, "nobody");
        tempDir = source->getBasePath();
        return *source;
    }
    void start() {
        // The error text is copied at the moment of the report, so a test can tell whether it
        // changed afterwards. reportedFiles holds the list of the latest report.
        source->process([this](bool ok, const std::list<std::string>& files) {
            reports.push_back({ok, std::nullopt, source->getError()});
            reportedFiles = files;
        });
    }
    bool exists(const std::string& name) { return access((tempDir + "/" + name).c_str(), F_OK) == 0; }

    struct passwd* nobody = nullptr;
    std::unique_ptr<MySQLDump> source;
    std::string tempDir;
    std::list<std::string> reportedFiles;
};

TEST_F(MySQLDumpFake, DumpsEachDatabaseAsTheToolAccount) {
    make({{{"database", "shop"},
           {"user", "shopuser"},
           {"password", kTrickyPassword},
           {"host", "db.test"},
           {"create-db", true}},
          {{"database", "blog"}, {"user", "u#2"}, {"password", "pw_2"}, {"create-db", false}}});
    // The directory already has its owner and mode before any tool starts. The tools run as nobody
    // and must write there, while 0700 keeps other accounts away from the dumps.
    struct stat st {};
    ASSERT_EQ(stat(tempDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);

    start();
    EXPECT_TRUE(reports.empty());  // from the loop, once the tools have run
    settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].ok) << reports[0].error;
    EXPECT_EQ(reportedFiles, (std::list<std::string>{"shop.sql", "blog.sql"}));

    std::vector<json> got = calls();
    ASSERT_EQ(got.size(), 2u);
    // optionText is compared as a whole, so the order of the lines, the quoting and the default
    // host count too.
    struct Want {
        const char* db;
        bool createDb;
        std::string optionText;
    };
    const Want want[] = {
        {"shop", true, "[mysqldump]\nuser=\"shopuser\"\npassword=\"p\\\"w\\\\ #'x\"\nhost=\"db.test\"\n"},
        {"blog", false, "[mysqldump]\nuser=\"u#2\"\npassword=\"pw_2\"\nhost=\"localhost\"\n"},
    };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(want[i].db);
        const json& run = got[i];
        const std::string db = want[i].db;
        std::vector<std::string> argv = run["argv"];
        // Program name, option file, result file and database make four words. Without create-db,
        // --no_create_db is added before the database, which makes five.
        ASSERT_EQ(argv.size(), want[i].createDb ? 4u : 5u);
        EXPECT_EQ(argv[0], "mysqldump 7");
        // The MySQL tools accept --defaults-extra-file only as the first option, so its position
        // is checked and not just its presence.
        EXPECT_EQ(argv[1], "--defaults-extra-file=" + tempDir + "/" + db + "-dump.ini");
        // mysqldump writes through the descriptor it was given.
        const std::string resultPrefix = "--result-file=/proc/self/fd/";
        ASSERT_EQ(argv[2].rfind(resultPrefix, 0), 0u);
        // The number after the prefix is the key into the recorded descriptors: for
        // /proc/self/fd/5, entry "5" must lead to the .sql file of this database.
        EXPECT_EQ(run["fds"][argv[2].substr(resultPrefix.size())], tempDir + "/" + db + ".sql");
        if (!want[i].createDb) {
            EXPECT_EQ(argv[3], "--no_create_db");
        }
        EXPECT_EQ(argv.back(), db);
        // The tool gets this one variable and nothing of the test's own environment. The C locale
        // keeps its messages untranslated.
        EXPECT_EQ(run["env"], json{"LC_ALL=C"});
        EXPECT_EQ(run["uid"], backuptest::idLine("Uid:", nobody->pw_uid));
        EXPECT_EQ(run["cwd"], tempDir);
        EXPECT_EQ(run["optionFile"]["text"], want[i].optionText);
        EXPECT_EQ(run["optionFile"]["mode"], 0600);
        EXPECT_EQ(run["optionFile"]["uid"], nobody->pw_uid);
        // A command line can be read by other users through /proc, so the password may travel in
        // the option file only.
        for (const std::string& a : argv) EXPECT_EQ(a.find("pw_2"), std::string::npos);
        // Only while its tool ran.
        EXPECT_FALSE(exists(db + "-dump.ini"));
        ASSERT_EQ(stat((tempDir + "/" + db + ".sql").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, nobody->pw_uid);
    }
    EXPECT_TRUE(source->getPaths().empty());
    EXPECT_TRUE(log.contains("INFO Starting MySQLdump"));
    EXPECT_TRUE(log.contains("INFO Dumping database shop"));
    for (const std::string& line : log.got) EXPECT_EQ(line.find("pw_2"), std::string::npos) << line;

    source->cleanup();
    EXPECT_NE(access(tempDir.c_str(), F_OK), 0);
    // A second cleanup finds the directory gone and must pass without an error.
    source->cleanup();
}

TEST_F(MySQLDumpFake, ImportsIntoTheTargetDatabaseFromTheRestoredFile) {
    make({{{"database", "shop"},
           {"user", "u"},
           {"password", kTrickyPassword},
           {"target-database", "shop_copy"}}},
         Resource::restore);
    // Stands for the file that a restore has put back. It is named after database, not after
    // target-database.
    std::ofstream(tempDir + "/shop.sql") << "SELECT 1;\n";
    start();
    settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].ok) << reports[0].error;
    EXPECT_EQ(reportedFiles, std::list<std::string>{"shop.sql"});
    std::vector<json> got = calls();
    ASSERT_EQ(got.size(), 1u);
    // The recorded first word is "mysqldump 7" for an import too. The import shows in its option
    // file, in --sandbox and in the target database as the last word.
    EXPECT_EQ(got[0]["argv"], (json{"mysqldump 7", "--defaults-extra-file=" + tempDir + "/shop-import.ini",
                                    "--sandbox", "shop_copy"}));
    // The client reads the dump from standard input, which is opened on the restored file.
    EXPECT_EQ(got[0]["fds"]["0"], tempDir + "/shop.sql");
    EXPECT_EQ(
        got[0]["optionFile"]["text"],
        "[client]\nuser=\"u\"\npassword=\"p\\\"w\\\\ #'x\"\nhost=\"localhost\"\ndatabase=\"shop_copy\"\n");
    EXPECT_EQ(got[0]["env"], json{"LC_ALL=C"});
    EXPECT_FALSE(exists("shop-import.ini"));
    EXPECT_TRUE(log.contains("INFO Starting MySQL import"));
}

// Every failure ends the processing with one report; what was not handled
// yet stays so, and no option file stays behind.
TEST_F(MySQLDumpFake, FailuresReportOnce) {
    // Both entries carry a target so that the same list serves dumps and imports.
    const json two = {{{"database", "shop"}, {"user", "u"}, {"password", "p"}, {"target-database", "t"}},
                      {{"database", "blog"}, {"user", "u"}, {"password", "p"}, {"target-database", "t"}}};
    struct Case {
        const char* what;
        Resource::directions direction;
        json databases;
        json behaviour;
        std::vector<std::string> sqlFiles;  // restored before the import
        std::string error;                  // the start of it
        // How many times a tool was started. It is 1 in each case: either the first tool fails, or
        // the second database fails before its tool starts.
        size_t runs;
    };
    // In "same database twice" the first dump creates shop.sql and the second finds the name
    // taken. In "second file not restored" shop is imported, then blog.sql is missing. Both need a
    // first run that succeeds, hence the empty behaviour.
    const Case cases[] = {
        {"dump exit 2",
         Resource::backup,
         two,
         {{"exit", 2}, {"err", "Got error: 1045\n"}},
         {},
         "mysqldump process returned with status code 2 (jobId: 7)\nGot error: 1045\n",
         1},
        {"import exit 1",
         Resource::restore,
         two,
         {{"exit", 1}},
         {"shop.sql", "blog.sql"},
         "mysql process returned with status code 1 (jobId: 7)",
         1},
        {"same database twice",
         Resource::backup,
         json{two[0], two[0]},
         json::object(),
         {},
         "Failed to create sql-dump file (TMP/shop.sql): File exists",
         1},
        {"second file not restored",
         Resource::restore,
         two,
         json::object(),
         {"shop.sql"},
         "Failed to create sql-dump file (TMP/blog.sql): No such file or directory",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Recorded calls and reports would otherwise add up over the cases and spoil the counts of
        // one.
        resetCalls();
        reports.clear();
        fake(c.behaviour);
        make(c.databases, c.direction);
        for (const std::string& f : c.sqlFiles) std::ofstream(tempDir + "/" + f) << "\n";
        start();
        settle();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].ok);
        // Holds even where shop was handled before the failure: a failed run names no files at
        // all.
        EXPECT_TRUE(reportedFiles.empty());
        std::string error = c.error;
        // The directory is known only after make(), so the table writes TMP in its place. Cases
        // without it are compared as they stand.
        if (size_t at = error.find("TMP"); at != std::string::npos) error.replace(at, 3, tempDir);
        EXPECT_NE(reports[0].error.find(error), std::string::npos) << reports[0].error;
        EXPECT_EQ(calls().size(), c.runs);
        for (const char* ini : {"shop-dump.ini", "blog-dump.ini", "shop-import.ini", "blog-import.ini"})
            EXPECT_FALSE(exists(ini)) << ini;
        source.reset();
        EXPECT_NE(access(tempDir.c_str(), F_OK), 0);  // removed with the source
    }
}

TEST_F(MySQLDumpFake, TimeOutReportsOnceAndTheKilledToolsExitIsDropped) {
    // The tool would sleep for 5 seconds and the limit is 0.5, so the time-out comes first.
    fake({{"sleep", 5}});
    make({{{"database", "shop"}, {"user", "u"}, {"password", "p"}}});
    source->runTimeout = 0.5;
    start();
    // Waits for the report alone. It does not wait for the killed tool to be reaped, so the option
    // file may still be there at this point.
    ASSERT_TRUE(runUntil([&] { return !reports.empty(); }, qvtest::kReadyWait));
    EXPECT_EQ(reports[0].error, "Process timed out");
    // The killed tool's exit still removes the option file, and reports nothing.
    ASSERT_TRUE(runUntil([&] { return !exists("shop-dump.ini"); }, qvtest::kReadyWait));
    // Keeps the loop running for 0.2 seconds, time for a wrong second report to arrive. The exit
    // by signal 9 must neither add one nor replace the first error.
    runUntil([] { return false; }, 0.2);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(source->getError(), "Process timed out");
    EXPECT_TRUE(log.contains("ERR mysqldump process received signal 9 and exited (jobId: 7)"));
    EXPECT_TRUE(log.contains("DEBUG [7] mysql: later report dropped (ok: 0)"));
}

TEST_F(MySQLDumpFake, NothingToDoReportsAtOnce) {
    make(json::array());
    start();
    // There was no settle(): with an empty list the report comes from within process() itself,
    // unlike a run that starts tools.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].ok);
    EXPECT_TRUE(reportedFiles.empty());
    EXPECT_TRUE(calls().empty());
}

TEST(MySQLDumpConfig, BadConfigurationsAreRefusedBeforeAnythingStarts) {
    const json good = {{"database", "shop"}, {"user", "u"}, {"password", "secret-pw"}};
    // Puts a valid entry before the changed one, so the expected messages name entry 2. This shows
    // that the later entries are checked as well and that the count starts at 1.
    auto with = [&](const char* key, const json& value) {
        json e = good;
        e[key] = value;
        return json{{"databases", {good, e}}};
    };
    struct Case {
        json config;
        const char* error;
    };
    const Case cases[] = {
        {json::object(), "Config is missing 'databases' or 'databases' is not an array"},
        {{{"databases", "shop"}}, "Config is missing 'databases' or 'databases' is not an array"},
        {{{"databases", {good, {{"database", "b"}, {"password", "p"}}}}},
         "Entry 2 of databases is invalid: Invalid JSON missing: '/user'"},
        {{{"databases", {"shop"}}},
         "Entry 1 of databases is invalid: Invalid JSON missing: '/database', '/password', '/user'"},
        {with("database", "a/../b"), "Entry 2 of databases is invalid: 'database' is not a plain name"},
        {with("database", ".."), "Entry 2 of databases is invalid: 'database' is not a plain name"},
        {with("database", "-x"), "Entry 2 of databases is invalid: 'database' is not a plain name"},
        {with("database", ""), "Entry 2 of databases is invalid: 'database' is not a plain name"},
        {with("database", "a\nb"), "Entry 2 of databases is invalid: 'database' is not a plain name"},
        {with("password", "secret-pw\n[client]"),
         "Entry 2 of databases is invalid: 'password' holds CR, LF or NUL"},
        {with("user", "u\r"), "Entry 2 of databases is invalid: 'user' holds CR, LF or NUL"},
        {with("host", std::string("h\0x", 3)), "Entry 2 of databases is invalid: 'host' holds CR, LF or NUL"},
        {with("target-database", "t\ndatabase=x"),
         "Entry 2 of databases is invalid: 'target-database' holds CR, LF or NUL"},
        {with("target-database", "--execute=x"),
         "Entry 2 of databases is invalid: 'target-database' starts with '-'"},
    };
    for (const Case& c : cases) {
        try {
            // The constructor itself must throw; reaching the next line means that a bad
            // configuration was accepted.
            MySQLDump d(c.config, 7, "backup.backup", Resource::backup, "nobody");
            ADD_FAILURE() << c.config;
        } catch (const std::runtime_error& e) {
            // The whole text is compared. It names the key at fault but not its value, so a
            // refused password does not reach the message.
            EXPECT_STREQ(e.what(), c.error) << c.config;
        }
    }
    // An unknown account is refused at construction too, even with no database to handle.
    EXPECT_THROW(
        MySQLDump({{"databases", json::array()}}, 7, "backup.backup", Resource::backup, "no-such-user-qv"),
        std::runtime_error);
}

// A FIFO as the restored dump would block the single-threaded worker: it
// fails at once, leaving no option file.
TEST_F(MySQLDumpFake, RestoredFifoFailsAtOnce) {
    make({{{"database", "shop"}, {"user", "u"}, {"password", "p"}, {"target-database", "shop"}}},
         Resource::restore);
    // Opening a FIFO for reading waits until someone opens it for writing, and nobody does here.
    ASSERT_EQ(mkfifo((tempDir + "/shop.sql").c_str(), 0666), 0);
    // The error is taken from start() itself, without a turn of the loop: the first file is opened
    // within process().
    EXPECT_EQ(qvtest::errorText([&] { start(); }),
              "Failed to create sql-dump file (" + tempDir + "/shop.sql): Not a regular file");
    EXPECT_FALSE(exists("shop-import.ini"));
    EXPECT_TRUE(calls().empty());
}

}  // namespace
