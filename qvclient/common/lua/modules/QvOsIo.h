#pragma once

struct lua_State;

// Replaces Lua's own os.execute, io.popen, io.open and io.lines (call after
// the standard libraries are open). The C library's system() and popen()
// hand their children every descriptor another thread has open at that
// moment, and their status can be taken by the event loop's reaper first;
// these start the command the way QV.exec does (descriptors 0-2 only, the
// pid registered, a switched thread's customer for good) and keep its exit
// status. Files are opened close-on-exec. Results as Lua 5.2 gives them.
// Threads: any thread that owns the state; several at once. os.execute and
// closing a io.popen file block the thread until the command has ended.
void qv_os_io_open(lua_State* L);
