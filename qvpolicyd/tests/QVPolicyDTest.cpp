#include "DB/DBException.h"
#include "PolicydTestSupport.h"
#include "Util/EventLoop.h"

#include <gtest/gtest.h>

using policydtest::DatabaseFixture;
using policydtest::LoopFixture;

namespace {

class LimitsDatabase : public DatabaseFixture {};

TEST_F(LimitsDatabase, CreatesTheSchemaOnANewFile) {
    qvtest::LogCapture log;
    open();
    EXPECT_TRUE(log.contains("DEBUG Database " + dbFile + " (00000003) opened"));
    EXPECT_EQ(sqlite("SELECT QVP_KEY, QVP_VALUE FROM QVPOLICYD"), "dbschema|0000003\n");
    EXPECT_EQ(sqlite("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE '%_IDX' ORDER BY name"),
              "QVP_KEY_IDX\nS_TS_IDX\nU_USER_IDX\n");
    // Opening again changes nothing.
    DbPool::cleanup();
    open();
    EXPECT_EQ(sqlite("SELECT count(*) FROM QVPOLICYD"), "1\n");
}

TEST_F(LimitsDatabase, UpgradesVersionOneInOneOpening) {
    sqlite(
        "CREATE TABLE USERS (U_ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, U_USER VARCHAR(255) NOT NULL, "
        "U_LIMIT_1_INTERVAL INTEGER NOT NULL, U_LIMIT_1_LIMIT INTEGER NOT NULL, U_LIMIT_2_INTERVAL INTEGER "
        "NOT "
        "NULL, U_LIMIT_2_LIMIT INTEGER NOT NULL, U_LASTTS INTEGER);"
        "CREATE TABLE STATS (S_USERID INTEGER NOT NULL, S_TS INTEGER NOT NULL, S_COUNT INTEGER NOT NULL, "
        "S_COUNT_REJECTED INTEGER NOT NULL, PRIMARY KEY (S_USERID, S_TS));"
        "CREATE TABLE QVPOLICYD (QVP_KEY VARCHAR(64) NOT NULL, QVP_VALUE VARCHAR(255));"
        "INSERT INTO QVPOLICYD VALUES ('dbschema', '1');"
        "INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, "
        "U_LIMIT_2_LIMIT) "
        "VALUES ('old@example.test', 60, 10, -1, -1);");
    qvtest::LogCapture log;
    open();
    EXPECT_TRUE(log.contains("DEBUG Database " + dbFile + " (00000003) opened"));
    EXPECT_EQ(sqlite("SELECT QVP_VALUE FROM QVPOLICYD"), "3\n");
    EXPECT_EQ(sqlite("SELECT U_USER, U_SEND_STATUS, U_REJECTED_COUNT FROM USERS"), "old@example.test|0|0\n");
}

TEST_F(LimitsDatabase, BrokenSchemasEndTheOpening) {
    // USERS without QVPOLICYD: creation fails at its first step.
    sqlite("CREATE TABLE USERS (U_ID INTEGER)");
    qvtest::LogCapture log;
    EXPECT_EQ(qvtest::errorText([&] { open(); }),
              "Failed to create database table USERS: table USERS already exists");
    EXPECT_TRUE(log.contains("ERR Failed to create database table USERS: table USERS already exists"));
}

TEST_F(LimitsDatabase, MissingVersionRowIsMinusOne) {
    sqlite("CREATE TABLE QVPOLICYD (QVP_KEY VARCHAR(64) NOT NULL, QVP_VALUE VARCHAR(255))");
    qvtest::LogCapture log;
    open();
    EXPECT_TRUE(log.contains("DEBUG Database " + dbFile + " (-0000001) opened"));
    EXPECT_EQ(sqlite("SELECT count(*) FROM sqlite_master WHERE name='USERS'"), "0\n");
}

TEST_F(LimitsDatabase, SetGetAndRemoveUsers) {
    open();
    DB::Connection c = conn();
    QVPolicyD::setUserLimits(c, "a@example.test", 60, 100, -1, -1);
    sqlite(
        "UPDATE USERS SET U_SEND_STATUS=1, U_REJECTED_COUNT=4;"
        "INSERT INTO STATS VALUES (1, 1000, 3, 0); INSERT INTO STATS VALUES (1, 2000, 4, 0);");
    // An update changes only the four limits.
    QVPolicyD::setUserLimits(c, "a@example.test", 30, 5, 1440, 500);
    EXPECT_EQ(sqlite("SELECT * FROM USERS"), "1|a@example.test|30|5|1440|500||1|4\n");

    auto stats = QVPolicyD::getUserStats(c, "a@example.test");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].user, "a@example.test");
    EXPECT_EQ(stats[0].interval1, 30);
    EXPECT_EQ(stats[0].limit1, 5);
    EXPECT_EQ(stats[0].interval2, 1440);
    EXPECT_EQ(stats[0].limit2, 500);
    EXPECT_EQ(stats[0].sum, 7);
    // Exact keys only: no wildcard fallback here.
    QVPolicyD::setUserLimits(c, "*@example.test", 1, 1, -1, -1);
    EXPECT_TRUE(QVPolicyD::getUserStats(c, "b@example.test").empty());
    EXPECT_EQ(QVPolicyD::getUserStats(c, "*@example.test").at(0).sum, 0);

    QVPolicyD::removeUser(c, "nobody@example.test");
    QVPolicyD::removeUser(c, "a@example.test");
    EXPECT_EQ(sqlite("SELECT U_USER FROM USERS"), "*@example.test\n");
    EXPECT_EQ(sqlite("SELECT count(*) FROM STATS"), "0\n");
}

