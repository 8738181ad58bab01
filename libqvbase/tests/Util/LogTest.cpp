#include "Util/Log.h"
#include "Util/LogChannel.h"
#include "Util/LogChannelFile.h"
#include "Util/LogRateLimit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Captured {
    Log::level_t level;
    std::string file;
    unsigned line;
    std::string msg;
};

class CaptureChannel : public LogChannel {
public:
    CaptureChannel(Log::level_t level, std::list<uint8_t> cats, std::vector<std::string>* order = nullptr,
                   std::string name = "")
        : LogChannel(level, cats), _order(order), _name(std::move(name)) {}
    void log(Log::level_t level, const char* file, unsigned line, const std::string& msg) override {
        got.push_back({level, file ? file : "", line, msg});
        if (_order) _order->push_back(_name);
    }
    std::vector<Captured> got;

private:
    std::vector<std::string>* _order;
    std::string _name;
};

TEST(LogTest, FiltersByLevelAndCategory) {
    CaptureChannel info(Log::INFO, {});
    CaptureChannel sockets(Log::DEBUG, {1});
    for (int lvl = 0; lvl <= 7; ++lvl) Log::log(Log::level_t(lvl), 0, nullptr, 0, "m");
    Log::log(Log::DEBUG, 1, "f.cpp", 12, "sock");
    EXPECT_EQ(info.got.size(), 7u);  // 0..6
    ASSERT_EQ(sockets.got.size(), 1u);
    EXPECT_EQ(sockets.got[0].msg, "sock");
    EXPECT_EQ(sockets.got[0].file, "f.cpp");
    EXPECT_EQ(sockets.got[0].line, 12u);
}

TEST(LogTest, MacroRecordsPositionAndNamedCategory) {
    CaptureChannel sockets(Log::DEBUG, {uint8_t(Log::Category::Socket)});
    const unsigned line = __LINE__ + 1;
    QV_LOG(Log::WARNING, Log::Category::Socket, "peer %s gone after %d s", "a", 3);
    QV_LOG(Log::INFO, Log::Category::Socket, std::string(1500, 'x'));  // not cut: no formatting
    QV_LOG(Log::INFO, Log::Category::Default, "not for this channel");
    ASSERT_EQ(sockets.got.size(), 2u);
    EXPECT_EQ(sockets.got[0].level, Log::WARNING);
    EXPECT_EQ(sockets.got[0].file, "LogTest.cpp");
    EXPECT_EQ(sockets.got[0].line, line);
    EXPECT_EQ(sockets.got[0].msg, "peer a gone after 3 s");
    EXPECT_EQ(sockets.got[1].msg.size(), 1500u);
}

// A single message argument used to be read as a printf format, so a '%' in
// outside text (an exception's what(), a peer's name) was taken as a
// conversion.
TEST(LogTest, MacroTakesSingleMessageVerbatim) {
    CaptureChannel c(Log::DEBUG, {});
    const char* outside = "disk 100%% full";
    QV_LOG(Log::ERR, Log::Category::Default, outside);
    QV_LOG(Log::ERR, Log::Category::Default, std::string(outside));
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, outside);
    QV_LOG(Log::ERR, Log::Category::Default, "%s", outside);
    ASSERT_EQ(c.got.size(), 4u);
    for (auto& g : c.got) EXPECT_EQ(g.msg, "disk 100%% full");
}

TEST(LogTest, NoPosMacroLogsWithoutPosition) {
    CaptureChannel db(Log::DEBUG, {uint8_t(Log::Category::Db)});
    QV_LOG_NOPOS(Log::INFO, Log::Category::Db, "query %d of %s", 7, "x");
    QV_LOG_NOPOS(Log::INFO, Log::Category::Db, std::string(2000, 'y'));  // no formatting, not cut
    QV_LOG_NOPOS(Log::INFO, Log::Category::Util, "not for this channel");
    ASSERT_EQ(db.got.size(), 2u);
    EXPECT_EQ(db.got[0].msg, "query 7 of x");
    for (auto& g : db.got) {
        EXPECT_EQ(g.file, "");
        EXPECT_EQ(g.line, 0u);
    }
    EXPECT_EQ(db.got[1].msg.size(), 2000u);
}

TEST(LogTest, MacroFormatCutsAt1023Characters) {
    CaptureChannel c(Log::DEBUG, {});
    std::string big(2000, 'z');
    QV_LOG(Log::INFO, Log::Category::Default, "%s", big.c_str());
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].msg, std::string(1023, 'z'));
}

TEST(LogTest, DeliversInRegistrationOrderAndTwiceWhenRegisteredTwice) {
    std::vector<std::string> order;
    CaptureChannel a(Log::DEBUG, {}, &order, "a");
    CaptureChannel b(Log::DEBUG, {}, &order, "b");
    Log::registerChannel(&a, Log::DEBUG, {});
    Log::log(Log::INFO, 0, nullptr, 0, "x");
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a"}));
    Log::unregisterChannel(&a);  // removes the first of the two entries
    order.clear();
    Log::log(Log::INFO, 0, nullptr, 0, "y");
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
}

