#pragma once

struct lua_State;

// QV.crypt: cram_md5, crypt, crypt_md5 and gen_dh for the configuration of
// the host's mail and TLS services.
// Threads: no shared state; any thread that owns the Lua state. gen_dh of a
// size other than 2048 bits can block the thread for minutes.
void qv_crypt_open(lua_State* L);
