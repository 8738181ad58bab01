#pragma once

struct lua_State;

// The log bridge: where QV.log.print and the native modules' log lines go.
// One process-wide function; without one, lines go to standard output.
// Threads: any thread may log; set the bridge while no other thread logs
// (each QvLua construction sets the default again).
using QvLogBridge = void (*)(int level, const char* text);

// Sets the bridge (nullptr: none).
void qv_log_set_bridge(QvLogBridge bridge);
QvLogBridge qv_log_get_bridge();
// The default bridge: the host program's Log, category 0.
void qv_log_bridge(int level, const char* text);
// The module log: "[LUA]" + message through the bridge.
void qv_log_message(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Creates the table QV.log (print and the level constants); QV must exist.
void qv_log_open(lua_State* L);
// "EMERG", "ERR", "WARNING", "INFO", "DEBUG" or "*UNKNOWN*".
const char* qv_log_level_name(int level);
