/*
 * Exercises the file-following log watcher on real files in a temporary directory. The fixture's
 * configuration turns each line into a session, so a watcher's session map records what it has
 * read and how often. A test starts a watcher, which already reads inside start(), then appends
 * to, renames, truncates or removes the log and runs the shared event loop until an expected line
 * turns up. A restart is played by handing the JSON from saveStatus() to a new watcher.
 */
#include "LogWatcherFile.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherOneShotTimer.h"
#include "Util/WatcherPtr.h"
#include "support/EventLoopTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

namespace {

using Seen = std::map<std::string, uint64_t>;

class LogWatcherFileTest : public testing::Test {
protected:
    void SetUp() override {
        // Only the path is set here, the log itself is not created: a test that calls watch()
        // first starts with a missing file.
        log = dir.file("mail.log");
        // Every line opens a session named after it; its inbound count says
        // how often the line came.
        cfg = readConfiguration(dir.write("c.conf", log + "\nNEW: IE ^(.*)$()\n"));
    }

    // start() has run before the watcher is returned, so whatever it reads at once is visible
    // through seen() without a turn of the loop. A null status stands for a first start.
    std::unique_ptr<LogWatcherFile> watch(json saved = nullptr,
                                          double grace = LPConfiguration::defaultRotationGrace) {
        auto w = std::make_unique<LogWatcherFile>(loop, cfg.logfiles()[0], std::move(saved), grace);
        w->start();
        return w;
    }
    // The counts matter as much as the keys: a line read twice shows up as 2, which a mere check
    // for presence would miss.
    static Seen seen(const LogWatcher& w) {
        Seen s;
        for (const auto& [id, session] : w.sources()[0]->sessions) s[id] = session.inboundCount;
        return s;
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the text is in the file before the caller's next step.
    void append(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::app | std::ios::binary) << text;
    }
    // Waits until the line has come, as the stat watcher reports changes.
    bool waitFor(const LogWatcher& w, const std::string& line) {
        return qvtest::runUntil(loop, [&] { return seen(w).count(line) > 0; });
    }
    static uint64_t inode(const std::string& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_ino;
    }