TEST_F(LimitsDatabase, StoreErrorsCarryTheDatabaseMessage) {
    open();
    DB::Connection c = conn();
    sqlite("DROP TABLE USERS");
    qvtest::LogCapture log;
    EXPECT_EQ(qvtest::errorText([&] { QVPolicyD::setUserLimits(c, "a", 1, 1, 1, 1); }),
              "no such table: USERS");
    EXPECT_EQ(qvtest::errorText([&] { QVPolicyD::removeUser(c, "a"); }), "no such table: USERS");
    EXPECT_TRUE(QVPolicyD::getUserStats(c, "a").empty());
    EXPECT_TRUE(log.contains("ERR no such table: USERS"));
}

TEST_F(LimitsDatabase, CleanupKeepsTheLargerWindow) {
    open();
    DB::Connection c = conn();
    QVPolicyD::setUserLimits(c, "a", 60, 100, 1440, 500);
    QVPolicyD::setUserLimits(c, "b", -1, 0, -1, -1);
    const int64_t now = clockNow;
    for (int64_t age : {0, 3600, 1439 * 60, 1440 * 60, 1441 * 60, 3 * 86400})
        sqlite("INSERT INTO STATS VALUES (1, " + std::to_string(now - age) + ", 1, 0);" +
               "INSERT INTO STATS VALUES (2, " + std::to_string(now - age) + ", 1, 0);");
    daemon.cleanupStats(c);
    EXPECT_EQ(
        sqlite("SELECT " + std::to_string(now) + " - S_TS FROM STATS WHERE S_USERID=1 ORDER BY S_TS DESC"),
        "0\n3600\n86340\n86400\n");
    // Both windows negative: every bucket goes.
    EXPECT_EQ(sqlite("SELECT count(*) FROM STATS WHERE S_USERID=2"), "0\n");
}

// One commit a user held every answer for a minute with 5,000 users: the
// run commits a batch of users at a time, and each user's own window still
// decides.
TEST_F(LimitsDatabase, CleanupOfManyUsersIsOneStatementOverTheirWindows) {
    open();
    DB::Connection c = conn();
    const int64_t now = clockNow;
    const std::string t = std::to_string(now);
    sqlite(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, "
        "U_LIMIT_2_LIMIT) "
        "SELECT 'u' || i, CASE WHEN i % 2 = 1 THEN 60 ELSE 1440 END, 10, -1, -1 FROM n;"
        "INSERT INTO STATS SELECT U_ID, " +
        t +
        " - age, 1, 0 FROM USERS, "
        "(SELECT 0 AS age UNION SELECT 7200 UNION SELECT 172800);");
    daemon.cleanupStats(c);
    // Hour windows keep the current bucket, day windows also the one two hours old.
    EXPECT_EQ(sqlite("SELECT count(*) FROM STATS"), std::to_string(1500 * 1 + 1500 * 2) + "\n");
    EXPECT_EQ(sqlite("SELECT count(*) FROM STATS WHERE S_USERID % 2 = 1 AND S_TS <> " + std::to_string(now)),
              "0\n");
}

