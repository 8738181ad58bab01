#include "LogWatcherFile.h"
#include "Util/EventLoop.h"
#include "support/EventLoopTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <string>

namespace {

using Seen = std::map<std::string, uint64_t>;

class LogWatcherFileTest : public testing::Test {
protected:
    void SetUp() override {
        log = dir.file("mail.log");
        // Every line opens a session named after it; its inbound count says
        // how often the line came.
        cfg = readConfiguration(dir.write("c.conf", log + "\nNEW: IE ^(.*)$()\n"));
    }

    std::unique_ptr<LogWatcherFile> watch(json saved = nullptr) {
        auto w = std::make_unique<LogWatcherFile>(loop, cfg.logfiles()[0], std::move(saved));
        w->start();
        return w;
    }
    static Seen seen(const LogWatcher& w) {
        Seen s;
        for (const auto& [id, session] : w.sources()[0]->sessions) s[id] = session.inboundCount;
        return s;
    }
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
    EventLoop loop;
    std::string log;
    LPConfiguration cfg;
};

TEST_F(LogWatcherFileTest, FirstStartReadsOnlyNewLines) {
    append(log, "old\n");
    auto w = watch();
    append(log, "new\n");
    ASSERT_TRUE(waitFor(*w, "new"));
    EXPECT_EQ(seen(*w), (Seen{{"new", 1}}));
}

TEST_F(LogWatcherFileTest, FollowsRotations) {
    struct Case {
        const char* name;
        void (*rotate)(const std::string& log);
        Seen expected;
    };
    const Case cases[] = {
        {"mv and create",
         [](const std::string& log) {
             std::ofstream(log, std::ios::app) << "last of old\n";
             rename(log.c_str(), (log + ".1").c_str());
             std::ofstream(log) << "first of new\n";
         },
         {{"a", 1}, {"last of old", 1}, {"first of new", 1}, {"end", 1}}},
        {"copytruncate",
         [](const std::string& log) {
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
             std::ofstream(log, std::ios::app) << "unfinished";
             std::ofstream(log + ".new") << "fresh\n";
             rename((log + ".new").c_str(), log.c_str());
         },
         {{"a", 1}, {"fresh", 1}, {"end", 1}}},
    };
    for (const auto& c : cases) {
        unlink(log.c_str());
        std::ofstream(log) << "before start\n";
        auto w = watch();
        append(log, "a\n");
        ASSERT_TRUE(waitFor(*w, "a")) << c.name;
        c.rotate(log);
        // A later line shows that everything before it has been read.
        ASSERT_TRUE(qvtest::runUntil(loop, [&] { return seen(*w).size() + 1 >= c.expected.size(); }))
            << c.name;
        append(log, "end\n");
        ASSERT_TRUE(waitFor(*w, "end")) << c.name;
        EXPECT_EQ(seen(*w), c.expected) << c.name;
        json status = w->saveStatus();
        EXPECT_EQ(status["inode"], inode(log)) << c.name;
    }
}

TEST_F(LogWatcherFileTest, MissingFileIsReadFromItsStartWhenItAppears) {
    qvtest::LogCapture capture;
    auto w = watch();
    EXPECT_TRUE(w->saveStatus().is_null());
    qvtest::runOnce(loop);
    for (const auto& l : capture.got) EXPECT_EQ(l.rfind("ERR", 0), std::string::npos) << l;
    std::ofstream(log) << "one\ntwo\n";
    ASSERT_TRUE(waitFor(*w, "two"));
    EXPECT_EQ(seen(*w), (Seen{{"one", 1}, {"two", 1}}));
}

TEST_F(LogWatcherFileTest, LineLengthLimitAndCarriageReturn) {
    auto w = watch();
    std::string l4095(4095, 'a'), l4096(4096, 'b'), l9000(9000, 'c');
    append(log, l4095 + "\n" + l4096 + "\nafter long\n" + l9000 + "\ncr\r\n");
    qvtest::LogCapture capture;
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
        qvtest::LogCapture capture;
        auto w = watch(c.saved);
        EXPECT_EQ(seen(*w), c.expected) << c.name;
        std::string debug = c.debug;
        if (auto at = debug.find("%s"); at != std::string::npos) debug.replace(at, 2, log);
        if (!debug.empty()) {
            EXPECT_TRUE(capture.contains(debug)) << c.name;
        }
    }
}

}  // namespace
