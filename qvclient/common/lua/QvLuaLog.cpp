/*
 * Turns log calls from Lua scripts and from native code into single text lines and hands them to
 * one process-wide sink. Script calls enter through logPrint, which qv_log_open registers, and
 * native ones through qv_log_message; both build the line and pass it to deliver. The atomic
 * bridge pointer is the state they share: it selects the destination and also the prefix of the
 * line.
 */
#include "common/lua/QvLuaLog.h"

#include "Util/Log.h"
#include "common/lua/QvLuaModules.h"

#include <lua.hpp>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<QvLogBridge> bridge{nullptr};

// Grows in steps of 256 bytes; a piece for which no memory can be had is
// left out. Plain C memory: Lua may longjmp over this code.
struct Text {
    char* data = nullptr;
    size_t len = 0;
    size_t cap = 0;

    // The size includes the closing zero and is rounded up: 300 characters in an empty text need
    // 301 bytes and get 512. If realloc fails, the old block is still valid, so the text collected
    // so far survives.
    void append(const char* s, size_t n) {
        if (len + n + 1 > cap) {
            size_t want = ((len + n + 1) / 256 + 1) * 256;
            char* p = static_cast<char*>(realloc(data, want));
            if (!p) return;
            data = p;
            cap = want;
        }
        memcpy(data + len, s, n);
        len += n;
        data[len] = 0;
    }
    void append(const char* s) { append(s, strlen(s)); }
};

void deliver(int level, const char* text) {
    QvLogBridge b = bridge.load();
    if (b) {
        b(level, text);
    } else {
        fputs(text, stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
}

// Arguments after the level are joined without a separator. Text has no destructor, so every exit
// after the first append must free its data; the level is read earlier because luaL_checkinteger
// may raise a Lua error.
int logPrint(lua_State* L) {
    int n = lua_gettop(L);
    int level = static_cast<int>(luaL_checkinteger(L, 1));
    Text text;
    if (bridge.load()) {
        text.append("[LUA] ");
        if (n < 2) {
            deliver(level, text.data ? text.data : "[LUA] ");
            free(text.data);
            return 0;
        }
    } else {
        // This limit holds only without a bridge; a bridge receives every level and can filter by
        // itself.
        if (level > 6) return 0;
        text.append("[");
        text.append(qv_log_level_name(level));
        text.append("] ");
    }
    for (int i = 2; i <= n; ++i) {
        switch (lua_type(L, i)) {
            case LUA_TNIL:
                text.append("nil");
                break;
            case LUA_TBOOLEAN:
                text.append(lua_toboolean(L, i) ? "true" : "false");
                break;
            case LUA_TNUMBER: {
                char buf[64];
                // %g keeps six significant digits, so 1234567 is logged as 1.23457e+06.
                snprintf(buf, sizeof buf, "%g", static_cast<double>(lua_tonumber(L, i)));
                text.append(buf);
                break;
            }
            case LUA_TSTRING:
                text.append(lua_tostring(L, i));
                break;
            default:
                text.append("{?}");
        }
    }
    deliver(level, text.data ? text.data : "");
    free(text.data);
    return 0;
}

}  // namespace

const char* qv_log_level_name(int level) {
    switch (level) {
        case 0:
            return "EMERG";
        case 3:
            return "ERR";
        case 4:
            return "WARNING";
        case 6:
            return "INFO";
        case 7:
            return "DEBUG";
        default:
            return "*UNKNOWN*";
    }
}

void qv_log_set_bridge(QvLogBridge b) {
    bridge.store(b);
}

QvLogBridge qv_log_get_bridge() {
    return bridge.load();
}

// Level numbers without a case of their own, such as 5, are logged as DEBUG.
void qv_log_bridge(int level, const char* text) {
    Log::level_t l = Log::DEBUG;
    switch (level) {
        case 0:
            l = Log::EMERG;
            break;
        case 3:
            l = Log::ERR;
            break;
        case 4:
            l = Log::WARNING;
            break;
        case 6:
            l = Log::INFO;
            break;
        default:
            l = Log::DEBUG;
    }
    QV_LOG_NOPOS(l, Log::Category::Default, text);
}

void qv_log_message(int level, const char* fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // Holds the longest prefix, 12 characters for the unknown level, plus the at most 1023
    // characters that vsnprintf leaves in msg.
    char line[1100];
    if (bridge.load())
        snprintf(line, sizeof line, "[LUA]%s", msg);
    else
        snprintf(line, sizeof line, "[%s] %s", qv_log_level_name(level), msg);
    deliver(level, line);
}

void qv_log_open(lua_State* L) {
    lua_getglobal(L, "QV");
    lua_newtable(L);
    qvLuaPushFunction(L, logPrint);
    lua_setfield(L, -2, "print");
    static const struct {
        const char* name;
        int level;
    } levels[] = {{"EMERG", 0}, {"ERR", 3}, {"WARNING", 4}, {"INFO", 6}, {"DEBUG", 7}};
    for (auto& l : levels) {
        lua_pushinteger(L, l.level);
        lua_setfield(L, -2, l.name);
    }
    lua_setfield(L, -2, "log");
    lua_pop(L, 1);
}