TEST_F(LimitsDatabase, CleanupMovesBucketsAheadOfTheClockToTheCurrentOne) {
    open();
    DB::Connection c = conn();
    QVPolicyD::setUserLimits(c, "a", 60, 10, -1, -1);
    QVPolicyD::setUserLimits(c, "b", 60, 10, 1440, 100);
    clockNow = 1700002800 + 600;  // ten minutes into an hour bucket
    // Counted before the clock stepped back by two hours.
    sqlite(
        "INSERT INTO STATS VALUES (1, 1700002800, 2, 0); INSERT INTO STATS VALUES (1, 1700006400, 4, 0);"
        "INSERT INTO STATS VALUES (1, 1700010000, 3, 0); INSERT INTO STATS VALUES (2, 1700010000, 5, 0);"
        "INSERT INTO STATS VALUES (2, 1700000000, 1, 0);");
    qvtest::LogCapture log;
    daemon.cleanupStats(c);
    // a counts in minute buckets (no second pair), b in hour buckets.
    EXPECT_EQ(sqlite("SELECT S_USERID, S_TS, S_COUNT FROM STATS ORDER BY S_USERID, S_TS"),
              "1|1700002800|2\n1|1700003400|7\n2|1700000000|1\n2|1700002800|5\n");
    EXPECT_TRUE(log.contains("INFO 7 mails counted ahead of the clock moved to bucket 1700003400"));
    EXPECT_TRUE(log.contains("INFO 5 mails counted ahead of the clock moved to bucket 1700002800"));
    // Nothing ahead: nothing moves; a second move adds to the bucket.
    daemon.cleanupStats(c);
    EXPECT_EQ(sqlite("SELECT count(*) FROM STATS"), "4\n");
    sqlite("INSERT INTO STATS VALUES (2, 1700006400, 1, 0);");
    daemon.cleanupStats(c);
    EXPECT_EQ(sqlite("SELECT S_COUNT FROM STATS WHERE S_USERID=2 AND S_TS=1700002800"), "6\n");
}

// A wall clock two days ahead for longer than one tick deleted every count
// at the second tick: limited users started again from zero.
TEST_F(LimitsDatabase, CleanupKeepsCountsWhileTheWallClockStaysAhead) {
    int64_t mono = 1000;
    daemon.setMonotonicClock([&] { return mono; });
    open();
    DB::Connection c = conn();
    QVPolicyD::setUserLimits(c, "a", 60, 10, -1, -1);
    sqlite("INSERT INTO STATS VALUES (1, " + std::to_string(clockNow) + ", 4, 0);");
    auto tick = [&](int64_t wallStep, int64_t monoStep) {
        clockNow += wallStep;
        mono += monoStep;
        daemon.cleanupStats(c);
    };
    tick(0, 0);
    qvtest::LogCapture log;
    // Two days ahead within a minute, and there for three more ticks.
    tick(2 * 86400 + 60, 60);
    for (int i = 0; i < 3; ++i) tick(60, 60);
    EXPECT_EQ(sqlite("SELECT S_COUNT FROM STATS"), "4\n");
    size_t warnings = 0;
    for (const std::string& line : log.got) warnings += line.find("Wall clock runs") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(log.contains(
        "WARNING Wall clock runs 172800 s ahead of the last clean-up -> no counts deleted while it stays "
        "ahead"));
    // Back: the count still holds, and time that really passed deletes again.
    tick(-2 * 86400, 60);
    EXPECT_EQ(sqlite("SELECT S_COUNT FROM STATS"), "4\n");
    EXPECT_TRUE(log.contains("INFO Wall clock back in step -> old counts deleted again"));
    tick(7200, 7200);
    EXPECT_EQ(sqlite("SELECT count(*) FROM STATS"), "0\n");
    // A step that lasts a day is taken as the right time: the clean-up
    // does not stop for good.
    sqlite("INSERT INTO STATS VALUES (1, " + std::to_string(clockNow) + ", 4, 0);");
    tick(3 * 86400, 60);
    tick(86400 - 60, 86400 - 60);
    EXPECT_EQ(sqlite("SELECT count(*) FROM STATS"), "1\n");
    tick(60, 60);
    EXPECT_EQ(sqlite("SELECT count(*) FROM STATS"), "0\n");
    EXPECT_TRUE(
        log.contains("WARNING Wall clock stayed 259140 s ahead for 86400 s -> taken as the right time"));
}

