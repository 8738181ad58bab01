// The tar channel on a local directory, with a stand-in tar that records its
// start: daemon runs tar and owns the destination.
#include "FakeToolFixture.h"
#include "channels/Tar.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <regex>

namespace {

using backuptest::idLine;
using Channels::TarTransports::TarTransport;

// A transport that ends when the test says so, as a remote one does: its
// descriptors are files in the destination.
class ScriptedTransport : public TarTransport {
public:
    ScriptedTransport(std::vector<std::string>& calls, std::string dir, directions direction, ErrorCb errorCb)
        : TarTransport(7, "backup.backup", direction, std::move(errorCb)),
          calls(calls),
          dir(std::move(dir)) {}
    ~ScriptedTransport() override { closeFds(); }
    void start(ResultCb started, ResultCb finished) override {
        TarTransport::start(std::move(started), std::move(finished));
        calls.push_back("start");
        archiveFd = open((dir + "/archive").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        filelistFd = open((dir + "/filelist").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        startedCb(true, std::nullopt);
    }
    void stop() override {
        calls.push_back("stop");
        closeFds();
    }
    void errorCleanup() override {
        calls.push_back("errorCleanup");
        closeFds();
        finishedCb(true, std::nullopt);
    }
    int getArchiveFd() override { return archiveFd; }
    int getFilelistFd() override { return filelistFd; }
    std::optional<uint64_t> getArchiveSize() override { return std::nullopt; }

    void finish(bool ok, const std::string& why = "") {
        error = why;
        finishedCb(ok, ok ? std::nullopt : std::optional<bool>(false));
    }
    void fail(const std::string& message) { errorCb(message); }

private:
    void closeFds() {
        if (archiveFd >= 0) close(archiveFd);
        if (filelistFd >= 0) close(filelistFd);
        archiveFd = filelistFd = -1;
    }
    std::vector<std::string>& calls;
    std::string dir;
    int archiveFd = -1;
    int filelistFd = -1;
};

class ScriptedTar : public Channels::Tar {
public:
    using Tar::Tar;
    ScriptedTransport* transport = nullptr;
    std::vector<std::string> calls;

protected:
    std::unique_ptr<TarTransport> makeTransport(const std::string&, const json&, const std::string& path,
                                                TarTransport::directions direction,
                                                TarTransport::ErrorCb errorCb) override {
        auto made = std::make_unique<ScriptedTransport>(calls, path, direction, std::move(errorCb));
        transport = made.get();
        return made;
    }
};

class TarFake : public backuptest::FakeToolFixture {
protected:
    TarFake() : FakeToolFixture("tar") {}
    void SetUp() override {
        FakeToolFixture::SetUp();
        // Copies: getpwnam reuses its buffer.
        ASSERT_NE(getpwnam("nobody"), nullptr);
        nobody = *getpwnam("nobody");
        ASSERT_NE(getpwnam("daemon"), nullptr);
        tarUser = *getpwnam("daemon");
        std::filesystem::create_directory(dest());
        // A customer's job works on her own store as her.
        ASSERT_EQ(chown(dest().c_str(), tarUser.pw_uid, tarUser.pw_gid), 0);
        std::ofstream(base() + "/a") << "x";
    }
    void TearDown() override {
        channel.reset();
        FakeToolFixture::TearDown();
    }
    std::string dest() { return dir.file("dest"); }
    json storage(bool compress = true, const std::string& name = "daily") {
        return {{"protocol", "local"},
                {"path", dest()},
                {"name", name},
                {"compress", compress},
                {"user", "daemon"}};
    }
    Channels::Tar& make(const json& storage, const std::string& kind = "backup") {
        channel.reset();
        channel = std::make_unique<Channels::Tar>(7, "backup." + kind,
                                                  [this](bool ok, std::optional<bool> permanent) {
                                                      reports.push_back({ok, permanent, channel->getError()});
                                                  });
        channel->transportAccount = "nobody";
        channel->runTimeout = 60;
        if (kind == "init") channel->prepareInit(storage);
        if (kind == "backup") channel->prepareBackup(storage);
        if (kind == "restore") channel->prepareRestore(storage);
        if (kind == "delete") channel->prepareDelete(storage);
        return *channel;
    }
    // Starts the kind's operation and waits for its one report.
    void start(const std::string& kind, const std::list<std::string>& paths = {"a"}, double limit = 60.0) {
        reports.clear();
        if (kind == "init") channel->startInit();
        if (kind == "backup") channel->startBackup(base(), paths);
        if (kind == "restore") channel->startRestore(base(), paths);
        if (kind == "delete") channel->startDelete();
        settle(limit);
        ASSERT_EQ(reports.size(), 1u) << kind;
    }
    bool exists(const std::string& name) { return std::filesystem::exists(dest() + "/" + name); }
    std::string startError(const std::list<std::string>& paths = {"a"}) {
        try {
            channel->startBackup(base(), paths);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }

    struct passwd nobody {};
    struct passwd tarUser {};
    std::unique_ptr<Channels::Tar> channel;
};

TEST_F(TarFake, CommandLines) {
    std::ofstream(base() + "/b") << "y";
    fake({{"out", "listing\n"}});
    const std::string fd = "FD";
    struct Case {
        const char* kind;
        json storage;
        std::list<std::string> paths;
        std::vector<std::string> argvTail;
        const char* archive;
    };
    json niced = storage(true);
    niced["nice"] = 5;
    niced["ionice"] = 6.7;
    const Case cases[] = {
        {"backup",
         niced,
         {"a", "gone", "b"},
         {"-cvvPf", "-", fd, "--sparse", "-z", "--totals", "--", "a", "b"},
         "daily.tar.gz"},
        // No empty argument in the compressor's place; no paths archive ".".
        {"backup", storage(false), {}, {"-cvvPf", "-", fd, "--sparse", "--totals", "--", "."}, "daily.tar"},
        {"restore",
         storage(true, "daily.tar.gz"),
         {"a", "b"},
         {"-x", "--totals", "-z", "--", "a", "b"},
         "daily.tar.gz"},
        {"restore", storage(false, "daily.tar"), {}, {"-x", "--totals"}, "daily.tar"},
    };
    const std::regex fdPath("--index-file=/proc/self/fd/[0-9]+");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.archive);
        resetCalls();
        make(c.storage, c.kind);
        EXPECT_EQ(channel->getArchiveName(), c.archive);
        start(c.kind, c.paths);
        EXPECT_TRUE(reports[0].ok) << reports[0].error;
        std::vector<json> got = calls();
        ASSERT_EQ(got.size(), 1u);
        std::vector<std::string> argv = got[0]["argv"];
        std::vector<std::string> want = {"tar Backup 7"};
        want.insert(want.end(), c.argvTail.begin(), c.argvTail.end());
        ASSERT_EQ(argv.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            if (want[i] == fd)
                EXPECT_TRUE(std::regex_match(argv[i], fdPath)) << argv[i];
            else
                EXPECT_EQ(argv[i], want[i]);
        }
        EXPECT_EQ(got[0]["env"], json({"LC_ALL=C"}));
        // tar holds no descriptor of the storage: the archive is a pipe on
        // its standard input or output, a backup's listing another pipe.
        const json& fds = got[0]["fds"];
        auto isPipe = [](const json& target) { return target.get<std::string>().rfind("pipe:[", 0) == 0; };
        if (std::string(c.kind) == "backup") {
            ASSERT_EQ(fds.size(), 4u) << fds.dump();
            EXPECT_TRUE(isPipe(fds["1"])) << fds.dump();
            const std::string index = argv[3].substr(std::string("--index-file=/proc/self/fd/").size());
            ASSERT_TRUE(fds.contains(index)) << fds.dump();
            EXPECT_TRUE(isPipe(fds[index])) << fds.dump();
        } else {
            ASSERT_EQ(fds.size(), 3u) << fds.dump();
            EXPECT_TRUE(isPipe(fds["0"])) << fds.dump();
        }
        EXPECT_EQ(got[0]["uid"], idLine("Uid:", tarUser.pw_uid));
        EXPECT_EQ(got[0]["gid"], idLine("Gid:", tarUser.pw_gid));
        EXPECT_EQ(got[0]["cwd"], base());
        // Best effort (2) at the level given, truncated.
        // nice adds to the worker's own value.
        EXPECT_EQ(got[0]["nice"], std::min(19, getpriority(PRIO_PROCESS, 0) + c.storage.value("nice", 0)));
        if (c.storage.contains("ionice")) {
            EXPECT_EQ(got[0]["ioprio"], (2 << 13) | 6);
        }
        if (std::string(c.kind) == "backup") {
            // tar's standard output is the archive; both files keep the
            // destination account as owner.
            std::ifstream archiveText(dest() + "/" + c.archive);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(archiveText), {}), "listing\n");
            for (std::string f : {std::string(c.archive), std::string(c.archive) + ".filelist"}) {
                struct stat st {};
                ASSERT_EQ(stat((dest() + "/" + f).c_str(), &st), 0) << f;
                EXPECT_EQ(st.st_uid, tarUser.pw_uid) << f;
                EXPECT_EQ(st.st_gid, tarUser.pw_gid) << f;
            }
            EXPECT_EQ(channel->getArchiveSize(), 8u);
        }
    }
    EXPECT_TRUE(log.contains("WARNING [7] Backup target dir not found: " + base() + "/gone"));
}

