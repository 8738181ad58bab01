// The journal watcher against real journal files (made by
// systemd-journal-remote) seen through /var/log/journal in a private mount
// namespace, as journald itself cannot run here.
#include "LogWatcherJournald.h"
#include "Logparse.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/WatcherPtr.h"
#include "support/EventLoopTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const journalRemote = "/lib/systemd/systemd-journal-remote";
const std::string unit = "postfix@-.service";
using Seen = std::map<std::string, uint64_t>;

// One journal entry for addJournal(), which adds timestamps, host name and priority itself. The
// fields are written as plain text lines, so their values must not contain a newline.
struct Entry {
    std::string message;
    std::vector<std::string> fields;  // NAME=value lines besides the message
};

// Journal timestamps count microseconds since the epoch: 2 s and 3000 ns give 2000003.
uint64_t nowUsec() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// Each test gets its own journal directory, bind-mounted over the system's, and fills it through
// addJournal(). Watchers started with watch() read from it within start() and later through the
// loop; their sessions, named after the messages, show which entries were accepted.
class LogWatcherJournaldPeerTest : public testing::Test {
protected:
    void SetUp() override {
        if (access(journalRemote, X_OK) != 0) {
            // In CI a missing program must not pass for success, so the test fails there and is
            // skipped elsewhere. Both macros return from SetUp.
            if (qvtest::inCi()) FAIL() << "peer program missing: " << journalRemote;
            GTEST_SKIP() << "peer program missing: " << journalRemote;
        }
        // The namespace lasts as long as the process, so later tests reuse it. The flag is set
        // only once both calls have succeeded.
        static bool isolated = false;
        if (!isolated) {
            // unshare() gives a copy of the mount table, but shared mounts in it would still pass
            // changes on to the host. Making everything below "/" private keeps the bind mounts of
            // these tests inside this process and its children.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                if (qvtest::inCi()) FAIL() << "no private mount namespace: " << strerror(errno);
                GTEST_SKIP() << "no private mount namespace (unshare -m) here: " << strerror(errno);
            }
            isolated = true;
        }
        std::string machine = qvtest::readFile("/etc/machine-id");
        if (machine.size() < 32) machine = "0123456789abcdef0123456789abcdef";
        // libsystemd looks for local journals in a subdirectory named after the machine id. The
        // cut at 32 characters removes the newline that ends the id file.
        machineDir = dir.file("journal/" + machine.substr(0, 32));
        for (const auto& d : {machineDir, dir.file("run"), dir.file("staging")})
            std::filesystem::create_directories(d);
        ASSERT_EQ(mount(dir.file("journal").c_str(), "/var/log/journal", nullptr, MS_BIND, nullptr), 0)
            << strerror(errno);
        // Noted only after the mount has succeeded, so TearDown undoes just what was done.
        mounts.push_back("/var/log/journal");
        // An empty directory covers the volatile journal of the host, whose entries would
        // otherwise mix with those of the test.
        ASSERT_EQ(mount(dir.file("run").c_str(), "/run/log", nullptr, MS_BIND, nullptr), 0)
            << strerror(errno);
        mounts.push_back("/run/log");
        // The rule expects the tag in front of the text although the entries keep it in separate
        // fields, so it matches only if the watcher puts the two together. (?s) lets the dot match
        // newlines, which makes a multi-line message one session.
        cfg = readConfiguration(
            dir.write("c.conf", "journald: " + unit + "\nNEW: IE (?s)^postfix/qmgr\\[4711\\]: (.*)$()\n"));
        base = nowUsec();
    }
    void TearDown() override {
        // The watchers hold journal files open and go first. Mounts are then undone in reverse
        // order, with MNT_DETACH so that a file still in use does not block it.
        watchers.clear();
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    }

    // Writes the entries as one journal file and renames it into place.
    void addJournal(const std::string& name, const std::vector<Entry>& entries) {
        std::string text;
        for (const auto& e : entries) {
            // Goes on counting over all calls in a test, so later files hold later entries: entry
            // n is stamped base + n * 1000, one millisecond after its predecessor.
            ++serial;
            text += "__REALTIME_TIMESTAMP=" + std::to_string(base + serial * 1000) + "\n";
            text += "__MONOTONIC_TIMESTAMP=" + std::to_string(1000000 + serial * 1000) + "\n";
            text += "_HOSTNAME=testhost\nPRIORITY=6\n";
            for (const auto& f : e.fields) text += f + "\n";
            // The text form ends at the first newline, so a message containing one needs the
            // binary form: "line one", newline, "line two" is written with length 17.
            if (e.message.find('\n') == std::string::npos) {
                text += "MESSAGE=" + e.message + "\n";
            } else {
                // Export format for binary values: name, LF, 64-bit LE length, data.
                text += "MESSAGE\n";
                uint64_t n = e.message.size();
                text.append(reinterpret_cast<const char*>(&n), 8);
                text += e.message + "\n";
            }
            // An empty line ends the entry in the export format.
            text += "\n";
        }
        std::string input = dir.write("staging/" + name + ".export", text);
        std::string staged = dir.file("staging/" + name + ".journal");
        auto r = qvtest::run({journalRemote, "--split-mode=none", "--output=" + staged, input});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The file is built in the staging directory and moved within the same temporary
        // directory, so a running watcher sees it appear complete and never half written.
        ASSERT_EQ(rename(staged.c_str(), (machineDir + "/" + name + ".journal").c_str()), 0);
    }
    // postfix's account, as journald records the writer of an entry.
    static std::string postfixUid() {
        // Without a postfix account the entries carry root's id, which the watcher accepts as
        // well, as the "master as root" entry shows.
        const passwd* pw = getpwnam("postfix");
        return "_UID=" + std::to_string(pw ? pw->pw_uid : 0);
    }
    // As journald stores a line postfix's qmgr sent to syslog.
    static Entry own(const std::string& message) {
        return {message,
                {"_SYSTEMD_UNIT=" + unit, "_PID=4711", postfixUid(), "_COMM=qmgr",
                 "SYSLOG_IDENTIFIER=postfix/qmgr", "SYSLOG_PID=4711"}};
    }

    // The vector owns the watchers through pointers, so a returned reference stays valid while
    // more are added, but not after watchers.clear().
    LogWatcherJournald& watch(const json& saved) {
        watchers.push_back(std::make_unique<LogWatcherJournald>(loop, cfg.logfiles()[0], saved));
        watchers.back()->start();
        return *watchers.back();
    }
    static Seen seen(const LogWatcher& w) {
        Seen s;
        for (const auto& [id, session] : w.sources()[0]->sessions) s[id] = session.inboundCount;
        return s;
    }

    qvtest::TempDir dir;
    std::string machineDir;
    std::vector<std::string> mounts;
    LPConfiguration cfg;
    uint64_t base = 0;
    uint64_t serial = 0;
    EventLoop loop;
    // Declared after the loop and the configuration, hence destroyed before them.
    std::vector<std::unique_ptr<LogWatcherJournald>> watchers;
};

