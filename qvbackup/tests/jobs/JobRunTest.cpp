// The four jobs with a stand-in restic, the Python QVCP peer as agent.
#include "Options.h"
#include "channels/FakeToolFixture.h"
#include "channels/Restic.h"
#include "guards/RestoreStaging.h"
#include "jobs/BackupJob.h"
#include "jobs/DeleteJob.h"
#include "jobs/InitJob.h"
#include "jobs/JobsTestSupport.h"
#include "jobs/RestoreJob.h"

#include <filesystem>
#include <fstream>

namespace {

using backuptest::runCommand;

class JobRun : public backuptest::FakeToolFixture {
protected:
    JobRun() : FakeToolFixture("restic") {}
    void SetUp() override {
        FakeToolFixture::SetUp();
        // Forgets what an earlier test learned about the version, so that a test's first restic
        // job begins with a version run. Tests that read calls()[1] as the real run count on this.
        Channels::Restic::resetVersionCheck();
        JobManagement::init();
        // The one file that the "paths" of request() name.
        std::ofstream(base() + "/a") << "alpha\n";
    }
    void TearDown() override {
        // Jobs go before the base fixture is torn down, since one left running still has its tool
        // and its watchers.
        backuptest::dropAllJobs();
        // The debug test can return early at a failed ASSERT, before its own reset, so the option
        // is cleared here too.
        Options::setDebug(false);
        Channels::Restic::resetVersionCheck();
        FakeToolFixture::TearDown();
    }
    // A valid request for the four job kinds. The two types are parameters so that a test can ask
    // for unsupported ones; other changes are made on the returned copy.
    json request(const std::string& storageType = "restic", const std::string& targetType = "files") {
        return {{"cacheBaseDir", dir.file("cache")},
                {"storage",
                 {{"type", storageType},
                  {"protocol", "local"},
                  {"path", "/srv/repo"},
                  {"password", "s3cret-repo"},
                  {"user", "root"},
                  {"name", "daily"}}},
                {"target", {{"type", targetType}, {"basepath", base()}, {"paths", {"a"}}}}};
    }
    // The answer and every status of one task, until the final one.
    std::vector<json> statuses(const std::string& kind, uint32_t task, double limit = 10) {
        std::vector<json> out;
        // Ends at the first record that is not running, or when a wait times out. The limit holds
        // for each packet and not for the whole loop, so a test with several packets may take
        // longer than it.
        for (;;) {
            json p = peer->waitFor(
                workerLoop.get(),
                [&](const json& e) {
                    // The defaults let events without these keys pass by as no match instead of
                    // throwing.
                    return e.value("event", "") == "packet" &&
                           e.value("cmd", "") == "backup." + kind + ".status" && e.value("task", 0u) == task;
                },
                limit);
            if (p.is_null()) break;
            out.push_back(p["json"]);
            if (!p["json"].value("running", false)) break;
        }
        // A second final status would show up here.
        json extra = peer->waitFor(
            workerLoop.get(),
            [&](const json& e) { return e.value("event", "") == "packet" && e.value("task", 0u) == task; },
            0.3);
        // This wait matches any command of the task, so a stray packet of another kind is added
        // too and breaks the callers' checks on the size.
        if (!extra.is_null()) out.push_back(extra["json"]);
        return out;
    }
};

// The stdout line from which a backup takes its result: snapshot_id becomes the final status's
// "name", and total_bytes_processed its "dataSize" of 6.
const char* const summary = R"({"message_type":"summary","total_bytes_processed":6,"snapshot_id":"0f1e2d3c"})"
                            "\n";

TEST_F(JobRun, BackupRunsThenReportsOnce) {
    fake({{"out", summary}});
    runCommand<Jobs::BackupJob>("backup", 42, request());
    auto got = statuses("backup", 42);
    ASSERT_EQ(got.size(), 2u) << json(got);
    // The running answer bears the storage's name, "daily"; the final status has the snapshot's id
    // in the same key.
    EXPECT_EQ(got[0], (json{{"running", true}, {"name", "daily"}}));
    EXPECT_EQ(
        got[1],
        (json{
            {"running", false}, {"success", true}, {"detail", "OK"}, {"name", "0f1e2d3c"}, {"dataSize", 6}}));
    EXPECT_TRUE(log.contains("INFO [42] New BackupJob registered with id: 42"));
    EXPECT_TRUE(log.contains("INFO [42] Backup finished"));
    EXPECT_FALSE(JobManagement::hasActiveJobs());
    // The ended job has left the active list by now, but it is destroyed on a later turn of the
    // loop, so this has to be waited for.
    ASSERT_TRUE(runUntil([] { return JobManagement::finishedJobs.empty(); }));
}

TEST_F(JobRun, FailuresCarryTheChannelsText) {
    struct Case {
        const char* kind;
        json behaviour;
        json final;
    } cases[] = {
        // restic's judgement: a failed run may succeed when tried again.
        {"backup",
         {{"exit", 1}, {"err", "Fatal: wrong password\n"}},
         {{"running", false},
          {"success", false},
          {"name", "daily"},
          {"permanentError", false},
          {"detail", "Restic process returned with status code 1 (jobId: 5)\nFatal: wrong password\n"}}},
        // A failed restore never tells permanentError.
        {"restore",
         {{"exit", 1}, {"err", "Fatal: no snapshot\n"}},
         {{"running", false},
          {"success", false},
          {"detail", "Restic process returned with status code 1 (jobId: 5)\nFatal: no snapshot\n"}}},
        {"backup",
         {{"versionOut", "restic 0.9.4 compiled\n"}},
         {{"running", false},
          {"success", false},
          {"name", "daily"},
          {"permanentError", true},
          {"detail", "Unsupported Version found (0.9.4) min version required: 0.9.5"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.final.dump());
        // Without this the verdict on the version from an earlier case could stand, and the 0.9.4
        // of the last case would not be asked for.
        Channels::Restic::resetVersionCheck();
        fake(c.behaviour);
        if (std::string(c.kind) == "backup")
            runCommand<Jobs::BackupJob>("backup", 5, request());
        else
            runCommand<Jobs::RestoreJob>("restore", 5, request());
        auto got = statuses(c.kind, 5);
        // The refused version also gives two packets: it is learned from a run of the tool, and by
        // then the running answer has gone out.
        ASSERT_EQ(got.size(), 2u) << json(got);
        EXPECT_TRUE(got[0]["running"]);
        EXPECT_EQ(got[1], c.final);
    }
    // restic's own output stays inside the one log line.
    EXPECT_TRUE(
        log.contains("ERR [5] Restic process returned with status code 1 (jobId: 5)\\nFatal: no snapshot"));

    // The refused version stays known: the next backup ends inside start,
    // so its final status is the only packet.
    runCommand<Jobs::BackupJob>("backup", 9, request());
    // No reset comes before this run, unlike in the loop, so the 0.9.4 verdict of the last case
    // still holds.
    auto got = statuses("backup", 9);
    ASSERT_EQ(got.size(), 1u) << json(got);
    EXPECT_EQ(got[0]["permanentError"], true);
    EXPECT_EQ(got[0]["success"], false);
}

TEST_F(JobRun, RestoreRunsThenReportsOnce) {
    // The whole archive: the stand-in restores no file.
    json whole = request();
    whole["target"]["paths"] = json::array();
    runCommand<Jobs::RestoreJob>("restore", 8, whole);
    auto got = statuses("restore", 8);
    ASSERT_EQ(got.size(), 2u) << json(got);
    // Unlike a backup's, a restore's records carry no name.
    EXPECT_EQ(got[0], (json{{"running", true}}));
    EXPECT_EQ(got[1], (json{{"running", false}, {"success", true}, {"detail", "OK"}}));
    EXPECT_TRUE(log.contains("INFO [8] Restore finished"));
    auto c = calls();
    // An ASSERT, since c[1] is read next: the version run comes first because SetUp cleared the
    // check.
    ASSERT_EQ(c.size(), 2u);  // version, restore
    // root's restore runs in a private directory, then moves into the base.
    EXPECT_NE(c[1]["cwd"].get<std::string>().find("/.qvbackup-restore."), std::string::npos) << c[1]["cwd"];
}

// A failed root restore empties its staging directory while the job is
// still running: a worker that dies during the clean-up has sent no final
// status and leaves the job in its record for the next one to report.
TEST_F(JobRun, AFailedRestoreReportsOnlyAfterItsStagingIsGone) {
    fake({{"exit", 1}, {"err", "Fatal: restore failed"}});
    // Both flags are written by the hook below, which may be called for many clean-up steps; only
    // the first one is recorded.
    bool seen = false;
    bool activeDuringCleanup = false;
    RestoreStaging::cleanupStep = [&](int, const std::string&) {
        if (seen) return;
        seen = true;
        // Had the job reported first, it would already have left the active list and this would be
        // false. The && also keeps front() from being called on an empty list.
        activeDuringCleanup = JobManagement::hasActiveJobs() && JobManagement::getJobs().front()->isRunning();
    };
    runCommand<Jobs::RestoreJob>("restore", 8, request());
    auto got = statuses("restore", 8);
    // The hook holds references to this test's locals, so it is taken away before the ASSERT below
    // can leave the function.
    RestoreStaging::cleanupStep = nullptr;
    ASSERT_EQ(got.size(), 2u) << json(got);
    EXPECT_EQ(got[1]["success"], false);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(activeDuringCleanup);
}

// The storage's own refusal (restic's prepare) and a start that fails.
TEST_F(JobRun, RefusedAndFailedStarts) {
    json noPassword = request();
    noPassword["storage"]["password"] = "";
    runCommand<Jobs::BackupJob>("backup", 6, noPassword);
    // One packet only: the refusal comes before any running answer, and its record has neither a
    // name nor permanentError.
    EXPECT_EQ(
        statuses("backup", 6),
        (std::vector<json>{
            {{"running", false}, {"success", false}, {"detail", "Empty password not allowed for RESTIC"}}}));

    json missingBase = request();
    missingBase["target"]["basepath"] = dir.file("nowhere");
    runCommand<Jobs::RestoreJob>("restore", 7, missingBase);
    auto got = statuses("restore", 7);
    // Here the running answer went out before the missing directory ended the job, so the failure
    // is the second packet.
    ASSERT_EQ(got.size(), 2u) << json(got);
    EXPECT_EQ(got[1]["success"], false);
    EXPECT_NE(got[1]["detail"].get<std::string>().find("Failed to change to backupdirectory"),
              std::string::npos);
    EXPECT_FALSE(JobManagement::hasActiveJobs());
}

TEST_F(JobRun, BadRequests) {
    // All missing paths are told in one message, and a missing parent does not hide its children:
    // '/storage/type' is listed beside '/storage'. Init and delete ask for no target, so their
    // lists are shorter.
    const std::string missingAll =
        "Invalid JSON missing: '/cacheBaseDir', '/storage', '/target', '/storage/type', '/target/type'";
    // Both types are unsupported, so the message shows which of them is checked first.
    json both = request("ftp", "nfs");
    json storageOnly = request("ftp");
    json numberType = request();
    numberType["storage"]["type"] = 5;
    json numberCache = request();
    numberCache["cacheBaseDir"] = 5;
    // Two wrong values of different JSON types: cacheBaseDir is a number and the storage type an
    // array. The type named in the error therefore tells which was read first, "array" for init
    // and "number" for backup.
    json bothNumbers = numberCache;
    bothNumbers["storage"]["type"] = json::array();
    json noTargetType = request();
    noTargetType["target"].erase("type");
    // The JSON library's own text, which ends with the name of the type it found.
    const std::string typeError = "incompatible ReferenceType for get_ref, actual type is ";
    struct Case {
        const char* kind;
        json request;
        std::string detail;
    } cases[] = {
        {"backup", json::object(), missingAll},
        {"restore", json::object(), missingAll},
        {"init", json::object(), "Invalid JSON missing: '/cacheBaseDir', '/storage', '/storage/type'"},
        {"delete", {{"storage", json::object()}}, "Invalid JSON missing: '/cacheBaseDir', '/storage/type'"},
        {"backup", noTargetType, "Invalid JSON missing: '/target/type'"},
        // The target is looked at first.
        {"backup", both, "Unsupported target.type received!"},
        {"restore", both, "Unsupported target.type received!"},
        {"backup", storageOnly, "Unsupported storage.type received!"},
        // The source's own refusal.
        {"backup", request("restic", "mysql"),
         "Config is missing 'databases' or 'databases' is not an array"},
        {"restore", request("restic", "mysql"),
         "Config is missing 'databases' or 'databases' is not an array"},
        {"restore", storageOnly, "Unsupported storage.type received!"},
        {"init", storageOnly, "Unsupported storage.type received!"},
        {"delete", storageOnly, "Unsupported storage.type received!"},
        {"backup", numberType, typeError + "number"},
        {"init", numberType, typeError + "number"},
        // cacheBaseDir must be text for restic too.
        {"restore", numberCache, typeError + "number"},
        {"delete", numberCache, typeError + "number"},
        // init and delete read the storage type before cacheBaseDir.
        {"init", bothNumbers, typeError + "array"},
        {"backup", bothNumbers, typeError + "number"},
    };
    uint32_t task = 100;
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.request.dump());
        std::string kind = c.kind;
        if (kind == "backup") runCommand<Jobs::BackupJob>(kind, task, c.request);
        if (kind == "restore") runCommand<Jobs::RestoreJob>(kind, task, c.request);
        if (kind == "init") runCommand<Jobs::InitJob>(kind, task, c.request);
        if (kind == "delete") runCommand<Jobs::DeleteJob>(kind, task, c.request);
        auto got = statuses(kind, task);
        // Every bad request is answered by its final status alone, with no running answer before
        // it.
        ASSERT_EQ(got.size(), 1u) << json(got);
        EXPECT_EQ(got[0]["running"], false);
        EXPECT_EQ(got[0]["success"], false);
        std::string detail = got[0].value("detail", "");
        // Searched for and not compared, because the JSON library puts its exception's name and
        // number before the text.
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
        EXPECT_FALSE(JobManagement::hasActiveJobs());
        // A task id for each case, so that a late packet of one case cannot be taken for the next
        // one's.
        ++task;
    }
    EXPECT_TRUE(calls().empty());  // nothing ran
}

// In debug mode the request is logged with every secret masked, whatever
// shape "databases" has; the request itself still goes through.
TEST_F(JobRun, DebugCopyIsMaskedAndNeverFails) {
    Options::setDebug(true);
    // The "databases" given and what the log must show for it. An object keeps its other keys and
    // has its password masked, a plain value is masked whole whether text, number or boolean, and
    // a null inside the array becomes an object with just a masked password.
    struct Case {
        json databases;
        json masked;
    } cases[] = {
        {json(), json()},
        {json::array({{{"database", "shop"}, {"password", "db-secret-1"}}, "db-secret-2", 17, nullptr, true}),
         json::array({{{"database", "shop"}, {"password", "~~REDACTED~~"}},
                      "~~REDACTED~~",
                      "~~REDACTED~~",
                      {{"password", "~~REDACTED~~"}},
                      "~~REDACTED~~"})},
        {{{"shop", {{"password", "db-secret-3"}}}, {"blog", "db-secret-4"}},
         {{"shop", {{"password", "~~REDACTED~~"}}}, {"blog", "~~REDACTED~~"}}},
        {"db-secret-5", "~~REDACTED~~"},
    };
    uint32_t task = 60;
    for (auto& c : cases) {
        SCOPED_TRACE(c.databases.dump());
        log.got.clear();
        json r = request();
        r["storage"]["auth"] = {{"user", "u"}, {"key", "-----BEGIN KEY-----\nkey-secret\n"}};
        // The library's dump() throws on such bytes unless told to replace them, so this shows
        // that logging cannot fail the job.
        r["storage"]["comment"] = "caf\xff";  // not UTF-8: shown with a replacement character
        // A null case leaves the key out of the request. Reading it from the logged copy below
        // then gives null too, which equals the expected json().
        if (!c.databases.is_null()) r["target"]["databases"] = c.databases;
        fake({{"out", summary}});
        runCommand<Jobs::BackupJob>("backup", task, r);
        auto got = statuses("backup", task);
        ASSERT_EQ(got.size(), 2u) << json(got);
        EXPECT_EQ(got[1]["success"], true);

        const std::string prefix = "DEBUG [" + std::to_string(task) + "] config: ";
        json logged;
        for (auto& line : log.got) {
            // The key and the database passwords all contain "secret", so one search covers every
            // log line; the repository's password is spelled s3cret and is covered by its masked
            // field below.
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
            // rfind from position 0 tests for a prefix. Parsing the rest also shows that the
            // logged copy is complete JSON on one line; if no line matches, logged stays null and
            // the ASSERT below fails.
            if (line.rfind(prefix, 0) == 0) logged = json::parse(line.substr(prefix.size()));
        }
        ASSERT_TRUE(logged.is_object());
        EXPECT_EQ(logged["storage"]["auth"], "~~REDACTED~~");
        EXPECT_EQ(logged["storage"]["password"], "~~REDACTED~~");
        EXPECT_EQ(logged["target"]["databases"], c.masked);
        EXPECT_EQ(logged["target"]["paths"], json::array({"a"}));
        // The byte 0xff comes back as U+FFFD, which is ef bf bd in UTF-8.
        EXPECT_EQ(logged["storage"]["comment"], "caf\xef\xbf\xbd");
        ++task;
    }
    Options::setDebug(false);
    log.got.clear();
    runCommand<Jobs::BackupJob>("backup", task, request());
    // The records don't matter here; the call waits until the job has ended, so that the log is
    // complete when it is searched.
    statuses("backup", task);
    for (auto& line : log.got) EXPECT_EQ(line.find("config: "), std::string::npos) << line;
}

// Reports after the end count for nothing: one status per job.
TEST_F(JobRun, LaterReportsAreIgnored) {
    auto job = std::make_unique<Jobs::RestoreJob>(12, request());
    Jobs::RestoreJob* restore = job.get();
    // Listed by hand and not started: there is no running answer and no tool, and the test itself
    // makes the reports a channel would make.
    JobManagement::activeJobs.push_back(std::move(job));
    restore->restoreFinished(true, std::nullopt);
    restore->restoreFinished(false, true);
    restore->restoreFinished(true, std::nullopt);
    auto got = statuses("restore", 12);
    EXPECT_EQ(got, (std::vector<json>{{{"running", false}, {"success", true}, {"detail", "OK"}}}));
    // The log line is written once too, so the later reports stop before it and not only before
    // the packet.
    EXPECT_EQ(std::count(log.got.begin(), log.got.end(), "INFO [12] Restore finished"), 1);
    EXPECT_TRUE(calls().empty());
}

// The jobs still listed when the worker ends go with the lists: their tools
// are killed and nothing more is sent.
TEST_F(JobRun, DroppedWhileRunningKillsItsTool) {
    // Long enough that the tool is still running when its job is dropped.
    fake({{"sleep", 30}});
    runCommand<Jobs::BackupJob>("backup", 21, request());
    // A tool that never shows has failed its job: its statuses and runs say why.
    if (!runUntil([&] { return backuptest::findByArgv0("restic backup 21") > 0; }, qvtest::kReadyWait)) {
        std::string seen;
        for (const json& status : statuses("backup", 21, 1)) seen += status.dump() + "\n";
        for (const json& call : calls()) seen += "call " + call.dump() + "\n";
        FAIL() << "the tool did not start; the job's statuses and the tool's runs:\n" << seen;
    }
    backuptest::dropAllJobs();
    // The killed process takes a moment to vanish, so its absence is waited for; findByArgv0 is
    // negative when nothing matches.
    EXPECT_TRUE(
        runUntil([&] { return backuptest::findByArgv0("restic backup 21") < 0; }, qvtest::kReadyWait));
    // No final status is due, so statuses() ends by its limit of one second with the running
    // answer alone.
    auto got = statuses("backup", 21, 1);
    EXPECT_EQ(got, (std::vector<json>{{{"running", true}, {"name", "daily"}}}));
}

// A tool that writes tens of MB: the final status still goes out, its
// "detail" holds the start and the end of stderr, and of restic's stdout
// only the summary counts.
TEST_F(JobRun, FloodingToolsStillEndWithOneFinalStatus) {
    const int lines = 150000;  // about 30 MB each way
    fake({{"errLines", lines}, {"exit", 1}});
    runCommand<Jobs::BackupJob>("backup", 31, request());
    // Up to 60 seconds for each packet, as the whole flood has to be read before the job can end.
    auto got = statuses("backup", 31, 60);
    ASSERT_EQ(got.size(), 2u);
    const std::string detail = got[1]["detail"];
    EXPECT_LE(detail.size(), Jobs::Job::maxDetail);
    EXPECT_EQ(detail.rfind("Restic process returned with status code 1 (jobId: 31)\nline 0: ", 0), 0u)
        << detail.substr(0, 200);
    EXPECT_NE(detail.find(" more lines\n"), std::string::npos);
    EXPECT_EQ(detail.find("line " + std::to_string(lines - 1) + ":"), std::string::npos);

    // Both streams are flooded at once. A pipe holds little, so if either were no longer read the
    // tool would block while writing and no final status would come.
    fake({{"outLines", lines}, {"errLines", lines}, {"out", summary}});
    runCommand<Jobs::BackupJob>("backup", 32, request());
    got = statuses("backup", 32, 60);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]["success"], true);
    EXPECT_EQ(got[1]["name"], "0f1e2d3c");
    EXPECT_EQ(got[1]["dataSize"], 6);
    EXPECT_FALSE(JobManagement::hasActiveJobs());
}

