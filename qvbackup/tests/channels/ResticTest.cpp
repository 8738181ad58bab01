// The restic channel against a stand-in restic that records its start.
#include "FakeToolFixture.h"
#include "channels/Restic.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using backuptest::idLine;
using backuptest::Report;

// Runs the restic channel against a fake restic that records its arguments, environment, ids and
// working directory, then compares these records and the channel's reports with expected values. A
// test calls make() to prepare a channel for one operation, calls the matching start method, lets
// settle() or runUntil() drive the asynchronous part, and then reads reports, calls() and log. The
// version verdict is static, so it outlives a channel, and whether a test resets it decides
// whether a version call comes before the run. The last test starts no process and checks the
// built command lines directly.
class ResticFake : public backuptest::FakeToolFixture {
protected:
    ResticFake() : FakeToolFixture("restic") {}
    // The verdict is cleared here because one left by an earlier test would skip the version call,
    // and tests that count calls would come out one short.
    void SetUp() override {
        FakeToolFixture::SetUp();
        Channels::Restic::resetVersionCheck();
    }
    // The channel goes first, while the fixture members its report callback writes to still exist.
    // The verdict is cleared again so that tests outside this fixture start without one.
    void TearDown() override {
        channel.reset();
        Channels::Restic::resetVersionCheck();
        FakeToolFixture::TearDown();
    }
    // Replaces the previous channel and runs the prepare step for the given kind; starting is left
    // to the caller. A prepare call may throw on a bad storage, and the new channel is then
    // already held in the member. The 7 and the kind return in expected texts such as "(command:
    // backup.backup, taskId: 7)".
    Channels::Restic& make(const json& storage, const std::string& kind = "backup") {
        channel = std::make_unique<Channels::Restic>(
            7, "backup." + kind, [this](bool ok, std::optional<bool> permanent) {
                // The error text is copied at the moment of the report, so it can still be
                // compared after the channel has been replaced. The callback reads it through the
                // member, which therefore has to hold the reporting channel.
                reports.push_back({ok, permanent, channel->getError()});
            });
        // Set before the prepare calls so that whatever the channel writes lands in the test's own
        // directory. The first two paths carry their closing slash; the cache base does not, and
        // the tests expect "/<uid>/" after it.
        channel->runDir = dir.file("run") + "/";
        channel->knownHostsDir = dir.file("known") + "/";
        channel->cacheBaseDir = dir.file("cache");
        if (kind == "init") channel->prepareInit(storage);
        if (kind == "backup") channel->prepareBackup(storage);
        if (kind == "restore") channel->prepareRestore(storage);
        if (kind == "delete") channel->prepareDelete(storage);
        return *channel;
    }

    // Owned here and not by the tests, since the report callback reaches the channel through this
    // member.
    std::unique_ptr<Channels::Restic> channel;
};

// The user picks the account restic runs under and with it the cache directory. The absolute path
// turns up in the expected repository as "//srv/repo", with one more slash in front.
json localStorage(const std::string& user = "root") {
    return {{"protocol", "local"},
            {"path", "/srv/repo"},
            {"password", "s3cret-repo"},
            {"user", user},
            {"name", "n1"}};
}

// Gives the text form in which the fake records user ids, so that a whole line can be compared.
std::string uidLine(uint32_t id) {
    return idLine("Uid:", id);
}

