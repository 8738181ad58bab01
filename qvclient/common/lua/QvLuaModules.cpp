#include "common/lua/QvLuaModules.h"

#include <lua.hpp>

#include <cxxabi.h>

#include <cstdio>
#include <exception>

namespace {

constexpr int kLuaErrorPending = -1;

// Runs fn; on a C++ exception its text goes into message and the result is
// kLuaErrorPending. Its own frame, so that nothing of the exception is alive
// when the caller raises the Lua error. A Lua error raised by fn passes
// through here as a longjmp: nothing here has a destructor to skip.
__attribute__((noinline)) int runGuarded(lua_CFunction fn, lua_State* L, char* message, size_t size) {
    try {
        return fn(L);
    } catch (abi::__forced_unwind&) {
        throw;  // a cancelled thread must finish unwinding
    } catch (const std::exception& e) {
        snprintf(message, size, "%s", e.what());
    } catch (...) {
        snprintf(message, size, "unknown exception");
    }
    return kLuaErrorPending;
}

int guarded(lua_State* L) {
    auto fn = reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(1)));
    char message[512];
    int results = runGuarded(fn, L, message, sizeof message);
    if (results != kLuaErrorPending) return results;
    luaL_where(L, 1);
    lua_pushstring(L, message);
    lua_concat(L, 2);
    return lua_error(L);
}

}  // namespace

void qvLuaPushFunction(lua_State* L, int (*fn)(lua_State*)) {
    lua_pushlightuserdata(L, reinterpret_cast<void*>(fn));
    lua_pushcclosure(L, guarded, 1);
}

void qvLuaSetFunctions(lua_State* L, const luaL_Reg* functions) {
    for (; functions->name; ++functions) {
        qvLuaPushFunction(L, functions->func);
        lua_setfield(L, -2, functions->name);
    }
}

void qvLuaOpenLib(lua_State* L, const char* name, const luaL_Reg* functions) {
    static const luaL_Reg none[] = {{nullptr, nullptr}};
    luaL_openlib(L, name, none, 0);
    qvLuaSetFunctions(L, functions);
    lua_pop(L, 1);
}
