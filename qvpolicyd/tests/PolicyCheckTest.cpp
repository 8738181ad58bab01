#include "PolicydTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>

using policydtest::DatabaseFixture;

namespace {

class PolicyCheck : public DatabaseFixture {
protected:
    void SetUp() override {
        DatabaseFixture::SetUp();
        open();
        // A whole hour since the epoch, so hour buckets start here.
        clockNow = 1700002800;
    }
    int check(const std::string& user, bool count = true) {
        DB::Connection c = conn();
        return daemon.checkPolicy(c, user, count, limit, interval);
    }
    void set(const std::string& user, int i1, int l1, int i2, int l2) {
        DB::Connection c = conn();
        QVPolicyD::setUserLimits(c, user, i1, l1, i2, l2);
    }
    std::string state() {
        return sqlite("SELECT * FROM USERS; SELECT * FROM STATS ORDER BY S_USERID, S_TS;");
    }

    int32_t limit = 0, interval = 0;
};

TEST_F(PolicyCheck, EmptyUserTouchesNothing) {
    set("*", 60, 1, -1, -1);
    const std::string before = state();
    EXPECT_EQ(check(""), QVPolicyD::NO_USER);
    EXPECT_EQ(limit, -1);
    EXPECT_EQ(interval, -1);
    EXPECT_EQ(state(), before);
}

TEST_F(PolicyCheck, WildcardFallbackIsOneAttempt) {
    set("*", 60, 100, -1, -1);
    EXPECT_EQ(check("x@example.test"), QVPolicyD::NO_USER);  // never "*" for a name with an at sign
    EXPECT_EQ(check("localuser"), QVPolicyD::ALLOWED);       // without one it is "*"
    set("*@example.test", 60, 1, -1, -1);
    EXPECT_EQ(check("x@example.test"), QVPolicyD::ALLOWED);
    EXPECT_EQ(check("y@example.test"), QVPolicyD::REJECTED);  // shared count on the wildcard's row
    EXPECT_EQ(sqlite("SELECT S_USERID, S_COUNT FROM STATS ORDER BY S_USERID"), "1|1\n2|1\n");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["cmd"], "policy.status");
    EXPECT_EQ(sent[0]["data"], (json{{"mail", "y@example.test"},
                                     {"matchedLimit", "*@example.test"},
                                     {"blockedStatus", true},
                                     {"message", "Limit reached -> reject mail"}}));
}

// The first read may have waited on a lock across a bucket boundary: the
// wildcard's read and its bucket follow the clock read for that attempt.
TEST_F(PolicyCheck, WildcardAttemptReadsTheClockAgain) {
    set("*@example.test", 60, 10, -1, -1);
    const int64_t ticks[] = {1700006399, 1700006401};
    size_t calls = 0;
    daemon.setClock([&] { return ticks[std::min(calls++, std::size(ticks) - 1)]; });
    EXPECT_EQ(check("x@example.test"), QVPolicyD::ALLOWED);
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(sqlite("SELECT S_TS, S_COUNT FROM STATS"), "1700006400|1\n");
}