// The request's priorities are taken into the range that only lowers them.
TEST_F(JobRun, NegativeNiceRunsAtTheDefaultPriority) {
    json r = request();
    // Both values are below their ranges. The run must show nice 0, and an ioprio of (2 << 13) | 4
    // = 16388: class 2 is best effort, and its level follows from nice 0 as (0 + 20) / 5 = 4.
    r["storage"]["nice"] = -15;
    r["storage"]["ionice"] = -3;
    fake({{"out", summary}});
    runCommand<Jobs::BackupJob>("backup", 51, r);
    auto got = statuses("backup", 51);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]["success"], true);
    auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1]["nice"], 0);
    EXPECT_EQ(c[1]["ioprio"], (2 << 13) | 4);  // best effort, nice 0's level

    json huge = request();
    // Far beyond any integer type, so it has to be refused before it is converted. The refusal
    // comes ahead of the running answer, hence the single packet below.
    huge["storage"]["port"] = 1e300;
    huge["storage"]["protocol"] = "ssh/sftp";
    huge["storage"]["host"] = "h.test";
    huge["storage"]["auth"] = {{"user", "u"}, {"password", "p"}};
    runCommand<Jobs::BackupJob>("backup", 52, huge);
    got = statuses("backup", 52);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["detail"], "Number out of range for 'port'");
}

}  // namespace
