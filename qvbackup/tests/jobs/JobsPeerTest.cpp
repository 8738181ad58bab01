// The jobs end to end with the real restic and borg on local repositories,
// the Python QVCP peer as agent. They run in a private mount namespace with
// a fresh /run, so that the daemon's /run/qvbackup/ is theirs.
#include "BackupTestSupport.h"
#include "Util/EventWatcherTimer.h"
#include "channels/Restic.h"
#include "jobs/BackupJob.h"
#include "jobs/DeleteJob.h"
#include "jobs/InitJob.h"
#include "jobs/JobsTestSupport.h"
#include "jobs/RestoreJob.h"
#include "support/MariaDbServer.h"

#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

// Real tools start slowly while other suites' database servers set up: no
// peer test of this program fails on the version check's 10 s.
[[maybe_unused]] const bool patientVersionCheck = [] {
    Channels::Restic::versionCheckLimit = 60;
    return true;
}();

using backuptest::findByArgv0;
using backuptest::runCommand;

TEST(JobsPeer, InAPrivateMountNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* program : {"unshare", "mount", "restic", "borg", "tar", "mysqldump", "mysql"})
        QV_REQUIRE_PROGRAM(program);
    QV_REQUIRE_MARIADB();
    // The channels change the process's directory for their tools; an earlier
    // test may have left it in a directory that is gone.
    ASSERT_EQ(chdir("/"), 0);
    // A /tmp of their own too: the tests look for the scratch directories
    // their jobs leave there, and other suites' jobs run beside them. A
    // checkout under /tmp stays where it is.
    auto result =
        qvtest::runSelfUnder(qvtest::privateTmpfsWrapper({"/tmp"}), "JobsPeerInside.*", "QV_JOBS_MOUNTNS");
    QV_EXPECT_INNER_TESTS_PASSED(result, "mount namespace");
}

