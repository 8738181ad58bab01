#pragma once

struct lua_State;

// Named mutexes shared by every Lua state of the process (QV.mutex). A
// mutex belongs to the state that locked it; it is forced open when that
// state's protected call ends or the state is destroyed.
//
// Threads: every function may be called from any thread; the list, the
// owners and the waiting are guarded by one list lock. Records live until
// qv_mutex_cleanup(), which the owner of the process's Lua work calls at
// shutdown, after the last script has ended; nothing frees them when a
// single state goes away.

// Registers QV.mutex (lock, unlock, debug) into the state.
void qv_mutex_open(lua_State* L);
// Forces open every mutex the state holds, logging each at ERR.
void qv_mutex_unlock_all(lua_State* L);
// Waits until each mutex is free and frees them all.
void qv_mutex_cleanup();
// Held around fork() by code that starts child processes.
void qv_mutex_list_lock();
void qv_mutex_list_unlock();
// Number of named mutexes known (tests and diagnostics).
unsigned qv_mutex_count();
