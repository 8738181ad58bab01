/*
 * Checks a C++ wrapper around Lua from construction to destruction: what a new state publishes to
 * scripts, how files and strings are loaded and run, how Lua failures turn into C++ exceptions,
 * and how the registry of live states follows each object. Tests build a state, run chunks through
 * eval and compare the result as text. Shared data, mutex names and time-outs outlive the states
 * that made them, so some tests look at counts after a scope has closed. The last test starts real
 * child processes and lists the descriptors they hold.
 */
#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"
#include "Util/ManagedChild.h"
#include "support/TestSupport.h"

#include <unistd.h>
#include <lua.hpp>

#include <memory>
#include <stdexcept>
#include <thread>

using qvtest::eval;

namespace {

class QvLuaTest : public qvtest::LuaTest {};

TEST_F(QvLuaTest, PublishesInstallationFactsAndSearchPathsOfTheLuaDirectory) {
    qvtest::TempDir dir;
    // Set before the state is built, because the paths are settled by the time the constructor
    // returns.
    setenv("QV_LUA_PATH", dir.path().c_str(), 1);
    QvLua lua;
    EXPECT_EQ(eval(lua, "return package.path"), dir.path() + "/?.lua");
    EXPECT_EQ(eval(lua, "return package.cpath"), dir.path() + "/?.so");
    const std::pair<const char*, std::string> facts[] = {
        {"datadir", "/usr/share/quelvane"},
        {"libdir", "/usr/lib/quelvane"},
        {"libexecdir", "/usr/lib/quelvane"},
        {"localstatedir", "/var"},
        {"lua_path", dir.path()},
        {"project_name", "quelvane"},
        {"runstatedir", "/run"},
        {"sysconfdir", "/etc/quelvane"},
        {"version", "3.3.0"},
    };
    for (auto& [key, value] : facts)
        EXPECT_EQ(eval(lua, std::string("return QV.quelvane.") + key), value) << key;
    // Pins the size of the set: a tenth entry would fail here although the nine lookups above
    // still pass.
    EXPECT_EQ(eval(lua, "local n = 0 for _ in pairs(QV.quelvane) do n = n + 1 end return n"), "9");
    for (const char* lib :
         {"_G", "package", "coroutine", "table", "io", "os", "string", "bit32", "math", "debug"})
        EXPECT_EQ(eval(lua, std::string("return type(") + lib + ")"), "table") << lib;
    // The modules' table is a loaded module of its own.
    EXPECT_EQ(eval(lua, "return tostring(require('QV') == QV and package.loaded.QV == QV)"), "true");
    EXPECT_EQ(eval(lua, "return require('QV').quelvane.project_name"), "quelvane");
}

TEST_F(QvLuaTest, LuaDirectoryDefaultsAndMayBeEmpty) {
    {
        // Expects the built-in directory, so the variable must not be set when this test begins.
        QvLua lua;
        EXPECT_EQ(eval(lua, "return package.path"), "/usr/lib/quelvane/lua/?.lua");
        EXPECT_EQ(eval(lua, "return package.cpath"), "/usr/lib/quelvane/lua/?.so");
    }
    setenv("QV_LUA_PATH", "", 1);
    // The variable changed between two states of one process and the second follows it, so the
    // directory is looked up for each state, not once per process.
    QvLua lua;
    EXPECT_EQ(eval(lua, "return package.path"), "/?.lua");
    EXPECT_EQ(eval(lua, "return QV.quelvane.lua_path"), "");
}

TEST_F(QvLuaTest, RequireLoadsFromTheLuaDirectoryOnlyNeverTheWorkingDirectory) {
    qvtest::TempDir system, cwd;
    system.write("mod.lua", "return 42\n");
    cwd.write("evil.lua", "return 'loaded from cwd'\n");
    // A bogus library is enough: if the working directory were searched, require would report a
    // failed load instead of a module that was not found.
    cwd.write("evil.so", "not a library");
    setenv("QV_LUA_PATH", system.path().c_str(), 1);
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    // The working directory belongs to the whole process, so the old one is kept and restored at
    // the end for the tests that follow.
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    QvLua lua;
    EXPECT_EQ(eval(lua, "return require 'mod'"), "42");
    std::string err = qvtest::errorText([&] { eval(lua, "return require 'evil'"); });
    EXPECT_NE(err.find("module 'evil' not found"), std::string::npos) << err;
    // Lua's message lists every file name it tried, so the missing "./evil" shows that no template
    // pointed at the working directory.
    EXPECT_EQ(err.find("./evil"), std::string::npos) << err;
    // Dotted names give the very tables found under QV, compared by identity, not copies of them.
    EXPECT_EQ(eval(lua, "return require('QV.mutex') == QV.mutex and require('QV.timeout') == QV.timeout"),
              "true");
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(QvLuaTest, RunFileLeavesEveryResultOnTheStack) {
    qvtest::TempDir dir;
    QvLua lua;
    int top = lua.getTop();
    lua.runFile(dir.write("two.lua", "return 1, 'two'\n"));
    // Two returned values raise the top by two, the first at -2 and the last at -1; taking them
    // off is left to the caller.
    ASSERT_EQ(lua.getTop(), top + 2);
    EXPECT_EQ(lua.toInteger(-2), 1);
    EXPECT_EQ(lua.toString(-1), "two");
}

TEST_F(QvLuaTest, RuntimeErrorCarriesMessageAndTracebackAndStateStaysUsable) {
    qvtest::TempDir dir;
    std::string path = dir.write("fail.lua", "local function inner()\n  error('x')\nend\ninner()\n");
    QvLua lua;
    int top = lua.getTop();
    try {
        lua.runFile(path);
        FAIL() << "no exception";
    } catch (const QvLua::exception& e) {
        EXPECT_EQ(std::string(e.what()), path + ":2: x");
        // With start position 0, rfind can match only at the very beginning, so a result of 0
        // means the text starts with this header.
        EXPECT_EQ(e.traceback.rfind("stack traceback:", 0), 0u) << e.traceback;
        EXPECT_NE(e.traceback.find("fail.lua:2: in function 'inner'"), std::string::npos) << e.traceback;
        EXPECT_NE(e.traceback.find("fail.lua:4: in main chunk"), std::string::npos) << e.traceback;
    }
    EXPECT_EQ(lua.getTop(), top + 1);  // the error value
    // The same text also stays in the wrapper's own field after the exception has been thrown.
    EXPECT_EQ(lua.error, path + ":2: x");
    // A failed run does not restore the stack, so its caller has to drop the error value.
    lua.pop(1);
    EXPECT_EQ(eval(lua, "return 1 + 1"), "2");
}

TEST_F(QvLuaTest, LoadErrorsHaveLuaMessageAndNoTraceback) {
    qvtest::TempDir dir;
    QvLua lua;
    // Loading compiles a chunk without running it, so there is no Lua call stack to report and the
    // traceback stays empty. The lambdas write their files only when the loop calls them.
    struct Case {
        std::function<void()> load;
        std::string contains;
    } cases[] = {
        {[&] { lua.loadFile(dir.write("bad.lua", "x = = 1\n")); }, "bad.lua:1: unexpected symbol near '='"},
        {[&] { lua.loadFile(dir.file("missing.lua")); }, "cannot open " + dir.file("missing.lua")},
        {[&] { lua.loadString("return +"); }, "[string \"return +\"]:1: unexpected symbol near '+'"},
    };
    for (auto& c : cases) {
        try {
            c.load();
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no exception for " << c.contains;
        } catch (const QvLua::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.contains), std::string::npos) << e.what();
            EXPECT_TRUE(e.traceback.empty());
        }
    }
}