    qvtest::TempDir dir;
    // Watchers are locals of the test bodies and are therefore destroyed before the loop and the
    // configuration.
    EventLoop loop;
    std::string log;
    LPConfiguration cfg;
};

TEST_F(LogWatcherFileTest, FirstStartReadsOnlyNewLines) {
    // Present before the start and not covered by a saved status, so it must not be counted: a
    // first start begins at the end of an existing file.
    append(log, "old\n");
    auto w = watch();
    append(log, "new\n");
    ASSERT_TRUE(waitFor(*w, "new"));
    EXPECT_EQ(seen(*w), (Seen{{"new", 1}}));
}

// Each rotation runs without a turn of the loop between its steps, so the watcher meets only the
// end result and has to tell from the files what happened.
TEST_F(LogWatcherFileTest, FollowsRotations) {
    struct Case {
        const char* name;
        void (*rotate)(const std::string& log);
        Seen expected;
    };
    const Case cases[] = {
        {"mv and create",
         [](const std::string& log) {
             // Written after the watcher's last read and before the rename, so the watcher has to
             // finish the renamed file as well as begin the new one.
             std::ofstream(log, std::ios::app) << "last of old\n";
             rename(log.c_str(), (log + ".1").c_str());
             std::ofstream(log) << "first of new\n";
         },
         {{"a", 1}, {"last of old", 1}, {"first of new", 1}, {"end", 1}}},
        {"copytruncate",
         [](const std::string& log) {
             // The inode stays the same while the size drops from 15 bytes ("before start", "a")
             // to the 2 bytes of "x", below the read position.
             truncate(log.c_str(), 0);
             std::ofstream(log, std::ios::app) << "x\n";
         },
         {{"a", 1}, {"x", 1}, {"end", 1}}},
        {"delete and recreate",
         [](const std::string& log) {
             unlink(log.c_str());
             std::ofstream(log) << "again\n";
         },
         {{"a", 1}, {"again", 1}, {"end", 1}}},
        {"replacement drops an unfinished last line",
         [](const std::string& log) {
             // There is no newline when the file is replaced, so the fragment must neither become
             // a line of its own nor be glued to "fresh".
             std::ofstream(log, std::ios::app) << "unfinished";
             std::ofstream(log + ".new") << "fresh\n";
             rename((log + ".new").c_str(), log.c_str());
         },
         {{"a", 1}, {"fresh", 1}, {"end", 1}}},
    };
    // Every round recreates the log and starts a new watcher; "before start" is in none of the
    // expected maps because it precedes that start.
    for (const auto& c : cases) {
        unlink(log.c_str());
        std::ofstream(log) << "before start\n";
        auto w = watch();
        append(log, "a\n");
        ASSERT_TRUE(waitFor(*w, "a")) << c.name;
        // The wait below stops one session short of the expected map, as "end" is not yet written:
        // with four expected entries it ends at three.
        c.rotate(log);
        // A later line shows that everything before it has been read.
        ASSERT_TRUE(qvtest::runUntil(loop, [&] { return seen(*w).size() + 1 >= c.expected.size(); }))
            << c.name;
        append(log, "end\n");
        ASSERT_TRUE(waitFor(*w, "end")) << c.name;
        EXPECT_EQ(seen(*w), c.expected) << c.name;
        json status = w->saveStatus();
        // The status must name the file now at the path. With the inode of the rotated one, the
        // next start would take the log for a new file and read it again from the beginning.
        EXPECT_EQ(status["inode"], inode(log)) << c.name;
    }
}

// A copy-and-truncate rotation used to be noticed only when the file was
// seen shorter than the read position: refilled past it before the watcher
// looked, the first part of the new content was skipped; refilled to the
// same size, all of it.
TEST_F(LogWatcherFileTest, TruncatedFileRefilledBeforeItWasSeenIsReadFromItsStart) {
    // Numbering from 101 keeps every line at 7 bytes. Ten old lines put the read position at 70;
    // twenty new ones end at 140, beyond it, and ten end at exactly 70, where the size gives
    // nothing away.
    auto lines = [](const char* prefix, int n) {
        std::string text;
        for (int i = 1; i <= n; ++i) text += prefix + std::to_string(100 + i) + "\n";
        return text;
    };
    struct Case {
        const char* name;
        int newLines;
    };
    for (const Case& c :
         {Case{"refilled past the read position", 20}, Case{"refilled to the same size", 10}}) {
        unlink(log.c_str());
        std::ofstream(log) << "before start\n";
        auto w = watch();
        append(log, lines("old", 10));
        ASSERT_TRUE(waitFor(*w, "old110")) << c.name;
        // Both steps before the loop runs again.
        ASSERT_EQ(truncate(log.c_str(), 0), 0);
        append(log, lines("new", c.newLines));
        // A refill in a later second than the last change: the stat data
        // differ only in their times.
        struct timespec later[2] = {{time(nullptr) + 10, 0}, {time(nullptr) + 10, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), later, 0), 0);
        std::string last = "new" + std::to_string(100 + c.newLines);
        ASSERT_TRUE(waitFor(*w, last)) << c.name;
        Seen expected;
        for (int i = 1; i <= 10; ++i) expected["old" + std::to_string(100 + i)] = 1;
        for (int i = 1; i <= c.newLines; ++i) expected["new" + std::to_string(100 + i)] = 1;
        EXPECT_EQ(seen(*w), expected) << c.name;
    }
}

