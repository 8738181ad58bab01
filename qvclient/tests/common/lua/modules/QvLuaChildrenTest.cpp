// QV.exec, QV.popen and QV.expect on a worker thread while the event loop
// reaps every child beside it: their statuses must come back to the script
// through the loop's table of ignored pids, and the loop must report none.

#include "../../../client/TestUser.h"
#include "LuaTestSupport.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherChild.h"
#include "common/lua/modules/QvExec.h"
#include "common/process/QvChild.h"
#include "common/process/UserSwitchLock.h"
#include "support/EventLoopTestSupport.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A script run by a thread switched to a customer starts its commands as
// that customer for good (no root real or saved id to take back), and
// QV.exec's and QV.popen's commands leave the caller's session and terminal
// (from which a customer's process could push input into root's shell).
TEST_F(QvLuaChildrenTest, ChildrenOfASwitchedThreadKeepTheCustomersIds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string ids = "id -u; id -g; id -G; grep -E '^(Uid|Gid):' /proc/self/status; ";
    std::string result, error;
    std::thread worker([&] {
        try {
            QvLua lua;
            UserSwitchLock guard("nobody", "");
            guard.lock();
            std::string agentSession = "ps -o sid= -p " + std::to_string(getpid());
            result = qvtest::eval(lua, "local _, a = QV.exec([[" + ids + "ps -o sid= -p $$; " + agentSession +
                                           "]])\n"
                                           "local p = QV.popen([[" +
                                           ids + "cut -d' ' -f6 /proc/$$/stat]])\n" +
                                           R"(local b = {}
                                           for l in p.read, p do b[#b + 1] = l end
                                           p:wait()
                                           return a .. '--\n' .. table.concat(b, '\n'))");
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    worker.join();
    ASSERT_EQ(error, "");
    const std::string nobody =
        "65534\n65534\n65534\nUid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\n";
    ASSERT_EQ(result.substr(0, nobody.size()), nobody) << result;
    std::istringstream sessions(result.substr(nobody.size()));
    std::string own, agent;
    sessions >> own >> agent;
    EXPECT_NE(own, agent) << result;
    std::string popened = result.substr(result.find("--\n") + 3);
    EXPECT_EQ(popened.substr(0, nobody.size()), nobody) << result;
    EXPECT_NE(popened.substr(nobody.size()), std::to_string(getsid(0))) << result;
    EXPECT_NE(popened.substr(nobody.size()), "") << result;
}

// The children of a script get the account's own group and the groups it
// is a member of, whichever way they are started as it: never a group that
// is only named like the account (a customer named like "shadow" or "disk").
TEST_F(QvLuaChildrenTest, ChildrenGetTheAccountsGroupsNotTheGroupNamedLikeIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    clienttest::TestGroup privileged("qvlcg"), own("qvlco"), member("qvlcm");
    ASSERT_TRUE(privileged.created() && own.created() && member.created());
    clienttest::TestUser named("qvlcg", "/nonexistent", {"-g", own.name(), "-G", member.name()});
    ASSERT_TRUE(named.created());
    std::vector<gid_t> groups{own.gid(), member.gid()};
    std::sort(groups.begin(), groups.end());
    const std::string g = std::to_string(own.gid());
    const std::string expected = "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\nGroups:\t" +
                                 std::to_string(groups[0]) + " " + std::to_string(groups[1]) + " \n";
    const std::string show = "grep -E '^(Gid|Groups):' /proc/self/status";
    struct Case {
        const char* how;
        bool switched;
        std::string script;
    };
    const std::vector<Case> cases = {
        {"QV.exec of a switched thread", true, "local _, out = QV.exec([[" + show + "]]) return out"},
        {"QV.popen of a switched thread", true,
         "local p = QV.popen([[" + show +
             "]]) local b = {} for l in p.read, p do b[#b + 1] = l end "
             "p:wait() return table.concat(b, '\\n') .. '\\n'"},
        {"QV.exec naming the user", false,
         "local _, out = QV.exec([[" + show + "]], {user = '" + named.name() + "'}) return out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::string result, error;
        std::thread worker([&] {
            try {
                QvLua lua;
                UserSwitchLock guard(named.name(), "");
                if (c.switched) guard.lock();
                result = qvtest::eval(lua, c.script);
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        worker.join();
        EXPECT_EQ(error, "");
        EXPECT_EQ(result, expected);
    }
}

// os.execute and io.popen on several threads while the loop reaps every
// child: each call answers its own child's status, and the loop reports none.
TEST_F(QvLuaChildrenTest, ExecuteAndPopenKeepTheirStatusWhileTheLoopReaps) {
    EventLoop loop;
    std::set<int> reported;
    loop.watchChild(0, [&](int pid, int) { reported.insert(pid); });
    constexpr int kThreads = 6;
    std::atomic<int> running{kThreads};
    std::vector<std::string> results(kThreads), errors(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            try {
                QvLua lua;
                results[t] = qvtest::eval(
                    lua,
                    "local wrong = {}\n"
                    "local function check(what, want, ok, how, code)\n"
                    "  if how ~= 'exit' or code ~= want or (ok == true) ~= (want == 0) then\n"
                    "    wrong[#wrong + 1] = what .. ':' .. tostring(ok) .. ',' .. tostring(how) .. ',' "
                    ".. tostring(code)\n"
                    "  end\n"
                    "end\n"
                    "for i = 1, 40 do\n"
                    "  check('true', 0, os.execute('true'))\n"
                    "  check('exit', i % 5, os.execute('exit ' .. (i % 5)))\n"
                    "  local r = io.popen('echo r' .. i .. '; exit 3')\n"
                    "  if r:read('*l') ~= 'r' .. i then wrong[#wrong + 1] = 'read' end\n"
                    "  check('popen r', 3, r:close())\n"
                    "  local w = io.popen('read x; test \"$x\" = w' .. i, 'w')\n"
                    "  w:write('w' .. i .. '\\n')\n"
                    "  check('popen w', 0, w:close())\n"
                    "end\n"
                    "return table.concat(wrong, ' ')");
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
            --running;
            loop.wakeup();
        });
    while (running > 0) loop.run();
    for (auto& w : workers) w.join();
    qvtest::runOnce(loop);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(errors[t], "");
        EXPECT_EQ(results[t], "");
    }
    EXPECT_TRUE(reported.empty()) << reported.size() << " children reported to the loop";
}

// Lua's os.execute, io.popen and io.open: the children get descriptors 0-2
// only, whatever another thread holds open without close-on-exec, and files
// a script opens are close-on-exec from the start.
TEST_F(QvLuaChildrenTest, ChildrenOfExecuteAndPopenGetOnlyTheStandardDescriptors) {
    qvtest::TempDir dir;
    // As another thread's plain open() would leave it.
    int leaked = open(dir.write("held", "x").c_str(), O_RDONLY);
    ASSERT_GE(leaked, 3);
    // Listed by another program: a glob would show the shell's own look.
    const std::string listing = "ls /proc/$$/fd; exit 0";
    const std::string out = dir.path() + "/execute";
    std::string result;
    {
        QvLua lua;
        result = qvtest::eval(lua, "kept = io.open('" + dir.path() +
                                       "/held') "
                                       "os.execute([[(" +
                                       listing + ") > " + out +
                                       "]]) "
                                       "local p = io.popen([[" +
                                       listing +
                                       "]]) local s = p:read('*a') p:close() "
                                       "for line in io.lines('" +
                                       out +
                                       "') do s = s .. 'x' .. line .. '\\n' end "
                                       "return s");
        // The script's own file is still open here.
        int scriptFds = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink(e.path(), ec);
            if (ec || target != std::filesystem::path(dir.path()) / "held") continue;
            int fd = std::stoi(e.path().filename().string());
            if (fd == leaked) continue;
            ++scriptFds;
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "io.open's descriptor " << fd;
        }
        EXPECT_EQ(scriptFds, 1);
    }
    close(leaked);
    EXPECT_EQ(result, "0\n1\n2\nx0\nx1\nx2\n");
}

// A command's flood of output costs the agent a bounded amount: the head and
// the tail of each stream are kept, the rest is read, dropped and marked.
TEST_F(QvLuaChildrenTest, ExecKeepsTheHeadAndTailOfAFlood) {
    QvLua lua;
    std::string result = qvtest::eval(
        lua,
        "local code, out, err = QV.exec([[echo first; head -c 100000000 /dev/zero; echo; echo last; "
        "head -c 30000000 /dev/zero >&2; echo end >&2; exit 2]])\n"
        "return table.concat({code, #out, out:sub(1, 6), out:sub(-5), tostring(out:find('bytes "
        "omitted')~=nil), "
        "#err, err:sub(-4)}, ',')");
    std::vector<std::string> fields;
    std::istringstream in(result);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 7u) << result;
    EXPECT_EQ(fields[0], "2");
    EXPECT_LE(std::stoul(fields[1]), (5u << 20) + 100);
    EXPECT_EQ(fields[2], "first\n");
    EXPECT_EQ(fields[3], "last\n");
    EXPECT_EQ(fields[4], "true");
    EXPECT_LE(std::stoul(fields[5]), (5u << 20) + 100);
    EXPECT_EQ(fields[6], "end\n");
}

// A command that runs past the time limit is killed with its group, and a
// helper in a session of its own that keeps the pipes open holds nobody.
TEST_F(QvLuaChildrenTest, ExecEndsACommandPastItsTimeLimit) {
    qv_exec_set_time_limit(1);
    QvLua lua;
    auto started = std::chrono::steady_clock::now();
    std::string result = qvtest::eval(lua,
                                      "local code, out = QV.exec([[echo started; setsid sh -c 'echo $$; exec "
                                      "sleep 60' & sleep 60; echo never]])\n"
                                      "return code .. ':' .. out");
    auto took = std::chrono::steady_clock::now() - started;
    qv_exec_set_time_limit(3600);
    ASSERT_EQ(result.rfind("-1:started\n", 0), 0u) << result;
    pid_t helper = std::stoi(result.substr(strlen("-1:started\n")));
    if (helper > 0) kill(helper, SIGKILL);
    EXPECT_EQ(result.find("never"), std::string::npos);
    EXPECT_LT(took, std::chrono::seconds(30));
}

// The loop reaped a child first and kept no status for it: the reap says
// so, with why (QV.exec logs it at ERR and answers 0).
TEST_F(QvLuaChildrenTest, LostStatusIsToldWithItsReason) {
    pid_t pid = QvChild::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) _exit(0);
    // Someone else took the child, and with it its registration.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EventLoop::releaseIgnorePid(pid);
    bool error = true;
    std::string lost;
    EXPECT_EQ(QvChild::reap(pid, true, status, &error, &lost), QvChild::State::Gone);
    EXPECT_FALSE(error);
    EXPECT_NE(lost, "");
}

}  // namespace