TEST_F(TarFake, ExitStatusAndTotals) {
    struct Case {
        json behaviour;
        bool ok;
        std::string error;
        std::optional<unsigned long> dataSize;
    };
    const Case cases[] = {
        {{{"err", "Total bytes written: 1234 (1.3KiB, 12MiB/s)\n"}}, true, "", 1234},
        {{{"exit", 1}, {"err", "tar: a: file changed as we read it\nTotal bytes written: 10240\n"}},
         true,
         "tar: a: file changed as we read it",
         10240},
        {{{"exit", 2}, {"err", "tar: x: Cannot open: Permission denied\n"}},
         false,
         "Tar Process returned with status code 2\ntar: x: Cannot open: Permission denied",
         std::nullopt},
        {{{"signal", 9}, {"err", "Total bytes written: 5\n"}},
         false,
         "Tar Process received signal 9 and exited",
         5},
        // A totals line without a number fails the run through the guard.
        {{{"err", "Total bytes written: lots\n"}},
         false,
         "Uncaught exception: stoll (command: backup.backup, taskId: 7)",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour.dump());
        fake(c.behaviour);
        make(storage());
        start("backup");
        EXPECT_EQ(reports[0].ok, c.ok);
        EXPECT_EQ(reports[0].error, c.error);
        if (!c.ok) {
            EXPECT_EQ(reports[0].permanent, false);
        }
        EXPECT_EQ(channel->getDataSize(), c.dataSize);
        // A failed backup leaves nothing behind.
        EXPECT_EQ(exists("daily.tar.gz"), c.ok);
        EXPECT_EQ(exists("daily.tar.gz.filelist"), c.ok);
        std::filesystem::remove(dest() + "/daily.tar.gz");
        std::filesystem::remove(dest() + "/daily.tar.gz.filelist");
    }
    EXPECT_TRUE(peer->packets().empty());
}

