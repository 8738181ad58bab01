// QV.expect through qvlua scripts, against a small Python prompt program.

#include "QvluaScript.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qvtest::runLuaResult;

// Lets Lua scripts hold conversations with child programs through QV.expect: spawn starts the
// program, expect waits for patterns and runs their actions, and an action may send the next
// answer. The conversation ends when the program goes away, when the timeout passes or when a
// pattern is invalid, and the tests cover all three. This Python program is the partner of the
// first test; it flushes after each prompt because a prompt has no newline to push it out.
const char* kPrompts =
    "import sys\n"
    "sys.stdout.write('Name: '); sys.stdout.flush()\n"
    "name = sys.stdin.readline().strip()\n"
    "sys.stdout.write('Password: '); sys.stdout.flush()\n"
    "pw = sys.stdin.readline().strip()\n"
    "sys.stdout.write('Hello %s (%d)\\n' % (name, len(pw))); sys.stdout.flush()\n";

TEST(QvExpectPeerTest, AnswersPromptsUntilTheProgramEnds) {
    QV_REQUIRE_PROGRAM("/usr/bin/python3");
    qvtest::TempDir dir;
    std::string prompts = dir.write("prompts.py", kPrompts);
    // The '$' lets a prompt match only at the end of the text received so far. In the third
    // pattern four backslashes shrink to one by the time the regular expression is read. The match
    // table holds the whole match first and then the groups, which gives "Hello bob (6),bob,6",
    // where 6 is the length of "secret".
    auto r = runLuaResult(
        dir,
        std::string(qvtest::kShowResults) +
            "local e = QV.expect.new()\n"
            "show(e:spawn('/usr/bin/python3', {arg[1]}))\n"
            "show(e:expect({\n"
            "  {match = 'Name: $', action = function(m) io.write('name|') e:send('bob\\n') end},\n"
            "  {match = 'Password: $', action = function(m) io.write('pw|') e:send('secret\\n') end},\n"
            "  {match = 'Hello (\\\\w+) \\\\((\\\\d+)\\\\)', action = function(m)\n"
            "     io.write(table.concat(m, ','), '|') end},\n"
            "}, 20))\n"
            "show(e:expect({}, 1))\n",
        {prompts});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The conversation ends with the terminal's input/output error once the
    // program has gone; a finished conversation has no terminal any more.
    EXPECT_EQ(r.out,
              "[boolean:true]\n"
              "name|pw|Hello bob (6),bob,6|[nil:nil][string:Input/output error][number:5]\n"
              "[nil:nil][string:Bad file descriptor][number:9]\n");
}

TEST(QvExpectPeerTest, SpawnErrors) {
    qvtest::TempDir dir;
    // An object takes one spawn only, so each further attempt needs a new one. Starting 'echo'
    // without a path still returns true, because the failure happens in the child; it shows up in
    // expect as error 5, with seen left empty. Bad options are refused by spawn itself.
    auto r = runLuaResult(
        dir, std::string(qvtest::kShowResults) +
                 "local e = QV.expect.new()\n"
                 "show(e:spawn('/bin/echo', {'hi'}))\n"
                 "show(e:spawn('/bin/echo', {'again'}))\n"
                 // Not looked up in PATH: the child fails to run it.
                 "local f = QV.expect.new()\n"
                 "show(f:spawn('echo', {'x'}))\n"
                 "local seen = ''\n"
                 "show(f:expect({{match = '.+', action = function(m) seen = seen .. m[1] end}}, 10))\n"
                 "show(seen)\n"
                 "show(QV.expect.new():spawn('/bin/echo', {}, {foo = 1}))\n"
                 "show(QV.expect.new():spawn('/bin/echo', {}, 'x'))\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "[boolean:true]\n"
              "[nil:nil][string:already spawned!][number:0]\n"
              "[boolean:true]\n"
              "[nil:nil][string:Input/output error][number:5]\n"
              "[string:]\n"
              "[nil:nil][string:Unknown parameter]\n"
              "[nil:nil][string:Second parameter is not a table]\n");
}

// Both patterns match the one chunk: actions run in pattern order, then the
// buffer keeps only what follows the furthest match (less its last byte).
TEST(QvExpectPeerTest, AllMatchesOfAPassRunInPatternOrder) {
    qvtest::TempDir dir;
    // The first chunk "abc def" matches patterns 1 and 2, and the furthest match ends at its last
    // byte, so "f" is kept. "Xghi" then makes the buffer "fXghi", where '^fX' and 'ghi$' match.
    // The sleep keeps the chunks apart: read together, "fX" would not stand at the start. The
    // timeout of 3 seconds must stay longer than that sleep.
    auto r = runLuaResult(dir,
                          "local e = QV.expect.new()\n"
                          "e:spawn('/bin/sh', {'-c', 'printf \"abc def\"; sleep 1; printf \"Xghi\"'})\n"
                          "e:expect({\n"
                          "  {match = 'def', action = function(m) io.write('1:', m[1], '|') end},\n"
                          "  {match = 'abc', action = function(m) io.write('2:', m[1], '|') end},\n"
                          "  {match = '^fX', action = function(m) io.write('3:', m[1], '|') end},\n"
                          "  {match = 'ghi$', action = function(m) io.write('4:', m[1], '|') end},\n"
                          "}, 3)\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "1:def|2:abc|3:fX|4:ghi|");
}

TEST(QvExpectPeerTest, TimeoutStopsASilentProgram) {
    qvtest::TempDir dir;
    // The program would sleep for 60 seconds, so only the timeout of 1 second can end the call.
    auto r = runLuaResult(dir, std::string(qvtest::kShowResults) +
                                   "local e = QV.expect.new()\n"
                                   "e:log(true)\n"
                                   "e:spawn('/bin/sleep', {'60'})\n"
                                   "show(e:expect({{match = 'x', action = print}}, 1))\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // show() writes a bare newline when it gets no values: a timeout returns nothing at all,
    // neither nil nor a message.
    EXPECT_EQ(r.out, "\n");
    // The conversation log goes to standard output with its own prefix, which
    // the result file does not see.
    auto all = qvtest::runQvlua(dir,
                                "local e = QV.expect.new() e:log(true) e:spawn('/bin/sleep', {'60'}) "
                                "e:expect({}, 1)");
    EXPECT_NE(all.out.find("[] Spawning '/bin/sleep'...\n"), std::string::npos) << all.out;
    // The three lines are searched as one string, so their order counts and nothing may come
    // between them: the program is sent TERM only after expect() is done.
    EXPECT_NE(
        all.out.find("[] Timeout\n[] expect() done\n[] Program still running, sending TERM signal...\n"),
        std::string::npos)
        << all.out;
    // 15 is SIGTERM, so the program died from that signal and did not end by itself.
    EXPECT_NE(all.out.find("killed by signal 15"), std::string::npos) << all.out;
}

TEST(QvExpectPeerTest, BadPatternRaisesLuaError) {
    qvtest::TempDir dir;
    auto r = runLuaResult(dir,
                          "local e = QV.expect.new() e:spawn('/bin/sleep', {'60'})\n"
                          "e:expect({{match = 'ok', action = print}, {match = '(', action = print}}, 1)\n");
    // runScript turns a Lua error into exit code 1, and logLuaError puts "LUA Error: " before the
    // message. The text after the last colon is not compared.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("LUA Error: " + dir.file("script.lua") + ":2: Error in regular expression '(': "),
              std::string::npos)
        << r.err;
}

}  // namespace
