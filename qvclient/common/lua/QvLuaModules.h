#pragma once

struct lua_State;
struct luaL_Reg;

// Every native function the Lua states see is registered through these, so
// that it runs inside one guard: a C++ exception that leaves it (bad_alloc,
// a runtime error of a helper) becomes a Lua error with the exception's text
// once the function's C++ frames have ended, and a script's pcall catches
// it. Unguarded, the exception would unwind through Lua's own frames.
//
// The functions themselves must not raise Lua errors while they hold C++
// objects (the longjmp would skip their destructors): read the arguments
// first, then work with C++ objects and throw on failure, then push.
// The function's own upvalues are not available: the guard holds the first.

// Registers functions as the module `name` (dotted, below the globals):
// creates the table along the path, records it in package.loaded so that
// require finds it, and pops it.
void qvLuaOpenLib(lua_State* L, const char* name, const luaL_Reg* functions);
// Sets the guarded functions into the table on top of the stack (a
// metatable's methods, say).
void qvLuaSetFunctions(lua_State* L, const luaL_Reg* functions);
// Pushes fn, guarded.
void qvLuaPushFunction(lua_State* L, int (*fn)(lua_State*));
