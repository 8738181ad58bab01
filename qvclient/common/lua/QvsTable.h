#pragma once

struct lua_State;

// The shared table QVS: one set of tables outside every Lua state, seen by
// all states of the process through proxies (empty tables whose metatable
// redirects reads, writes, pairs and # to the native records). Keys are
// booleans, numbers and strings; values booleans, numbers, strings and
// tables, a table being stored as a deep copy.
//
// Threads: every operation takes the one shared-table mutex and releases it
// before it returns, so any thread may use its own state's proxies at any
// time. qvs_cleanup() may run on any thread; proxies then read nil.

// Creates the root on first use and sets the global QVS to its proxy.
void qvs_open(lua_State* L);
// One traversal step over the table at index with the previous key on top
// (nil to start): for a proxy over the shared entries, else lua_next.
// Returns 1 with key and value pushed in place of the previous key, or 0
// with the key popped.
int qvs_next(lua_State* L, int index);
// Frees every shared table; the next qvs_open() creates a new root.
void qvs_cleanup();