TEST_F(QvLuaTest, ErrorValueThatIsNotTextStillNamesWhatFailed) {
    QvLua lua;
    // Planted so that a stale message would show: if a table as error value left this field
    // untouched, the exception would carry "an older failure".
    lua.error = "an older failure";
    std::string err = qvtest::errorText([&] { lua.runString("error({})"); });
    EXPECT_EQ(err, "(error object is a table value)");
}

TEST_F(QvLuaTest, FailingFileConstructorLeavesNoStateRegistered) {
    qvtest::TempDir dir;
    size_t live = QvLua::liveStates();
    // When a constructor throws, the caller gets no object to destroy, so the registration must be
    // undone on the way out or the count stays one too high.
    EXPECT_THROW(QvLua(dir.write("boom.lua", "error('boom')")), QvLua::exception);
    EXPECT_EQ(QvLua::liveStates(), live);
    QvLua ok(dir.write("ok.lua", "answer = 42"));
    EXPECT_EQ(eval(ok, "return answer"), "42");
}

TEST_F(QvLuaTest, RegistryFindsLiveStatesOnly) {
    size_t live = QvLua::liveStates();
    // After the scope this pointer belongs to a closed state and serves only as a lookup key, for
    // which fromState throws.
    lua_State* gone;
    {
        QvLua lua;
        EXPECT_EQ(&QvLua::fromState(lua.getState()), &lua);
        EXPECT_EQ(QvLua::liveStates(), live + 1);
        gone = lua.getState();
    }
    EXPECT_EQ(QvLua::liveStates(), live);
    EXPECT_THROW(QvLua::fromState(gone), std::out_of_range);
}

