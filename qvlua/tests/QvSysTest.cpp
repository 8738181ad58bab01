// QV.sys through qvlua scripts.

#include "QvluaScript.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using qvtest::runLuaResult;

// Checks the system queries of QV.sys against uname() and well-known accounts, and kill_pid
// against a real child process. The scripts write each answer as one line, so a single comparison
// covers both values and order.
TEST(QvSysTest, NamesUsersAndGroups) {
    qvtest::TempDir dir;
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    // ipairs stops at the first nil, so a failed lookup must give false or the rest of the list
    // would go missing. A user or group that exists is reported by its id, which makes root 0; Lua
    // counts 0 as true.
    auto r = runLuaResult(
        dir,
        "local s = QV.sys\n"
        "for _, v in ipairs{s.get_name(), s.get_node(), s.get_release(), s.get_machine(),\n"
        "  s.user_exists('root'), s.user_exists('no-such-user-qv'), s.user_getHome('root'),\n"
        "  s.user_getShell('no-such-user-qv'), s.user_getId('nobody'), s.group_exists('daemon'),\n"
        "  s.group_exists('no-such-group-qv'), s.user_getHome('nobody')} do\n"
        "  io.write(tostring(v), '\\n') end\n"
        "io.write(s.get_version() ~= nil and #s.get_version() > 0 and 'v' or 'no version', '\\n')\n"
        "local f = s.get_fqdn() io.write(type(f) == 'string' and #f > 0 and 'fqdn' or 'none')");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The ids and the home directory of nobody are fixed here, so the system must have nobody as
    // 65534 with /nonexistent, and the group daemon as 1.
    EXPECT_EQ(r.out, std::string(u.sysname) + "\n" + u.nodename + "\n" + u.release + "\n" + u.machine +
                         "\n0\nfalse\n/root\nfalse\n65534\n1\nfalse\n/nonexistent\nv\nfqdn");
}

TEST(QvSysTest, KillPidReadsThePidFile) {
    qvtest::TempDir dir;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child only waits for a signal, which gives the good file a process that may be killed.
    if (child == 0) {
        pause();
        _exit(0);
    }
    dir.write("good", std::to_string(child) + "\n");
    dir.write("letters", "12a");
    dir.write("zero", "0");
    // "big" has 11 digits and is refused for its length. "huge" has 10 and passes that check, but
    // 9999999999 is above 2147483647, the largest 32-bit process id.
    dir.write("big", "12345678901");
    dir.write("empty", "");
    dir.write("huge", "9999999999");
    auto r = runLuaResult(dir,
                          "local function show(a, b) io.write(tostring(a), ' ', tostring(b), '\\n') end\n"
                          "for _, f in ipairs{'letters', 'zero', 'big', 'empty', 'huge', 'missing'} do\n"
                          "  show(QV.sys.kill_pid(arg[1] .. '/' .. f, 15)) end\n"
                          "show(QV.sys.kill_pid(arg[1] .. '/good', 15))\n",
                          {dir.path()});
    int status = 0;
    pid_t reaped = waitpid(child, &status, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "false Invalid PID\nfalse Invalid PID\nfalse Data too large\nfalse Invalid PID\n"
              "false Invalid PID\nfalse Can't open PID file\ntrue nil\n");
    ASSERT_EQ(reaped, child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
