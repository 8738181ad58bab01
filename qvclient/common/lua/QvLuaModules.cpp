#include "common/lua/QvLuaModules.h"

#include <lua.hpp>

void qvLuaOpenLib(lua_State* L, const char* name, const luaL_Reg* functions) {
    luaL_openlib(L, name, functions, 0);
    lua_pop(L, 1);
}