// The logger goes on writing to a renamed log until it reopens it: those
// lines used to be lost once the new file had appeared.
TEST_F(LogWatcherFileTest, RenamedFileIsReadForTheGracePeriodBeforeTheNewOne) {
    // The descriptor belongs to the file, not to its name, so after a rename the logger still
    // appends to what is now the ".1" file.
    struct Logger {
        explicit Logger(const std::string& path) : fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {}
        ~Logger() { close(fd); }
        // A failed open is noticed here too, since write() on descriptor -1 returns -1.
        bool logs(const std::string& text) {
            return write(fd, text.data(), text.size()) == ssize_t(text.size());
        }
        int fd;
    };
    {
        // Writing an empty text still creates the file, so the watcher has something to open at
        // its start.
        std::ofstream(log) << "";
        auto w = watch(nullptr, 60);
        // Order of processing, through the sessions' clock.
        int64_t ticks = 0;
        // Each call returns a time one second after the previous one, so lastSeen reflects the
        // order of processing even for lines handled in the same instant.
        w->sources()[0]->clock = [&] {
            return std::chrono::steady_clock::time_point(std::chrono::seconds(++ticks));
        };
        auto order = [&](const std::string& line) { return w->sources()[0]->sessions.at(line).lastSeen; };
        Logger logger(log);
        ASSERT_TRUE(logger.logs("a\n"));
        ASSERT_TRUE(waitFor(*w, "a"));
        ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
        std::ofstream(log) << "first of new\n";
        ASSERT_TRUE(waitFor(*w, "first of new"));
        ASSERT_TRUE(logger.logs("late 1\nlate 2\nlate 3\n"));
        // Both files now hold unread lines, the renamed one having got its lines first.
        append(log, "second of new\n");
        ASSERT_TRUE(waitFor(*w, "second of new"));
        EXPECT_EQ(seen(*w), (Seen{{"a", 1},
                                  {"first of new", 1},
                                  {"late 1", 1},
                                  {"late 2", 1},
                                  {"late 3", 1},
                                  {"second of new", 1}}));
        // Shows that the renamed file is read up to its end before reading goes on in the new one.
        EXPECT_LT(order("late 3"), order("second of new"));
    }
    // Once its grace is over, the renamed file is closed.
    unlink(log.c_str());
    std::ofstream(log) << "";
    auto w = watch(nullptr, 0.2);
    Logger logger(log);
    // Installed after the watcher has started, so the message waited for can only come from what
    // follows.
    qvtest::LogCapture capture;
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    std::ofstream(log) << "";
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return capture.contains("DEBUG closing Logfile!"); }));
    // The write itself succeeds, as the logger's descriptor is still open, but the watcher no
    // longer reads that file and the line stays out of the final map.
    ASSERT_TRUE(logger.logs("too late\n"));
    append(log, "end\n");
    ASSERT_TRUE(waitFor(*w, "end"));
    EXPECT_EQ(seen(*w), (Seen{{"end", 1}}));
}

// A backlog used to be read to its end in one callback: with a slow rule set
// the daemon handled no signal and wrote no statistics for minutes.
TEST_F(LogWatcherFileTest, BacklogIsReadInPartsWithOtherEventsBetween) {
    const size_t total = 100000;
    std::string text;
    char line[16];
    // Each line is 10 bytes long ("l", eight digits, newline), which makes the whole text 1000000
    // bytes.
    for (size_t i = 0; i < total; ++i) text.append(line, size_t(snprintf(line, sizeof line, "l%08zu\n", i)));
    std::ofstream(log) << text;
    // A matching inode with position 0 turns the existing content into a backlog; without a status
    // the watcher would skip to the end.
    auto w = watch({{"inode", inode(log)}, {"readpos", 0}});
    size_t first = seen(*w).size();
    EXPECT_GT(first, 0u);
    // Dividing by 10 turns bytes into lines. The budget may be overrun by at most one buffer.
    EXPECT_LE(first, (LogWatcherFile::readBudget + LogWatcherFile::bufferSize) / 10);
    EXPECT_TRUE(w->backlog());

    size_t whenOtherRan = 0;
    // Due at once, so it runs as soon as the loop gets to it and notes how far the reading has
    // come by then. A value near the total would mean the backlog had held up other events.
    WatcherPtr<EventWatcherOneShotTimer> other(
        loop.watchTimerOneShot(0, [&](int) { whenOtherRan = seen(*w).size(); }));
    ASSERT_TRUE(qvtest::runUntil(
        loop, [&] { return !w->backlog(); }, 30));
    EXPECT_GT(whenOtherRan, 0u);
    EXPECT_LT(whenOtherRan, total / 2);
    EXPECT_EQ(seen(*w).size(), total);
    EXPECT_EQ(w->saveStatus()["readpos"], text.size());
}