TEST_F(QvLuaTest, StackGuardRestoresTopAndRefusesALowerOne) {
    QvLua lua;
    lua.pushInteger(1);
    {
        // The guard notes a top of 1, the two pushes raise it to 3, and leaving the scope cuts it
        // back to 1.
        QvLua::StackGuard g(lua);
        lua.pushInteger(2);
        lua.pushInteger(3);
    }
    EXPECT_EQ(lua.getTop(), 1);
    std::string err = qvtest::errorText([&] {
        // The pop takes the top from 1 to 0. A guard can drop extra values but cannot bring back a
        // removed one, so it throws as its scope ends.
        QvLua::StackGuard g(lua);
        lua.pop(1);
    });
    EXPECT_EQ(err, "Lua stack top lower then expected. stack possibly compromised!");
}

TEST_F(QvLuaTest, SetFieldStoresIntoTheTableAtRelativeOrAbsoluteIndex) {
    QvLua lua;
    lua.newTable();
    lua.setField("a", "1");
    // Storing through the Lua API needs the value on top of the stack, where -1 would then name
    // the value; the index must still mean the table as the caller saw it.
    lua.setField("b", "2", -1);
    lua.setField("c", "3", lua.getTop());
    lua.setGlobal("t");
    EXPECT_EQ(lua.getTop(), 0);
    EXPECT_EQ(eval(lua, "return t.a .. t.b .. t.c"), "123");
}

// A C function gets only the raw state, so it finds the wrapper through the registry. It pushes
// the line, then the file, and returns 2 to hand both to Lua.
int whereFrom(lua_State* L) {
    auto [line, file] = QvLua::fromState(L).callerInfo();
    lua_pushinteger(L, line);
    lua_pushstring(L, file.c_str());
    return 2;
}

TEST_F(QvLuaTest, CallerInfoNamesTheCallingLuaLineAndFile) {
    qvtest::TempDir dir;
    QvLua lua;
    lua_register(lua.getState(), "where", whereFrom);
    lua.runFile(dir.write("caller.lua", "local a = 1\n\nreturn where()\n"));
    EXPECT_EQ(lua.toInteger(-2), 3);
    EXPECT_EQ(lua.toString(-1), "caller.lua");
}

TEST_F(QvLuaTest, IsUserdataOfChecksTheRegisteredMetatable) {
    QvLua lua;
    lua_State* L = lua.getState();
    // Puts the metatable into the registry under "T" and also leaves it on the stack, hence the
    // pop.
    luaL_newmetatable(L, "T");
    lua.pop(1);
    lua_newuserdata(L, 8);
    luaL_setmetatable(L, "T");
    // Same size but no metatable, so only the metatable can tell the two apart. The first one is
    // now at -2 and this one at -1.
    lua_newuserdata(L, 8);
    EXPECT_TRUE(lua.isUserdataOf("T", -2));
    EXPECT_FALSE(lua.isUserdataOf("T", -1));
    EXPECT_FALSE(lua.isUserdataOf("Other", -2));
    // The checks, failing ones included, leave nothing behind on the stack.
    EXPECT_EQ(lua.getTop(), 2);
}

