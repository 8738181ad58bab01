#pragma once

struct lua_State;

// QV.expect: drives an interactive program on a pseudo terminal. new()
// gives a conversation (metatable "QV.expect") with log, logfile, spawn,
// expect and send; expect waits for output matching one of several patterns,
// runs the action tied to each match and ends when the program stops talking
// or the time-out passes.
// Threads: a conversation belongs to its Lua state and the thread running
// it; it blocks that thread while waiting and while stopping its program.
void qv_expect_open(lua_State* L);