TEST_F(LogWatcherFileTest, MissingFileIsReadFromItsStartWhenItAppears) {
    qvtest::LogCapture capture;
    auto w = watch();
    EXPECT_TRUE(w->saveStatus().is_null());
    qvtest::runOnce(loop);
    // rfind() with position 0 compares only the beginning of the message: a log that does not
    // exist yet is no error.
    for (const auto& l : capture.got) EXPECT_EQ(l.rfind("ERR", 0), std::string::npos) << l;
    // Unlike a file found at the first start, this one appeared under the watcher's eyes, so its
    // content is new from the first byte.
    std::ofstream(log) << "one\ntwo\n";
    ASSERT_TRUE(waitFor(*w, "two"));
    EXPECT_EQ(seen(*w), (Seen{{"one", 1}, {"two", 1}}));
}

TEST_F(LogWatcherFileTest, LineLengthLimitAndCarriageReturn) {
    auto w = watch();
    // The newline counts towards the limit: 4095 characters make 4096 bytes and pass, 4096 make
    // 4097 and are dropped. 9000 is more than twice the limit, yet must give a single warning.
    std::string l4095(4095, 'a'), l4096(4096, 'b'), l9000(9000, 'c');
    append(log, l4095 + "\n" + l4096 + "\nafter long\n" + l9000 + "\ncr\r\n");
    qvtest::LogCapture capture;
    // The carriage return is kept as part of the line and so belongs to the session's name.
    ASSERT_TRUE(waitFor(*w, "cr\r"));
    EXPECT_EQ(seen(*w), (Seen{{l4095, 1}, {"after long", 1}, {"cr\r", 1}}));
    size_t warnings = 0;
    for (const auto& l : capture.got)
        warnings += l == "WARNING Ignoring line exceeding 4096 bytes in logfile '" + log + "'";
    EXPECT_EQ(warnings, 2u);
}

TEST_F(LogWatcherFileTest, SavedPositionExcludesTheUnfinishedLine) {
    std::ofstream(log) << "";
    auto w = watch();
    append(log, "done\nhalf");
    ASSERT_TRUE(waitFor(*w, "done"));
    json status = w->saveStatus();
    // 5 is the length of "done" with its newline; the four bytes of "half" are in the file but not
    // in the position.
    EXPECT_EQ(status, (json{{"inode", inode(log)}, {"readpos", 5}}));
    w.reset();

    // Restart: the unfinished line is read in full, nothing is read twice.
    append(log, " and rest\n");
    auto again = watch(status);
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return !seen(*again).empty(); }));
    EXPECT_EQ(seen(*again), (Seen{{"half and rest", 1}}));
}

TEST_F(LogWatcherFileTest, SavedStatusByInodeAndSize) {
    std::ofstream(log) << "l1\nl2\n";
    struct Case {
        const char* name;
        json saved;
        Seen expected;
        const char* debug;
    };
    // The file has 6 bytes and "l2" starts at 3. A position is only meaningful for the inode it
    // was saved with, so the second case ignores it; 99 lies past the end and cannot be used
    // either.
    const Case cases[] = {
        {"same inode",
         {{"inode", inode(log)}, {"readpos", 3}},
         {{"l2", 1}},
         "DEBUG Seeking to old readpos: 3"},
        {"other inode: rotated while stopped",
         {{"inode", inode(log) + 1}, {"readpos", 3}},
         {{"l1", 1}, {"l2", 1}},
         ""},
        {"beyond the size",
         {{"inode", inode(log)}, {"readpos", 99}},
         {{"l1", 1}, {"l2", 1}},
         "DEBUG Logfile '%s' was truncated (readpos 99 > size 6) -> reading from beginning"},
    };
    for (const auto& c : cases) {
        // Must exist before watch(), because the messages are logged while the watcher starts.
        qvtest::LogCapture capture;
        auto w = watch(c.saved);
        EXPECT_EQ(seen(*w), c.expected) << c.name;
        std::string debug = c.debug;
        // The path is known only at run time, so it is filled in here. An empty text means that no
        // message is checked.
        if (auto at = debug.find("%s"); at != std::string::npos) debug.replace(at, 2, log);
        if (!debug.empty()) {
            EXPECT_TRUE(capture.contains(debug)) << c.name;
        }
    }
}

}  // namespace