// Runs one full backup per kind of target and compares the whole start, order included. It needs
// root, since the version check is expected under uid 0 and most runs under nobody.
TEST_F(ResticFake, StartsRestic) {
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Only "b" is created. startBackup() is given "a" and "b", yet the expected arguments end in
    // "b" alone: a path that is not there is left out as long as another one remains.
    std::ofstream(base() + "/b") << "x";
    const std::string path = std::string(getenv("PATH"));
    const std::string known = dir.file("known") + "/known_hosts.";
    struct Case {
        const char* mode;
        json storage;
        std::vector<std::string> argvTail;  // after argv[0]; "<KEY>" stands for the key file
        std::vector<std::string> envTail;   // after PATH, LC_ALL, RESTIC_CACHE_DIR, RESTIC_PASSWORD
        // Selects the expected group too, and names the cache directory: uid 0 gives
        // ".../cache/0/".
        uint32_t uid;
    };
    // Holds both a key and an ssh password. The key wins: the expected command has '-i' and no
    // '--sshpass', and the environment has no QV_SSHPASS. The name contains slashes to test how
    // the key file is named.
    json key = {{"protocol", "ssh/sftp"},
                {"host", "h.test"},
                {"port", 2222},
                {"path", "/srv/repo"},
                {"password", "s3cret-repo"},
                {"user", "nobody"},
                {"name", "a/../b"},
                {"auth", {{"user", "u1"}, {"key", "KEYDATA"}, {"password", "s3cret-ssh"}}}};
    // Without a key the password is used, handed over in QV_SSHPASS with '--sshpass' in front of
    // ssh and public key login turned off.
    json pass = key;
    pass["auth"].erase("key");
    pass["port"] = 0;
    // ssh takes the address bare, the URL in brackets.
    json v6 = key;
    v6["host"] = "2001:db8::7";
    // Only the root case expects a TMPDIR, inside root's own cache directory. The environment is
    // compared exactly, so a TMPDIR appearing in one of the nobody cases would fail.
    const Case cases[] = {
        {"local root",
         localStorage(),
         {"--tag=n1", "--json", "backup", "--", "b"},
         {"RESTIC_REPOSITORY=//srv/repo", "TMPDIR=" + dir.file("cache") + "/0/"},
         0},
        {"local nobody",
         localStorage("nobody"),
         {"--tag=n1", "--json", "backup", "--", "b"},
         {"RESTIC_REPOSITORY=//srv/repo"},
         nobody->pw_uid},
        {"sftp key",
         key,
         {"--option=sftp.command='ssh' '-o' 'StrictHostKeyChecking=accept-new' '-o' "
          "'UserKnownHostsFile=" +
              known +
              "nobody' '-o' 'LogLevel=ERROR' '-o' 'ConnectTimeout=60' '-o' 'ServerAliveInterval=15' '-o' "
              "'ServerAliveCountMax=4' '-i' '<KEY>' 'u1@h.test' '-p' '2222' '-s' "
              "'sftp'",
          "--tag=a/../b", "--json", "backup", "--", "b"},
         {"RESTIC_REPOSITORY=sftp://u1@h.test:2222//srv/repo"},
         nobody->pw_uid},
        {"sftp key over IPv6",
         v6,
         {"--option=sftp.command='ssh' '-o' 'StrictHostKeyChecking=accept-new' '-o' "
          "'UserKnownHostsFile=" +
              known +
              "nobody' '-o' 'LogLevel=ERROR' '-o' 'ConnectTimeout=60' '-o' 'ServerAliveInterval=15' '-o' "
              "'ServerAliveCountMax=4' '-i' '<KEY>' 'u1@2001:db8::7' '-p' '2222' '-s' "
              "'sftp'",
          "--tag=a/../b", "--json", "backup", "--", "b"},
         {"RESTIC_REPOSITORY=sftp://u1@[2001:db8::7]:2222//srv/repo"},
         nobody->pw_uid},
        {"sftp password",
         pass,
         {"--option=sftp.command='/usr/lib/quelvane/qvbackup' '--sshpass' '--' 'ssh' '-o' "
          "'StrictHostKeyChecking=accept-new' '-o' 'UserKnownHostsFile=" +
              known +
              "nobody' '-o' 'LogLevel=ERROR' '-o' 'ConnectTimeout=60' '-o' 'ServerAliveInterval=15' '-o' "
              "'ServerAliveCountMax=4' '-o' 'PubkeyAuthentication=no' 'u1@h.test' '-s' "
              "'sftp'",
          "--tag=a/../b", "--json", "backup", "--", "b"},
         {"QV_SSHPASS=s3cret-ssh", "RESTIC_REPOSITORY=sftp://u1@h.test://srv/repo"},
         nobody->pw_uid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Calls and reports are cleared per case, because the checks below rely on index 0 being
        // the version check and index 1 the run.
        resetCalls();
        reports.clear();
        Channels::Restic& r = make(c.storage);
        std::string keyFile;
        r.startBackup(base(), {"a", "b"});
        settle();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0].ok) << reports[0].error;
        std::vector<json> got = calls();
        ASSERT_EQ(got.size(), 2u);  // the version check, then the run
        // The first argument is a label set by the channel, not the program's path; the run below
        // carries "restic backup 7" in the same place.
        EXPECT_EQ(got[0]["argv"], (json{"restic version check", "version"}));
        // The version check gets an empty environment, so no password reaches it, and it runs as
        // root whichever user the storage names.
        EXPECT_EQ(got[0]["env"], json::array());
        EXPECT_EQ(got[0]["uid"], uidLine(0));

        const json& run = got[1];
        std::vector<std::string> argv = run["argv"];
        // One more than the tail for the label in argv[0]. This is an ASSERT because the loop
        // below indexes argv[i + 1] without a further check.
        ASSERT_EQ(argv.size(), c.argvTail.size() + 1);
        EXPECT_EQ(argv[0], "restic backup 7");
        for (size_t i = 0; i < c.argvTail.size(); ++i) {
            std::string want = c.argvTail[i];
            // The key file's name ends in six characters not known beforehand, so the real name is
            // taken from the recorded argument. With the name "a/../b" the prefix is ".a_.._b_": a
            // leading dot, slashes turned into underscores. The prefix is checked at the offset of
            // "<KEY>", then prefix and six characters replace the five of the marker, and the full
            // argument can be compared.
            size_t at = want.find("<KEY>");
            if (at != std::string::npos) {
                // Directly in the run directory, whatever the name holds.
                std::string prefix = dir.file("run") + "/.a_.._b_";
                ASSERT_EQ(argv[i + 1].substr(at, prefix.size()), prefix);
                keyFile = argv[i + 1].substr(at, prefix.size() + 6);
                want.replace(at, 5, keyFile);
            }
            EXPECT_EQ(argv[i + 1], want);
        }
        std::vector<std::string> env = {
            "PATH=" + path, "LC_ALL=C",
            "RESTIC_CACHE_DIR=" + dir.file("cache") + "/" + std::to_string(c.uid) + "/",
            "RESTIC_PASSWORD=s3cret-repo"};
        // The order counts, since the lists are compared as a whole: the four common entries
        // first, then those of the case.
        env.insert(env.end(), c.envTail.begin(), c.envTail.end());
        EXPECT_EQ(run["env"], json(env));
        // The user's ids for good, and only its own group.
        uint32_t gid = c.uid == 0 ? 0 : nobody->pw_gid;
        EXPECT_EQ(run["uid"], uidLine(c.uid));
        EXPECT_EQ(run["gid"], idLine("Gid:", gid));
        // Compared with its trailing space, so one supplementary group left over from root would
        // already make the line differ.
        EXPECT_EQ(run["groups"], "Groups:\t" + std::to_string(gid) + " ");
        EXPECT_EQ(run["cwd"], base());
        // Other users can read a process's arguments, so secrets may travel only in the
        // environment or in files. Both passwords start with "s3cret", so one search covers them.
        for (const std::string& a : argv) {
            EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
            EXPECT_EQ(a.find("KEYDATA"), std::string::npos) << a;
        }
        // Checked while the channel is still alive, since the file goes away with it. The file
        // must belong to nobody because ssh runs under that account, and ssh refuses a private key
        // that others can read.
        if (!keyFile.empty()) {
            struct stat st {};
            ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, nobody->pw_uid);
            std::ifstream in(keyFile);
            std::stringstream s;
            s << in.rdbuf();
            // The storage holds the key without a line end; the channel is expected to add one
            // when it writes the file.
            EXPECT_EQ(s.str(), "KEYDATA\n");
        }
        // There is one known hosts file per account, named after it. With accept-new ssh adds
        // unknown host keys itself, so the account it runs under must be able to write the file.
        if (c.storage["protocol"] == "ssh/sftp") {
            struct stat st {};
            ASSERT_EQ(stat((known + "nobody").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, nobody->pw_uid);
        }
        // keyFile is a copy of the path, so it can still be tested once the channel is gone.
        channel.reset();
        if (!keyFile.empty()) {
            EXPECT_NE(access(keyFile.c_str(), F_OK), 0);  // removed with the channel
        }
        // Without this the next case would find the verdict already settled, record one call and
        // fail the check for two.
        Channels::Restic::resetVersionCheck();
    }
}

