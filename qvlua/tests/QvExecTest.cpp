// QV.exec through qvlua scripts.

#include "QvluaScript.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace {

using qvtest::runLuaResult;

// Runs shell commands with QV.exec from Lua scripts and compares exit code, standard output and
// standard error with what the commands must give. A stream without output comes back as nil, and
// a refused call gives nil and a message in place of the code. The later tests cover what a simple
// command would not show: full pipes, high descriptor numbers, inherited descriptors and a change
// of user.
TEST(QvExecTest, ResultsAndOptionErrors) {
    qvtest::TempDir dir;
    // Backslashes pass through C++, Lua and the shell: four here become the one that printf reads
    // as a zero byte, so wc counts 3. A command killed by a signal gives -1 and keeps its earlier
    // output. In env, false as an entry discards the whole list, the number 12 does not, and a
    // string in place of the table is ignored.
    struct Case {
        const char* call;
        const char* shown;
    } cases[] = {
        {"QV.exec('true')", "[number:0][nil:nil][nil:nil]"},
        {"QV.exec('echo out; echo err >&2; exit 3')", "[number:3][string:out\n][string:err\n]"},
        {"QV.exec('echo only >&2; exit 2')", "[number:2][nil:nil][string:only\n]"},
        {"QV.exec('printf \"a\\\\000b\" | wc -c')", "[number:0][string:3\n][nil:nil]"},
        {"QV.exec('echo before; echo e >&2; kill -9 $$; echo after')",
         "[number:-1][string:before\n][string:e\n]"},
        {"QV.exec('read x; echo \"[$x]\"')", "[number:0][string:[]\n][nil:nil]"},
        {"QV.exec('touch ' .. arg[1], {foo = 1})", "[nil:nil][string:Unknown parameter]"},
        {"QV.exec('touch ' .. arg[1], 'user')", "[nil:nil][string:Second parameter is not a table]"},
        {"QV.exec('touch ' .. arg[1], {user = 'no-such-user-qv'})",
         "[nil:nil][string:Cannot get user and group id][number:0]"},
        {"QV.exec('touch ' .. arg[1], {group = 'no-such-group-qv'})",
         "[nil:nil][string:Cannot get group id][number:0]"},
        {"QV.exec('echo $QVA$QVB', {env = {'QVA=x', 'QVB=y'}})", "[number:0][string:xy\n][nil:nil]"},
        {"QV.exec('echo $QVA', {env = {'QVA=1', false}})", "[number:0][string:\n][nil:nil]"},
        {"QV.exec('echo $QVA', {env = {'QVA=n', 12}})", "[number:0][string:n\n][nil:nil]"},
        {"QV.exec('echo $HOME', {env = 'HOME=/x'})", "[number:0][string:/home/t\n][nil:nil]"},
        {"QV.exec('exit 4', {[true] = 'skipped'})", "[number:4][nil:nil][nil:nil]"},
        {"QV.exec('touch ' .. arg[1], {[1] = 'x'})", "[nil:nil][string:Unknown parameter]"},
    };
    // All cases go into one script, and each adds one show() call and its expected text in the
    // same order, so the two strings must grow together.
    std::string script = qvtest::kShowResults;
    std::string expected;
    for (const auto& c : cases) {
        script += std::string("show(") + c.call + ")\n";
        expected += std::string(c.shown) + "\n";
    }
    // arg[1] is the file that the refused calls would create with touch. HOME is one of the names
    // qvluaRun passes to cleanEnv, and the case with env = 'HOME=/x' expects this value unchanged.
    auto r = runLuaResult(dir, script, {dir.file("made")}, {"HOME=/home/t"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    // The refused calls started nothing.
    EXPECT_NE(access(dir.file("made").c_str(), F_OK), 0);
}

// A parent that read one pipe to its end before the other would stall as
// soon as the other pipe's buffer is full.
TEST(QvExecTest, MegabyteOnBothOutputsAtOnce) {
    qvtest::TempDir dir;
    // The script compares the megabytes itself and writes only lengths and booleans, which keeps a
    // failure readable while still catching lost or reordered bytes.
    auto r = runLuaResult(
        dir,
        "local code, out, err = QV.exec('yes e | head -c 1048576 >&2; yes o | head -c 1048576; "
        "echo tail >&2')\n"
        "io.write(code, ' ', #out, ' ', #err, ' ', tostring(out == string.rep('o\\n', 524288)), ' ', "
        "tostring(err == string.rep('e\\n', 524288) .. 'tail\\n'))");
    EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
    // Each line of yes is 2 bytes, so 1048576 bytes are 524288 lines; "tail" and its newline add 5
    // to standard error. The code 0 is that of the last command, echo.
    EXPECT_EQ(r.out, "0 1048576 1048581 true true");
}

// The pipes get descriptor numbers above 1023, which select() cannot wait on.
TEST(QvExecTest, WorksWithDescriptorsAbove1023) {
    qvtest::TempDir dir;
    // The table keep holds on to the files, since the garbage collector would otherwise close them
    // and free their low numbers. New descriptors take the lowest free number, so with 1100 files
    // open the pipes land above 1023. The limit on open files must allow this, or the assert ends
    // the script.
    auto r = runLuaResult(dir,
                          "local keep = {} for i = 1, 1100 do keep[i] = assert(io.open('/dev/null')) end\n"
                          "local code, out, err = QV.exec('echo out; echo err >&2; exit 7')\n"
                          "io.write(code, ' ', out, err)");
    EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out, "7 out\nerr\n");
}

// The command must not inherit what the caller had open (the agent's sockets).
TEST(QvExecTest, CommandInheritsOnlyStandardDescriptors) {
    qvtest::TempDir dir;
    // The file f stays open during the call, so an inherited descriptor would add a number to the
    // listing. exec replaces the shell with ls, which leaves no shell descriptors to be listed.
    auto r = runLuaResult(dir,
                          "local f = assert(io.open(arg[1], 'w'))\n"
                          "local code, out = QV.exec('exec ls /proc/self/fd')\n"
                          "io.write(out)",
                          {dir.file("open")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // 3 is the listing's own directory. A pipeline would race here: the
    // shell still holds the pipe's ends while the first command runs.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(QvExecTest, RunsAsUserWithItsGroupsOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
    qvtest::TempDir dir;
    // The three lines are the user id, the group id and the full group list. That the list equals
    // the one group shows that root's supplementary groups were dropped. The group daemon is
    // expected to have id 1, and the last case expects the test itself to run with group 0 only.
    struct Case {
        const char* options;
        std::string ids;
    } cases[] = {
        {"{user = 'nobody'}", uid + "\n" + gid + "\n" + gid + "\n"},
        {"{user = 'nobody', group = 'daemon'}", uid + "\n1\n1\n"},
        // A group alone changes nothing.
        {"{group = 'daemon'}", "0\n0\n0\n"},
    };
    for (const auto& c : cases) {
        // An empty stream is nil, which io.write would reject, hence the "or ''". Writing err as
        // well puts the text of a failed id into the mismatch.
        auto r = runLuaResult(dir, std::string("local code, out, err = QV.exec('id -u; id -g; id -G', ") +
                                       c.options + ")\nio.write(out or '', err or '')");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.ids) << c.options;
    }
}

}  // namespace
