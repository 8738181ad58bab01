#pragma once

#include <vector>

struct lua_State;

// One native registration of the Lua state set-up.
struct QvLuaModule {
    const char* name;
    void (*open)(lua_State* L);
};

// The registrations every QvLua runs, in this order. The runtime only
// declares the list; the modules' own room defines it, so the runtime
// includes none of them.
const std::vector<QvLuaModule>& qvLuaModules();
