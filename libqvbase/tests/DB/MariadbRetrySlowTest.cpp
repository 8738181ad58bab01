// A stopped server: the driver tries seven times, waiting 1, 2, 4, 8, 16 and
// 32 seconds in between, and then fails with the client library's message.
// Takes a minute, hence its own binary with the "slow" label.
#include "DB/MariadbSupport.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

class MariadbRetry : public qvtest::MariadbTest {};

TEST_F(MariadbRetry, StoppedServerGivesSixRetryLinesThenTheLibraryMessage) {
    DB_CONN* c = connect();
    ASSERT_NE(c, nullptr) << db_drv_error(drv);
    server->stop();
    qvtest::MariadbLog::take();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connect(), nullptr);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(63));
    std::vector<std::string> log = qvtest::MariadbLog::take();
    ASSERT_EQ(log.size(), 6u);
    int wait = 1;
    for (const std::string& line : log) {
        std::string head = "Connection to MySQL server failed, trying again in " + std::to_string(wait) +
                           " second(s). Error 200";  // 2002 or 2003, as the client sees the refusal
        EXPECT_EQ(line.rfind(head, 0), 0u) << line;
        EXPECT_NE(line.find(": Can't connect to server on '127.0.0.1'"), std::string::npos) << line;
        wait *= 2;
    }
    ASSERT_NE(db_drv_error(drv), nullptr);
    EXPECT_EQ(std::string(db_drv_error(drv)).rfind("Can't connect to server on '127.0.0.1'", 0), 0u)
        << db_drv_error(drv);
}

}  // namespace
