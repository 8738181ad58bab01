// The borg channel against a stand-in borg that records its start.
#include "FakeToolFixture.h"
#include "Util/StringUtil.h"
#include "channels/Borg.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using backuptest::idLine;

class BorgFake : public backuptest::FakeToolFixture {
protected:
    BorgFake() : FakeToolFixture("borg") {}
    void TearDown() override {
        // The channel goes before the base class takes down what it set up, because the channel's
        // callback still points into this fixture. Waiting for the member's destructor would be
        // too late, since TearDown runs first.
        channel.reset();
        FakeToolFixture::TearDown();
    }
    // Builds and prepares a channel for one kind, always as task 7. The reference holds until the
    // next make() or a reset of the member. An exception from a prepare call passes through to the
    // test, which is how refused requests are checked.
    Channels::Borg& make(const json& storage, const std::string& kind = "backup") {
        channel = std::make_unique<Channels::Borg>(
            dir.file("cache"), 7, "backup." + kind, [this](bool ok, std::optional<bool> permanent) {
                // Reads the error through the member and not through a captured pointer, so a
                // report may only come once the assignment above is done. The text is taken at
                // report time and stays usable after the channel is gone.
                reports.push_back({ok, permanent, channel->getError()});
            });
        // All directories are set before the prepare call, so no step can see the defaults. These
        // two end in a slash, and the tests expect exactly one slash before the file name; the
        // root cache base takes none.
        channel->runDir = dir.file("run") + "/";
        channel->knownHostsDir = dir.file("known") + "/";
        channel->rootCacheBaseDir = dir.file("rootcache");
        if (kind == "init") channel->prepareInit(storage);
        if (kind == "backup") channel->prepareBackup(storage);
        if (kind == "restore") channel->prepareRestore(storage);
        if (kind == "delete") channel->prepareDelete(storage);
        return *channel;
    }
    // Starts the kind's operation and waits for its one report.
    void start(const std::string& kind, const std::list<std::string>& paths = {"b"}) {
        // Dropping earlier reports makes the count below speak for this start alone, so a second
        // report from the same run fails the check.
        reports.clear();
        if (kind == "init") channel->startInit();
        if (kind == "backup") channel->startBackup(base(), paths);
        if (kind == "restore") channel->startRestore(base(), paths);
        if (kind == "delete") channel->startDelete();
        settle();
        ASSERT_EQ(reports.size(), 1u) << kind;
    }

    std::unique_ptr<Channels::Borg> channel;
};