// Root's restore into her tree, whose tar a file size limit stops
// (SIGXFSZ): the failure names the bound, not only the signal.
TEST_F(TarFake, ARootRestoreStoppedByTheFileSizeSignalNamesTheBound) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    fake({{"signal", SIGXFSZ}});
    const std::string store = dir.file("rootstore");
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    std::ofstream(store + "/daily.tar") << "archive";
    ASSERT_EQ(chown(base().c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    make({{"protocol", "local"},
          {"path", store},
          {"name", "daily.tar"},
          {"compress", false},
          {"user", "root"}},
         "restore");
    start("restore", {});
    EXPECT_FALSE(reports[0].ok);
    EXPECT_EQ(reports[0].error.rfind("Failed to restore: no space left on device for the target's owner", 0),
              0u)
        << reports[0].error;
    EXPECT_NE(reports[0].error.find("Tar Process received signal 25 and exited"), std::string::npos);
}

// A customer's tree with a hundred thousand unreadable files: tar's
// complaints are kept to their first and last lines, and the totals at the
// very end still count.
TEST_F(TarFake, FloodOfComplaintsIsBounded) {
    fake({{"errLines", 150000}, {"exit", 1}, {"err", "Total bytes written: 10240\n"}});
    make(storage());
    start("backup", {"a"}, 60);
    EXPECT_TRUE(reports[0].ok);
    EXPECT_EQ(channel->getDataSize(), 10240u);
    const std::string& error = reports[0].error;
    EXPECT_LE(error.size(), 2 * ToolOutput::defaultPart + 64);
    EXPECT_EQ(error.rfind("line 0: /home/c/", 0), 0u);
    EXPECT_NE(error.find(" more lines\n"), std::string::npos);
    EXPECT_NE(error.find("line 149999: /home/c/"), std::string::npos);
}

TEST_F(TarFake, TimeOutIsReportedOnceAndCleansUp) {
    fake({{"sleep", 3}});
    make(storage()).runTimeout = 1;
    start("backup");
    EXPECT_FALSE(reports[0].ok);
    EXPECT_EQ(reports[0].permanent, false);
    EXPECT_EQ(reports[0].error, "Tar Process timed out (7)");
    EXPECT_FALSE(exists("daily.tar.gz"));
    EXPECT_FALSE(exists("daily.tar.gz.filelist"));
    EXPECT_TRUE(runUntil([&] { return log.contains("DEBUG [7] tar: later report dropped (tar exit)"); }));
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(TarFake, RefusedRequests) {
    struct Case {
        const char* kind;
        json storage;
        std::string error;
    };
    json sftp = storage();
    sftp["protocol"] = "sftp";
    json noUser = storage();
    noUser["user"] = "no-such-user-qv";
    json text = storage();
    text["compress"] = "yes";
    const Case cases[] = {
        {"backup", json::object(), "Invalid JSON missing: '/compress', '/name', '/path', '/protocol'"},
        {"restore", json::object(), "Invalid JSON missing: '/compress', '/name', '/path', '/protocol'"},
        {"init", json::object(), "Invalid JSON missing: '/path', '/protocol'"},
        {"delete", json::object(), "Invalid JSON missing: '/name', '/path', '/protocol'"},
        {"init", sftp, "Unknown storage protocol for tar supplied"},
        {"backup", sftp, "Unknown storage protocol for tar supplied"},
        {"delete", noUser, "user not found"},
        {"backup", storage(true, "a/../b"), "Invalid archive name"},
        {"delete", storage(true, ".."), "Invalid archive name"},
        {"restore", storage(true, ""), "Invalid archive name"},
        {"backup", text, "[json.exception.type_error.302] type must be boolean, but is string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.storage.dump());
        try {
            make(c.storage, c.kind);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dest()));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(reports.empty());
}

TEST_F(TarFake, FailuresBeforeTar) {
    // No path exists: reported from inside the start, nothing left.
    make(storage());
    start("backup", {"gone", "also-gone"});
    EXPECT_FALSE(reports[0].ok);
    EXPECT_EQ(reports[0].error, "No Data to backup found");
    EXPECT_TRUE(log.contains("WARNING [7] Backup target dir not found: " + base() + "/also-gone"));
    EXPECT_TRUE(std::filesystem::is_empty(dest()));

    // A base path that cannot be entered.
    make(storage());
    reports.clear();
    channel->startBackup(dir.file("missing"), {});
    settle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].error, "Failed to change to backupdirectory (" + dir.file("missing") +
                                    "): No such file or directory at '" + dir.file("missing") + "'");
    EXPECT_TRUE(std::filesystem::is_empty(dest()));
    EXPECT_EQ(geteuid(), 0u);

    // An existing archive stays as it was; a start that throws reports nothing.
    std::ofstream(dest() + "/daily.tar.gz") << "stored";
    make(storage());
    reports.clear();
    EXPECT_EQ(startError(),
              "Failed to open backup destination file (" + dest() + "/daily.tar.gz): File exists");
    std::ifstream in(dest() + "/daily.tar.gz");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "stored");
    EXPECT_FALSE(exists("daily.tar.gz.filelist"));
    // An existing file list: the archive made for the run goes again.
    std::filesystem::remove(dest() + "/daily.tar.gz");
    std::ofstream(dest() + "/daily.tar.gz.filelist") << "kept";
    make(storage());
    EXPECT_EQ(startError(), "Failed to open backup destination filelist file (" + dest() +
                                "/daily.tar.gz.filelist): File exists");
    EXPECT_FALSE(exists("daily.tar.gz"));
    EXPECT_TRUE(exists("daily.tar.gz.filelist"));
    // A restore of an archive that is not there.
    make(storage(true, "none.tar.gz"), "restore");
    try {
        channel->startRestore(base(), {});
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open backup source file (" + dest() +
                                             "/none.tar.gz): No such file or directory");
    }
    runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(calls().empty());
}

