#pragma once

#include <vector>

struct lua_State;
struct luaL_Reg;

// One native registration of the Lua state set-up.
struct QvLuaModule {
    const char* name;
    void (*open)(lua_State* L);
};

// The registrations every QvLua runs, in this order.
const std::vector<QvLuaModule>& qvLuaModules();

// Registers functions as the module `name` (dotted, below the globals):
// creates the table along the path, records it in package.loaded so that
// require finds it, and pops it.
void qvLuaOpenLib(lua_State* L, const char* name, const luaL_Reg* functions);