TEST_F(BorgFake, StartsBorg) {
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The default path list names this file. A backup whose paths are all missing is refused
    // before borg starts.
    std::ofstream(base() + "/b") << "x";
    const std::string known = dir.file("known") + "/known_hosts.nobody";
    const std::string cache =
        "BORG_BASE_DIR=" + dir.file("cache") + "/" + std::to_string(nobody->pw_uid) + "/borg";
    // Root's borg never takes a base from the request.
    const std::string rootCache = "BORG_BASE_DIR=" + dir.file("rootcache") + "/0/borg";
    json local = {{"protocol", "local"},
                  {"path", "/srv/repo"},
                  {"password", "s3cret-repo"},
                  {"name", "n1"},
                  {"user", "nobody"}};
    // Without a password the repository is made with "-e none", and borg is told through its
    // environment to accept an unencrypted one. As root's request it also has to use the root
    // cache base instead of the one given to the constructor.
    json plain = local;
    plain.erase("password");
    plain["user"] = "root";
    // Has both a key and a password for ssh. The key wins: the expected command carries "-i" and
    // neither the sshpass wrapper nor its variable. There is no repository password here either.
    json key = {
        {"protocol", "ssh/sftp"}, {"host", "h.test"},
        {"path", "/srv/repo"},    {"name", "n1"},
        {"user", "nobody"},       {"auth", {{"user", "u1"}, {"key", "KEYDATA"}, {"password", "s3cret-ssh"}}}};
    json pass = key;
    // With the key gone the password is the only way to log in, so ssh is started through the
    // program's own --sshpass mode and public key login is switched off.
    pass["auth"].erase("key");
    pass["port"] = 0;
    pass["path"] = "srv/repo";
    struct Case {
        const char* mode;
        const char* kind;
        json storage;
        std::vector<std::string> argvTail;
        std::vector<std::string> env;  // "<KEY>" stands for the key file
        // True for init and delete, which touch no source files and run in the run directory.
        // Create and extract run in the source or destination, because their paths are relative to
        // it.
        bool inRunDir;
    };
    // Each word quoted for borg's shlex.
    const std::string rshOptions =
        " '-o' 'StrictHostKeyChecking=accept-new' '-o' 'UserKnownHostsFile=" + known +
        "' '-o' 'LogLevel=ERROR' '-o' 'ConnectTimeout=60' '-o' 'ServerAliveInterval=15' '-o' "
        "'ServerAliveCountMax=4'";
    const Case cases[] = {
        {"local create",
         "backup",
         local,
         {"--log-json", "create", "--json", "--stats", "--", "/srv/repo::n1", "b"},
         {"LC_ALL=C", cache, "BORG_PASSPHRASE=s3cret-repo"},
         false},
        {"local init",
         "init",
         local,
         {"--log-json", "init", "-e", "repokey", "--", "/srv/repo"},
         {"LC_ALL=C", cache, "BORG_PASSPHRASE=s3cret-repo"},
         true},
        {"plain init",
         "init",
         plain,
         {"--log-json", "init", "-e", "none", "--", "/srv/repo"},
         {"LC_ALL=C", rootCache, "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes"},
         true},
        {"key extract",
         "restore",
         key,
         {"--log-json", "extract", "--sparse", "--umask", "0022", "--", "ssh://u1@h.test:22//srv/repo::n1",
          "b"},
         {"LC_ALL=C", cache, "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes",
          "BORG_RSH='ssh'" + rshOptions + " '-i' '<KEY>'"},
         false},
        {"password delete",
         "delete",
         pass,
         {"--log-json", "delete", "--", "ssh://u1@h.testsrv/repo::n1"},
         {"LC_ALL=C", cache, "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes", "QV_SSHPASS=s3cret-ssh",
          "BORG_RSH='/usr/lib/quelvane/qvbackup' '--sshpass' '--' 'ssh'" + rshOptions +
              " '-o' 'PubkeyAuthentication=no'"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Forgets the previous case's start, so that exactly one recorded call is left to compare.
        resetCalls();
        make(c.storage, c.kind);
        start(c.kind);
        EXPECT_TRUE(reports[0].ok) << reports[0].error;
        std::vector<json> got = calls();
        ASSERT_EQ(got.size(), 1u);
        const json& run = got[0];
        std::vector<std::string> argv = run["argv"];
        // The first word is the name the process shows for itself, made from the tool and the task
        // number. It reads "backup" for every kind, also for a delete.
        std::vector<std::string> want = {"borg backup 7"};
        want.insert(want.end(), c.argvTail.begin(), c.argvTail.end());
        EXPECT_EQ(argv, want);
        std::vector<std::string> env = c.env;
        // The key file's name is not known beforehand, so the placeholder is filled from what the
        // tool really received. Entries without the placeholder are compared as they stand.
        for (std::string& e : env) {
            size_t at = e.find("<KEY>");
            if (at == std::string::npos) continue;
            std::string prefix = dir.file("run") + "/.n1_";
            // BORG_RSH is the last variable. The text before the placeholder is the same in both
            // strings, so its offset in the expected one also finds the path in the recorded one;
            // if the two differ earlier, the prefix check fails.
            std::string gotEnv = run["env"].back();
            ASSERT_EQ(gotEnv.substr(at, prefix.size()), prefix);
            // Six characters follow the prefix in the file's name. Cutting there leaves out the
            // closing quote that comes after the path.
            std::string keyFile = gotEnv.substr(at, prefix.size() + 6);
            struct stat st {};
            // The file is looked at while the channel still exists. It must belong to the tool's
            // user, or ssh running as that user could not read it with mode 0600.
            ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, nobody->pw_uid);
            // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a
            // stray one of those fails too.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            e.replace(at, 5, keyFile);
        }
        // Compares the whole list in order, so a missing, additional or moved variable fails.
        EXPECT_EQ(run["env"], json(env));
        uint32_t uid = c.storage["user"] == "root" ? 0 : nobody->pw_uid;
        uint32_t gid = uid == 0 ? 0 : nobody->pw_gid;
        EXPECT_EQ(run["uid"], idLine("Uid:", uid));
        EXPECT_EQ(run["gid"], idLine("Gid:", gid));
        // Exactly one group may be left, the user's primary one. Supplementary groups inherited
        // from the test process would show up here. The tab and the trailing space are how Linux
        // writes this line in a process's status file.
        EXPECT_EQ(run["groups"], "Groups:\t" + std::to_string(gid) + " ");
        EXPECT_EQ(run["cwd"], c.inRunDir ? dir.file("run") : base());
        // Other users can read a process's arguments, so both passwords, which share this marker,
        // may only travel in the environment.
        for (const std::string& a : argv) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
        // Ends this case's channel now. Otherwise it would live on until the next make() had
        // already built its successor.
        channel.reset();
    }
    // The user's cache directory was made once, hers alone.
    struct stat st {};
    // Four of the five cases ran as this user and shared the directory, so it also had to be
    // accepted when it already existed.
    const std::string own = dir.file("cache") + "/" + std::to_string(nobody->pw_uid);
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((own + "/borg").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

// Exit 0 and 1 both count as success, since borg uses 1 for warnings; 2 is a failure. A failure's
// text starts with the status line, followed by the error messages and plain lines from stderr.
// JSON warnings, blank lines and the usage block are left out.
TEST_F(BorgFake, ExitStatusAndErrorLines) {
    std::ofstream(base() + "/b") << "x";
    json storage = {{"protocol", "local"}, {"path", "/r"}, {"name", "n"}, {"user", "root"}};
    // original_size becomes the data size and compressed_size the archive size, here 900 and 300.
    json stats = {{"archive", {{"stats", {{"original_size", 900}, {"compressed_size", 300}}}}}};
    json err1 = {{"type", "log_message"}, {"levelname", "ERROR"}, {"message", "first"}};
    json warn = {{"type", "log_message"}, {"levelname", "WARNING"}, {"message", "w"}};
    json err2 = {{"type", "log_message"}, {"levelname", "ERROR"}, {"message", "second"}};
    struct Case {
        json behaviour;
        bool ok;
        std::string error;
        std::optional<unsigned long> dataSize, archiveSize;
    };
    const std::string status2 = "Borg process returned with status code 2 (jobId: 7)";
    // Output without statistics, or that is no JSON at all, leaves both sizes unset and not zero,
    // and does not spoil a successful run. In the fourth failing case the usage line and its
    // indented followers vanish and only "borg: error: bad" stays. In the last one a levelname of
    // the wrong type raises the JSON library's exception, which has to end as an ordinary failed
    // report.
    const Case cases[] = {
        {{{"exit", 0}, {"out", stats.dump()}}, true, "", 900, 300},
        {{{"exit", 1}, {"out", stats.dump()}}, true, "", 900, 300},
        {{{"exit", 0}, {"out", "{}"}}, true, "", std::nullopt, std::nullopt},
        {{{"exit", 0}, {"out", "garbage"}}, true, "", std::nullopt, std::nullopt},
        {{{"exit", 2}, {"err", err1.dump() + "\n" + warn.dump() + "\n\n" + err2.dump() + "\n"}},
         false,
         status2 + "\nfirst\nsecond",
         std::nullopt,
         std::nullopt},
        {{{"exit", 2}, {"err", warn.dump() + "\n"}}, false, status2, std::nullopt, std::nullopt},
        {{{"exit", 2}, {"err", warn.dump() + "\nplain tail\n"}},
         false,
         status2 + "\nplain tail",
         std::nullopt,
         std::nullopt},
        {{{"exit", 2}, {"err", "Repository /r does not exist.\n"}},
         false,
         status2 + "\nRepository /r does not exist.",
         std::nullopt,
         std::nullopt},
        {{{"exit", 2}, {"err", "usage: borg [-V]\n   more\n\tmore\nborg: error: bad\n"}},
         false,
         status2 + "\nborg: error: bad",
         std::nullopt,
         std::nullopt},
        {{{"exit", 2}}, false, status2, std::nullopt, std::nullopt},
        {{{"exit", 2}, {"err", json{{"levelname", 5}}.dump() + "\n"}},
         false,
         "QVCP exception (JSON): [json.exception.type_error.302] type must be string, but is number "
         "(command: "
         "backup.backup, taskId: 7)",
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour.dump());
        fake(c.behaviour);
        make(storage);
        start("backup");
        EXPECT_EQ(reports[0].ok, c.ok);
        EXPECT_EQ(reports[0].error, c.error);
        if (!c.ok) {
            // The flag is optional, and an unset one does not equal false, so a failure must say
            // outright that it is not permanent.
            EXPECT_EQ(reports[0].permanent, false);
        }
        EXPECT_EQ(channel->getDataSize(), c.dataSize);
        EXPECT_EQ(channel->getArchiveSize(), c.archiveSize);
    }
    EXPECT_TRUE(peer->packets().empty());
}

TEST_F(BorgFake, TimedOutAndKilledRuns) {
    std::ofstream(base() + "/b") << "x";
    json storage = {{"protocol", "local"}, {"path", "/r"}, {"name", "n"}, {"user", "root"}};
    fake({{"sleep", 3}});
    make(storage).runTimeout = 1;
    start("backup");
    EXPECT_EQ(reports[0].error, "Borg process timed out (7)");
    // The process ends after the job was already reported as timed out. Waiting for this log line
    // proves that the late result arrived and was dropped, which makes the final count of one
    // report meaningful.
    EXPECT_TRUE(runUntil([&] {
        for (const std::string& line : log.got)
            if (line.rfind("DEBUG [7] borg: later report dropped", 0) == 0) return true;
        return false;
    }));
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(BorgFake, RefusedBeforeAnythingStarts) {
    json storage = {{"protocol", "local"}, {"path", "/r"}, {"name", "n"}, {"user", "root"}};
    json noName = storage;
    noName.erase("name");
    // Without an archive name prepare itself throws, before any start call.
    EXPECT_THROW(make(noName, "backup"), std::runtime_error);
    EXPECT_THROW(make(noName, "restore"), std::runtime_error);
    make(noName, "delete");  // a delete may name the whole repository
    Channels::Borg& b = make(storage);
    // Start throws to its caller here instead of reporting through the callback, and the channel
    // keeps the reason for getError().
    EXPECT_THROW(b.startBackup(base(), {"missing"}), std::runtime_error);
    EXPECT_EQ(b.getError(), "No Data to backup found");
    json hostile = {{"protocol", "ssh/sftp"}, {"host", "h -oProxyCommand=x"},
                    {"path", "/r"},           {"name", "n"},
                    {"user", "root"},         {"auth", {{"user", "u"}, {"password", "p"}}}};
    // A host with a space and an ssh option in it is turned away in prepare, before a command line
    // is built from it.
    EXPECT_THROW(make(hostile), std::runtime_error);
    // The condition never holds, so this simply runs the loop for 0.2 seconds and gives any
    // process or report that should not exist the time to show up.
    runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(reports.empty());
}

TEST(SplitErrorOutput, Lines) {
    // Empty input gives an empty list, not a list with one empty line.
    EXPECT_EQ(Channels::splitErrorOutput(""), std::list<std::string>{});
    EXPECT_EQ(Channels::splitErrorOutput("a\n\nb\n"), (std::list<std::string>{"a", "b"}));
    // Skipping starts at the usage line and covers the indented lines right after it. "rest" ends
    // it, so the indented " more" that follows is kept with its leading space.
    EXPECT_EQ(Channels::splitErrorOutput("usage: x\n  y\n z\nrest\n more"),
              (std::list<std::string>{"rest", " more"}));
}

// A cache base that a customer pointed at root's files: nothing is made or
// given away there, nothing runs, and the error names the link. Root's own
// link (/var/www -> /srv/www) is followed.
TEST_F(BorgFake, CacheBaseThroughACustomersLinkIsRefused) {
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(mkdir(dir.file("rootonly").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("rootonly").c_str(), dir.file("cache").c_str()), 0);
    // lchown changes the link itself and leaves its target alone, so the link is now nobody's
    // while the directory behind it is still root's.
    ASSERT_EQ(lchown(dir.file("cache").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    json local = {{"protocol", "local"}, {"path", "/srv/repo"}, {"name", "n1"}, {"user", "nobody"}};
    Channels::Borg& b = make(local, "init");
    EXPECT_EQ(qvtest::errorText([&] { b.startInit(); }),
              "Failed to create cache directory (" + dir.file("cache") + "): the link '" + dir.file("cache") +
                  "' can be changed by others than root");
    // Checks the target directly: the refusal must come before anything is created through the
    // link.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("rootonly")));
    EXPECT_TRUE(calls().empty());

    // The same link, root's, in root's directory.
    ASSERT_EQ(lchown(dir.file("cache").c_str(), 0, 0), 0);
    Channels::Borg& again = make(local, "init");
    again.startInit();
    settle();
    // The list was not cleared after the refused start, so a count of one also shows that the
    // refusal made no report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].ok) << reports[0].error;
    struct stat st {};
    // Looks under the real directory and not through the link. lstat does not follow a link in the
    // last place, so only a true directory passes the check below.
    ASSERT_EQ(lstat(dir.file("rootonly/" + std::to_string(nobody->pw_uid) + "/borg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

// A customer's cache base: the cache is made by the tool user itself, so
// nothing is handed over; a root directory the customer moved in under her
// cache's name is not taken, and stays root's.
TEST_F(BorgFake, CacheInACustomersDirectoryIsMadeAsTheToolUser) {
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    json local = {{"protocol", "local"}, {"path", "/srv/repo"}, {"name", "n1"}, {"user", "nobody"}};
    const std::string own = dir.file("cache/" + std::to_string(nobody->pw_uid));
    struct stat st {};
    // The first round starts with an empty cache base, the second with a directory already lying
    // under the user's number.
    for (bool planted : {false, true}) {
        SCOPED_TRACE(planted);
        std::filesystem::remove_all(dir.file("cache"));
        ASSERT_EQ(mkdir(dir.file("cache").c_str(), 0755), 0);
        if (planted) {
            // Made by the test process, so it belongs to root. Only the parent is given to nobody
            // afterwards.
            ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
        }
        ASSERT_EQ(chown(dir.file("cache").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        reports.clear();
        Channels::Borg& b = make(local, "init");
        if (planted) {
            EXPECT_EQ(qvtest::errorText([&] { b.startInit(); }),
                      "Failed to use cache directory (" + own + "): another account owns it");
        } else {
            b.startInit();
            settle();
            ASSERT_EQ(reports.size(), 1u);
        }
        ASSERT_EQ(lstat(own.c_str(), &st), 0);
        // In the planted round the owner must still be root: the refusal may not hand the
        // directory over, nor put a borg directory into it.
        EXPECT_EQ(st.st_uid, planted ? 0u : nobody->pw_uid);
        EXPECT_EQ(std::filesystem::exists(own + "/borg"), !planted);
    }
}

// Customers who share a cache base (the README's /var/cache/qvbackup) each
// get a base of their own, which the other cannot enter: the first one's
// borg base is neither the second one's nor in her way.
TEST_F(BorgFake, CustomersSharingACacheBaseEachGetTheirOwn) {
    // The shared base is root's and not writable by others, so neither user could make a directory
    // in it without help.
    ASSERT_EQ(mkdir(dir.file("cache").c_str(), 0755), 0);
    std::vector<std::string> bases;
    for (const char* user : {"nobody", "daemon"}) {
        SCOPED_TRACE(user);
        struct passwd* pw = getpwnam(user);
        ASSERT_NE(pw, nullptr);
        resetCalls();
        reports.clear();
        json local = {{"protocol", "local"}, {"path", "/srv/repo"}, {"name", "n1"}, {"user", user}};
        make(local, "init").startInit();
        settle();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0].ok) << reports[0].error;
        std::vector<json> got = calls();
        ASSERT_FALSE(got.empty());
        // The second variable is the base directory; LC_ALL comes first.
        bases.push_back(got.back()["env"][1]);
        const std::string own = dir.file("cache/" + std::to_string(pw->pw_uid));
        EXPECT_EQ(bases.back(), "BORG_BASE_DIR=" + own + "/borg");
        struct stat st {};
        ASSERT_EQ(stat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, pw->pw_uid);
        // Mode 0700 is what keeps the other account out, since the shared base itself can be
        // entered by everyone.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(stat((own + "/borg").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, pw->pw_uid);
    }
    ASSERT_EQ(bases.size(), 2u);
    EXPECT_NE(bases[0], bases[1]);
}

// The command line of each operation, built without borg.
TEST(BorgCommandLine, PerOperationAndTarget) {
    const json local = {{"protocol", "local"}, {"path", "/srv/repo"}, {"password", "pw"}, {"name", "n1"}};
    json plain = local;
    // Lacks both password and archive name, so a create names only the repository, with no "::"
    // part.
    plain.erase("password");
    plain.erase("name");
    const json key = {{"protocol", "ssh/sftp"}, {"host", "h.test"},
                      {"path", "/srv/repo"},    {"password", "pw"},
                      {"name", "n1"},           {"auth", {{"user", "u1"}, {"key", "K"}, {"password", "sp"}}}};
    json pass = key;
    // Now the ssh password has to reach the environment as QV_SSHPASS. In the key case it must
    // not, although that request contains one too.
    pass["auth"].erase("key");
    pass["port"] = 0;
    pass["path"] = "srv/repo";
    // Given bare, kept in brackets for borg's URL parser.
    json v6 = key;
    v6["host"] = "2001:db8::7";
    const std::string base = "BORG_BASE_DIR=/c/borg";
    const std::string phrase = "BORG_PASSPHRASE=pw";
    struct Case {
        json storage;
        const char* cmd;
        std::list<std::string> paths;
        std::vector<std::string> env;
        std::vector<std::string> args;
    };
    // Paths such as "-b" stay unchanged because "--" before the target ends the options. A delete
    // ignores the paths it is given: "x" does not appear in its arguments.
    const Case cases[] = {
        // A repository being made has no archive to name.
        {local,
         "init",
         {},
         {"LC_ALL=C", base, phrase},
         {"--log-json", "init", "-e", "repokey", "--", "/srv/repo"}},
        {plain,
         "init",
         {},
         {"LC_ALL=C", base, "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes"},
         {"--log-json", "init", "-e", "none", "--", "/srv/repo"}},
        {local,
         "create",
         {"a", "-b"},
         {"LC_ALL=C", base, phrase},
         {"--log-json", "create", "--json", "--stats", "--", "/srv/repo::n1", "a", "-b"}},
        {plain,
         "create",
         {"a"},
         {"LC_ALL=C", base, "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes"},
         {"--log-json", "create", "--json", "--stats", "--", "/srv/repo", "a"}},
        {local,
         "extract",
         {"x", "-y"},
         {"LC_ALL=C", base, phrase},
         {"--log-json", "extract", "--sparse", "--umask", "0022", "--", "/srv/repo::n1", "x", "-y"}},
        {local, "delete", {"x"}, {"LC_ALL=C", base, phrase}, {"--log-json", "delete", "--", "/srv/repo::n1"}},
        // The key reaches ssh through its file, never the environment.
        {key,
         "create",
         {"a"},
         {"LC_ALL=C", base, phrase, "BORG_RSH=RSH"},
         {"--log-json", "create", "--json", "--stats", "--", "ssh://u1@h.test:22//srv/repo::n1", "a"}},
        {pass,
         "delete",
         {},
         {"LC_ALL=C", base, phrase, "QV_SSHPASS=sp", "BORG_RSH=RSH"},
         {"--log-json", "delete", "--", "ssh://u1@h.testsrv/repo::n1"}},
        {v6,
         "extract",
         {"x"},
         {"LC_ALL=C", base, phrase, "BORG_RSH=RSH"},
         {"--log-json", "extract", "--sparse", "--umask", "0022", "--",
          "ssh://u1@[2001:db8::7]:22//srv/repo::n1", "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.storage.dump());
        // A fresh target for each case, so that no password, key or port is left over from the one
        // before.
        Channels::RepoChannelBase target;
        target.readRepoTarget(c.storage);
        // The last two arguments are taken as they are: the cache path goes into BORG_BASE_DIR,
        // and the ssh command into BORG_RSH for ssh targets only.
        Channels::ToolCommandLine line = Channels::borgCommandLine(target, c.cmd, c.paths, "/c/borg", "RSH");
        EXPECT_EQ(line.env, c.env);
        EXPECT_EQ(line.args, c.args);
    }
}

// borg's warnings for her files another's lease kept it from opening: more
// of them than the start and end of borg's stderr that the channel keeps,
// and one whose name holds a line break that would pass for a line of its
// own (his site left out). Each of her files is named once, on a line of
// its own, and the backup succeeds.
TEST_F(BorgFake, EveryFileHeldByALeaseIsNamedOnItsOwnLine) {
    std::ofstream(base() + "/b") << "x";
    // Builds one warning as borg logs it, with the name in it twice. dump() escapes a line break
    // inside the name, so each record still takes one line of stderr.
    auto busy = [](const std::string& name) {
        return json{{"type", "log_message"},
                    {"levelname", "WARNING"},
                    {"message", name + ": open: [Errno 11] Resource temporarily unavailable: '" + name + "'"}}
                   .dump() +
               "\n";
    };
    std::string err;
    // Each record is longer than 500 bytes, so together they make over 300,000. The running number
    // keeps the names distinct.
    for (int i = 0; i < 600; ++i) err += busy("her/" + std::string(200, 'l') + std::to_string(i));
    err += busy("her/x\nhis/site");
    fake({{"exit", 1}, {"err", err}});
    make({{"protocol", "local"}, {"path", "/r"}, {"name", "n"}, {"user", "root"}});
    start("backup");
    ASSERT_TRUE(reports[0].ok) << reports[0].error;
    const std::vector<std::string> lines =
        StringUtil::split<std::vector<std::string>>(channel->getNotStored(), "\n", true);
    // 600 plain names and the one with the break. Had the break been passed on as it is, there
    // would be 602 lines, and "his/site" would fail the check of the beginning below.
    EXPECT_EQ(lines.size(), 601u);
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.starts_with("her/") && line.ends_with(" (held by another process: not stored)"))
            << line;
    }
    // The break must appear as a backslash and an "n", with the note directly after the full name.
    EXPECT_NE(channel->getNotStored().find("her/x\\nhis/site (held"), std::string::npos);
}

}  // namespace