TEST_F(LogWatcherJournaldPeerTest, FirstStartReadsOnlyNewEntriesOfTheUnit) {
    addJournal("old", {own("old one"), own("old two")});
    auto& w = watch(nullptr);
    EXPECT_TRUE(seen(w).empty());
    addJournal(
        "new",
        {own("new one"),
         {"forged by a user",
          {"UNIT=" + unit, "_PID=4242", "_UID=1000", "SYSLOG_IDENTIFIER=postfix/qmgr", "SYSLOG_PID=4711"}},
         {"started by pid 1",
          {"UNIT=" + unit, "_PID=1", "_UID=0", "SYSLOG_IDENTIFIER=postfix/qmgr", "SYSLOG_PID=4711"}},
         {"other unit", {"_SYSTEMD_UNIT=other.service", "_PID=4711", "_UID=0"}},
         // A user's .forward pipe runs inside postfix's unit, under any tag.
         {"a user's pipe",
          {"_SYSTEMD_UNIT=" + unit, "_PID=5000", "_UID=1000", "SYSLOG_IDENTIFIER=postfix/qmgr",
           "SYSLOG_PID=4711"}},
         {"no writer",
          {"_SYSTEMD_UNIT=" + unit, "_PID=5001", "SYSLOG_IDENTIFIER=postfix/qmgr", "SYSLOG_PID=4711"}},
         {"master as root",
          {"_SYSTEMD_UNIT=" + unit, "_PID=4000", "_UID=0", "SYSLOG_IDENTIFIER=postfix/qmgr",
           "SYSLOG_PID=4711"}},
         own("line one\nline two"),
         own("last")});
    // "last" has the latest timestamp, so once it is there the entries before it have been
    // accepted or rejected.
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return seen(w).count("last"); }));
    // A UNIT field counts only when process 1 wrote the entry. Entries from inside the unit count
    // for root and postfix, but not for user 1000 or without a _UID, whatever tag they carry. The
    // two old entries precede the start.
    EXPECT_EQ(seen(w), (Seen{{"new one", 1},
                             {"started by pid 1", 1},
                             {"master as root", 1},
                             {"line one\nline two", 1},
                             {"last", 1}}));
    EXPECT_TRUE(w.saveStatus()["cursor"].is_string());
}

