#include "client/local/RefusalLog.h"

#include <gtest/gtest.h>

namespace {

TEST(RefusalLog, FirstLineOfAKindThenOneCountPerInterval) {
    auto now = std::chrono::steady_clock::time_point();
    RefusalLog log(std::chrono::seconds(10), [&] { return now; });
    using Lines = std::vector<std::string>;
    EXPECT_EQ(log.admit("a", "a1"), Lines{"a1"});
    EXPECT_EQ(log.admit("a", "a2"), Lines{});
    EXPECT_EQ(log.admit("b", "b1"), Lines{"b1"});  // another kind is not held back
    now += std::chrono::seconds(9);
    EXPECT_EQ(log.admit("a", "a3"), Lines{});
    now += std::chrono::seconds(1);
    EXPECT_EQ(log.admit("a", "a4"), (Lines{"2 more like refusals were not logged (a)", "a4"}));
    EXPECT_EQ(log.admit("b", "b2"), Lines{"b2"});  // nothing was left out of b
    now += std::chrono::seconds(10);
    EXPECT_EQ(log.admit("a", "a5"), Lines{"a5"});
}

TEST(RefusalLog, KindsAreBounded) {
    auto now = std::chrono::steady_clock::time_point();
    RefusalLog log(
        std::chrono::seconds(10), [&] { return now; }, 0);
    for (int i = 0; i < 1000; i++) {
        now += std::chrono::milliseconds(1);
        EXPECT_EQ(log.admit(std::to_string(i), "x").size(), 1u);
    }
    // The newest kinds are still remembered, the oldest forgotten.
    EXPECT_TRUE(log.admit("999", "x").empty());
    EXPECT_EQ(log.admit("0", "x").size(), 1u);
}

// 150 local users, each refused once in a while, gave 43.6 lines a second:
// the cap held each user's kind, not all of them.
TEST(RefusalLog, ManyUsersTogetherGetABoundedNumberOfLinesAndACount) {
    auto now = std::chrono::steady_clock::time_point();
    RefusalLog log(std::chrono::seconds(10), [&] { return now; });
    size_t lines = 0;
    for (int uid = 0; uid < 150; ++uid) lines += log.admit("uid=" + std::to_string(uid), "refused").size();
    EXPECT_EQ(lines, RefusalLog::LINES_PER_INTERVAL);
    now += std::chrono::seconds(10);
    EXPECT_EQ(log.admit("uid=200", "refused"),
              (std::vector<std::string>{"130 more refusals of all local users were not logged", "refused"}));
}

}  // namespace