// Covers init, restore and delete through their own start methods. The verdict is deliberately not
// reset between cases, which the call count at the end depends on.
TEST_F(ResticFake, ArgumentsPerCommand) {
    struct Case {
        const char* kind;
        // Used by restore only. An empty entry is dropped, so {"", "etc"} gives a single
        // "--include=etc", and an empty list gives no include at all, which restores the whole
        // snapshot.
        std::list<std::string> paths;
        std::vector<std::string> argvTail;
        bool inRunDir;
    };
    const Case cases[] = {
        {"init", {}, {"--quiet", "init"}, true},
        {"restore",
         {"", "etc"},
         {"--no-lock", "--no-cache", "restore", "n1", "--include=etc", "--target=./"},
         false},
        {"restore", {}, {"--no-lock", "--no-cache", "restore", "n1", "--target=./"}, false},
        {"delete", {}, {"forget", "n1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        resetCalls();
        reports.clear();
        json storage = localStorage();
        Channels::Restic& r = make(storage, c.kind);
        if (std::string(c.kind) == "init") r.startInit();
        if (std::string(c.kind) == "restore") r.startRestore(base(), c.paths);
        if (std::string(c.kind) == "delete") r.startDelete();
        settle();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0].ok) << reports[0].error;
        std::vector<json> got = calls();
        ASSERT_FALSE(got.empty());
        // The run is the last call in every case: the first case records the version check before
        // it, the later ones record the run alone.
        std::vector<std::string> argv = got.back()["argv"];
        // The label stays "restic backup 7" whatever the operation; only the words after it
        // change.
        std::vector<std::string> want = {"restic backup 7"};
        want.insert(want.end(), c.argvTail.begin(), c.argvTail.end());
        EXPECT_EQ(argv, want);
        // root restores into a private directory of its own, never into the tree.
        // contained, with its own directory alone writable.
        if (std::string(c.kind) == "restore") {
            // The target argument is "./", so the working directory alone decides where restic
            // writes the restored files.
            EXPECT_NE(got.back()["cwd"].get<std::string>().find("/.qvbackup-restore."), std::string::npos);
            // The default of false makes a missing entry fail the comparison instead of throwing.
            EXPECT_EQ(got.back().value("contained", false), true);
        } else
            EXPECT_EQ(got.back()["cwd"], c.inRunDir ? dir.file("run") : base());
    }
    // The verdict is kept: only the first run checked the version.
    EXPECT_EQ(calls().size(), 1u);
}

