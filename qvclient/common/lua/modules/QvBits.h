#pragma once

struct lua_State;

// QV.bits: band, bor, bxor and bnot on 32-bit integers, giving signed
// results. Threads: no state; any thread that owns the Lua state.
void qv_bits_open(lua_State* L);