// A start that fails once the transport has opened its files (here: no
// descriptor left for tar) throws, removes them and reports nothing.
TEST_F(TarFake, StartThatThrowsAfterTheTransportOpened) {
    // A run and a caught error first: the sanitizers' type checks need
    // descriptors of their own the first time they meet a type.
    try {
        throw std::runtime_error("first");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    make(storage());
    start("backup");
    ASSERT_TRUE(reports[0].ok);
    std::filesystem::remove(dest() + "/daily.tar.gz");
    std::filesystem::remove(dest() + "/daily.tar.gz.filelist");
    resetCalls();
    reports.clear();
    make(storage());
    // The transport's directory and two files and the listing's pump (its
    // duplicate of the file list, its flusher's duplicate, its pipe and its
    // stage pipe) take the nine lowest free numbers from a on; above them,
    // room for the walk to the base path only.
    int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int third = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_LT(a, b);
    ASSERT_LT(b, third);
    close(a);
    close(b);
    close(third);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    // The walk to the base path has its descriptors back before tar starts.
    low.rlim_cur = rlim_t(third) + 10;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string thrown;
    try {
        channel->startBackup(base(), {"a"});
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    // Past the transport's own start.
    EXPECT_NE(thrown, "");
    EXPECT_EQ(thrown.find("Failed to open backup"), std::string::npos) << thrown;
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dest()));
    // Both descriptors are free again.
    int c = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(c, a);
    close(c);
    runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(calls().empty());
}

