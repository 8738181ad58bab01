#pragma once

struct lua_State;

// QV.popen(command): starts command with /bin/sh -c and pipes to its standard
// input, output and error output, and returns an object (metatable
// "QV.popen") with read, readErr, write, close and wait.
// Threads: an object belongs to its Lua state and is used by the thread that
// runs that state; several states may use their own objects at once. wait
// and collection block the thread while the child is being stopped (up to
// seven seconds).
void qv_popen_open(lua_State* L);
