// The reason of a failed connect stays with the thread that connected, while
// other threads fail on the same driver at the same time.
#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/Driver.h"
#include "DB/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DbConnectError, EachThreadGetsItsOwnReason) {
    constexpr int threads = 8;
    constexpr int rounds = 150;
    DB::Driver driver("sqlite", nullptr);
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::barrier start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < rounds; ++i) {
                std::string option = "bad" + std::to_string(t) + "x" + std::to_string(i);
                std::string want = "unknown/unsupported option: '" + option + "'";
                try {
                    driver.connect(nullptr, ":memory:", nullptr, nullptr, ("create," + option).c_str());
                } catch (const DB::DBException& e) {
                    ++failed;
                    if (want != e.what()) ++wrong;
                }
                // The flat form keeps it too, until this thread's next failure.
                if (db_connect(driver.handle(), nullptr, ":memory:", nullptr, nullptr,
                               ("create," + option).c_str()) ||
                    want != db_drv_error(driver.handle()))
                    ++wrong;
            }
        });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(failed.load(), threads * rounds);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DbConnectError, OpenFailureIsTheThreadsReason) {
    DB::Driver driver("sqlite", nullptr);
    EXPECT_EQ(db_connect(driver.handle(), nullptr, "/nonexistent/dir/x.db", nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_STREQ(db_drv_error(driver.handle()), "unable to open database file");
    // Another thread never failed: it sees nothing of this one's failure.
    std::string other = "unset";
    std::thread([&] {
        const char* e = db_drv_error(driver.handle());
        other = e ? e : "none";
    }).join();
    EXPECT_EQ(other, "none");
}

}  // namespace