TEST_F(TarFake, InitAndDelete) {
    make({{"protocol", "local"}, {"path", dest() + "/x/y"}, {"user", "daemon"}}, "init");
    EXPECT_EQ(channel->getArchiveName(), "");
    start("init");
    EXPECT_TRUE(reports[0].ok);
    struct stat st {};
    ASSERT_EQ(stat((dest() + "/x/y").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, tarUser.pw_uid);

    std::filesystem::create_directory(dir.file("rootonly"));
    make({{"protocol", "local"}, {"path", dir.file("rootonly") + "/z"}, {"user", "daemon"}}, "init");
    start("init");
    EXPECT_FALSE(reports[0].ok);
    EXPECT_EQ(reports[0].permanent, false);
    EXPECT_EQ(reports[0].error,
              "Failed to create backup directory: Permission denied at '" + dir.file("rootonly") + "/z'");

    std::ofstream(dest() + "/daily.tar.gz") << "x";
    std::ofstream(dest() + "/daily.tar.gz.filelist") << "x";
    make(storage(true, "daily.tar.gz"), "delete");
    start("delete");
    EXPECT_TRUE(reports[0].ok);
    EXPECT_FALSE(exists("daily.tar.gz"));
    EXPECT_FALSE(exists("daily.tar.gz.filelist"));

    std::ofstream(dir.file("rootonly") + "/old.tar") << "x";
    make({{"protocol", "local"}, {"path", dir.file("rootonly")}, {"name", "old.tar"}, {"user", "daemon"}},
         "delete");
    start("delete");
    EXPECT_FALSE(reports[0].ok);
    EXPECT_EQ(reports[0].error, "Failed to delete archive: Permission denied");
    EXPECT_TRUE(calls().empty());
}

// Transports that end on their own time: the report waits for both tar and
// the transport, and fails when either failed.
TEST_F(TarFake, ReportWaitsForTarAndTransport) {
    auto make = [&](const std::string& kind) {
        auto tar = std::make_unique<ScriptedTar>(7, "backup." + kind,
                                                 [this](bool ok, std::optional<bool> permanent) {
                                                     reports.push_back({ok, permanent, ""});
                                                 });
        tar->runTimeout = 60;
        if (kind == "backup")
            tar->prepareBackup(storage());
        else
            tar->prepareRestore(storage(true, "archive"));
        reports.clear();
        return tar;
    };
    auto has = [](const std::vector<std::string>& calls, const char* call) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    for (bool uploaded : {true, false}) {
        SCOPED_TRACE(uploaded);
        auto tar = make("backup");
        tar->startBackup(base(), {"a"});
        ASSERT_TRUE(runUntil([&] { return has(tar->calls, "stop"); }));
        runUntil([] { return false; }, 0.2);
        EXPECT_TRUE(reports.empty());  // tar is done, the upload is not
        tar->transport->finish(uploaded, uploaded ? "" : "upload failed");
        settle();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].ok, uploaded);
        EXPECT_EQ(tar->getError(), uploaded ? "" : "upload failed");
        std::vector<std::string> want = {"start", "stop"};
        if (!uploaded) want.push_back("errorCleanup");
        EXPECT_EQ(tar->calls, want);
    }
    {
        // The transport fails on its own while tar runs: tar is killed, and
        // its end cleans up once and reports.
        fake({{"sleep", 3}});
        auto tar = make("backup");
        tar->startBackup(base(), {"a"});
        runUntil([] { return false; }, 0.3);
        tar->transport->fail("connection lost");
        EXPECT_TRUE(reports.empty());
        settle();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].ok);
        EXPECT_EQ(tar->getError(), "connection lost");
        EXPECT_EQ(tar->calls, (std::vector<std::string>{"start", "errorCleanup"}));
    }
    {
        // A download that ends before tar does: tar's end decides. Tar
        // outlives the check below by seconds, on a loaded machine too.
        fake({{"sleep", 3}, {"exit", 2}});
        auto tar = make("restore");
        tar->startRestore(base(), {});
        tar->transport->finish(true);
        runUntil([] { return false; }, 0.3);
        EXPECT_TRUE(reports.empty());
        settle();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].ok);
        EXPECT_EQ(tar->getError(), "Tar Process returned with status code 2");
    }
}

