/*
 * Drives Logparse inside the test process: a test writes a configuration into a temporary
 * directory, builds a Logparse from it and calls tick() by hand. Results are then read back from
 * the statistics file, the JSON status file and the captured log messages. The event loop is only
 * handed to the constructor and no test runs it. Order matters in two places: a status file must
 * exist before the Logparse that is to load it, and a LogCapture must exist before the step whose
 * messages are checked.
 */
#include "LogWatcher.h"
#include "Logparse.h"
#include "Util/EventLoop.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// With no accounts counted, a statistics file is exactly this text, so comparing for equality also
// shows that nothing was appended or left over.
const std::string header =
    "# <account name> <inbound count> <inbound size> <outbound count> <outbound size> <error count> "
    "<successfull count>\n";

// A block needs a rule; this one matches nothing the tests write.
const std::string noRule = "DONE: I ^never=(x)$\n";

class LogparseTest : public testing::Test {
protected:
    std::string config(const std::string& blocks) {
        return dir.write("c.conf", "!STATUS-FILE: " + dir.file("status.json") + "\n" + blocks);
    }
    size_t count(const qvtest::LogCapture& log, const std::string& line) {
        size_t n = 0;
        // Compares whole messages, level prefix and error text included; each match adds 1.
        for (const auto& l : log.got) n += l == line;
        return n;
    }
    qvtest::TempDir dir;
    EventLoop loop;
};

TEST_F(LogparseTest, TickWritesStatisticsAndCompactSortedStatus) {
    std::string log = dir.write("mail.log", "");
    std::string stats = dir.file("smtp.stats");
    // A member for a source no longer configured is kept as it is.
    dir.write("status.json", "{ \"/gone\" : {\"inode\": 1, \"readpos\": 7, \"x\": \"\xc3\xa9\"} }");
    LPConfiguration cfg = readConfiguration(config(log + "\nOUTPUT-FILE: " + stats + "\n" + noRule));
    Logparse lp(loop, cfg);
    lp.tick();
    EXPECT_EQ(qvtest::readFile(stats), header);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The blanks of the input are gone and the accented letter stays as raw UTF-8. The expected
    // order needs a temporary path that sorts after "/gone", as one under /tmp does.
    EXPECT_EQ(qvtest::readFile(dir.file("status.json")),
              "{\"/gone\":{\"inode\":1,\"readpos\":7,\"x\":\"\xc3\xa9\"},\"" + log + "\":null}");
    // No temporary file is left behind.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 4u);  // config, log, stats, status
}

// Two paths that differ only in bytes that are not UTF-8 have one saved
// form: the first in byte order keeps it, the other is not saved at all.
TEST_F(LogparseTest, PathsThatAreNotUtf8ShareNoSavedPosition) {
    // The three bytes are U+FFFD, the replacement character: both \xff and \xfe turn into it, so
    // both paths end up as this one key.
    const std::string saved = "/x/a\xef\xbf\xbd";
    dir.write("status.json", "{\"" + saved + "\":{\"inode\":1,\"readpos\":7}}");
    qvtest::LogCapture log;
    // The \xff block comes first, so \xfe winning shows that byte order decides and not the order
    // in the configuration.
    Logparse lp(loop, readConfiguration(config("/x/a\xff\n" + noRule + "/x/a\xfe\n" + noRule)));
    EXPECT_TRUE(log.contains(
        "WARNING Source name '/x/a\\xfe' is not valid UTF-8: its position is saved as '" + saved + "'"))
        << testing::PrintToString(log.got);
    EXPECT_TRUE(log.contains("WARNING Source name '/x/a\\xff' is not valid UTF-8 and its saved form '" +
                             saved + "' is taken: its position is not saved"));
    EXPECT_EQ(lp.getSavedStatus("/x/a\xfe"), (json{{"inode", 1}, {"readpos", 7}}));
    EXPECT_EQ(lp.getSavedStatus("/x/a\xff"), nullptr);
    lp.tick();
    // Two sources leave one member, and its null replaces the position loaded at the start.
    EXPECT_EQ(qvtest::readFile(dir.file("status.json")), "{\"" + saved + "\":null}");
}

