#include "Util/Log.h"
#include "Util/LogChannel.h"

#include <gtest/gtest.h>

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

}  // namespace