TEST(TarTotals, Lines) {
    struct Case {
        std::string text;
        std::optional<unsigned long> dataSize;
        std::string error;
    };
    const Case cases[] = {
        {"Total bytes written: 1234 (1.3KiB, 12MiB/s)\n", 1234, ""},
        {"a\n\n  b  \nTotal bytes written: 5\nTotal bytes written:\t 7 x\n", 7, "a\nb"},
        {"Total bytes written 99\n", std::nullopt, ""},
        {"Total bytes read: 10240 (10KiB, 1MiB/s)", std::nullopt, "Total bytes read: 10240 (10KiB, 1MiB/s)"},
        {"", std::nullopt, ""},
    };
    qvtest::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Channels::Tar tar(7, "backup.backup", [](bool, std::optional<bool>) {});
        tar.parseTotals(c.text);
        EXPECT_EQ(tar.getDataSize(), c.dataSize);
        EXPECT_EQ(tar.getError(), c.error);
    }
    EXPECT_TRUE(
        log.contains("ERR [7] Unable to parse totals line. invalid format!? 'Total bytes written 99'"));
    Channels::Tar tar(7, "backup.backup", [](bool, std::optional<bool>) {});
    EXPECT_THROW(tar.parseTotals("Total bytes written: x\n"), std::invalid_argument);
    EXPECT_THROW(tar.parseTotals("Total bytes written: 99999999999999999999\n"), std::out_of_range);
}

// Files that ended before tar had read them (tar pads them with zeros and
// exits 1), among its other warnings: each is named, the backup succeeds.
TEST_F(TarFake, FilesThatShrankWhileReadAreNamed) {
    fake({{"exit", 1},
          {"err",
           "tar: a: file changed as we read it\n"
           "tar: b: c: File shrank by 1 byte; padding with zeros\n"
           "tar: d: File shrank by 65535 bytes; padding with zeros\n"
           "tar: e: File shrank by many; padding with zeros\n"
           "Total bytes written: 10240\n"}});
    make(storage());
    start("backup");
    EXPECT_TRUE(reports[0].ok);
    EXPECT_EQ(channel->getNotStored(),
              "b: c (shrank while it was read: stored in part, padded with zeros)\n"
              "d (shrank while it was read: stored in part, padded with zeros)");
}

}  // namespace