// Feeds the channel different exit codes and outputs and checks the resulting report, data size
// and archive name.
TEST_F(ResticFake, ExitStatusAndOutput) {
    std::ofstream(base() + "/b") << "x";
    // The one message the channel takes values from: the byte total becomes the data size 1234 and
    // the snapshot id becomes the archive name.
    json summary = {
        {"message_type", "summary"}, {"total_bytes_processed", 1234}, {"snapshot_id", "abcd1234"}};
    struct Case {
        json behaviour;
        bool ok;
        std::string error;  // exact, or the start of it for guard texts
        // Stays empty when no usable summary was read. The name below then stays the storage's
        // "n1".
        std::optional<unsigned long> dataSize;
        std::string name;
    };
    // One line per file in the same state: restic wrote it about 110 times.
    std::string sameLine;
    // Identical lines are expected to be folded into one with "(110 times)" after it, while the
    // different last line is kept as it is.
    for (int i = 0; i < 110; ++i) sameLine += "ignoring error: write: file too large\n";
    // Exit code 3 counts as success, as restic uses it when some source files could not be read
    // but a snapshot was made. In that case a line that is not JSON and a status message are
    // passed over before the summary. The reverse is checked as well: exit code 0 with a summary
    // that lacks its total fails the job.
    const Case cases[] = {
        {{{"exit", 0}}, true, "", std::nullopt, "n1"},
        {{{"exit", 3}, {"out", "not json\n{\"message_type\":\"status\"}\n" + summary.dump() + "\n"}},
         true,
         "",
         1234,
         "abcd1234"},
        {{{"exit", 1}}, false, "Restic process returned with status code 1 (jobId: 7)", std::nullopt, "n1"},
        {{{"exit", 2}, {"err", "Fatal: wrong password\n"}},
         false,
         "Restic process returned with status code 2 (jobId: 7)\nFatal: wrong password\n",
         std::nullopt,
         "n1"},
        {{{"exit", 1}, {"err", sameLine + "Fatal: 110 errors\n"}},
         false,
         "Restic process returned with status code 1 (jobId: 7)\nignoring error: write: file too large (110 "
         "times)\nFatal: 110 errors\n",
         std::nullopt,
         "n1"},
        {{{"exit", 0}, {"out", "{\"message_type\":\"summary\"}\n"}},
         false,
         "QVCP exception (JSON): [json.exception.out_of_range.403] key 'total_bytes_processed' not found "
         "(command: backup.backup, taskId: 7)",
         std::nullopt,
         "n1"},
        {{{"versionOut", "restic 0.9.4 compiled\n"}},
         false,
         "Unsupported Version found (0.9.4) min version required: 0.9.5",
         std::nullopt,
         "n1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour.dump());
        // The rows before the last leave a good verdict. Without the reset the row with version
        // 0.9.4 would skip the check and its run would succeed.
        Channels::Restic::resetVersionCheck();
        reports.clear();
        fake(c.behaviour);
        make(localStorage()).startBackup(base(), {"b"});
        settle();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].ok, c.ok);
        EXPECT_EQ(reports[0].error, c.error);
        if (!c.ok) {
            // Only the unsupported version is permanent. The other failures must say false
            // outright, since an empty optional does not compare equal to false.
            EXPECT_EQ(reports[0].permanent, c.behaviour.contains("versionOut"));
        }
        EXPECT_EQ(channel->getDataSize(), c.dataSize);
        // No case yields an archive size, not even the one with a full summary.
        EXPECT_EQ(channel->getArchiveSize(), std::nullopt);
        EXPECT_EQ(channel->getArchiveName(), c.name);
    }
    // The old restic's verdict stands: the next start is refused at once,
    // before it returns, and only the log line asks for a restart.
    reports.clear();
    // The fake would now answer with a good version, but there is no reset before this start, so
    // the kept verdict for 0.9.4 decides.
    fake(json::object());
    make(localStorage()).startBackup(base(), {"b"});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].error, "Unsupported Version found (0.9.4) min version required: 0.9.5");
    EXPECT_EQ(reports[0].permanent, true);
    EXPECT_TRUE(log.contains(
        "ERR Unsupported Version found (0.9.4) min version required: 0.9.5 (restart required to recheck)"));
    // Nothing reached the agent: every failure went through the job's report.
    EXPECT_TRUE(peer->packets().empty());
}