// A worker forked while the clock is stepped keeps the reference taken when
// the supervisor opened the database.
TEST_F(LimitsDatabase, WorkerStartedDuringAClockStepKeepsTheCounts) {
    int64_t mono = 1000;
    daemon.setMonotonicClock([&] { return mono; });
    open();
    DB::Connection c = conn();
    QVPolicyD::setUserLimits(c, "a", 60, 10, -1, -1);
    sqlite("INSERT INTO STATS VALUES (1, " + std::to_string(clockNow) + ", 4, 0);");
    clockNow += 2 * 86400;
    mono += 60;
    EventLoop loop;
    daemon.start(loop);
    mono += 60;
    clockNow += 60;
    daemon.cleanupStats(c);
    daemon.stop();
    EXPECT_EQ(sqlite("SELECT S_COUNT FROM STATS"), "4\n");
}

// The reference used to be the clock at start: a daemon started with the
// clock days ahead deleted every count at its first clean-up, silently. A
// restart in the same boot, and one after a reboot, find the reference the
// last clean-up in step left in the database.
TEST_F(LimitsDatabase, StartDuringAForwardClockStepKeepsTheCounts) {
    int64_t mono = 1000;
    daemon.setMonotonicClock([&] { return mono; });
    open();
    {
        DB::Connection c = conn();
        QVPolicyD::setUserLimits(c, "a", 60, 10, -1, -1);
        sqlite("INSERT INTO STATS VALUES (1, " + std::to_string(clockNow) + ", 4, 0);");
        daemon.cleanupStats(c);
    }
    for (const char* restart : {"same boot", "after a reboot"}) {
        SCOPED_TRACE(restart);
        if (std::string(restart) == "after a reboot")
            sqlite("UPDATE QVPOLICYD SET QVP_VALUE='" + std::to_string(clockNow) +
                   " 1000 another-boot' WHERE QVP_KEY='clockref'");
        qvtest::LogCapture log;
        QVPolicyD again;
        int64_t wall = clockNow + 3 * 86400;
        int64_t againMono = mono + 60;
        again.setClock([&] { return wall; });
        again.setMonotonicClock([&] { return againMono; });
        again.openDatabase();
        DB::Connection c = conn();
        for (int i = 0; i < 3; ++i) {
            again.cleanupStats(c);
            wall += 60, againMono += 60;
        }
        EXPECT_EQ(sqlite("SELECT S_COUNT FROM STATS"), "4\n");
        size_t warnings = 0;
        for (const std::string& line : log.got)
            warnings += line.find("ahead of the last clean-up") != std::string::npos;
        EXPECT_EQ(warnings, 1u);
        // Corrected: in step again, the reference the database held stays.
        wall -= 3 * 86400;
        again.cleanupStats(c);
        EXPECT_EQ(sqlite("SELECT S_COUNT FROM STATS"), "4\n");
        EXPECT_TRUE(log.contains("INFO Wall clock back in step -> old counts deleted again"));
    }
}

