#pragma once

struct lua_State;

// QV.exec(command [, options]): runs command with /bin/sh -c, optionally as
// another user and with extra environment entries, and returns its exit code,
// standard output and error output. Of each output the first 4 MiB and the
// last 1 MiB are kept, with a marker line for the bytes dropped between them
// (logged as a warning). Blocks the calling Lua state's thread until the
// command has ended and closed both outputs, or until its time limit (an
// hour): then its process group is killed and the code is -1.
// Threads: any thread that owns the state; several at once.
void qv_exec_open(lua_State* L);
// The time limit in seconds for the commands started from now on. Tests.
void qv_exec_set_time_limit(int seconds);