class JobsPeerInside : public backuptest::AgentFixture {
protected:
    void SetUp() override {
        if (!getenv("QV_JOBS_MOUNTNS")) GTEST_SKIP() << "runs inside JobsPeer.InAPrivateMountNamespace";
        auto mounted = qvtest::run({"mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"});
        ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
        ASSERT_EQ(mkdir("/run/qvbackup", 0777), 0);
        ASSERT_EQ(chmod("/run/qvbackup", 0777), 0);  // key files, as nobody
        // restic's caches per user, private to the namespace too.
        std::filesystem::create_directories("/var/cache/qvbackup");
        mounted = qvtest::run({"mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/var/cache/qvbackup"});
        ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
        AgentFixture::SetUp();
        Channels::Restic::resetVersionCheck();
        JobManagement::init();
        struct passwd* pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"store", "cache", "src", "src/sub", "dst", "bin"}) {
            std::filesystem::create_directory(dir.file(d));
            ASSERT_EQ(chown(dir.file(d).c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        std::ofstream(dir.file("src/a")) << "alpha\n";
        std::ofstream(dir.file("src/sub/b"), std::ios::binary) << randomBytes(300000, 1);
        std::ofstream(dir.file("src/skipped")) << "not selected\n";
        oldPath = getenv("PATH") ? getenv("PATH") : "";
    }
    void TearDown() override {
        if (!workerLoop) return;
        setenv("PATH", oldPath.c_str(), 1);
        backuptest::dropAllJobs();
        Channels::Restic::resetVersionCheck();
        AgentFixture::TearDown();
    }
    static std::string randomBytes(size_t size, unsigned seed) {
        std::mt19937 gen(seed);
        std::string out(size, '\0');
        for (char& c : out) c = char(gen());
        return out;
    }
    json request(const std::string& type, const std::string& name, const std::string& basepath) {
        return {{"cacheBaseDir", dir.file("cache")},
                {"storage",
                 {{"type", type},
                  {"protocol", "local"},
                  {"path", dir.file("store/" + type)},
                  {"password", "repo-pass"},
                  {"user", "nobody"},
                  {"name", name}}},
                {"target", {{"type", "files"}, {"basepath", basepath}, {"paths", {"a", "sub"}}}}};
    }
    // The answer and the one final status of a task.
    std::vector<json> statuses(const std::string& kind, uint32_t task, double limit = 120) {
        std::vector<json> out;
        auto ofTask = [&](const json& e) {
            return e.value("event", "") == "packet" && e.value("cmd", "") == "backup." + kind + ".status" &&
                   e.value("task", 0u) == task;
        };
        for (json p; !(p = peer->waitFor(workerLoop.get(), ofTask, limit)).is_null();) {
            out.push_back(p["json"]);
            if (!p["json"].value("running", false)) break;
        }
        json extra = peer->waitFor(workerLoop.get(), ofTask, 0.3);
        if (!extra.is_null()) out.push_back(extra["json"]);
        return out;
    }
    // Runs one command; its one final record, after at most one "running"
    // answer (a job that ends inside its start has none).
    json operate(const std::string& kind, uint32_t task, const json& req) {
        if (kind == "init") runCommand<Jobs::InitJob>(kind, task, req);
        if (kind == "backup") runCommand<Jobs::BackupJob>(kind, task, req);
        if (kind == "restore") runCommand<Jobs::RestoreJob>(kind, task, req);
        if (kind == "delete") runCommand<Jobs::DeleteJob>(kind, task, req);
        auto got = statuses(kind, task);
        EXPECT_TRUE(got.size() == 1 || (got.size() == 2 && got[0]["running"] == true))
            << kind << " " << json(got);
        if (got.empty() || got.size() > 2) return json();
        EXPECT_EQ(got.back()["running"], false) << kind;
        return got.back();
    }
    std::string sums(const std::string& tree) {
        return backuptest::runCommand("cd " + tree + " && find . -type f | sort | xargs sha256sum");
    }
    std::string restic(const std::string& args) {
        return backuptest::runCommand("RESTIC_PASSWORD=repo-pass RESTIC_CACHE_DIR=" + dir.file("rootcache") +
                                      " RESTIC_REPOSITORY=" + dir.file("store/restic") + " restic " + args);
    }
    // The sums of the selected part of src.
    std::string selectedSums() {
        std::filesystem::remove(dir.file("src/skipped"));
        std::string s = sums(dir.file("src"));
        std::ofstream(dir.file("src/skipped")) << "not selected\n";
        return s;
    }

    std::string oldPath;
};

TEST_F(JobsPeerInside, ResticInitBackupRestoreDelete) {
    EXPECT_EQ(operate("init", 1, request("restic", "", dir.file("src"))),
              (json{{"running", false}, {"success", true}, {"detail", "OK"}}));

    json backup = operate("backup", 2, request("restic", "daily", dir.file("src")));
    EXPECT_EQ(backup["success"], true) << backup;
    EXPECT_EQ(backup["detail"], "OK");
    EXPECT_EQ(backup["dataSize"], 6 + 300000);
    const std::string snapshot = backup.value("name", "");
    json snapshots = json::parse(restic("snapshots --json"));
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0]["short_id"], snapshot);

    json restore = operate("restore", 3, request("restic", snapshot, dir.file("dst")));
    EXPECT_EQ(restore, (json{{"running", false}, {"success", true}, {"detail", "OK"}}));
    EXPECT_EQ(sums(dir.file("dst")), selectedSums());

    EXPECT_EQ(operate("delete", 4, request("restic", snapshot, dir.file("src")))["success"], true);
    EXPECT_EQ(json::parse(restic("snapshots --json")), json::array());
    EXPECT_FALSE(JobManagement::hasActiveJobs());
}

TEST_F(JobsPeerInside, BorgInitBackupRestoreDelete) {
    EXPECT_EQ(operate("init", 1, request("borg", "", dir.file("src"))),
              (json{{"running", false}, {"success", true}, {"detail", "OK"}}));

    json backup = operate("backup", 2, request("borg", "daily", dir.file("src")));
    EXPECT_EQ(backup["success"], true) << backup;
    EXPECT_EQ(backup["detail"], "OK");
    EXPECT_EQ(backup["name"], "daily");
    // The size borg's statistics give, metadata included.
    EXPECT_GE(backup.value("dataSize", 0u), 6u + 300000u);
    EXPECT_LT(backup.value("dataSize", 0u), 6u + 300000u + 4096u);
    EXPECT_TRUE(backup.contains("archiveSize"));

    json restore = operate("restore", 3, request("borg", "daily", dir.file("dst")));
    EXPECT_EQ(restore, (json{{"running", false}, {"success", true}, {"detail", "OK"}}));
    EXPECT_EQ(sums(dir.file("dst")), selectedSums());

    EXPECT_EQ(operate("delete", 4, request("borg", "daily", dir.file("src")))["success"], true);
    std::string list =
        backuptest::runCommand("BORG_PASSPHRASE=repo-pass BORG_BASE_DIR=" + dir.file("rootbase") +
                               " borg list " + dir.file("store/borg"));
    EXPECT_EQ(list, "");
}

