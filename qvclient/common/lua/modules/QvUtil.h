#pragma once

#include <string>

struct lua_State;

// QV.util: int2hex, str2hex and remove_path. Threads: no state; any thread
// that owns the Lua state.
void qv_util_open(lua_State* L);

// The list with every whole occurrence of element removed (runs of slashes
// in the list reduced to one, one trailing separator dropped); the
// separator is sep's first character, ':' when sep is empty.
std::string qvRemovePath(const std::string& list, const std::string& sep, const std::string& element);