namespace {

const char* const shrankNote = " (shrank while it was read: stored in part, padded with zeros)";

// tar's warning for a file that shrank, with the name as tar writes it.
std::string shrankWarning(const std::string& name) {
    return "tar: " + name + ": File shrank by 7 bytes; padding with zeros\n";
}

}  // namespace

// Her deep tree names a file longer than any line the channel keeps whole
// (tar writes each byte of a name it cannot print as four): the file is
// still named, cut, and so is the next one.
TEST_F(TarFake, AFileThatShrankIsNamedWhateverTheLengthOfItsName) {
    const std::string deep = [] {
        std::string name;
        while (name.size() < 70000) name += std::string(63, 'd') + "/";
        return name + "f";
    }();
    fake({{"exit", 1}, {"err", shrankWarning(deep) + shrankWarning("g") + "Total bytes written: 10240\n"}});
    make(storage());
    start("backup");
    EXPECT_TRUE(reports[0].ok);
    EXPECT_EQ(channel->getNotStored(), deep.substr(0, 4096) + "..." + shrankNote + "\ng" + shrankNote);
}

// Many of her files with long names that shrank: the names are bounded in
// bytes, not only in count (the job's status goes out as one packet), and
// the rest is counted.
TEST_F(TarFake, FilesThatShrankAreNamedWithinABoundOfBytes) {
    std::string err;
    for (int i = 0; i < 200; ++i) err += shrankWarning(std::to_string(1000 + i) + std::string(20000, 'n'));
    fake({{"exit", 1}, {"err", err}});
    make(storage());
    start("backup");
    EXPECT_TRUE(reports[0].ok);
    const std::string& notStored = channel->getNotStored();
    EXPECT_LE(notStored.size(), 256u * 1024 + 100);
    const size_t named = size_t(std::count(notStored.begin(), notStored.end(), '\n'));
    EXPECT_GT(named, 0u);
    EXPECT_NE(
        notStored.find("... " + std::to_string(200 - named) + " more files (shrank while they were read)"),
        std::string::npos)
        << notStored.substr(0, 200);
}

namespace {

// tar's error for a file another account's lease kept it from opening.
std::string busyError(const std::string& name) {
    return "tar: " + name + ": Cannot open: Resource temporarily unavailable\n";
}

}  // namespace

// More of her leased files than the start and end of tar's stderr that the
// channel keeps: tar's exit 2 is still hers alone, the rest is stored, and
// her files are named within the status's bounds. Another error among them
// (one that is not a lease's) still fails the backup, wherever it is.
TEST_F(TarFake, ManyFilesHeldByHerLeasesFailNoBackup) {
    std::string leased;
    for (int i = 0; i < 600; ++i) leased += busyError("her/" + std::string(200, 'l') + std::to_string(i));
    const std::string end = "tar: Exiting with failure status due to previous errors\n";
    struct Case {
        const char* what;
        std::string err;
        bool ok;
        const char* name;
    } cases[] = {
        {"only leases", leased + end, true, "leases"},
        {"a read error among them",
         leased.substr(0, leased.size() / 2) +
             "tar: his/x: Read error at byte 0, while reading 1 bytes: "
             "Input/output error\n" +
             leased.substr(leased.size() / 2) + end,
         false, "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake({{"exit", 2}, {"err", c.err}});
        make(storage(true, c.name));
        start("backup");
        EXPECT_EQ(reports[0].ok, c.ok) << reports[0].error;
        if (!c.ok) continue;
        const std::string& notStored = channel->getNotStored();
        EXPECT_LE(notStored.size(), 256u * 1024 + 100);
        EXPECT_TRUE(notStored.starts_with("her/" + std::string(200, 'l') +
                                          "0 (held by another process: not "
                                          "stored)\n"))
            << notStored.substr(0, 300);
        EXPECT_EQ(size_t(std::count(notStored.begin(), notStored.end(), '\n')) + 1, 600u);
    }
}