TEST(LogTest, UpdateChannelChangesLevelOnlyOfRegisteredChannels) {
    CaptureChannel c(Log::ERR, {});
    Log::log(Log::INFO, 0, nullptr, 0, "dropped");
    c.setLevel(Log::INFO);
    Log::log(Log::INFO, 0, nullptr, 0, "taken");
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].msg, "taken");
    size_t before = Log::channels.size();
    Log::updateChannel(reinterpret_cast<LogChannel*>(&before), Log::DEBUG);
    EXPECT_EQ(Log::channels.size(), before);
}

TEST(LogTest, LogfCutsAt1023Characters) {
    CaptureChannel c(Log::DEBUG, {});
    std::string big(2000, 'z');
    Log::logf(Log::INFO, 0, nullptr, 0, "%s", big.c_str());
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].msg, std::string(1023, 'z'));
}

TEST(LogTest, NullMessageIsLogicErrorOnlyWhenTaken) {
    EXPECT_NO_THROW(Log::log(Log::INFO, 0, nullptr, 0, static_cast<const char*>(nullptr)));
    CaptureChannel c(Log::DEBUG, {});
    EXPECT_THROW(Log::log(Log::INFO, 0, nullptr, 0, static_cast<const char*>(nullptr)), std::logic_error);
}

TEST(LogTest, Names) {
    EXPECT_STREQ(Log::levelName(Log::WARNING), "WARNING");
    EXPECT_EQ(Log::categoryName(2), "db");
    EXPECT_EQ(Log::categoryName(uint8_t(Log::Category::Util)), "util");
    EXPECT_EQ(Log::categoryName(9), "");
    EXPECT_EQ(Log::logLevelNames.at("debug"), Log::DEBUG);
    EXPECT_EQ(Log::logLevelNames.size(), 8u);
}

// Text from a peer must not forge a line of its own, rewrite the line on a
// terminal or break a UTF-8 reader of the file.
TEST(LogTest, PeerBytesCannotForgeLinesOrDriveATerminal) {
    struct Case {
        std::string raw;
        std::string logged;
    } cases[] = {
        {"user a\n[1] [2026-01-01 00:00:00.000000] [EMERG] \tforged",
         "user a\\n[1] [2026-01-01 00:00:00.000000] [EMERG] \\tforged"},
        {"x\rcover\x1b[2Jy\x7f", "x\\rcover\\x1b[2Jy\\x7f"},
        {std::string("nul\0in", 6), "nul\\x00in"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // valid UTF-8 stays
        {"bad \xff\xc3(\xc0\xaf\xed\xa0\x80",
         "bad \\xff\\xc3(\\xc0\\xaf\\xed\\xa0\\x80"},  // overlong, surrogate
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"trailing line feeds\n\n", "trailing line feeds"},
        {"back\\slash", "back\\slash"},
        // Valid characters that still break or reorder a line for some reader:
        // NEL and the other C1 controls, the line and paragraph separators,
        // the bidirectional overrides and isolates.
        {"a\xc2\x85"
         "b\xc2\x80\xc2\x9f",
         "a\\u0085b\\u0080\\u009f"},
        {"one\xe2\x80\xa8two\xe2\x80\xa9three", "one\\u2028two\\u2029three"},
        {"\xe2\x80\xaatxt.exe\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9", "\\u202atxt.exe\\u202e\\u2066\\u2069"},
        // Their neighbours stay, but for U+206A, a format character too.
        {"\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\\u206a"},
        // The invisible marks that steer the order: LRM, RLM, ALM, ZWNBSP.
        {"a\xe2\x80\x8e"
         "b\xe2\x80\x8f"
         "c\xd8\x9c"
         "d\xef\xbb\xbf",
         "a\\u200eb\\u200fc\\u061cd\\ufeff"},
        // ZWJ is a format character; its neighbours stay.
        {"\xe2\x80\x8d\xd8\x9b\xef\xbb\xbe", "\\u200d\xd8\x9b\xef\xbb\xbe"},
    };
    qvtest::TempDir dir;
    const std::string path = dir.file("peer.log");
    {
        LogChannelFile file(path, Log::DEBUG, {});
        CaptureChannel c(Log::DEBUG, {});
        for (const Case& k : cases) QV_LOG_NOPOS(Log::INFO, Log::Category::Default, k.raw);
        ASSERT_EQ(c.got.size(), std::size(cases));
        for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(c.got[i].msg, cases[i].logged) << i;
    }
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), long(std::size(cases)));
    EXPECT_EQ(text.find("\n[1]"), std::string::npos);
}