TEST_F(QvLuaTest, StatesShareQvsAndKeepMutexesAndTimeoutsAfterTheLastStateGoes) {
    {
        QvLua startup;
        eval(startup, "QVS.a = 1 QV.mutex.lock('m') QV.mutex.unlock('m') QV.timeout.set('t', 5, 60)");
        QvLua worker;
        EXPECT_EQ(eval(worker, "return QVS.a"), "1");
    }
    // Start-up state gone before any worker exists: nothing is dropped.
    EXPECT_EQ(QvLua::liveStates(), 0u);
    // Counts known names, not held ones: 'm' was unlocked long ago and still counts.
    EXPECT_EQ(qv_mutex_count(), 1u);
    EXPECT_EQ(qv_timeout_count(), 1u);
    QvLua later;
    EXPECT_EQ(eval(later, "return QVS.a"), "1");
}

TEST_F(QvLuaTest, StateMadeOnOneThreadIsUsedAndDestroyedOnOthers) {
    auto lua = std::make_unique<QvLua>();
    // Each thread is joined before the next one starts, so the state is handed from thread to
    // thread and never used by two at once.
    std::thread([&] { eval(*lua, "QVS.x = 'from worker' QV.timeout.set('t', 1, 2)"); }).join();
    std::thread([&] {
        // Holds a mutex outside any protected call, then goes away.
        lua_State* L = lua->getState();
        lua_getglobal(L, "QV");
        lua_getfield(L, -1, "mutex");
        lua_getfield(L, -1, "lock");
        lua_pushstring(L, "held");
        lua_call(L, 1, 0);
        lua.reset();
    }).join();
    QvLua other;
    // Had the destroyed state kept 'held', this lock would wait for ever instead of failing.
    EXPECT_EQ(eval(other, "QV.mutex.lock('held') QV.mutex.unlock('held') return QVS.x"), "from worker");
    EXPECT_EQ(qv_timeout_count(), 1u);
}

}  // namespace

namespace {

// Has no work to do, since the test needs it only for the channel it holds.
class IdleWorker : public ManagedChild {
public:
    IdleWorker() : ManagedChild("idle") {}
    void run() override {}
};

}  // namespace

// A child of a Lua script kept the worker's channel to the supervisor, took
// log descriptors handed over on it and wrote into the agent's log. Children
// started by os.execute and io.popen hold none of the agent's descriptors:
// of what the shell holds, only the standard ones (and its own, and what
// the test's own environment passed down) remain, and no socket.
TEST_F(QvLuaTest, ChildrenOfExecuteAndPopenHoldNoDescriptorOfTheAgent) {
    qvtest::TempDir dir;
    IdleWorker worker;  // the channel, as every worker holds it
    QvLua lua;
    // Prints one line per descriptor: its number, then what it points to, which for a socket
    // begins with "socket:". In the parenthesised form below, $$ still names the outer shell, so
    // that shell's descriptors are listed.
    const std::string list = "for f in /proc/$$/fd/*; do echo ${f##*/} $(readlink $f); done";
    const std::string piped =
        eval(lua, "local f = io.popen('" + list + "') local s = f:read('*a') f:close() return s");
    const std::string out = dir.file("fds");
    // os.execute waits for the shell, so the file is complete when it is read below.
    eval(lua, "os.execute('(" + list + ") > " + out + "') return ''");
    for (const std::string& held : {piped, qvtest::readFile(out)}) {
        SCOPED_TRACE(held);
        // Proves that the listing worked; an empty one would pass the socket check without showing
        // anything.
        EXPECT_NE(held.find("0 "), std::string::npos);
        EXPECT_EQ(held.find("socket:"), std::string::npos);
    }
}