// restic killed in the middle of a backup: one final status with the
// signal, and the repository takes the next backup and restore.
TEST_F(JobsPeerInside, ResticKilledMidwayLeavesAUsableRepository) {
    ASSERT_EQ(operate("init", 1, request("restic", "", dir.file("src")))["success"], true);
    std::ofstream(dir.file("src/sub/large"), std::ios::binary) << randomBytes(4 << 20, 2);

    std::filesystem::copy_file(SLOW_RESTIC, dir.file("bin/restic"));
    setenv("PATH", (dir.file("bin") + ":" + oldPath).c_str(), 1);
    runCommand<Jobs::BackupJob>("backup", 2, request("restic", "daily", dir.file("src")));
    pid_t pid = -1;
    // Caught once it holds its lock on the repository.
    ASSERT_TRUE(runUntil([&] {
        pid = findByArgv0("restic backup 2");
        return pid > 0 && !std::filesystem::is_empty(dir.file("store/restic/locks"));
    }));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    auto got = statuses("backup", 2, 30);
    ASSERT_EQ(got.size(), 2u) << json(got);
    EXPECT_EQ(got[0], (json{{"running", true}, {"name", "daily"}}));
    EXPECT_EQ(got[1], (json{{"running", false},
                            {"success", false},
                            {"name", "daily"},
                            {"permanentError", false},
                            {"detail", "Restic process received signal 9 and exited (jobId: 2)"}}));
    EXPECT_LT(findByArgv0("restic backup 2"), 0);
    setenv("PATH", oldPath.c_str(), 1);

    json backup = operate("backup", 3, request("restic", "daily", dir.file("src")));
    ASSERT_EQ(backup["success"], true) << backup;
    json restore = operate("restore", 4, request("restic", backup.value("name", ""), dir.file("dst")));
    EXPECT_EQ(restore["success"], true) << restore;
    EXPECT_EQ(sums(dir.file("dst")), selectedSums());
    // The killed run's lock stays behind; restic itself lifts it as stale
    // (its process is gone), after which the repository checks clean.
    auto tool = [&](const char* command) {
        return qvtest::run({"env", "RESTIC_PASSWORD=repo-pass",
                            "RESTIC_REPOSITORY=" + dir.file("store/restic"), "restic", "--no-cache",
                            command});
    };
    auto unlock = tool("unlock");
    EXPECT_EQ(unlock.exitCode, 0) << unlock.out << unlock.err;
    auto check = tool("check");
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

// The system account the MySQL tools run as, added to this namespace's
// account files; its id is unique to the test. /etc gets a private upper
// layer (on the private /run): a bind mount of the file alone would be lost
// when the host replaces its /etc/passwd.
uid_t addQuelvaneAccount() {
    if (struct passwd* known = getpwnam("quelvane")) return known->pw_uid;  // an earlier test's
    uid_t id = 64990;
    while (getpwuid(id) != nullptr) ++id;
    for (const char* d : {"/run/etc", "/run/etc/upper", "/run/etc/work"})
        if (mkdir(d, 0755) != 0) return uid_t(-1);
    if (mount("overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=/run/etc/upper,workdir=/run/etc/work") != 0)
        return uid_t(-1);
    const std::string n = std::to_string(id);
    std::ofstream(std::string("/etc/passwd"), std::ios::app)
        << "quelvane:x:" << n << ":" << n << "::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(std::string("/etc/group"), std::ios::app) << "quelvane:x:" << n << ":\n";
    return id;
}

// Databases dumped into a restic repository and into a tar archive, and
// imported from there into another database; tools and storage run under the
// default system account, and restic also as root.
TEST_F(JobsPeerInside, MySqlDatabasesThroughResticAndTar) {
    const uid_t quelvane = addQuelvaneAccount();
    ASSERT_NE(quelvane, uid_t(-1)) << strerror(errno);
    ASSERT_EQ(mkdir("/run/mysqld", 0755), 0);
    qvtest::MariaDbServer server;
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(chmod(std::filesystem::path(server.socket()).parent_path().c_str(), 0711), 0);
    std::filesystem::create_symlink(server.socket(), "/run/mysqld/mysqld.sock");
    auto made = server.sql(
        "CREATE DATABASE shop; CREATE DATABASE shop_copy;\n"
        "CREATE TABLE shop.items (id INT PRIMARY KEY, name VARCHAR(32));\n"
        "CREATE USER 'shopper'@'localhost' IDENTIFIED BY 'shop-pass';\n"
        "GRANT ALL ON *.* TO 'shopper'@'localhost';\n");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(chown(dir.file("store").c_str(), quelvane, quelvane), 0);

    uint32_t task = 1;
    // Root's restic as well: the dump directory the daemon made in the
    // shared /tmp is pinned as its base.
    for (const auto& [type, account] : {std::pair<std::string, std::string>{"restic", "quelvane"},
                                        {"tar", "quelvane"},
                                        {"restic", "root"}}) {
        SCOPED_TRACE(type + " as " + account);
        auto mysqlRequest = [&](const std::string& name, json entry) {
            json r = request(type, name, "");
            r["storage"]["user"] = account;
            // Not below the shared /tmp, which the pin covers.
            if (account == "root") r["storage"]["path"] = "/run/store-" + type + "-root";
            r["storage"]["compress"] = true;
            r["target"] = {{"type", "mysql"}, {"databases", json::array({entry})}};
            return r;
        };
        ASSERT_EQ(server
                      .sql("DELETE FROM shop.items; INSERT INTO shop.items VALUES (1, 'one'), (2, 'two');\n"
                           "DROP TABLE IF EXISTS shop_copy.items;")
                      .exitCode,
                  0);
        json entry = {{"database", "shop"}, {"user", "shopper"}, {"password", "shop-pass"}};
        json init = operate("init", task++, mysqlRequest("", entry));
        ASSERT_EQ(init["success"], true) << init;
        json backup = operate("backup", task++, mysqlRequest("nightly", entry));
        ASSERT_EQ(backup["success"], true) << backup;
        ASSERT_EQ(server.sql("UPDATE shop.items SET name = 'changed'").exitCode, 0);

        entry["target-database"] = "shop_copy";
        json restore = operate("restore", task++, mysqlRequest(backup.value("name", ""), entry));
        EXPECT_EQ(restore, (json{{"running", false}, {"success", true}, {"detail", "OK"}}));
        EXPECT_EQ(server.value("SELECT GROUP_CONCAT(name ORDER BY id) FROM shop_copy.items"), "one,two");
        EXPECT_EQ(server.value("SELECT GROUP_CONCAT(name ORDER BY id) FROM shop.items"), "changed,changed");

        // The import refused: the source's failure, never permanent.
        entry["password"] = "wrong";
        json refused = operate("restore", task++, mysqlRequest(backup.value("name", ""), entry));
        EXPECT_EQ(refused["success"], false);
        EXPECT_FALSE(refused.contains("permanentError")) << refused;
        EXPECT_NE(refused.value("detail", "").find("Access denied"), std::string::npos) << refused;

        // Both scratch directories are gone once the jobs have ended.
        ASSERT_TRUE(runUntil([] { return JobManagement::finishedJobs.empty(); }));
        for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
            struct stat st {};
            if (e.path().filename().string().rfind("qvbackup.", 0) == 0 &&
                lstat(e.path().c_str(), &st) == 0) {
                EXPECT_NE(st.st_uid, quelvane) << e.path();
            }
        }
    }
}