// A check that brings no version number, through odd output, a failed exit or a time-out, fails
// its job as permanent but stores no verdict. There is no reset between the cases on purpose: a
// stored verdict would show up as the previous case's error text.
TEST_F(ResticFake, FailedVersionChecksLeaveTheVerdictOpen) {
    std::ofstream(base() + "/b") << "x";
    // Only the hanging check gets a short time-out: a loaded machine may take
    // longer than a second to start the others.
    struct Case {
        json behaviour;
        std::string error;
        double timeout;
    };
    const Case cases[] = {
        {{{"versionOut", "restic\n"}},
         "Invalid/Unexpected output from restic for version check: restic\n",
         60},
        {{{"versionExit", 1}, {"versionErr", "no\n"}},
         "Restic process returned with status code 1 (jobId: 7)\nno\n",
         60},
        {{{"versionSleep", 3}}, "Restic timed out for version check!", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        reports.clear();
        fake(c.behaviour);
        Channels::Restic& r = make(localStorage());
        // Belongs to the channel object, so it is set after make() and before the start. In the
        // last case the fake sleeps for 3 seconds against a limit of 1.
        r.versionTimeout = c.timeout;
        r.startBackup(base(), {"b"});
        settle();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].ok);
        EXPECT_EQ(reports[0].permanent, true);
        EXPECT_EQ(reports[0].error, c.error);
    }
    // Each start checked again, and the next good check lets the run go.
    resetCalls();
    reports.clear();
    fake(json::object());
    make(localStorage()).startBackup(base(), {"b"});
    settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].ok);
    // Two calls show that the version was checked again before the run; a verdict kept from the
    // failures above would have stopped the start.
    EXPECT_EQ(calls().size(), 2u);
}

