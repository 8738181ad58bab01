#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct lua_State;

// Named, debounced time-outs shared by every Lua state of the process
// (QV.timeout.set). A time-out fires once its name has not been set for
// `idle` seconds, but no later than `max` seconds after it was created or
// last fired; the process polls qv_timeout_expired() and runs the Lua
// function of the returned name.
//
// Threads: every function may be called from any thread, under the time-out
// lock. Records live until they are dropped by a poll or until
// qv_timeout_cleanup(), which the process's owner calls at shutdown.

// Registers QV.timeout (set) into the state.
void qv_timeout_open(lua_State* L);
// One poll at `now`: the name of the time-out that fires, if any (at most
// one a poll).
std::optional<std::string> qv_timeout_expired(int64_t now);
// Frees every time-out.
void qv_timeout_cleanup();
// Number of time-outs known (tests and diagnostics).
unsigned qv_timeout_count();
// The clock of QV.timeout.set: time() unless replaced; nullptr restores it.
// Replace it while no script runs.
void qv_timeout_set_clock(int64_t (*clock)());
