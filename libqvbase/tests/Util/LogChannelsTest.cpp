/*
 * Holds the file, console and syslog channels to one text format, then tests what is special to
 * the console. A harness for each channel hides behind emit() how its output is collected, and the
 * typed fixture runs the shared tests once per harness, comparing the end of the text exactly and
 * the start with a pattern. The console tests point descriptors 1 and 2 at files, a
 * pseudo-terminal or a pipe for the length of a block and look at the result afterwards.
 */
#include "Util/LogChannelConsole.h"
#include "Util/LogChannelFile.h"
#include "Util/LogChannelSyslog.h"

#include "ConsoleCapture.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

namespace {

constexpr const char* kPrefix = R"(\[\d+\] \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] )";

// Each harness turns one message into the text its channel emits.
struct FileHarness {
    // The order of these members matters: path needs dir and channel needs path, and in reverse
    // the channel is destroyed before its directory.
    qvtest::TempDir dir;
    std::string path = dir.file("app.log");
    LogChannelFile channel{path, Log::DEBUG, {}};
    size_t seen = 0;
    static constexpr const char* prefix = kPrefix;

    std::string emit(Log::level_t level, const char* file, unsigned line, const char* msg) {
        Log::log(level, 0, file, line, msg);
        std::string all = qvtest::readFile(path);
        std::string fresh = all.substr(seen);
        seen = all.size();
        return fresh;
    }
};

struct ConsoleHarness {
    qvtest::TempDir dir;
    LogChannelConsole channel{Log::DEBUG, {}};
    static constexpr const char* prefix = kPrefix;

    std::string emit(Log::level_t level, const char* file, unsigned line, const char* msg) {
        std::string out = dir.file("out"), err = dir.file("err");
        int outFd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        int errFd = open(err.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        {
            // The redirection ends with this block, before the files are read and before a failed
            // expectation prints to standard output.
            qvtest::FdRedirect r1(1, outFd), r2(2, errFd);
            Log::log(level, 0, file, line, msg);
        }
        close(outFd);
        close(errFd);
        std::string o = qvtest::readFile(out), e = qvtest::readFile(err);
        // Each level belongs to exactly one stream.
        EXPECT_TRUE(level <= Log::ERR ? o.empty() : e.empty()) << "out: " << o << "err: " << e;
        return level <= Log::ERR ? e : o;
    }
};

class SyslogSeam : public LogChannelSyslog {
public:
    using LogChannelSyslog::compose;
    using LogChannelSyslog::LogChannelSyslog;
};

struct SyslogHarness {
    // Registered for a category nobody logs in, so no test message reaches the system log.
    SyslogSeam channel{"qvtest", Log::DEBUG, {255}};
    static constexpr const char* prefix = "";