// A journal without an entry of the unit (volatile after every boot, fresh,
// vacuumed) gave the filtered tail as the start, and nothing written after
// it was ever read.
TEST_F(LogWatcherJournaldPeerTest, FirstStartWithoutAnEntryOfTheUnitReadsTheFirstBurst) {
    // Two starting points are covered: this watcher finds no journal file at all, the next one
    // finds a file with entries of another unit only.
    auto& empty = watch(nullptr);
    addJournal("other", {{"other unit", {"_SYSTEMD_UNIT=other.service", "_PID=4711", "_UID=0"}}});
    auto& others = watch(nullptr);
    const json beforeBurst = others.saveStatus();
    // Entries written after both starts.
    base = nowUsec();
    // The time is taken anew because stamps based on the one from SetUp could lie before the
    // moment the watchers started, and the entries would then not count as new.
    addJournal("burst", {own("one"), own("two"), own("three")});
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return seen(empty).size() == 3 && seen(others).size() == 3; }))
        << seen(empty).size() << " " << seen(others).size();
    // A restart before the unit's first entry goes on from the first start.
    ASSERT_TRUE(beforeBurst.is_object() && beforeBurst.contains("timestamp")) << beforeBurst.dump();
    auto& restarted = watch(beforeBurst);
    // Read within start(), as the loop has not run since: the saved timestamp leads back to before
    // the burst.
    EXPECT_EQ(seen(restarted).size(), 3u);
}

TEST_F(LogWatcherJournaldPeerTest, ResumesAtCursorOrTimestamp) {
    // Entry n is stamped base + n * 1000, so this is A's time and 1000 more is exactly B's. B must
    // be included, C follows.
    uint64_t first = base + 1000;
    addJournal("a", {own("A"), own("B"), own("C")});
    // A timestamp alone starts at the first entry at or after it.
    auto& byTime = watch(json{{"timestamp", first + 1000}});
    EXPECT_EQ(seen(byTime), (Seen{{"B", 1}, {"C", 1}}));
    // Now that entries have been read, the status points at C, and a watcher resuming from it must
    // deliver D alone.
    json status = byTime.saveStatus();

    addJournal("b", {own("D")});
    auto& byCursor = watch(status);
    EXPECT_EQ(seen(byCursor), (Seen{{"D", 1}}));

    // A cursor that is not a text, or timestamp 0, starts at the end.
    auto& bad = watch(json{{"cursor", 5}, {"timestamp", 0}});
    EXPECT_TRUE(seen(bad).empty());
    // Both watchers stand at D, one by reading it and the other by starting at the end, so they
    // must save the same status.
    EXPECT_EQ(bad.saveStatus(), byCursor.saveStatus());
}

TEST_F(LogWatcherJournaldPeerTest, CursorOfRemovedFileResumesAtNextLaterEntry) {
    addJournal("a", {own("A"), own("B")});
    // base lies before the first entry, so A and B are both read in start() and the status points
    // at B.
    json status = watch(json{{"timestamp", base}}).saveStatus();
    // Drops the watcher before its file is removed, as a stopped daemon would be gone. The status
    // is a copy and outlives it.
    watchers.clear();
    ASSERT_EQ(unlink((machineDir + "/a.journal").c_str()), 0);
    addJournal("b", {own("C"), own("D")});
    auto& w = watch(status);
    // The entry of the cursor is gone and the search lands on C. C has not been read yet and must
    // not be skipped as if it were the one the cursor names.
    EXPECT_EQ(seen(w), (Seen{{"C", 1}, {"D", 1}}));
}

// A backlog used to be read in one callback, holding up signals and ticks.
TEST_F(LogWatcherJournaldPeerTest, BacklogIsReadInPartsWithOtherEventsBetween) {
    const size_t total = 8000;
    std::vector<Entry> entries;
    for (size_t i = 0; i < total; ++i) entries.push_back(own("entry " + std::to_string(i)));
    addJournal("many", entries);
    auto& w = watch(json{{"timestamp", base}});
    // No turn of the loop has happened yet, so this is what start() alone has read: something, but
    // less than 2000 of the 8000 entries.
    size_t first = seen(w).size();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, total / 4);
    EXPECT_TRUE(w.backlog());

    size_t whenOtherRan = 0;
    // Due at once, it records how many entries had been read when the loop first let another event
    // through; that must be before the half, 4000.
    WatcherPtr<EventWatcherOneShotTimer> other(
        loop.watchTimerOneShot(0, [&](int) { whenOtherRan = seen(w).size(); }));
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return seen(w).size() == total; }, 30));
    EXPECT_GT(whenOtherRan, 0u);
    EXPECT_LT(whenOtherRan, total / 2);
    EXPECT_FALSE(w.backlog());
}

