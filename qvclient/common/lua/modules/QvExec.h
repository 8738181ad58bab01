#pragma once

struct lua_State;

// QV.exec(command [, options]): runs command with /bin/sh -c, optionally as
// another user and with extra environment entries, and returns its exit code,
// standard output and error output. Blocks the calling Lua state's thread
// until the command has ended and closed both outputs.
// Threads: any thread that owns the state; several at once.
void qv_exec_open(lua_State* L);
