#pragma once

struct lua_State;

// QV.sys: system names, user and group lookups and signalling a daemon
// through its pid file.
// Threads: any thread that owns the Lua state; the only shared state is the
// lookup buffer size, an atomic word.
void qv_sys_open(lua_State* L);