// A tar archive with its file list in a local directory, all under the
// default system account.
TEST_F(JobsPeerInside, TarLocalInitBackupRestoreDelete) {
    const uid_t quelvane = addQuelvaneAccount();
    ASSERT_NE(quelvane, uid_t(-1)) << strerror(errno);
    for (const char* d : {"store", "dst"}) ASSERT_EQ(chown(dir.file(d).c_str(), quelvane, quelvane), 0);
    auto tarRequest = [&](const std::string& name, const std::string& basepath) {
        json r = request("tar", name, basepath);
        r["storage"]["user"] = "quelvane";
        r["storage"]["compress"] = true;
        return r;
    };
    EXPECT_EQ(operate("init", 1, tarRequest("", dir.file("src"))),
              (json{{"running", false}, {"success", true}, {"detail", "OK"}}));
    json backup = operate("backup", 2, tarRequest("daily", dir.file("src")));
    EXPECT_EQ(backup["success"], true) << backup;
    EXPECT_EQ(backup["name"], "daily.tar.gz");
    EXPECT_EQ(backup["archiveSize"], std::filesystem::file_size(dir.file("store/tar/daily.tar.gz")));
    EXPECT_TRUE(backup.contains("dataSize"));
    EXPECT_NE(qvtest::readFile(dir.file("store/tar/daily.tar.gz.filelist")).find("sub/b"), std::string::npos);

    json restore = operate("restore", 3, tarRequest("daily.tar.gz", dir.file("dst")));
    EXPECT_EQ(restore, (json{{"running", false}, {"success", true}, {"detail", "OK"}}));
    EXPECT_EQ(sums(dir.file("dst")), selectedSums());

    EXPECT_EQ(operate("delete", 4, tarRequest("daily.tar.gz", dir.file("src")))["success"], true);
    EXPECT_FALSE(std::filesystem::exists(dir.file("store/tar/daily.tar.gz")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("store/tar/daily.tar.gz.filelist")));
}

