/*
 * Checks the named time-outs that scripts set with a quiet period and a maximum, and that native
 * code polls for. Setting a name again postpones its firing, but not beyond the maximum. A set
 * takes its time from a replaced clock while a poll is given its time as an argument, so the tests
 * step through seconds without sleeping.
 */
#include "common/lua/QvTimeout.h"

#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "support/TestSupport.h"

#include <vector>

using qvtest::eval;

namespace {

int64_t fakeNow;
int64_t fakeClock() {
    return fakeNow;
}

class QvTimeoutTest : public qvtest::LuaTest {
protected:
    // From here on sets read fakeNow. Polling does not move it, so a test has to keep both times
    // in step itself.
    QvTimeoutTest() { qv_timeout_set_clock(fakeClock); }

    void setAt(int64_t now, const std::string& chunk, QvLua* in = nullptr) {
        fakeNow = now;
        eval(in ? *in : lua, chunk);
    }
    // Polls once a second from `from` to `to` and returns the seconds at
    // which a time-out fired, running `each` (a chunk) before each poll.
    std::vector<int64_t> pollFrom(int64_t from, int64_t to, const std::function<void(int64_t)>& each = {}) {
        std::vector<int64_t> fired;
        for (int64_t t = from; t <= to; ++t) {
            if (each) each(t);
            if (auto name = qv_timeout_expired(t)) {
                // The helper is for tests with a single time-out named 'a'; another name is
                // reported as a failure.
                EXPECT_EQ(*name, "a");
                fired.push_back(t);
            }
        }
        return fired;
    }
    QvLua lua;
};

TEST_F(QvTimeoutTest, FiresAfterTheQuietPeriodAndIsDroppedAfterItsMaximum) {
    setAt(100, "QV.timeout.set('a', 5, 60)");
    // Set at 100 with 5 quiet seconds, it fires once, at 105. The entry is still known at 165,
    // which is 105 + 60, and the poll at 166 drops it.
    EXPECT_EQ(pollFrom(101, 165), std::vector<int64_t>{105});
    EXPECT_EQ(qv_timeout_count(), 1u);
    EXPECT_FALSE(qv_timeout_expired(166));
    EXPECT_EQ(qv_timeout_count(), 0u);
}

TEST_F(QvTimeoutTest, SettingAgainDebouncesUpToTheMaximum) {
    setAt(100, "QV.timeout.set('a', 5, 60)");
    auto everyThird = [&](int64_t t) {
        // Sets fall on 103, 106 and so on, so the quiet time never reaches 5. The first firing is
        // at 100 + 60, the next 60 seconds later.
        if ((t - 100) % 3 == 0) setAt(t, "QV.timeout.set('a', 5, 60)");
    };
    // Never quiet for 5 s: fires at the maximum, then each maximum after it.
    EXPECT_EQ(pollFrom(101, 230, everyThird), (std::vector<int64_t>{160, 220}));
    // Quiet from 312 on: fires 5 s after the last set.
    qv_timeout_cleanup();
    setAt(300, "QV.timeout.set('b', 5, 60)");
    fakeNow = 300;
    std::vector<int64_t> fired;
    for (int64_t t = 301; t <= 320; ++t) {
        // Sets at 304, 308 and 312; the last one plus 5 gives 317, well before the maximum at 360.
        if (t <= 312 && t % 4 == 0) setAt(t, "QV.timeout.set('b', 5, 60)");
        if (auto name = qv_timeout_expired(t)) fired.push_back(t);
    }
    EXPECT_EQ(fired, std::vector<int64_t>{317});
}

TEST_F(QvTimeoutTest, LaterSetsKeepThePeriodsAndStatesShareOneTimeout) {
    QvLua other;
    setAt(100, "QV.timeout.set('a', 5, 60)");
    setAt(101, "QV.timeout.set('a', 1, 2)", &other);
    // The second set restarts the quiet time at 101 but keeps the first period: 101 + 5 = 106.
    // With its own period of 1 it would have fired at 102.
    EXPECT_EQ(pollFrom(102, 110), std::vector<int64_t>{106});
    EXPECT_EQ(qv_timeout_count(), 1u);
}

TEST_F(QvTimeoutTest, OnePollFiresAtMostOne) {
    setAt(100, "QV.timeout.set('x', 1, 10) QV.timeout.set('y', 1, 10)");
    // Declarators are evaluated from left to right, so the order of the three polls is fixed. Both
    // time-outs have been due since 101.
    auto first = qv_timeout_expired(105), second = qv_timeout_expired(105), third = qv_timeout_expired(105);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "y");  // newest first
    EXPECT_EQ(*second, "x");
    EXPECT_FALSE(third);
}

TEST_F(QvTimeoutTest, RefusesBadArguments) {
    // 2^31 is one more than a signed 32-bit integer can hold.
    for (const char* bad : {"QV.timeout.set('a', -1, 5)", "QV.timeout.set('a', 1, 2^31)",
                            "QV.timeout.set('a', 'x', 5)", "QV.timeout.set({}, 1, 5)"}) {
        std::string err = qvtest::errorText([&] { eval(lua, bad); });
        EXPECT_NE(err.find("bad argument #"), std::string::npos) << bad << ": " << err;
    }
    EXPECT_EQ(qv_timeout_count(), 0u);
}

}  // namespace
