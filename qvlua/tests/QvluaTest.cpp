/*
 * Starts the qvlua binary as a child process and checks it from outside: exit code, standard
 * output, standard error and the files it leaves behind. Most tests hand a short Lua script to
 * runQvlua, which writes it to script.lua in the test's own TempDir and runs it with an emptied
 * environment. Cases that helper can't express, such as no script at all, a missing file or
 * another binary, build their argument list and call qvtest::run themselves. No test depends on
 * another; the one piece of process state a test changes, the umask, is put back within it.
 */
#include "QvluaScript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define QV_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested rather than joined with && above: a preprocessor without __has_feature could not parse
// the call in the same condition.
#define QV_ASAN_BUILD 1
#endif
#endif
#ifndef QV_ASAN_BUILD
// Defined in every build, so tests check it with #if and not #ifdef.
#define QV_ASAN_BUILD 0
#endif

namespace {

using qvtest::runQvlua;

// qvlua has no options: "--version" was opened as a script of that name
// (one planted in the working directory ran). A script whose name starts
// with "-" is run as "./-name".
TEST(QvluaTest, WithoutScriptOrWithAnOptionPrintsUsage) {
    qvtest::TempDir dir;
    dir.write("--version", "io.write('ran')\n");
    // Run in dir, where a script of that name lies.
    auto inDir = [&dir](const std::vector<std::string>& words) {
        // The shell takes dir as $0 and leaves the rest as "$@". Because of exec, qvlua replaces
        // the shell, and the exit code and output are its own.
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && shift 0 && exec \"$@\"", dir.path(),
                                         QV_QVLUA};
        argv.insert(argv.end(), words.begin(), words.end());
        return qvtest::run(argv);
    };
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"--version"}, {"-h"}, {"-"}}) {
        SCOPED_TRACE(words.empty() ? "" : words[0]);
        auto r = inDir(words);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, std::string("Usage: ") + QV_QVLUA + " <filename> [ arguments... ]\n");
        EXPECT_EQ(r.out, "");
    }
    // The counterpart of the loop: the same planted file does run once a path names it, so the
    // refusals above are not due to an unusable script.
    auto r = inDir({"./--version"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ran");
}

TEST(QvluaTest, ArgumentsFollowTheScriptName) {
    qvtest::TempDir dir;
    // Neither the script's name nor the interpreter shows up at arg[0] or arg[-1]. An empty
    // argument still counts: the last case has #arg 3, and its joined list starts with a comma.
    const std::string script =
        "io.write(#arg, '|', tostring(arg[0]), '|', tostring(arg[-1]), '|', table.concat(arg, ','))";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, "0|nil|nil|"},
        {{"a", "b"}, "2|nil|nil|a,b"},
        {{"", "x y", "--flag"}, "3|nil|nil|,x y,--flag"},
    };
    for (const auto& c : cases) {
        auto r = runQvlua(dir, script, c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(QvluaTest, KeepsOnlyHomeLangTzAndLuaPath) {
    qvtest::TempDir dir;
    auto r =
        runQvlua(dir,
                 "for _, n in ipairs{'HOME', 'LANG', 'TZ', 'QV_LUA_PATH', 'SECRET', 'LD_PRELOAD', 'PATH'} do "
                 "io.write(n, '=', tostring(os.getenv(n)), '\\n') end",
                 {}, {"HOME=/home/x", "LANG=C", "TZ=UTC", "SECRET=s3", "LD_PRELOAD=", "PATH=/opt/evil"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // QV_LUA_PATH is not in the list passed above, so runQvlua adds it with the directory. PATH is
    // neither kept nor dropped: the caller's /opt/evil gives way to a fixed list.
    EXPECT_EQ(r.out, "HOME=/home/x\nLANG=C\nTZ=UTC\nQV_LUA_PATH=" + dir.path() +
                         "\nSECRET=nil\nLD_PRELOAD=nil\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
}

TEST(QvluaTest, LuaPathChoosesTheModuleDirectory) {
    qvtest::TempDir dir;
    dir.write("mymod.lua", "return { answer = 42 }");
    auto r = runQvlua(dir, "io.write(require('mymod').answer)");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "42");
}

TEST(QvluaTest, CreatedFilesArePrivate) {
    qvtest::TempDir dir;
    // Under 022 a file created with the usual 0666 would end as 0644, so the 0600 expected below
    // has to come from qvlua and not from the inherited mask.
    mode_t old = umask(022);
    auto r =
        runQvlua(dir, "local f = assert(io.open(arg[1], 'w')) f:write('x') f:close()", {dir.file("made")});
    // Restored before the first ASSERT, which returns from the test on failure and would leave the
    // mask changed for later tests.
    umask(old);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(dir.file("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(QvluaTest, ScriptErrorLogsMessageAndTraceback) {
    qvtest::TempDir dir;
    auto r = runQvlua(dir, "local function f() error('boom here') end\nf()\nprint('not reached')");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.find("not reached"), std::string::npos);
    size_t err = r.err.find("[ERR] LUA Error: " + dir.file("script.lua") + ":1: boom here\n");
    size_t tb = r.err.find("[ERR] Lua Stacktrace: stack traceback:");
    EXPECT_NE(err, std::string::npos) << r.err;
    // Needed besides the order check: npos is the largest size_t, so a missing traceback would
    // pass EXPECT_LT.
    EXPECT_NE(tb, std::string::npos) << r.err;
    EXPECT_LT(err, tb);
    EXPECT_NE(r.err.find("in function 'f'"), std::string::npos) << r.err;
}

TEST(QvluaTest, LoadFailuresEndWithCodeOne) {
    qvtest::TempDir dir;
    // Called directly because runQvlua always creates the script it runs.
    auto missing = qvtest::run({"/usr/bin/env", "-i", QV_QVLUA, dir.file("nothere.lua")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("[ERR] LUA Error: cannot open " + dir.file("nothere.lua")), std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.err.find("Lua Stacktrace"), std::string::npos);

    auto syntax = runQvlua(dir, "if then end");
    EXPECT_EQ(syntax.exitCode, 1);
    EXPECT_NE(syntax.err.find("[ERR] LUA Error: " + dir.file("script.lua") + ":1:"), std::string::npos)
        << syntax.err;
}

TEST(QvluaTest, ModuleLogReachesTheConsole) {
    qvtest::TempDir dir;
    auto r = runQvlua(dir, "QV.log.print(QV.log.INFO, 'hello from lua') QV.log.print(QV.log.ERR, 'bad')");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("[INFO] [LUA] hello from lua"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[ERR] [LUA] bad"), std::string::npos) << r.err;
}

// libcurl and the thirty libraries behind it are loaded by the first
// transfer: a script that makes none starts without them.
TEST(QvluaTest, AScriptWithoutTransfersNeverLoadsLibcurl) {
    qvtest::TempDir dir;
    // Status 3 keeps a mapped libcurl apart from a script error, which ends with 1. The script
    // runs inside qvlua, so /proc/self/maps lists qvlua's own mappings.
    auto r = runQvlua(dir,
                      "for line in io.lines('/proc/self/maps') do "
                      "  if line:find('libcurl', 1, true) then os.exit(3) end "
                      "end os.exit(0)");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

#if defined(__x86_64__)
// OpenSSL and SQLite are opened by their first call (x86-64): an empty script
// starts without them, and the first digest (a key longer than a block) opens
// OpenSSL and answers as before.
TEST(QvluaTest, OpensslAndSqliteLoadOnFirstUse) {
    qvtest::TempDir dir;
    auto r = runQvlua(dir,
                      "local function mapped() "
                      "  local found = {} "
                      "  for line in io.lines('/proc/self/maps') do "
                      "    for _, lib in ipairs{'libcrypto', 'libssl', 'libsqlite3'} do "
                      "      if line:find(lib, 1, true) then found[lib] = true end "
                      "    end "
                      "  end "
                      "  local l = {} for k in pairs(found) do l[#l + 1] = k end table.sort(l) "
                      "  return '[' .. table.concat(l, ',') .. ']' "
                      "end "
                      "io.write(mapped(), ' ', QV.crypt.cram_md5(string.rep('x', 65)), ' ', mapped())");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The second list holds libcrypto alone: the digest must not pull in libssl or SQLite either.
    EXPECT_EQ(r.out, "[] ad74e8a83b48b6e24fa4180c09ca51f3c808257d34b7726f362d26b38d5f1da0 [libcrypto]");
}
#endif

// A copy owned by someone else with the set-uid or set-gid bit must not run
// the caller's script with the owner's rights.
TEST(QvluaTest, SetuidAndSetgidCopiesRefuseToRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-uid copy";
#if QV_ASAN_BUILD
    GTEST_SKIP() << "the sanitizer's leak checker cannot run in a set-uid process";
#endif
    qvtest::TempDir dir;
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
    // On such a mount the kernel ignores both bits, and the copy would run the script as plain
    // root.
    if (vfs.f_flag & ST_NOSUID) GTEST_SKIP() << dir.path() << " is mounted nosuid";
    if (qvtest::readFile("/proc/self/status").find("NoNewPrivs:\t1") != std::string::npos)
        GTEST_SKIP() << "set-uid bits have no effect under no_new_privs";
    QV_REQUIRE_PROGRAM("patchelf");
    // The set-uid copy opens files as uid 65534, which needs search permission on the directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string script = dir.write("s.lua", "io.write('ran')");
    struct Case {
        const char* name;
        mode_t mode;
        std::string err;
    } cases[] = {
        {"suid", 04755, "running as setuid program (uid 0 != euid 65534)\n"},
        {"sgid", 02755, "running as setgid program (gid 0 != egid 65534)\n"},
    };
    for (const auto& c : cases) {
        // Where the owner reaches it and its libraries from any checkout.
        std::string copy = qvtest::copyForOtherAccounts(QV_QVLUA, dir.file(c.name));
        ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
        // Must follow chown, which on Linux clears the set-uid and set-gid bits of an executable.
        ASSERT_EQ(chmod(copy.c_str(), c.mode), 0);
        auto r = qvtest::run({copy, script});
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_EQ(r.err, copy + ": " + c.err);
        // The script would print "ran", so empty output shows that the refusal comes before any of
        // it executes.
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