// During a backward step the clean-up moved the counts of the real present
// into the step's past; once corrected they lay outside the window, and a
// user at the limit was let through again.
TEST_F(LimitsDatabase, BackwardClockStepMovesNoCounts) {
    int64_t mono = 1000;
    daemon.setMonotonicClock([&] { return mono; });
    open();
    DB::Connection c = conn();
    QVPolicyD::setUserLimits(c, "a", 60, 3, -1, -1);
    daemon.cleanupStats(c);
    int32_t limit = -1, interval = -1;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(daemon.checkPolicy(c, "a", true, limit, interval), QVPolicyD::ALLOWED);
    const std::string buckets = sqlite("SELECT S_TS, S_COUNT FROM STATS");
    qvtest::LogCapture log;
    clockNow -= 2 * 86400;
    for (int i = 0; i < 3; ++i) {
        mono += 60, clockNow += 60;
        daemon.cleanupStats(c);
        // Still counted while behind: the buckets lie ahead of the clock.
        EXPECT_EQ(daemon.checkPolicy(c, "a", false, limit, interval), QVPolicyD::REJECTED);
    }
    EXPECT_EQ(sqlite("SELECT S_TS, S_COUNT FROM STATS"), buckets);
    EXPECT_TRUE(
        log.contains("WARNING Wall clock runs 172800 s behind the last clean-up -> no counts moved while it "
                     "stays behind"));
    // Corrected: the user is still at the limit within the real hour.
    clockNow += 2 * 86400, mono += 60;
    daemon.cleanupStats(c);
    EXPECT_EQ(daemon.checkPolicy(c, "a", true, limit, interval), QVPolicyD::REJECTED);
    EXPECT_TRUE(log.contains("INFO Wall clock back in step -> old counts deleted again"));
}

class CleanupTimer : public LoopFixture {};

// A user with a one-minute window made the clean-up's bound cover every
// user's buckets: the answer at the tick waited for the whole table. Each
// batch now deletes by the batch's users' own keys and touches no one else.
TEST_F(LimitsDatabase, CleanupDeletesInBatchesOfUsers) {
    open();
    DB::Connection c = conn();
    const std::string t = std::to_string(clockNow);
    QVPolicyD::setUserLimits(c, "minute", 1, 10, -1, -1);
    sqlite(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4) "
        "INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, "
        "U_LIMIT_2_LIMIT) "
        "SELECT 'day' || i, 1440, 10, -1, -1 FROM n;"
        "INSERT INTO STATS SELECT U_ID, " +
        t + " - age, 1, 0 FROM USERS, (SELECT 0 AS age UNION SELECT 120 UNION SELECT 172800);");
    daemon.startCleanup(c);
    // Nothing goes before the batches run.
    EXPECT_EQ(sqlite("SELECT count(*) FROM STATS"), "15\n");
    EXPECT_FALSE(daemon.expireBatch(c, 2));
    // The minute's user and the first day user: the rest untouched.
    EXPECT_EQ(sqlite("SELECT S_USERID, count(*) FROM STATS GROUP BY S_USERID"), "1|1\n2|2\n3|3\n4|3\n5|3\n");
    EXPECT_FALSE(daemon.expireBatch(c, 2));
    EXPECT_TRUE(daemon.expireBatch(c, 2));
    EXPECT_EQ(sqlite("SELECT S_USERID, count(*) FROM STATS GROUP BY S_USERID"), "1|1\n2|2\n3|2\n4|2\n5|2\n");
    EXPECT_TRUE(daemon.expireBatch(c, 2));
}

TEST_F(CleanupTimer, FailureIsRetriedAtTheNextTick) {
    open();
    {
        DB::Connection c = conn();
        QVPolicyD::setUserLimits(c, "a", 60, 100, -1, -1);
    }
    sqlite("INSERT INTO STATS VALUES (1, 1, 1, 0); ALTER TABLE STATS RENAME TO AWAY;");
    qvtest::LogCapture log;
    auto failures = [&] {
        size_t n = 0;
        for (const std::string& line : log.got)
            n += line == "WARNING DBCleanup failed, retrying at the next run: no such table: STATS";
        return n;
    };
    daemon.start(loop, 0.01);
    // A failed run used to leave the loop and end the worker.
    ASSERT_TRUE(runUntil([&] { return failures() >= 2; }));
    sqlite("ALTER TABLE AWAY RENAME TO STATS;");
    EXPECT_TRUE(runUntil([&] { return sqlite("SELECT count(*) FROM STATS") == "0\n"; }));
    daemon.stop();
}

