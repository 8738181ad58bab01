#include "common/lua/modules/QvOsIo.h"

#include "common/lua/QvLuaModules.h"
#include "common/process/QvChild.h"

#include <fcntl.h>
#include <unistd.h>
#include <lua.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A file object of Lua's io library with the command behind it. Lua's own
// functions see only the leading luaL_Stream.
struct CommandStream {
    luaL_Stream stream;
    pid_t pid;
};

// Lua's answer for a wait status; -1 for a child whose status was lost.
int execResult(lua_State* L, pid_t pid) {
    int status = 0;
    bool error = false;
    QvChild::State state = QvChild::reap(pid, true, status, &error);
    if (state != QvChild::State::Ended) {
        if (!error) errno = ECHILD;
        return luaL_execresult(L, -1);
    }
    return luaL_execresult(L, status);
}

// The child between fork and exec: system calls only. stdio is the pipe end
// that becomes target (-1: the agent's own 0-2 stay).
[[noreturn]] void runCommand(const char* command, int stdio, int target, const QvChild::Options& options) {
    if (stdio != -1 && !QvChild::dupTo(stdio, target)) {
        QvChild::writeError({"dup2() failed: "}, errno);
        _exit(127);
    }
    if (!QvChild::switchUser(options)) _exit(71);
    QvChild::closeDescriptors();
    QvChild::resetSignals();
    const char* argv[] = {"sh", "-c", command, nullptr};
    execv("/bin/sh", const_cast<char**>(argv));
    _exit(127);
}

int osExecute(lua_State* L) {
    const char* command = luaL_optstring(L, 1, nullptr);
    if (!command) {
        lua_pushboolean(L, access("/bin/sh", X_OK) == 0);
        return 1;
    }
    QvChild::Options options;
    QvChild::inheritSwitch(options);
    pid_t pid = QvChild::fork();
    if (pid == -1) return luaL_execresult(L, -1);
    if (pid == 0) runCommand(command, -1, -1, options);
    return execResult(L, pid);
}

int closeCommand(lua_State* L) {
    auto* p = static_cast<CommandStream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    // Closed first: the command sees the end of its input, or its writes fail.
    fclose(p->stream.f);
    p->stream.f = nullptr;
    return execResult(L, p->pid);
}

int closeFile(lua_State* L) {
    auto* p = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    int ok = fclose(p->f) == 0;
    p->f = nullptr;
    return luaL_fileresult(L, ok, nullptr);
}

int ioPopen(lua_State* L) {
    const char* command = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
    const bool reading = mode[0] == 'r';
    // Made before the pipe, so that no Lua error can leave its descriptors
    // open; closef stays null (a closed file) until a command runs behind it.
    auto* p = static_cast<CommandStream*>(lua_newuserdata(L, sizeof(CommandStream)));
    p->stream.f = nullptr;
    p->stream.closef = nullptr;
    p->pid = -1;
    luaL_setmetatable(L, LUA_FILEHANDLE);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return luaL_fileresult(L, 0, command);
    const int ours = reading ? fds[0] : fds[1];
    const int theirs = reading ? fds[1] : fds[0];
    QvChild::Options options;
    QvChild::inheritSwitch(options);
    pid_t pid = QvChild::fork();
    if (pid == -1) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = err;
        return luaL_fileresult(L, 0, command);
    }
    if (pid == 0) runCommand(command, theirs, reading ? 1 : 0, options);
    ::close(theirs);
    p->pid = pid;
    p->stream.f = fdopen(ours, mode);
    if (!p->stream.f) {
        int err = errno;
        ::close(ours);
        int status;
        QvChild::reap(pid, true, status);
        errno = err;
        return luaL_fileresult(L, 0, command);
    }
    p->stream.closef = closeCommand;
    return 1;
}

// Lua's own check: "r", "w" or "a", an optional "+", then only "b"s.
bool validMode(const char* mode) {
    if (*mode == '\0' || !strchr("rwa", *mode++)) return false;
    if (*mode == '+') ++mode;
    return strspn(mode, "b") == strlen(mode);
}

int ioOpen(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    luaL_argcheck(L, validMode(mode), 2, "invalid mode");
    char withCloexec[16];
    snprintf(withCloexec, sizeof withCloexec, "%se", mode);
    auto* p = static_cast<luaL_Stream*>(lua_newuserdata(L, sizeof(luaL_Stream)));
    p->f = nullptr;
    p->closef = nullptr;
    luaL_setmetatable(L, LUA_FILEHANDLE);
    p->f = fopen(name, withCloexec);
    if (!p->f) return luaL_fileresult(L, 0, name);
    p->closef = closeFile;
    return 1;
}

// io.lines(name) through the io.open above; the file is closed at its end,
// as Lua's own does. Without a name it is Lua's own (the default input).
const char* const kLines = R"lua(
local open, lines, error = ...
return function(name, ...)
    if name == nil then return lines() end
    local f, message = open(name, "r")
    if not f then error("cannot open file '" .. name .. "' (" .. message:sub(#name + 3) .. ")", 2) end
    local next = f:lines(...)
    local function pass(...)
        if (...) == nil then f:close() end
        return ...
    end
    return function() return pass(next()) end
end
)lua";

}  // namespace

void qv_os_io_open(lua_State* L) {
    lua_getglobal(L, "os");
    qvLuaPushFunction(L, osExecute);
    lua_setfield(L, -2, "execute");
    lua_pop(L, 1);

    lua_getglobal(L, "io");
    qvLuaPushFunction(L, ioPopen);
    lua_setfield(L, -2, "popen");
    qvLuaPushFunction(L, ioOpen);
    lua_setfield(L, -2, "open");
    if (luaL_loadbuffer(L, kLines, strlen(kLines), "=io.lines") != LUA_OK) lua_error(L);
    lua_getfield(L, -2, "open");
    lua_getfield(L, -3, "lines");
    lua_getglobal(L, "error");
    lua_call(L, 3, 1);
    lua_setfield(L, -2, "lines");
    lua_pop(L, 1);
}