// journald keeps postfix's tag apart from MESSAGE; the shipped rules, anchored
// at that tag, must count the journal as they count a syslog file.
TEST_F(LogWatcherJournaldPeerTest, ShippedRulesCountTheJournalAsTheyCountTheLogFile) {
    const std::string fixtures = qvtest::sourceDir() + "/qvlogparse/tests/fixtures/";
    const std::string rules = qvtest::readFile(fixtures + "rules.conf");
    cfg = readConfiguration(dir.write("shipped.conf", "journald: " + unit + "\n" + rules));
    LPConfiguration fileCfg = readConfiguration(dir.write("file.conf", "/log\n" + rules));

    // The least a watcher needs to be created: it opens nothing and gets its lines by direct calls
    // to processLine(), so "/log" in its configuration is only a name.
    struct LineWatcher : LogWatcher {
        using LogWatcher::LogWatcher;
        json saveStatus() override { return nullptr; }
        void start() override {}
    } file(fileCfg.logfiles()[0]);
    std::vector<Entry> entries;
    std::istringstream in(qvtest::readFile(fixtures + "postfix.log"));
    for (std::string line; std::getline(in, line);) {
        file.processLine(line.data(), line.size());
        // "Dec 14 05:00:02 mx postfix/qmgr[900]: 4ABC1234: removed"
        const size_t tag = line.find(" postfix/") + 1, open = line.find('[', tag),
                     close = line.find("]: ", open);
        ASSERT_NE(close, std::string::npos) << line;
        // In the sample line the tag starts at 19, the bracket opens at 31 and closes at 35: the
        // identifier is the 12 characters from 19, the pid the 3 from 32, and the message begins
        // at 38.
        const std::string ident = line.substr(tag, open - tag), pid = line.substr(open + 1, close - open - 1);
        // Splits the line the way journald stores it, leaving date, host and tag out of the
        // message. The watcher has to restore the tag for the rules to match.
        entries.push_back({line.substr(close + 3),
                           {"_SYSTEMD_UNIT=" + unit, "_PID=" + pid, postfixUid(),
                            "_COMM=" + ident.substr(ident.find('/') + 1), "SYSLOG_IDENTIFIER=" + ident,
                            "SYSLOG_PID=" + pid, "SYSLOG_FACILITY=2"}});
    }
    addJournal("mail", entries);
    // The statistics are compared without running the loop, so the whole fixture has to be read
    // within start().
    auto& w = watch(json{{"timestamp", base}});
    const std::string expected = Logparse::formatStatistics(file.sources()[0]->statistics);
    // Guards the comparison below: if the rules matched nothing, two empty results would be equal
    // and prove nothing.
    ASSERT_NE(expected.find("alice@example.test"), std::string::npos) << expected;
    EXPECT_EQ(Logparse::formatStatistics(w.sources()[0]->statistics), expected);
}

TEST_F(LogWatcherJournaldPeerTest, StartFailsWithoutTheLibrary) {
    // Hide the library the loader would find behind an empty file.
    void* h = dlopen("libsystemd.so.0", RTLD_NOW);
    ASSERT_NE(h, nullptr) << dlerror();
    struct link_map* map = nullptr;
    ASSERT_EQ(dlinfo(h, RTLD_DI_LINKMAP, &map), 0);
    // Copied before dlclose(), since the link map belongs to the loader and may vanish with the
    // library.
    std::string libPath = map->l_name;
    dlclose(h);
    std::string empty = dir.write("empty.so", "");
    // The path still exists, but what it shows is an empty file, which the loader cannot use. The
    // program started below inherits this mount namespace and meets the same file.
    ASSERT_EQ(mount(empty.c_str(), libPath.c_str(), nullptr, MS_BIND, nullptr), 0)
        << libPath << ": " << strerror(errno);
    // Lets TearDown uncover the library again, which later tests in this process need.
    mounts.push_back(libPath);

    std::string pid = dir.file("qvlogparse.pid");
    std::string conf = dir.write("d.conf", "!PID-FILE: " + pid + "\njournald: " + unit + "\nDONE: I (x)\n");
    auto r = qvtest::run({QVLOGPARSE_BIN, "-c", conf});
    EXPECT_EQ(r.exitCode, 74);
    std::string prefix = std::string(QVLOGPARSE_BIN) + ": Failed to load libsystemd.so.0 (";
    // rfind() with position 0 checks that the message begins with the prefix. The second check
    // requires that the other library name was tried and its error reported too.
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(") and libsystemd.so ("), std::string::npos) << r.err;
    // The failed start must not leave a PID file behind.
    EXPECT_EQ(access(pid.c_str(), F_OK), -1);
}

}  // namespace