// A change the database refused at the opening (an index the account may
// not make, a table in the way) stopped the start; now the daemon works on
// and makes it at a later tick.
TEST_F(CleanupTimer, ChangesRefusedAtTheOpeningAreMadeAtALaterTick) {
    sqlite("CREATE TABLE QVPOLICYD (QVP_KEY VARCHAR(64) NOT NULL, QVP_VALUE VARCHAR(255))");
    qvtest::LogCapture log;
    open();
    EXPECT_TRUE(
        log.contains("WARNING STATS has no index on S_TS, so the minute's clean-up reads the whole table: no "
                     "such table: main."
                     "STATS -> the daemon works without it and tries again every minute"));
    sqlite(
        "CREATE TABLE STATS (S_USERID INTEGER NOT NULL, S_TS INTEGER NOT NULL, S_COUNT INTEGER NOT NULL, "
        "S_COUNT_REJECTED INTEGER NOT NULL, PRIMARY KEY (S_USERID, S_TS))");
    daemon.start(loop, 0.01);
    EXPECT_TRUE(runUntil(
        [&] { return sqlite("SELECT count(*) FROM sqlite_master WHERE name = 'S_TS_IDX'") == "1\n"; }));
    daemon.stop();
}

TEST_F(LimitsDatabase, DumpRefusesMissingOrOldSchemas) {
    DbPool::init("", dbFile, "", "", "sqlite", "create", "/nonexistent");
    {
        DB::Connection c = conn();
        qvtest::LogCapture log;
        EXPECT_EQ(daemon.dumpDatabase(c), 64);
        EXPECT_TRUE(log.contains("DEBUG Database not initialized"));
    }
    sqlite("CREATE TABLE QVPOLICYD (QVP_KEY VARCHAR(64) NOT NULL, QVP_VALUE VARCHAR(255))");
    DB::Connection c = conn();
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon.dumpDatabase(c), 65);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: failed to read database revision -> unable to dump!\n");
    sqlite("INSERT INTO QVPOLICYD VALUES ('dbschema', '2')");
    testing::internal::CaptureStderr();
    EXPECT_EQ(daemon.dumpDatabase(c), 65);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: invalid database revision (2) -> unable to dump!\n");
}

// The dump ran the clean-up: it held the write lock while postfix's checks
// waited. It sums what the clean-up would keep and writes nothing.
TEST_F(LimitsDatabase, DumpSumsWhatTheCleanupKeepsAndWritesNothing) {
    open();
    DB::Connection c = conn();
    QVPolicyD::setUserLimits(c, "b@example.test", 60, 100, -1, -1);
    QVPolicyD::setUserLimits(c, "a@example.test", -1, 5, 1440, 500);
    sqlite(
        "UPDATE USERS SET U_SEND_STATUS=1, U_REJECTED_COUNT=7 WHERE U_USER='b@example.test';"
        "INSERT INTO STATS VALUES (1, " +
        std::to_string(clockNow) + ", 3, 0); INSERT INTO STATS VALUES (1, " +
        std::to_string(clockNow - 7200) + ", 9, 0); INSERT INTO STATS VALUES (2, " +
        std::to_string(clockNow - 7200) + ", 2, 0);");
    testing::internal::CaptureStdout();
    EXPECT_EQ(daemon.dumpDatabase(c), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "# User\tInterval_1\tLimit_1\tInterval_2\tLimit_2\tMails\tBlocked\tRejected_Mails\n"
              "a@example.test\t-1\t5\t1440\t500\t2\tno\t0\n"
              "b@example.test\t60\t100\t-1\t-1\t3\tyes\t7\n");
    EXPECT_EQ(sqlite("SELECT count(*) FROM STATS"), "3\n");
}

TEST_F(LimitsDatabase, DumpEscapesControlBytesOfStoredNames) {
    open();
    // A row stored before such names were refused.
    sqlite(
        "INSERT INTO USERS (U_USER, U_LIMIT_1_INTERVAL, U_LIMIT_1_LIMIT, U_LIMIT_2_INTERVAL, "
        "U_LIMIT_2_LIMIT) "
        "VALUES ('evil' || char(10) || 'root' || char(9) || '1' || char(27) || '\\' || char(8232) || "
        "char(133) || char(8238), 60, 1, -1, -1)");
    DB::Connection c = conn();
    testing::internal::CaptureStdout();
    EXPECT_EQ(daemon.dumpDatabase(c), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "# User\tInterval_1\tLimit_1\tInterval_2\tLimit_2\tMails\tBlocked\tRejected_Mails\n"
              "evil\\nroot\\t1\\x1b\\\\\\u2028\\u0085\\u202e\t60\t1\t-1\t-1\t0\tno\t0\n");
}

}  // namespace