TEST(LogTest, HasControlFindsWhatEscapeRewrites) {
    for (const char* bad : {"a\n", "\x1b", "\x7f", "a\xc2\x85", "\xe2\x80\xa8", "x\xe2\x80\xae",
                            "\xe2\x81\xa9", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xd8\x9c", "\xef\xbb\xbf",
                            // Format characters and fillers that show nothing.
                            "\xc2\xad", "\xe1\xa0\x8e", "\xe2\x81\xa0", "\xe2\x81\xaf", "\xf3\xa0\x80\x81",
                            "\xe1\x85\x9f", "\xe1\x85\xa0", "\xe3\x85\xa4"})
        EXPECT_TRUE(Log::hasControl(bad)) << Log::escape(bad);
    for (const char* good : {"", "user@example.test", "caf\xc3\xa9", "\xc2\xa0", "\xe2\x80\xaf", "raw \x85"})
        EXPECT_FALSE(Log::hasControl(good)) << Log::escape(good);
}

// The table is Unicode's format category and fillers, not a hand list: its
// edges and a few members are what the data says.
TEST(LogTest, EscapeWritesFormatCharactersAndFillersAsCodePoints) {
    EXPECT_EQ(Log::escape("vic\xc2\xadtim"), "vic\\u00adtim");
    EXPECT_EQ(Log::escape("a\xf3\xa0\x80\x81"
                          "b"),
              "a\\ue0001b");
    EXPECT_EQ(Log::escape("\xe3\x85\xa4"), "\\u3164");
    // Neighbours outside the ranges stay: a letter with a combining mark,
    // the last tag's neighbour, the no-break space.
    EXPECT_EQ(Log::escape("e\xcc\x81 \xf3\xa0\x82\x80 \xc2\xa0"), "e\xcc\x81 \xf3\xa0\x82\x80 \xc2\xa0");
}

TEST(LogTest, ValueIsEscapedUnambiguouslyAndCapped) {
    EXPECT_EQ(Log::value("a\\x0a\n"), "a\\\\x0a\\n");
    EXPECT_EQ(Log::value(std::string(256, 'v')), std::string(256, 'v'));
    EXPECT_EQ(Log::value(std::string(100000, 'v')), std::string(256, 'v') + "... (100000 bytes)");
    // A cut never splits a character.
    EXPECT_EQ(Log::value("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9... (4 bytes)");
    EXPECT_EQ(Log::value("\n\n\n", 2), "\\n\\n... (3 bytes)");
}

TEST(LogTest, RateLimitLetsOneLinePerKeyAndInterval) {
    auto now = std::chrono::steady_clock::time_point();
    LogRateLimit limit(10.0, 2);
    limit.setClock([&] { return now; });
    uint64_t suppressed = 99;
    EXPECT_TRUE(limit.allow("uid:65534", suppressed));
    EXPECT_EQ(suppressed, 0u);
    for (int i = 0; i < 500; ++i) EXPECT_FALSE(limit.allow("uid:65534", suppressed));
    EXPECT_TRUE(limit.allow("uid:0", suppressed));  // another peer is not held back
    now += std::chrono::seconds(9);
    EXPECT_FALSE(limit.allow("uid:65534", suppressed));
    now += std::chrono::seconds(1);
    EXPECT_TRUE(limit.allow("uid:65534", suppressed));
    EXPECT_EQ(suppressed, 501u);
    // Keys are bounded: a third peer pushes out the quietest, not the busy one.
    EXPECT_TRUE(limit.allow("127.0.0.1", suppressed));
    EXPECT_FALSE(limit.allow("uid:65534", suppressed));
    EXPECT_FALSE(limit.allow("127.0.0.1", suppressed));
}

TEST(LogTest, RateLimitCapsLinesOverAllKeys) {
    auto now = std::chrono::steady_clock::time_point();
    LogRateLimit limit(10.0, 1024);
    limit.setClock([&] { return now; });
    limit.capTotal(3);
    uint64_t suppressed = 0, overall = 0;
    int passed = 0;
    // A peer per line, as one account cycling through source addresses.
    for (int i = 0; i < 100; ++i) passed += limit.allow("127.0.0." + std::to_string(i), suppressed, overall);
    EXPECT_EQ(passed, 3);
    EXPECT_EQ(overall, 0u);
    // A key passed before stays held by its own limit, not counted twice.
    EXPECT_FALSE(limit.allow("127.0.0.0", suppressed, overall));
    now += std::chrono::seconds(10);
    EXPECT_TRUE(limit.allow("127.0.0.50", suppressed, overall));
    EXPECT_EQ(overall, 97u);
    EXPECT_EQ(suppressed, 0u);
    EXPECT_TRUE(limit.allow("127.0.0.0", suppressed, overall));
    EXPECT_EQ(overall, 0u);
    EXPECT_EQ(suppressed, 1u);
}

}  // namespace
