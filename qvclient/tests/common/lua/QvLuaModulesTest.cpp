#include "common/lua/QvLuaModules.h"

#include "common/lua/QvLua.h"

#include "LuaTestSupport.h"

#include <lua.hpp>

#include <new>
#include <stdexcept>
#include <string>

using qvtest::eval;

namespace {

int destroyed = 0;

struct Counted {
    std::string text = std::string(100, 'x');  // on the heap
    ~Counted() { ++destroyed; }
};

int throwsBadAlloc(lua_State*) {
    Counted alive;
    throw std::bad_alloc();
}

int throwsRuntimeError(lua_State* L) {
    const char* what = luaL_checkstring(L, 1);
    Counted alive;
    throw std::runtime_error(what);
}

int throwsSomethingElse(lua_State*) {
    throw 42;
}

int addsOne(lua_State* L) {
    lua_Integer n = luaL_checkinteger(L, 1);
    Counted alive;
    lua_pushinteger(L, n + 1);
    return 1;
}

const luaL_Reg testFunctions[] = {
    {"badAlloc", throwsBadAlloc},
    {"runtimeError", throwsRuntimeError},
    {"other", throwsSomethingElse},
    {"addOne", addsOne},
    {nullptr, nullptr},
};

class QvLuaModulesTest : public qvtest::LuaTest {
protected:
    QvLuaModulesTest() {
        destroyed = 0;
        qvLuaOpenLib(lua.getState(), "QV.guardtest", testFunctions);
    }
    QvLua lua;
};

// std::bad_alloc out of QV.util.str2hex escaped the script's own pcall and
// unwound through Lua's C frames: an exception now ends as a Lua error the
// script catches, after the function's C++ objects were destroyed.
TEST_F(QvLuaModulesTest, ExceptionsBecomeLuaErrorsThatPcallCatches) {
    const struct {
        std::string call, result;
        int destroyed;
    } cases[] = {
        {"QV.guardtest.badAlloc()", "false|std::bad_alloc", 1},
        {"QV.guardtest.runtimeError('disk on fire')", "false|disk on fire", 1},
        {"QV.guardtest.other()", "false|unknown exception", 0},
        // A Lua argument error passes as it was, before any C++ object.
        {"QV.guardtest.addOne('x')", "false|bad argument #1 to 'addOne' (number expected, got string)", 0},
        {"QV.guardtest.addOne(41)", "true|42", 1},
    };
    for (const auto& c : cases) {
        destroyed = 0;
        std::string got = eval(lua, "local ok, r = pcall(function() return " + c.call +
                                        " end) "
                                        "if not ok then r = tostring(r):gsub('^[^:]*:%d+: ', '') end "
                                        "return tostring(ok) .. '|' .. tostring(r)");
        EXPECT_EQ(got, c.result) << c.call;
        EXPECT_EQ(destroyed, c.destroyed) << c.call;
    }
    // The error carries where the script called the function.
    EXPECT_EQ(eval(lua, "local ok, r = pcall(QV.guardtest.badAlloc) return r"), "std::bad_alloc");
    EXPECT_EQ(eval(lua, "local ok, r = pcall(function()\n\n QV.guardtest.badAlloc() end) return r"),
              "[string \"local ok, r = pcall(function()...\"]:3: std::bad_alloc");
    // The state goes on working.
    EXPECT_EQ(eval(lua, "return QV.guardtest.addOne(1)"), "2");
}

// Every native function a script can reach in QV, QVS and the objects'
// methods runs inside the guard (it holds the function as its upvalue).
TEST_F(QvLuaModulesTest, EveryNativeFunctionIsGuarded) {
    std::string unguarded = eval(lua, R"(
        local bad, seen = {}, {}
        local function check(name, f)
            if debug.getinfo(f, 'S').what ~= 'C' then return end
            local _, up = debug.getupvalue(f, 1)
            if type(up) ~= 'userdata' then bad[#bad + 1] = name end
        end
        local function walk(name, t)
            if seen[t] then return end
            seen[t] = true
            for k, v in pairs(t) do
                local n = name .. '.' .. tostring(k)
                if type(v) == 'function' then check(n, v)
                elseif type(v) == 'table' then walk(n, v) end
            end
        end
        walk('QV', QV)
        walk('QV.popen meta', debug.getregistry()['QV.popen'])
        walk('QV.expect meta', debug.getregistry()['QV.expect'])
        walk('QVS meta', getmetatable(QVS))
        local count = 0
        for _ in pairs(seen) do count = count + 1 end
        if count < 12 then return 'walked only ' .. count .. ' tables' end
        table.sort(bad)
        return table.concat(bad, ' ')
    )");
    EXPECT_EQ(unguarded, "");
}

}  // namespace
