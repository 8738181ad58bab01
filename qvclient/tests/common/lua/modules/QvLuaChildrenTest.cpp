// QV.exec, QV.popen and QV.expect on a worker thread while the event loop
// reaps every child beside it: their statuses must come back to the script
// through the loop's table of ignored pids, and the loop must report none.

#include "LuaTestSupport.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherChild.h"
#include "support/EventLoopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

namespace {

class QvLuaChildrenTest : public qvtest::LuaTest {};

TEST_F(QvLuaChildrenTest, StatusesReachTheScriptWhileTheLoopReaps) {
    EventLoop loop;
    std::set<int> reported;
    loop.watchChild(0, [&](int pid, int) { reported.insert(pid); });

    std::atomic<bool> done{false};
    std::string result, error;
    std::thread worker([&] {
        try {
            QvLua lua;
            result = qvtest::eval(lua,
                                  "local codes = {}\n"
                                  "for i = 1, 40 do codes[#codes + 1] = QV.exec('exit ' .. (i % 7)) end\n"
                                  "local p = QV.popen('echo x; exit 3') p:read() p:read()\n"
                                  "codes[#codes + 1] = p:wait()\n"
                                  "local e = QV.expect.new() e:spawn('/bin/sh', {'-c', 'echo hi'})\n"
                                  "codes[#codes + 1] = select(3, e:expect({}, 10))\n"
                                  "return table.concat(codes, ',')");
        } catch (const std::exception& e) {
            error = e.what();
        }
        done = true;
        loop.wakeup();
    });
    while (!done) loop.run();
    worker.join();
    qvtest::runOnce(loop);

    EXPECT_EQ(error, "");
    std::string expected;
    for (int i = 1; i <= 40; ++i) expected += std::to_string(i % 7) + ",";
    // The terminal reports EIO once the program has gone.
    expected += "3,5";
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(reported.empty()) << reported.size() << " children reported to the loop";
}

}  // namespace
