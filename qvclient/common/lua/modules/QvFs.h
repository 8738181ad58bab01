#pragma once

#include <string>

struct lua_State;

// QV.fs: files, directories, owners and modes, INI files, quotas and the
// process-wide default-group map.
//
// Threads: every function runs on the thread of the calling Lua state, and
// several states may call at once. The default-group map is shared by all
// states and guarded by its own mutex; it lives until the process ends.
//
// Owners and modes are set without following symbolic links that someone
// other than root could have placed: a link is followed only when the
// directory holding it can be changed by root alone (as the agent runs as
// root over customer-writable trees).

// Registers QV.fs into the state.
void qv_fs_open(lua_State* L);

// Opens path for owner and mode changes under the link rule above: an
// O_PATH descriptor of the final object (never a symbolic link itself), or -1
// with errno set (ELOOP for a refused link). Any thread.
int qv_fs_open_no_user_links(const std::string& path);