TEST_F(PolicyCheck, HourBucketsRestartTheCount) {
    set("a", 60, 10, 60, 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(check("a"), QVPolicyD::ALLOWED) << i;
    clockNow += 3599;
    EXPECT_EQ(check("a"), QVPolicyD::REJECTED);
    EXPECT_EQ(limit, 10);
    EXPECT_EQ(interval, 60);
    clockNow += 1;  // the next whole hour: its first second still sees the last bucket
    EXPECT_EQ(check("a"), QVPolicyD::REJECTED);
    clockNow += 1;
    EXPECT_EQ(check("a"), QVPolicyD::ALLOWED);
    EXPECT_EQ(limit, -1);
    EXPECT_EQ(sqlite("SELECT S_TS, S_COUNT FROM STATS"), "1700002800|10\n1700006400|1\n");
}

TEST_F(PolicyCheck, DisabledAccountAndIgnoredPairs) {
    set("off", -1, 5, -1, -1);
    EXPECT_EQ(check("off"), QVPolicyD::REJECTED);
    EXPECT_EQ(limit, 5);
    EXPECT_EQ(interval, -1);
    // interval1 -1 with limit1 0 ignores the first pair; no second pair either.
    set("free", -1, 0, -1, -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check("free"), QVPolicyD::ALLOWED);
}

TEST_F(PolicyCheck, SecondPairSumsItsLongerWindow) {
    set("a", 60, 100, 1440, 500);
    // 500 mails spread over the last day's hour buckets, none in this hour.
    std::string seed;
    for (int h = 1; h <= 23; ++h)
        seed += "INSERT INTO STATS VALUES (1, " + std::to_string(clockNow - h * 3600) + ", " +
                std::to_string(h == 1 ? 500 - 22 * 21 : 21) + ", 0);";
    sqlite(seed);
    EXPECT_EQ(check("a", false), QVPolicyD::REJECTED);
    EXPECT_EQ(limit, 500);
    EXPECT_EQ(interval, 1440);
    // A day later only what is left in the window counts.
    sqlite("DELETE FROM STATS WHERE S_TS = " + std::to_string(clockNow - 23 * 3600));
    EXPECT_EQ(check("a"), QVPolicyD::ALLOWED);
}

TEST_F(PolicyCheck, NonCountingCheckWritesAndSendsNothing) {
    set("a", 60, 1, -1, -1);
    sqlite("UPDATE USERS SET U_SEND_STATUS=1");
    const std::string before = state();
    EXPECT_EQ(check("a", false), QVPolicyD::ALLOWED);
    EXPECT_EQ(check("a"), QVPolicyD::ALLOWED);  // counts, reports allowed again
    const std::string counted = state();
    EXPECT_EQ(check("a", false), QVPolicyD::REJECTED);
    EXPECT_EQ(state(), counted);
    EXPECT_NE(before, counted);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(PolicyCheck, BlockedFlagFollowsTheReports) {
    set("a", 60, 2, -1, -1);
    check("a");
    check("a");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(check("a"), QVPolicyD::REJECTED);
    // Refusals that change nothing write nothing: a user asking again and
    // again at her limit holds no one behind a commit.
    const std::string flagged = state();
    EXPECT_EQ(check("a"), QVPolicyD::REJECTED);
    EXPECT_EQ(check("a"), QVPolicyD::REJECTED);
    EXPECT_EQ(state(), flagged);
    ASSERT_EQ(sent.size(), 1u);  // one blocked report, then only the counter
    EXPECT_EQ(sqlite("SELECT U_SEND_STATUS, U_REJECTED_COUNT FROM USERS"), "1|0\n");
    {
        DB::Connection c = conn();
        daemon.cleanupStats(c);  // the minute's run stores what was counted
    }
    EXPECT_EQ(sqlite("SELECT U_SEND_STATUS, U_REJECTED_COUNT FROM USERS"), "1|3\n");
    EXPECT_EQ(check("a"), QVPolicyD::REJECTED);

    set("a", 60, 10, -1, -1);  // raised limit: the flag stays until the next counted mail
    EXPECT_EQ(sqlite("SELECT U_SEND_STATUS FROM USERS"), "1\n");
    EXPECT_EQ(check("a"), QVPolicyD::ALLOWED);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["data"], (json{{"mail", "a"},
                                     {"matchedLimit", "a"},
                                     {"blockedStatus", false},
                                     {"message", "User can send mails again"},
                                     {"rejectedCount", 4}}));
    EXPECT_EQ(sqlite("SELECT U_SEND_STATUS, U_REJECTED_COUNT FROM USERS"), "0|0\n");
    {
        DB::Connection c = conn();
        daemon.cleanupStats(c);  // nothing counted before the report stays
    }
    EXPECT_EQ(sqlite("SELECT U_SEND_STATUS, U_REJECTED_COUNT FROM USERS"), "0|0\n");
}

TEST_F(PolicyCheck, ClosedLinkKeepsTheFlagForALaterReport) {
    set("a", 60, 1, -1, -1);
    check("a");
    linkUp = false;
    EXPECT_EQ(check("a"), QVPolicyD::REJECTED);
    EXPECT_EQ(sqlite("SELECT U_SEND_STATUS FROM USERS"), "0\n");
    linkUp = true;
    EXPECT_EQ(check("a"), QVPolicyD::REJECTED);
    EXPECT_EQ(sent.size(), 2u);
    DB::Connection c = conn();
    daemon.cleanupStats(c);
    EXPECT_EQ(sqlite("SELECT U_SEND_STATUS, U_REJECTED_COUNT FROM USERS"), "1|2\n");
}

TEST_F(PolicyCheck, BucketWidthIsTheSmallerWindowAtLeastAMinute) {
    struct Case {
        int i1, i2;
        int64_t width;
    };
    const Case cases[] = {{0, 0, 60}, {60, 0, 60}, {60, -1, 60}, {30, 1440, 1800}, {1440, 120, 7200}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string user = "u" + std::to_string(n++);
        set(user, c.i1, 1000, c.i2, 0);
        clockNow = 1700002800 + 7199;
        ASSERT_EQ(check(user), QVPolicyD::ALLOWED);
        EXPECT_EQ(sqlite("SELECT S_TS FROM STATS WHERE S_USERID = (SELECT U_ID FROM USERS WHERE U_USER='" +
                         user + "')"),
                  std::to_string(clockNow - clockNow % c.width) + "\n")
            << c.i1 << "/" << c.i2;
    }
}

TEST(PolicyDecision, DecideTable) {
    using R = QVPolicyD::Reason;
    using P = QVPolicyD::LimitPair;
    struct Case {
        const char* what;
        P first;
        std::optional<P> second;
        int64_t count1, count2;
        int rejectedBy;  // 0 allowed, else the deciding pair
        R reason;
        int64_t width;  // of an allowed mail's bucket, in seconds
    };
    const Case cases[] = {
        {"disabled whatever the count", {-1, 5}, {}, 0, 0, 1, R::DISABLED, 0},
        {"first window full", {60, 10}, {}, 10, 0, 1, R::LIMIT_REACHED, 0},
        {"first full beats a free second", {60, 10}, P{1440, 500}, 11, 0, 1, R::LIMIT_REACHED, 0},
        {"first under its limit", {60, 10}, P{1440, 100}, 9, 50, 0, R::NONE, 3600},
        {"second window full", {60, 100}, P{1440, 500}, 3, 500, 2, R::LIMIT_REACHED, 0},
        {"limit 0 ignores a pair", {60, 0}, P{1440, 0}, 99, 999, 0, R::NONE, 3600},
        {"window 0 never rejects", {0, 5}, P{60, -1}, 100, 0, 0, R::NONE, 60},
        {"no windows: a minute", {-1, 0}, P{-1, -1}, 0, 0, 0, R::NONE, 60},
        {"smaller window is the width", {1440, 1000}, P{120, 1000}, 0, 0, 0, R::NONE, 7200},
        {"without a second pair", {30, 1000}, {}, 0, 0, 0, R::NONE, 1800},
    };
    const int64_t now = 1700002800 + 7199;
    for (const Case& c : cases) {
        const QVPolicyD::Limits limits{c.first, c.second};
        const QVPolicyD::Counts counts{c.count1, c.count2};
        const QVPolicyD::Decision d = QVPolicyD::decide(limits, counts, now);
        const P deciding = c.rejectedBy == 1 ? c.first : c.rejectedBy == 2 ? *c.second : P{};
        EXPECT_EQ(d.result, c.rejectedBy ? QVPolicyD::REJECTED : QVPolicyD::ALLOWED) << c.what;
        EXPECT_EQ(d.reason, c.reason) << c.what;
        EXPECT_EQ(d.deciding.limit, deciding.limit) << c.what;
        EXPECT_EQ(d.deciding.interval, deciding.interval) << c.what;
        if (!c.rejectedBy) {
            EXPECT_EQ(d.bucket, now - now % c.width) << c.what;
        }
        // The second pair is read exactly when the first leaves the mail open.
        EXPECT_EQ(QVPolicyD::firstPairRejects(limits, counts), c.rejectedBy == 1) << c.what;
    }
}

TEST_F(PolicyCheck, DatabaseErrorIsResultThree) {
    set("a", 60, 1, -1, -1);
    sqlite("DROP TABLE STATS");
    qvtest::LogCapture log;
    EXPECT_EQ(check("a"), QVPolicyD::DB_ERROR);
    EXPECT_TRUE(log.contains("ERR no such table: STATS"));
}

}  // namespace