// borg and tar killed in the middle of a backup of about 200 MiB: one final
// status with the signal; the next backup and restore work, borg's
// repository checks clean and tar leaves no partial archive behind.
TEST_F(JobsPeerInside, BorgAndTarKilledMidway) {
    backuptest::runCommand("head -c 200M /dev/urandom > " + dir.file("src/sub/large"));
    struct Case {
        std::string type, argv0, detail, archive;
    };
    // borg runs as a script: the interpreter's argv[0] replaces the one set.
    const Case cases[] = {
        {"borg", dir.file("store/borg") + "::daily", "Borg process received signal 9 and exited (jobId: 2)",
         ""},
        {"tar", "tar Backup 2", "Tar Process received signal 9 and exited", "store/tar/daily.tar.gz"},
    };
    // tar runs under the default system account.
    const uid_t quelvane = addQuelvaneAccount();
    ASSERT_NE(quelvane, uid_t(-1)) << strerror(errno);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const uid_t owner = c.type == "tar" ? quelvane : getpwnam("nobody")->pw_uid;
        auto request = [&](const std::string& type, const std::string& name, const std::string& basepath) {
            json r = JobsPeerInside::request(type, name, basepath);
            if (type == "tar") {
                r["storage"]["user"] = "quelvane";
                r["storage"]["compress"] = true;
            }
            return r;
        };
        ASSERT_EQ(chown(dir.file("store").c_str(), owner, owner), 0);
        json init = operate("init", 1, request(c.type, "", dir.file("src")));
        ASSERT_EQ(init["success"], true) << init;
        runCommand<Jobs::BackupJob>("backup", 2, request(c.type, "daily", dir.file("src")));
        pid_t pid = -1;
        // Caught once it holds the repository's lock or has written to the
        // archive; the tools write nothing meanwhile, so the loop is woken.
        std::unique_ptr<EventWatcherTimer> tick(workerLoop->watchTimer(
            0.01, [](int) {}, true));
        ASSERT_TRUE(runUntil(
            [&] {
                pid = findByArgv0(c.argv0, c.type == "borg");
                std::error_code ec;
                return pid > 0 &&
                       (c.type == "borg" ? std::filesystem::exists(dir.file("store/borg/lock.exclusive"))
                                         : std::filesystem::file_size(dir.file(c.archive), ec) > 0);
            },
            60));
        tick.reset();
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        auto got = statuses("backup", 2, 30);
        ASSERT_EQ(got.size(), 2u) << json(got);
        EXPECT_EQ(got[0]["running"], true);
        EXPECT_EQ(got[1]["running"], false);
        EXPECT_EQ(got[1]["success"], false);
        EXPECT_EQ(got[1].value("detail", "").rfind(c.detail, 0), 0u) << got[1];
        EXPECT_LT(findByArgv0(c.argv0, c.type == "borg"), 0);
        if (c.type == "tar") {
            EXPECT_FALSE(std::filesystem::exists(dir.file(c.archive)));
            EXPECT_FALSE(std::filesystem::exists(dir.file(c.archive + ".filelist")));
        }

        json backup = operate("backup", 3, request(c.type, "daily", dir.file("src")));
        ASSERT_EQ(backup["success"], true) << backup;
        std::filesystem::remove_all(dir.file("dst"));
        std::filesystem::create_directory(dir.file("dst"));
        ASSERT_EQ(chown(dir.file("dst").c_str(), owner, owner), 0);
        json restore = operate("restore", 4, request(c.type, backup.value("name", ""), dir.file("dst")));
        EXPECT_EQ(restore["success"], true) << restore;
        EXPECT_EQ(sums(dir.file("dst")), selectedSums());
        if (c.type == "borg") {
            auto check =
                qvtest::run({"env", "BORG_PASSPHRASE=repo-pass", "BORG_BASE_DIR=" + dir.file("rootbase"),
                             "borg", "check", dir.file("store/borg")});
            EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        }
    }
}

}  // namespace