// The run sleeps for 3 seconds against a limit of 1, so two endings arrive for one job: first the
// time-out, then the exit of the killed child.
TEST_F(ResticFake, TimedOutRunIsReportedOnce) {
    std::ofstream(base() + "/b") << "x";
    fake({{"sleep", 3}});
    Channels::Restic& r = make(localStorage());
    r.runTimeout = 1;
    r.startBackup(base(), {"b"});
    runUntil([&] { return !reports.empty(); });
    // The killed child's exit comes later and is dropped.
    EXPECT_TRUE(runUntil([&] {
        // rfind() with position 0 tests whether the line starts with this text, leaving the rest
        // of it open.
        for (const std::string& line : log.got)
            if (line.rfind("DEBUG [7] restic: later report dropped", 0) == 0) return true;
        return false;
    }));
    // Counted only after the log has shown the late ending, so a second report would be seen here.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].error, "Restic process timed out (jobId: 7)");
    // Explicitly not permanent, unlike a version check that timed out.
    EXPECT_EQ(reports[0].permanent, false);
}

// Bad storages must throw while the channel is being prepared, before the version check or a run.
// The later part covers a start that finds no data.
TEST_F(ResticFake, RefusedBeforeAnythingStarts) {
    std::ofstream(base() + "/b") << "x";
    // The valid base for the ssh cases. It is also listed itself with an empty error, which shows
    // that the variants below fail through their one change and not through the base.
    json sftp = {{"protocol", "ssh/sftp"}, {"host", "h"},     {"user", "root"},
                 {"path", "/r"},           {"password", "p"}, {"auth", {{"user", "u"}, {"password", "x"}}}};
    struct Case {
        json storage;
        std::string error;
    };
    std::vector<Case> cases = {
        {json::object(), "Invalid JSON missing: '/protocol', '/path'"},
        {{{"protocol", "local"}, {"path", "/r"}}, "Empty password not allowed for RESTIC"},
        {{{"protocol", "local"}, {"path", "/r"}, {"password", "p"}, {"user", "no-such-user-x"}},
         "user not found"},
        {sftp, ""},
    };
    // Changes one member, addressed by JSON pointer, in a copy of the base and adds it with the
    // text its exception must contain.
    auto with = [&](const char* member, const json& value, const std::string& error) {
        json s = sftp;
        s[json::json_pointer(member)] = value;
        cases.push_back({s, error});
    };
    // ssh takes a word with a leading dash as an option, so such hosts and users are refused, as
    // are those with a space, a line end or a second "@".
    with("/host", "h -oProxyCommand=x", "Invalid ssh host");
    with("/host", "-oProxyCommand=x", "Invalid ssh host");
    with("/host", "h\n", "Invalid ssh host");
    with("/host", "evil@host", "Invalid ssh host");
    with("/auth/user", "-x", "Invalid ssh user");
    with("/auth/user", "u x", "Invalid ssh user");
    with("/auth/user", "", "Invalid ssh user");
    // Replaces the whole auth object, so the key and password members are gone along with the old
    // user.
    with("/auth", json{{"user", "u"}}, "Please specify at least one of '/auth/key' or '/auth/password'");
    with("/auth", json::object(), "Invalid JSON missing: '/auth/user'");
    with("/port", "22", "type must be number, but is string");
    // Built by hand because with() can set a member but not remove one.
    json noHost = sftp;
    noHost.erase("host");
    cases.push_back({noHost, "key 'host' not found"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storage.dump());
        std::string got;
        try {
            make(c.storage);
        } catch (const std::exception& e) {
            got = e.what();
        }
        // An empty text is found in every string, so the valid case needs an exact comparison;
        // otherwise an unexpected exception would pass.
        if (c.error.empty())
            EXPECT_EQ(got, "");
        else
            EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
    // A snapshot word that restic would take for an option.
    json dash = localStorage();
    dash["name"] = "--password-command=id";
    EXPECT_THROW(make(dash, "restore"), std::runtime_error);
    EXPECT_THROW(make(dash, "delete"), std::runtime_error);
    make(dash, "backup");  // a tag is one word with its option
    // Nothing was started.
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(reports.empty());

    // Nothing to back up: with the version still unknown the check's
    // callback fails the job once, with the start's own text and no verdict
    // on permanence (only a failed check is permanent); with it known the
    // start throws, reports nothing and starts no run.
    make(localStorage()).startBackup(base(), {"missing"});
    // The failure comes from the version check's callback and not from startBackup() itself, so
    // the events have to be processed first.
    settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].error, "No Data to backup found");
    EXPECT_EQ(reports[0].permanent, std::nullopt);
    EXPECT_TRUE(log.contains("WARNING [7] Backup target dir not found: " + base() + "/missing"));
    reports.clear();
    // A new channel, but the verdict from the start above still holds, so this start looks for the
    // data straight away.
    Channels::Restic& r = make(localStorage());
    EXPECT_THROW(r.startBackup(base(), {"missing"}), std::runtime_error);
    EXPECT_EQ(r.getError(), "No Data to backup found");
    // Gives a report that should not come a moment to arrive before its absence is checked.
    settle(0.2);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(calls().size(), 1u);  // the version check only
    EXPECT_TRUE(peer->packets().empty());
}