namespace {

// The agent refused reports back while the panel was away, and the daemon
// only logged it: the blocked flag said "reported" and nothing was sent
// again. Now a refused report sets its flag back (a worker that dies leaves
// the next counted mail to report) and is sent again until the link takes
// it; a later report of the same row makes the refused one out of date.
TEST_F(PolicyCheck, RefusedReportsSetTheFlagBackAndGoOutAgain) {
    set("a", 60, 1, -1, -1);
    set("b", 60, 1, -1, -1);
    auto refuse = [&](const json& packet) { daemon.reportRefused(packet["cmd"], packet["data"]); };
    auto resend = [&] { return daemon.resendRefused(); };
    auto flags = [&] {
        return sqlite("SELECT U_USER, U_SEND_STATUS, U_REJECTED_COUNT FROM USERS ORDER BY U_ID");
    };
    check("a");
    check("b");
    EXPECT_EQ(check("a"), QVPolicyD::REJECTED);
    EXPECT_EQ(check("b"), QVPolicyD::REJECTED);
    ASSERT_EQ(sent.size(), 2u);
    refuse(sent[0]);
    refuse(sent[1]);
    EXPECT_EQ(flags(), "a|0|0\nb|0|0\n");
    EXPECT_EQ(daemon.refusedReports(), 2u);
    // Only what this daemon sends is sent again, and only with its data.
    for (const json& other : {json{{"cmd", "policy.set"}, {"data", {{"mail", "a"}}}},
                              json{{"cmd", "auth"}, {"data", {{"service", "policy"}}}},
                              json{{"cmd", "policy.get.status"}, {"data", nullptr}},
                              json{{"cmd", "policy.status"}, {"data", {{"matchedLimit", 7}}}}})
        refuse(other);
    EXPECT_EQ(daemon.refusedReports(), 2u);

    // The link is still down: nothing goes, nothing is lost.
    linkUp = false;
    EXPECT_EQ(resend(), 0u);
    EXPECT_EQ(daemon.refusedReports(), 2u);
    sent.erase(sent.size() - 1);
    linkUp = true;
    // b's next counted mail reports again: its refused report is out of date.
    EXPECT_EQ(check("b"), QVPolicyD::REJECTED);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(daemon.refusedReports(), 1u);
    EXPECT_EQ(resend(), 1u);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3], sent[0]);
    EXPECT_EQ(flags(), "a|1|0\nb|1|0\n");
    EXPECT_EQ(resend(), 0u);

    // An allowed-again report refused gives its rejected count back, and a
    // refusal of a report the row has moved past changes nothing.
    {
        DB::Connection c = conn();
        daemon.cleanupStats(c);
    }
    set("a", 60, 10, -1, -1);
    EXPECT_EQ(check("a"), QVPolicyD::ALLOWED);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[4]["data"]["rejectedCount"], 1);
    refuse(sent[0]);  // the old blocked report, refused late
    EXPECT_EQ(daemon.refusedReports(), 0u);
    refuse(sent[4]);
    EXPECT_EQ(flags(), "a|1|1\nb|1|2\n");
    EXPECT_EQ(resend(), 1u);
    EXPECT_EQ(sent[5], sent[4]);
    EXPECT_EQ(flags(), "a|0|0\nb|1|2\n");
}

}  // namespace