TEST_F(LogparseTest, InvalidStatusFilesAreIgnored) {
    // Valid JSON that is no object, plain text, JSON with a comment, and null. For the last,
    // status() would be null anyway, so only the warning shows that it was rejected.
    for (const char* text : {"[1,2]", "not json", "{\"a\":1} // comment", "null"}) {
        dir.write("status.json", text);
        LPConfiguration cfg = readConfiguration(config(""));
        qvtest::LogCapture log;
        Logparse lp(loop, cfg);
        EXPECT_TRUE(lp.status().is_null()) << text;
        EXPECT_TRUE(log.contains("WARNING Ignoring invalid status file '" + dir.file("status.json") + "'"))
            << text;
        lp.tick();
        // With no source the status stays null.
        EXPECT_EQ(qvtest::readFile(dir.file("status.json")), "null");
    }
    // An empty file is no error: it is taken without a message.
    dir.write("status.json", "");
    qvtest::LogCapture log;
    Logparse lp(loop, readConfiguration(config("")));
    EXPECT_TRUE(log.got.empty());
}

TEST_F(LogparseTest, UnwritableTargetsAreLoggedEveryTick) {
    std::string stats = dir.file("missing/smtp.stats");
    std::string status = dir.file("missing/status");
    // Written without config(), which would put the status file into a directory that exists.
    LPConfiguration cfg = readConfiguration(
        dir.write("c.conf", "!STATUS-FILE: " + status + "\n/x/log\nOUTPUT-FILE: " + stats + "\n" + noRule));
    qvtest::LogCapture log;
    Logparse lp(loop, cfg);
    lp.tick();
    lp.tick();
    // Two ticks give two of each message: a failed statistics write neither stops the status write
    // nor silences the next tick.
    EXPECT_EQ(count(log, "ERR Failed to write statsfile '" + stats + "': No such file or directory"), 2u);
    EXPECT_EQ(count(log, "ERR Failed to write status file '" + status + "': No such file or directory"), 2u);
}

// The temporary file used to be "<path>.<pid>.tmp", opened with O_TRUNC:
// a symbolic link planted under that name redirected the write.
TEST_F(LogparseTest, PlantedTempSymlinkIsNotFollowed) {
    std::string stats = dir.file("smtp.stats");
    std::string victim = dir.write("victim", "precious\n");
    // Logparse runs in this process, so getpid() yields the very pid the old name would have held.
    ASSERT_EQ(symlink(victim.c_str(), (stats + "." + std::to_string(getpid()) + ".tmp").c_str()), 0);
    Logparse lp(loop, readConfiguration(config("/x/log\nOUTPUT-FILE: " + stats + "\n" + noRule)));
    lp.tick();
    EXPECT_EQ(qvtest::readFile(victim), "precious\n");
    EXPECT_EQ(qvtest::readFile(stats), header);
}

TEST_F(LogparseTest, OldFileStaysWhenTheDirectoryTurnsUnwritable) {
    std::string sub = dir.file("locked");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string stats = sub + "/smtp.stats";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // directory is locked.
    std::ofstream(stats) << "old\n";
    Logparse lp(loop, readConfiguration(config("/x/log\nOUTPUT-FILE: " + stats + "\n" + noRule)));
    // Root ignores permission bits; the immutable flag holds for root too.
    int fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    // Evaluated left to right: open, read the flags, add the immutable bit, write them back. Any
    // failure skips the test.
    if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
        if (fd >= 0) close(fd);
        GTEST_SKIP() << "cannot make a directory immutable here";
    }
    qvtest::LogCapture log;
    lp.tick();
    // Cleared before the checks, since an immutable directory could not be removed with the rest
    // of the temporary files.
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    EXPECT_TRUE(log.contains("ERR Failed to write statsfile '" + stats + "': Operation not permitted"));
    EXPECT_EQ(qvtest::readFile(stats), "old\n");
}

TEST_F(LogparseTest, SameOutputFileForTwoBlocksLastWins) {
    std::string stats = dir.file("smtp.stats");
    LPConfiguration cfg =
        readConfiguration(config("/x/a\nOUTPUT-FILE: " + stats +
                                 "\nNEW: fSE (.*) (\\d+)()\n/x/b\nOUTPUT-FILE: " + stats + "\n" + noRule));
    Logparse lp(loop, cfg);
    lp.tick();
    // One header, not two: the second block's write replaces the first's instead of adding to it.
    EXPECT_EQ(qvtest::readFile(stats), header);
    EXPECT_EQ(lp.getSavedStatus("/x/a"), nullptr);
    // Sharing an output file does not merge the sources: each keeps its own status member.
    EXPECT_EQ(lp.status(), (json{{"/x/a", nullptr}, {"/x/b", nullptr}}));
}

}  // namespace