// A lock a killed run left: "restic unlock", then one more try.
TEST_F(ResticFake, LockedRepositoryIsUnlockedAndTriedOnce) {
    const json locked = {
        {"exit", 1},
        {"err", "Fatal: unable to create lock in backend: repository is already locked by PID 9\n"}};
    // Takes the word after the label, which names the command here because neither delete nor
    // unlock puts options before it.
    auto commands = [&] {
        std::vector<std::string> out;
        for (const json& c : calls()) out.push_back(c["argv"][1]);
        return out;
    };
    // The locked answer is given to a single run: the version check passes, the first forget
    // fails, unlock runs, and the second forget succeeds.
    fake({{"once", locked}});
    make(localStorage(), "delete").startDelete();
    settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].ok) << reports[0].error;
    EXPECT_EQ(commands(), (std::vector<std::string>{"version", "forget", "unlock", "forget"}));
    EXPECT_TRUE(log.contains("WARNING [7] Restic repository is locked, unlocking and trying again"));

    // Still locked after the unlock: one unlock, and the failure is restic's.
    resetCalls();
    reports.clear();
    // Now the lock persists, so the second forget fails too. The list below has no "version",
    // since the verdict from the first half is still in place.
    fake(locked);
    make(localStorage(), "delete").startDelete();
    settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].ok);
    EXPECT_NE(reports[0].error.find("repository is already locked"), std::string::npos);
    EXPECT_EQ(commands(), (std::vector<std::string>{"forget", "unlock", "forget"}));
}

