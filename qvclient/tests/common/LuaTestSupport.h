#pragma once

#include "common/lua/QvLua.h"
#include "common/lua/QvNamedMutex.h"
#include "common/lua/QvTimeout.h"
#include "common/lua/QvsTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qvtest {

// Every test starts with no shared table, mutexes or time-outs, the
// default clock, and the Lua directory unset.
// Resets in the constructor, ahead of the members of derived fixtures.
class LuaTest : public ::testing::Test {
protected:
    LuaTest() { reset(); }
    ~LuaTest() override { reset(); }
    static void reset() {
        unsetenv("QV_LUA_PATH");
        qvs_cleanup();
        qv_mutex_cleanup();
        qv_timeout_cleanup();
        qv_timeout_set_clock(nullptr);
    }
};

// Runs a chunk and returns its first result as text ("nil" for none).
inline std::string eval(QvLua& lua, const std::string& chunk) {
    QvLua::StackGuard guard(lua);
    int base = lua.getTop();
    lua.runString(chunk);
    if (lua.getTop() == base) return "nil";
    if (lua.isNil(base + 1)) return "nil";
    if (lua.isBoolean(base + 1)) return lua.toBoolean(base + 1) ? "true" : "false";
    return lua.toString(base + 1);
}

// Every result of a call, as "a|b|c".
inline std::string all(QvLua& lua, const std::string& call) {
    return eval(lua,
                "local function show(...) local t = {} for i = 1, select('#', ...) do "
                "t[i] = tostring((select(i, ...))) end return table.concat(t, '|') end return show(" +
                    call + ")");
}

// s as a Lua string literal (s holds no quote or backslash).
inline std::string q(const std::string& s) {
    return "'" + s + "'";
}

}  // namespace qvtest
