// The program as it is started: command line, start-up, signals and the
// files it leaves, driven through its real binary.
#include "support/TestSupport.h"

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string bin = QVLOGPARSE_BIN;

std::string fixture(const std::string& name) {
    return qvtest::readFile(qvtest::sourceDir() + "/qvlogparse/tests/fixtures/" + name);
}

const std::string statsHeader =
    "# <account name> <inbound count> <inbound size> <outbound count> <outbound size> <error count> "
    "<successfull count>\n";

TEST(QvlogparseCliTest, ArgumentsOutputAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    };
    const std::string usage = "Usage: " + bin +
                              " [options]\n\n"
                              "  -c, --config=FILE    use configuration file FILE\n"
                              "                       default: /etc/quelvane/qvlogparse.conf\n"
                              "  -d                   run in foreground for debugging\n"
                              "  -f, --foreground     run in foreground, log to the console\n"
                              "  -h, --help           show this help\n"
                              "  -v, --version        show program version\n";
    const std::string version = "qvlogparse version 2.0.0 (build 18139)\n";
    const std::string error = "[ERROR] " + bin + ": ";
    const Case cases[] = {
        {{"-x"}, 64, "", error + "unknown option '-x'\n"},
        {{"-\x01"}, 64, "", error + "unknown option '-\\x01'\n"},
        {{"--bogus"}, 64, "", error + "unknown option '--bogus'\n"},
        {{"-d", "-c"}, 64, "", error + "option '-c' requires an argument.\n"},
        {{"--config"}, 64, "", error + "option '-c' requires an argument.\n"},
        {{"-d", "extra"}, 64, "", error + "too many arguments\n"},
        {{"-v", "-x"}, 0, version, ""},
        {{"--version"}, 0, version, ""},
        {{"-c", "/nonexistent/qvlogparse.conf", "-d"},
         64,
         "",
         bin + ": Failed to open configuration file (/nonexistent/qvlogparse.conf): No such file or "
               "directory\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{bin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = qvtest::run(argv);
        std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << name;
        EXPECT_EQ(r.err, c.err) << name;
        // The start-up line comes before the configuration is read.
        if (c.err.find("configuration file") == std::string::npos) {
            EXPECT_EQ(r.out, c.out) << name;
        }
    }
    auto help = qvtest::run({bin, "-h", "-x"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("\n\n" + usage + "\n"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.substr(help.out.size() - 2), "\n\n");
}

// Root counts what these files say: one that another account can change
// (the file or its directory) is refused as the agent refuses its own.
TEST(QvlogparseCliTest, FilesOtherAccountsCanChangeAreConfigurationErrors) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the check holds for files root reads";
    qvtest::TempDir dir;
    const std::string log = dir.write("mail.log", "");
    const std::string rules = dir.write("r.rules", "DONE: I (x)\n");
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const std::string sharedRules = dir.write("shared/r.rules", "DONE: I (x)\n");
    // Her directory on the way: she could swap what lies below it for her
    // own rules between a check by path and the read. Her link likewise;
    // root's own link in root's directory is followed.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string hers = dir.file("hers");
    ASSERT_EQ(mkdir(hers.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("hers/sub").c_str(), 0755), 0);
    const std::string hersRules = dir.write("hers/sub/r.rules", "DONE: I (x)\n");
    ASSERT_EQ(chown(hers.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(symlink(rules.c_str(), dir.file("her-link").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("her-link").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(symlink(rules.c_str(), dir.file("roots-link").c_str()), 0);
    const std::string head =
        "!PID-FILE: " + dir.file("p.pid") + "\n" + log + "\nOUTPUT-FILE: " + dir.file("s") + "\n";
    struct Case {
        std::string text;
        mode_t confMode;
        mode_t rulesMode;
        std::string error;
    } cases[] = {
        {head + "INCLUDE: " + rules + "\n", 0666, 0644, "configuration file = '"},
        {head + "INCLUDE: " + rules + "\n", 0620, 0644,
         "mode 0620: an account other than root can change it"},
        {head + "INCLUDE: " + rules + "\n", 0600, 0646, "INCLUDE = '" + rules + "': mode 0646"},
        {head + "INCLUDE: " + sharedRules + "\n", 0600, 0644, "INCLUDE = '" + shared + "': mode 0777"},
        {head + "INCLUDE: " + hersRules + "\n", 0600, 0644,
         "INCLUDE = '" + hers + "': owned by uid " + std::to_string(nobody->pw_uid)},
        {head + "INCLUDE: " + dir.file("her-link") + "\n", 0600, 0644,
         "INCLUDE = '" + dir.file("her-link") + "': a link owned by uid " + std::to_string(nobody->pw_uid)},
        {head + "INCLUDE: " + dir.file("roots-link") + "\n", 0600, 0644, ""},
    };
    for (const Case& c : cases) {
        const std::string conf = dir.write("qvlogparse.conf", c.text);
        ASSERT_EQ(chmod(conf.c_str(), c.confMode), 0);
        ASSERT_EQ(chmod(rules.c_str(), c.rulesMode), 0);
        if (c.error.empty()) {
            qvtest::ChildProcess p({bin, "-d", "-c", conf});
            EXPECT_TRUE(p.waitFor("Opening Logfile!")) << p.output();
            kill(p.pid(), SIGTERM);
            EXPECT_EQ(p.wait(), 0);
            continue;
        }
        auto r = qvtest::run({bin, "-d", "-c", conf});
        EXPECT_EQ(r.exitCode, 64) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_NE(access(dir.file("p.pid").c_str(), F_OK), 0);
    }
}

// A misspelt unit and rules kept from an older version counted nothing, or
// counted by old rules, without a word.
TEST(QvlogparseCliTest, StartWarnsOfUnknownUnitsAndRulesWithoutTheShippedOnes) {
    qvtest::TempDir dir;
    const std::string log = dir.write("mail.log", "");
    const std::string rules = dir.write("r.rules", "DONE: I (x)\n");
    const std::string conf = dir.write(
        "qvlogparse.conf",
        "!PID-FILE: " + dir.file("p.pid") + "\n!STATUS-FILE: " + dir.file("status") + "\n" + log +
            "\nOUTPUT-FILE: " + dir.file("a.stats") +
            "\nNEW: IfS (\\w+): from=<([^>]*)>, size=(\\d+)\njournald: postfx@-.service\nOUTPUT-FILE: " +
            dir.file("b.stats") + "\nINCLUDE: " + rules + "\n");
    chmod(conf.c_str(), 0600);
    qvtest::ChildProcess p({bin, "-d", "-c", conf});
    EXPECT_TRUE(
        p.waitFor("Journal source 'postfx@-.service': no unit of that name is installed (no unit file "
                  "'postfx@.service'"))
        << p.output();
    EXPECT_TRUE(p.waitFor("Source '" + log + "' has 1 rule lines of its own and no 'INCLUDE: "))
        << p.output();
    EXPECT_EQ(p.output().find("Source 'postfx@-.service'"), std::string::npos) << p.output();
    kill(p.pid(), SIGTERM);
}

TEST(QvlogparseCliTest, FilesInMissingDirectoriesAreConfigurationErrors) {
    // Each ended the start with 73 or 74, which the unit restarts for ever.
    qvtest::TempDir dir;
    const std::string missing = dir.file("missing");
    const std::string log = dir.write("mail.log", "");
    struct Case {
        std::string lines;
        std::string error;
    } cases[] = {
        {"!PID-FILE: " + missing + "/qvlogparse.pid\n",
         "!PID-FILE = '" + missing + "/qvlogparse.pid': its directory '" + missing + "'"},
        {"!PID-FILE: " + dir.file("p.pid") + "\n!STATUS-FILE: " + missing + "/status.json\n",
         "!STATUS-FILE = '" + missing + "/status.json'"},
        {"!PID-FILE: " + dir.file("p.pid") + "\n" + log + "\nOUTPUT-FILE: " + missing +
             "/smtp.stats\nDONE: I (x)\n",
         "OUTPUT-FILE = '" + missing + "/smtp.stats'"},
    };
    for (const Case& c : cases) {
        const std::string conf = dir.write("qvlogparse.conf", c.lines);
        auto r = qvtest::run({bin, "-d", "-c", conf});
        EXPECT_EQ(r.exitCode, 64) << c.lines;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_NE(access(dir.file("p.pid").c_str(), F_OK), 0);
    }
}

// The unit's ProtectSystem=full makes /etc read-only: a pid file there ended
// the start with 73, which the unit restarts for ever.
TEST(QvlogparseCliTest, PidFileOnAReadOnlyFileSystemIsAConfigurationError) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    qvtest::TempDir dir;
    const std::string locked = dir.file("ro");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    const std::string conf = dir.write("qvlogparse.conf", "!PID-FILE: " + locked + "/qvlogparse.pid\n");
    auto r = qvtest::run({"/usr/bin/unshare", "-m", "sh", "-c",
                          "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", locked, bin, "-d", "-c", conf});
    EXPECT_EQ(r.exitCode, 64) << r.err;
    EXPECT_NE(r.err.find("!PID-FILE = '" + locked + "/qvlogparse.pid': its directory '" + locked +
                         "' is on a read-only file system"),
              std::string::npos)
        << r.err;
}

class QvlogparseDaemonTest : public testing::Test {
protected:
    void SetUp() override {
        log = dir.write("mail.log",
                        "Dec 14 04:59:59 mx postfix/qmgr[900]: 1OLD: from=<old@x>, size=1, nrcpt=1\n");
        stats = dir.file("smtp.stats");
        status = dir.file("status.json");
        conf = dir.write("qvlogparse.conf", "!STATUS-FILE: " + status +
                                                "\n!PID-FILE: " + dir.file("qvlogparse.pid") + "\n" + log +
                                                "\nOUTPUT-FILE: " + stats + "\n" + fixture("rules.conf"));
    }

    std::unique_ptr<qvtest::ChildProcess> start() {
        auto p = std::make_unique<qvtest::ChildProcess>(std::vector<std::string>{bin, "-d", "-c", conf});
        EXPECT_TRUE(p->waitFor("Opening Logfile!")) << p->output();
        // The loop handles signals only once the watchers have started, so
        // the answer to this one says the file is open at its end.
        kill(p->pid(), SIGUSR1);
        EXPECT_TRUE(p->waitFor("Got USR1 signal, dumping stats", qvtest::kReadyWait, ++usr1)) << p->output();
        return p;
    }
    void append(const std::string& text) { std::ofstream(log, std::ios::app) << text; }
    static off_t size(const std::string& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_size;
    }
    // SIGUSR1 until a tick has seen the whole log: the statistics written in
    // that tick hold every line.
    bool dumpAll(qvtest::ChildProcess& p) {
        const std::string& key = statusKey.empty() ? log : statusKey;
        for (int i = 1; i <= 50; ++i) {
            kill(p.pid(), SIGUSR1);
            if (!p.waitFor("Got USR1 signal, dumping stats", qvtest::kReadyWait, ++usr1)) return false;
            auto s = nlohmann::json::parse(qvtest::readFile(status), nullptr, false);
            if (s.is_object() && s[key].is_object() && s[key]["readpos"] == size(log)) return true;
        }
        return false;
    }
    // The configuration with another log path.
    void useLog(const std::string& path) {
        std::string text = qvtest::readFile(conf);
        text.replace(text.find(log), log.size(), path);
        log = path;
        dir.write("qvlogparse.conf", text);
    }
    static size_t occurrences(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    qvtest::TempDir dir;
    std::string log, stats, status, conf;
    std::string statusKey;  // the log's member in the status file, when not its path
    size_t usr1 = 0;
};

const std::string fixtureStats = statsHeader +
                                 "alice@example.test 0 0 2 2034 1 0\n"
                                 "bob@remote.test 1 1234 0 0 0 0\n"
                                 "carol@mx.example.test 1 500 0 0 0 0\n"
                                 "dave@mx.example.test 1 500 0 0 0 0\n"
                                 "root@mx.example.test 0 0 1 500 0 0\n";

// A second start while the first holds the pid file ended with 73, which
// the unit restarts for ever: retried, it fails the same way.
TEST_F(QvlogparseDaemonTest, SecondStartOnAHeldPidFileIsAConfigurationError) {
    auto first = start();
    auto r = qvtest::run({bin, "-d", "-c", conf});
    EXPECT_EQ(r.exitCode, 64) << r.err;
    EXPECT_NE(r.err.find("!PID-FILE = '" + dir.file("qvlogparse.pid") + "': "), std::string::npos) << r.err;
    kill(first->pid(), SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

TEST_F(QvlogparseDaemonTest, CountsAppendedLinesAndResumesAfterRestart) {
    auto p = start();
    append(fixture("postfix.log"));
    ASSERT_TRUE(dumpAll(*p)) << p->output();
    EXPECT_EQ(qvtest::readFile(stats), fixtureStats);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    std::string expectedStatus = "{\"" + log + "\":{\"inode\":" + std::to_string(st.st_ino) +
                                 ",\"readpos\":" + std::to_string(st.st_size) + "}}";
    EXPECT_EQ(qvtest::readFile(status), expectedStatus);

    // A half-written line at the stop is read in full after the restart.
    append("Dec 14 06:00:00 mx postfix/cleanup[1]: 9HALF001: messa");
    kill(p->pid(), SIGINT);
    EXPECT_TRUE(p->waitFor("Got INT signal, shutting down gracefully"));
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(qvtest::readFile(stats), fixtureStats);
    EXPECT_EQ(qvtest::readFile(status), expectedStatus);

    usr1 = 0;
    auto again = start();
    append(
        "ge-id=<h@x>\n"
        "Dec 14 06:00:01 mx postfix/qmgr[2]: 9HALF001: from=<y@po9.test>, size=300, nrcpt=1 (queue active)\n"
        "Dec 14 06:00:02 mx postfix/local[3]: 9HALF001: to=<z@po9.test>, relay=local, delay=0.1, "
        "delays=0/0/0/0.1, "
        "dsn=2.0.0, status=sent (delivered to mailbox)\n"
        "Dec 14 06:00:03 mx postfix/qmgr[2]: 9HALF001: removed\n");
    ASSERT_TRUE(dumpAll(*again)) << again->output();
    EXPECT_EQ(qvtest::readFile(stats), statsHeader + "y@po9.test 0 0 1 300 0 0\nz@po9.test 1 300 0 0 0 0\n");
    kill(again->pid(), SIGTERM);
    EXPECT_TRUE(again->waitFor("Got TERM signal, shutting down immediately"));
    EXPECT_EQ(again->wait(), 0);
    auto s = nlohmann::json::parse(qvtest::readFile(status));
    EXPECT_EQ(s[log]["readpos"], size(log));
    EXPECT_EQ(access(dir.file("qvlogparse.pid").c_str(), F_OK), -1);
}

// Whatever moment of its stop a later INT meets, it is ignored.
TEST_F(QvlogparseDaemonTest, IntsUntilTheEndNeverKillIt) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        usr1 = 0;
        auto p = start();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(qvtest::kReadyWait);
        for (;;) {
            // Only a process not yet reaped is signalled: its pid is still its own.
            siginfo_t info{};
            if (waitid(P_PID, id_t(p->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << p->output();
            kill(p->pid(), SIGINT);
            // Its line for each INT must not fill the pipe.
            p->readLine(0);
            usleep(500);
        }
        EXPECT_EQ(p->wait(), 0) << p->output();
    }
}

// The status file is JSON: a path that is not UTF-8 is written with a
// replacement character and was never found again, so every restart began at
// the end of the log and lost what had been appended while stopped.
TEST_F(QvlogparseDaemonTest, LogPathThatIsNotUtf8ResumesAfterRestart) {
    useLog(dir.write("mail\xff.log", ""));
    statusKey = dir.file("mail\xef\xbf\xbd.log");
    const std::string warning = "[WARNING] Source name '" + dir.file("mail\\xff.log") +
                                "' is not valid UTF-8: its position is saved as '" + statusKey + "'";
    auto p = start();
    EXPECT_EQ(occurrences(p->output(), warning), 1u) << p->output();
    append(fixture("postfix.log"));
    ASSERT_TRUE(dumpAll(*p)) << p->output();
    kill(p->pid(), SIGINT);
    EXPECT_EQ(p->wait(), 0);

    append(
        "Dec 14 06:00:00 mx postfix/cleanup[1]: 9STOP001: message-id=<s@x>\n"
        "Dec 14 06:00:01 mx postfix/qmgr[2]: 9STOP001: from=<while@stopped.test>, size=300, nrcpt=1 (queue "
        "active)\n"
        "Dec 14 06:00:02 mx postfix/local[3]: 9STOP001: to=<to@po9.test>, relay=local, delay=0.1, "
        "delays=0/0/0/0.1, "
        "dsn=2.0.0, status=sent (delivered to mailbox)\n"
        "Dec 14 06:00:03 mx postfix/qmgr[2]: 9STOP001: removed\n");
    usr1 = 0;
    auto again = start();
    ASSERT_TRUE(dumpAll(*again)) << again->output();
    EXPECT_EQ(qvtest::readFile(stats),
              statsHeader + "to@po9.test 1 300 0 0 0 0\nwhile@stopped.test 0 0 1 300 0 0\n");
    auto saved = nlohmann::json::parse(qvtest::readFile(status));
    EXPECT_EQ(saved.size(), 1u) << saved;
    kill(again->pid(), SIGTERM);
    EXPECT_EQ(again->wait(), 0);
    EXPECT_EQ(occurrences(again->output(), warning), 1u);
}

// A backlog was read in one callback: a large one kept the daemon from
// handling signals and writing statistics until it was read to its end.
TEST_F(QvlogparseDaemonTest, SignalsAndStatisticsDuringATerabyteBacklog) {
    dir.write("mail.log", fixture("postfix.log"));
    // Sparse: a terabyte of zero bytes after the mails, one endless line.
    ASSERT_EQ(truncate(log.c_str(), off_t(1) << 40), 0);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    dir.write("status.json", nlohmann::json{{log, {{"inode", st.st_ino}, {"readpos", 0}}}}.dump());
    qvtest::ChildProcess p({bin, "-d", "-c", conf});
    ASSERT_TRUE(p.waitFor("Opening Logfile!")) << p.output();
    // The second answer comes after the first tick has written its files.
    for (size_t i = 1; i <= 2; ++i) {
        kill(p.pid(), SIGUSR1);
        ASSERT_TRUE(p.waitFor("Got USR1 signal, dumping stats", qvtest::kReadyWait, i)) << p.output();
    }
    // The mails in front of the backlog are counted in the first part read.
    EXPECT_EQ(qvtest::readFile(stats), fixtureStats);
    kill(p.pid(), SIGTERM);
    EXPECT_TRUE(p.waitFor("Got TERM signal, shutting down immediately", qvtest::kReadyWait));
    EXPECT_EQ(p.wait(), 0);
    auto saved = nlohmann::json::parse(qvtest::readFile(status));
    EXPECT_GT(saved[log]["readpos"].get<int64_t>(), int64_t(fixture("postfix.log").size()));
    EXPECT_LT(saved[log]["readpos"].get<int64_t>(), int64_t(1) << 40);
}

// A FIFO as the log path blocked the daemon in open() until a writer came,
// deaf to signals.
TEST_F(QvlogparseDaemonTest, FifoIsRefusedOnceAndARegularFileInItsPlaceIsRead) {
    unlink(log.c_str());
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    const std::string refusal = "[ERR] Refusing logfile '" + log + "': not a regular file";
    auto p = start();
    EXPECT_TRUE(p->waitFor(refusal)) << p->output();
    // Replaced by a regular file: read from its start.
    std::string next = dir.write("mail.log.new", fixture("postfix.log"));
    ASSERT_EQ(rename(next.c_str(), log.c_str()), 0);
    ASSERT_TRUE(p->waitFor("Session outbound_count: 1", qvtest::kReadyWait)) << p->output();
    ASSERT_TRUE(dumpAll(*p)) << p->output();
    EXPECT_EQ(qvtest::readFile(stats), fixtureStats);
    kill(p->pid(), SIGINT);
    EXPECT_TRUE(p->waitFor("Got INT signal, shutting down gracefully"));
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(occurrences(p->output(), refusal), 1u) << p->output();
}

TEST_F(QvlogparseDaemonTest, ReadersOnlySeeWholeFilesDuringUsr1Storm) {
    auto p = start();
    append(fixture("postfix.log"));
    ASSERT_TRUE(dumpAll(*p));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done) {
            std::string text = qvtest::readFile(stats);
            ++reads;
            if (text != fixtureStats) ++torn;
        }
    });
    for (int i = 0; i < 200; ++i) kill(p->pid(), SIGUSR1);
    usr1 += 1;  // at least one more tick: signals coalesce
    EXPECT_TRUE(p->waitFor("Got USR1 signal, dumping stats", qvtest::kReadyWait, usr1));
    ASSERT_TRUE(dumpAll(*p));
    // On a busy host the reader may not have run yet: let it read at least once.
    for (int i = 0; i < 10000 && reads.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(QvlogparseDaemonTest, DetachesAndStopsOnTerm) {
    // The detached daemon becomes our child, so we can reap it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto r = qvtest::run({bin, "-c", conf});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    pid_t daemon = std::stoi(qvtest::readFile(dir.file("qvlogparse.pid")));
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(daemon, &wstatus, 0), daemon);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    EXPECT_EQ(qvtest::readFile(stats), statsHeader);
    EXPECT_EQ(access(dir.file("qvlogparse.pid").c_str(), F_OK), -1);
}

}  // namespace