    std::string emit(Log::level_t level, const char* file, unsigned line, const char* msg) {
        return SyslogSeam::compose(level, file, line, msg);
    }
};

template <class H>
class LogChannelsTest : public ::testing::Test {
protected:
    H h;
    // The text is the channel's prefix followed by exactly `tail`.
    void expectLine(const std::string& text, const std::string& tail) {
        // Stops here when the text is too short; the unsigned subtraction below would wrap round
        // and substr() would throw.
        ASSERT_GE(text.size(), tail.size()) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        // The whole remainder has to match, so for syslog, with its empty prefix, nothing may
        // stand before the tail.
        EXPECT_TRUE(std::regex_match(text.substr(0, text.size() - tail.size()), std::regex(H::prefix)))
            << text;
    }
};

using Harnesses = ::testing::Types<FileHarness, ConsoleHarness, SyslogHarness>;
TYPED_TEST_SUITE(LogChannelsTest, Harnesses);

TYPED_TEST(LogChannelsTest, SourcePositionAndLevelName) {
    this->expectLine(this->h.emit(Log::WARNING, "src/a.cpp", 42, "disk full"),
                     "[src/a.cpp:42] [WARNING] disk full\n");
}

TYPED_TEST(LogChannelsTest, NoPositionPartWithoutFileAndPercentTextUnchanged) {
    // If the message were used as a printf format, %s and %n would read arguments that do not
    // exist.
    this->expectLine(this->h.emit(Log::INFO, nullptr, 0, "100%s done %d %n"), "[INFO] 100%s done %d %n\n");
}

TYPED_TEST(LogChannelsTest, EveryLevelName) {
    const char* names[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};
    for (int l = 0; l <= 7; ++l)
        this->expectLine(this->h.emit(Log::level_t(l), nullptr, 0, "m"),
                         std::string("[") + names[l] + "] m\n");
}

// --- console specifics

struct TwoFiles {
    qvtest::TempDir dir;
    std::string outPath = dir.file("out"), errPath = dir.file("err");
    int out = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ~TwoFiles() {
        close(out);
        close(err);
    }
};

TEST(LogChannelConsoleTest, PendingStdioOutputGoesFirst) {
    TwoFiles f;
    LogChannelConsole console(Log::DEBUG, {});
    {
        qvtest::FdRedirect r1(1, f.out), r2(2, f.err);
        // There is no newline, so the text stays in the stdio buffer. The channel has to flush it
        // before its own line, or the two would swap places.
        printf("pending ");
        Log::log(Log::NOTICE, 0, nullptr, 0, "after");
    }
    std::string out = qvtest::readFile(f.outPath);
    EXPECT_EQ(out.rfind("pending [", 0), 0u) << out;
    EXPECT_NE(out.find("[NOTICE] after\n"), std::string::npos);
}

TEST(LogChannelConsoleTest, ColoursWhenBothDescriptorsAreTerminals) {
    qvtest::RawPty pty;
    LogChannelConsole console(Log::DEBUG, {});
    {
        qvtest::FdRedirect r1(1, pty.slave()), r2(2, pty.slave());
        Log::log(Log::ERR, 0, "f.cpp", 7, "boom");
        Log::log(Log::WARNING, 0, nullptr, 0, "careful");
        Log::log(Log::INFO, 0, "f.cpp", 9, "fine");
    }
    std::string got = pty.readLines(3);
    std::string p = kPrefix;
    // The process and time prefix stays plain. The position is in colour 35, closed by a reset
    // before the level starts; ERR is 31 and WARNING 33, while INFO has no level colour.
    std::regex expected(p + "\x1b\\[35m\\[f\\.cpp:7\\] \x1b\\[0m\x1b\\[31m\\[ERR\\] boom\x1b\\[0m\n" +  //
                        p + "\x1b\\[33m\\[WARNING\\] careful\x1b\\[0m\n" +                              //
                        p + "\x1b\\[35m\\[f\\.cpp:9\\] \x1b\\[0m\\[INFO\\] fine\n");
    EXPECT_TRUE(std::regex_match(got, expected)) << got;
}

TEST(LogChannelConsoleTest, ColourRulesLookAtEachDescriptor) {
    // Standard output is a file, standard error a terminal: a warning (on
    // standard output) gets the level colour but no position colour.
    qvtest::RawPty pty;
    TwoFiles f;
    LogChannelConsole console(Log::DEBUG, {});
    {
        qvtest::FdRedirect r1(1, f.out), r2(2, pty.slave());
        // A terminal on descriptor 2 is enough for the level colour, so escape codes end up in the
        // file here.
        Log::log(Log::WARNING, 0, "w.cpp", 1, "w");
    }
    std::string out = qvtest::readFile(f.outPath);
    EXPECT_TRUE(std::regex_match(
        out, std::regex(std::string(kPrefix) + "\\[w\\.cpp:1\\] \x1b\\[33m\\[WARNING\\] w\x1b\\[0m\n")))
        << out;
}

TEST(LogChannelConsoleTest, LongLineArrivesWholeThroughNonBlockingPipe) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK);
    std::string got;
    // The message exceeds the usual 64 KiB pipe buffer, so writes can come up short or fail with
    // EAGAIN and the channel has to carry on. Without a reader at work meanwhile the pipe would
    // stay full.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    std::string big(300000, 'x');
    {
        LogChannelConsole console(Log::DEBUG, {});
        qvtest::FdRedirect r1(1, p[1]);
        close(p[1]);  // descriptor 1 now holds the only write end
        Log::log(Log::INFO, 0, nullptr, 0, big);
    }
    // The reader sees end of file once the redirection ends and drops descriptor 1; a second open
    // write end would leave this join waiting for ever.
    reader.join();
    close(p[0]);
    // The long tail is cut off first and compared as plain text; running std::regex over 300000
    // characters could exhaust the stack.
    EXPECT_TRUE(std::regex_match(got.substr(0, got.size() - big.size() - 1),
                                 std::regex(kPrefix + std::string("\\[INFO\\] "))));
    EXPECT_EQ(got.substr(got.size() - big.size() - 1), big + "\n");
}

}  // namespace
