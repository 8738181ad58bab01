#include "QvluaRunner.h"

#include "Util/Daemon.h"
#include "Util/Log.h"
#include "Util/LogChannelConsole.h"
#include "common/lua/QvLua.h"
#include "common/lua/QvLuaLog.h"

#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <lua.hpp>

#include <clocale>
#include <cstdio>
#include <exception>
#include <string>

namespace {

// Logs the failure of the script; the exit code is the caller's.
void logLuaError(const QvLua::exception& e) {
    // Whole texts: a formatted line would be cut at 1023 characters.
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, std::string("LUA Error: ") + e.what() + "\n");
    if (!e.traceback.empty())
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Lua Stacktrace: " + e.traceback);
}

// arg[1..n] are the words after the script name; no arg[0].
void setArguments(QvLua& lua, int argc, char** argv) {
    lua_State* L = lua.getState();
    lua_createtable(L, argc > 2 ? argc - 2 : 0, 0);
    for (int i = 2; i < argc; ++i) {
        lua_pushinteger(L, i - 1);
        lua_pushstring(L, argv[i]);
        lua_settable(L, -3);
    }
    lua_setglobal(L, "arg");
}

int runScript(int argc, char** argv) {
    QvLua lua;
    setArguments(lua, argc, argv);
    qv_log_set_bridge(qv_log_bridge);
    try {
        lua.runFile(argv[1]);
    } catch (const QvLua::exception& e) {
        logLuaError(e);
        return 1;
    }
    return 0;
}

}  // namespace

int qvluaRun(int argc, char** argv) {
    // Registered for the whole run; its destructor unregisters it.
    LogChannelConsole console(Log::DEBUG, {});

    setlocale(LC_ALL, "");
    bindtextdomain("qvlua", "/usr/share/locale");
    textdomain("qvlua");

    const char* self = argc > 0 ? argv[0] : "qvlua";
    // No options: a first word that looks like one is no script name.
    if (argc < 2 || argv[1][0] == '-') {
        fprintf(stderr, gettext("Usage: %s <filename> [ arguments... ]\n"), self);
        return 1;
    }
    // A set-uid or set-gid copy would hand the caller's script the owner's
    // rights.
    if (getuid() != geteuid()) {
        fprintf(stderr, gettext("%s: running as setuid program (uid %i != euid %i)\n"), self, int(getuid()),
                int(geteuid()));
        return 1;
    }
    if (getgid() != getegid()) {
        fprintf(stderr, gettext("%s: running as setgid program (gid %i != egid %i)\n"), self, int(getgid()),
                int(getegid()));
        return 1;
    }

    Daemon::cleanEnv({"HOME", "LANG", "TZ", "QV_LUA_PATH"});
    umask(077);

    try {
        return runScript(argc, argv);
    } catch (const QvLua::exception& e) {
        logLuaError(e);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, std::string("Error: ") + e.what() + "\n");
    }
    return 1;
}
