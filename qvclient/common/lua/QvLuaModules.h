#pragma once

struct lua_State;
struct luaL_Reg;

// Registers functions as the module `name` (dotted, below the globals):
// creates the table along the path, records it in package.loaded so that
// require finds it, and pops it.
void qvLuaOpenLib(lua_State* L, const char* name, const luaL_Reg* functions);