// The command line of each operation, built without restic.
TEST(ResticCommandLine, PerOperationAndTarget) {
    const json local = {{"protocol", "local"}, {"path", "/srv/repo"}, {"password", "pw"}, {"name", "n1"}};
    // Without a name the "--tag" option is left out rather than passed empty.
    json unnamed = local;
    unnamed.erase("name");
    const json key = {{"protocol", "ssh/sftp"},
                      {"host", "h.test"},
                      {"port", 2222},
                      {"path", "/srv/repo"},
                      {"password", "pw"},
                      {"name", "n1"},
                      {"auth", {{"user", "u1"}, {"key", "K"}, {"password", "sp"}}}};
    json pass = key;
    pass["auth"].erase("key");
    pass["port"] = 0;
    // A relative path. The URL puts one slash before the path, so "srv/repo" becomes ":/srv/repo"
    // while the absolute "/srv/repo" becomes "//srv/repo"; restic tells the two apart by this.
    pass["path"] = "srv/repo";
    json v6 = pass;
    // Already in brackets, and the expected URL holds them once. The bare form is covered by the
    // IPv6 case of StartsRestic.
    v6["host"] = "[::1]";
    const std::vector<std::string> head = {"PATH=/bin:/usr/bin", "LC_ALL=C", "RESTIC_CACHE_DIR=/run/c/",
                                           "RESTIC_PASSWORD=pw"};
    struct Case {
        json storage;
        const char* command;
        // Paths for backup and restore, the snapshot for forget, nothing for init and unlock.
        // Restore takes its snapshot from the storage's name instead.
        std::list<std::string> words;
        std::vector<std::string> envTail;  // after head
        std::vector<std::string> args;
    };
    // The "--" before the backup paths keeps "-b" from being read as an option. Restore has no
    // "--no-lock" or "--no-cache" here, although the started run in ArgumentsPerCommand carries
    // both in front.
    const Case cases[] = {
        {local, "init", {}, {"RESTIC_REPOSITORY=//srv/repo"}, {"--quiet", "init"}},
        {local,
         "backup",
         {"a", "-b"},
         {"RESTIC_REPOSITORY=//srv/repo"},
         {"--tag=n1", "--json", "backup", "--", "a", "-b"}},
        {unnamed, "backup", {"a"}, {"RESTIC_REPOSITORY=//srv/repo"}, {"--json", "backup", "--", "a"}},
        {local,
         "restore",
         {"", "etc"},
         {"RESTIC_REPOSITORY=//srv/repo"},
         {"restore", "n1", "--include=etc", "--target=./"}},
        {local, "restore", {}, {"RESTIC_REPOSITORY=//srv/repo"}, {"restore", "n1", "--target=./"}},
        {local, "forget", {"n1"}, {"RESTIC_REPOSITORY=//srv/repo"}, {"forget", "n1"}},
        {local, "unlock", {}, {"RESTIC_REPOSITORY=//srv/repo"}, {"unlock"}},
        // The key reaches ssh through its file, never the environment.
        {key,
         "backup",
         {"a"},
         {"RESTIC_REPOSITORY=sftp://u1@h.test:2222//srv/repo"},
         {"--option=sftp.command=SSH", "--tag=n1", "--json", "backup", "--", "a"}},
        {pass,
         "init",
         {},
         {"QV_SSHPASS=sp", "RESTIC_REPOSITORY=sftp://u1@h.test:/srv/repo"},
         {"--option=sftp.command=SSH", "--quiet", "init"}},
        {pass,
         "forget",
         {"n1"},
         {"QV_SSHPASS=sp", "RESTIC_REPOSITORY=sftp://u1@h.test:/srv/repo"},
         {"--option=sftp.command=SSH", "forget", "n1"}},
        {v6,
         "unlock",
         {},
         {"QV_SSHPASS=sp", "RESTIC_REPOSITORY=sftp://u1@[::1]:/srv/repo"},
         {"--option=sftp.command=SSH", "unlock"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.storage.dump());
        Channels::RepoChannelBase target;
        target.readRepoTarget(c.storage);
        // "SSH" is a marker that must come back unchanged in "--option=sftp.command=SSH" for ssh
        // targets and be absent for local ones. The cache directory and PATH are handed in too,
        // and return in the environment's head.
        Channels::ToolCommandLine line =
            Channels::resticCommandLine(target, c.command, c.words, "/run/c/", "SSH", "/bin:/usr/bin");
        std::vector<std::string> env = head;
        env.insert(env.end(), c.envTail.begin(), c.envTail.end());
        EXPECT_EQ(line.env, env);
        EXPECT_EQ(line.args, c.args);
    }
}

}  // namespace
