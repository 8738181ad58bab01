#include "common/lua/modules/QvPopen.h"

#include "common/lua/QvLuaLog.h"
#include "common/lua/QvLuaModules.h"
#include "common/process/QvChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <lua.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPopenMeta = "QV.popen";
constexpr size_t kLineBuffer = 4096;

struct LineBuffer {
    char data[kLineBuffer];
    size_t pos;   // start of the unread data
    size_t fill;  // end of the data
};

// The Lua userdata; plain data, so Lua may move nothing but the pointer.
// Its descriptors are closed by hand (close, __gc, a failed open) and in the
// child before exec: Lua owns the memory and a Lua error longjmps past any
// destructor, so no owner object could hold them.
struct PopenPipe {
    int outRead, outWrite, inRead, inWrite, errRead, errWrite;
    pid_t pid;  // 0 once reaped
    int exitCode;
    LineBuffer out, err;
};

void closeFd(int& fd) {
    if (fd != -1) ::close(fd);
    fd = -1;
}

void closeAll(PopenPipe* p) {
    closeFd(p->outRead);
    closeFd(p->outWrite);
    closeFd(p->inRead);
    closeFd(p->inWrite);
    closeFd(p->errRead);
    closeFd(p->errWrite);
}

PopenPipe* checkPopen(lua_State* L) {
    return static_cast<PopenPipe*>(luaL_checkudata(L, 1, kPopenMeta));
}

[[noreturn]] void runChild(PopenPipe* p, const char* command, const QvChild::Options& options) {
    ::close(p->outRead);
    ::close(p->inWrite);
    ::close(p->errRead);
    // The error pipe first, so the other failures can be reported on it.
    bool errOk = QvChild::dupTo(p->errWrite, 2);
    int e = errno;
    if (!QvChild::dupTo(p->outWrite, 1)) {
        QvChild::writeError({"dup2(stdout) failed: "}, errno);
        _exit(71);
    }
    if (!QvChild::dupTo(p->inRead, 0)) {
        QvChild::writeError({"dup2(stdin) failed: "}, errno);
        _exit(71);
    }
    if (!errOk) {
        QvChild::writeError({"dup2(stderr) failed: "}, e);
        _exit(71);
    }
    if (!QvChild::switchUser(options)) _exit(71);
    QvChild::closeDescriptors();
    QvChild::resetSignals();
    const char* argv[] = {"/bin/sh", "-c", command, nullptr};
    execv("/bin/sh", const_cast<char**>(argv));
    // No logging after the fork: another thread may have held the log's lock.
    QvChild::writeError({"QV.popen: error while executing '", command, "': "}, errno);
    _exit(1);
}

int failure(lua_State* L, PopenPipe* p, const char* message, int err) {
    closeAll(p);
    lua_pushnil(L);
    lua_pushstring(L, message);
    lua_pushinteger(L, err);
    return 3;
}

int qv_popen(lua_State* L) {
    const char* command = luaL_checkstring(L, 1);
    auto* p = static_cast<PopenPipe*>(lua_newuserdata(L, sizeof(PopenPipe)));
    if (!p) return failure(L, p, "Out of memory", ENOMEM);
    memset(p, 0, sizeof *p);
    p->outRead = p->outWrite = p->inRead = p->inWrite = p->errRead = p->errWrite = -1;
    // The metatable first: a failure below leaves an object that __gc can
    // clean up.
    luaL_setmetatable(L, kPopenMeta);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return failure(L, p, "Can't create read pipe", errno);
    p->outRead = fds[0];
    p->outWrite = fds[1];
    if (pipe2(fds, O_CLOEXEC) != 0) return failure(L, p, "Can't create write pipe", errno);
    p->inRead = fds[0];
    p->inWrite = fds[1];
    if (pipe2(fds, O_CLOEXEC) != 0) return failure(L, p, "Can't create error pipe", errno);
    p->errRead = fds[0];
    p->errWrite = fds[1];

    // A switched thread's command runs as its customer, for good.
    QvChild::Options options;
    QvChild::inheritSwitch(options);
    pid_t pid = QvChild::fork();
    if (pid == -1) return failure(L, p, "fork() failed", errno);
    if (pid == 0) runChild(p, command, options);
    p->pid = pid;
    closeFd(p->outWrite);
    closeFd(p->inRead);
    closeFd(p->errWrite);
    return 1;
}

// One line without its newline; false at end of output or on a read error.
// A line that does not fit the buffer is dropped whole.
bool readLine(int fd, LineBuffer& b, std::string& line) {
    bool dropping = false;
    for (;;) {
        char* start = b.data + b.pos;
        auto* nl = static_cast<char*>(memchr(start, '\n', b.fill - b.pos));
        if (nl) {
            if (!dropping) {
                line.assign(start, size_t(nl - start));
                b.pos = size_t(nl - b.data) + 1;
                return true;
            }
            b.pos = size_t(nl - b.data) + 1;
            dropping = false;
            continue;
        }
        if (fd == -1) return false;
        memmove(b.data, start, b.fill - b.pos);
        b.fill -= b.pos;
        b.pos = 0;
        if (b.fill == kLineBuffer) {
            dropping = true;
            b.fill = 0;
        }
        ssize_t got;
        do {
            got = read(fd, b.data + b.fill, kLineBuffer - b.fill);
        } while (got == -1 && errno == EINTR);
        if (got <= 0) return false;
        b.fill += size_t(got);
    }
}

int readFrom(lua_State* L, int fd, LineBuffer& b) {
    std::string line;
    if (!readLine(fd, b, line)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushlstring(L, line.data(), line.size());
    return 1;
}

int pRead(lua_State* L) {
    PopenPipe* p = checkPopen(L);
    return readFrom(L, p->outRead, p->out);
}

int pReadErr(lua_State* L) {
    PopenPipe* p = checkPopen(L);
    return readFrom(L, p->errRead, p->err);
}

// A command that has gone must not kill the caller with SIGPIPE: the signal
// is blocked for this thread around the write and a pending one taken away.
void writeToPipe(int fd, const char* data, size_t len) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        len -= size_t(n);
    }
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int pWrite(lua_State* L) {
    PopenPipe* p = checkPopen(L);
    int n = lua_gettop(L);
    for (int i = 2; i <= n; ++i) {
        if (p->inWrite == -1) break;
        switch (lua_type(L, i)) {
            case LUA_TNUMBER: {
                char buf[64];
                int len = snprintf(buf, sizeof buf, "%g", lua_tonumber(L, i));
                writeToPipe(p->inWrite, buf, size_t(len));
                break;
            }
            case LUA_TSTRING: {
                const char* s = lua_tostring(L, i);
                writeToPipe(p->inWrite, s, strlen(s));
                break;
            }
            case LUA_TBOOLEAN: {
                const char* s = lua_toboolean(L, i) ? "true" : "false";
                writeToPipe(p->inWrite, s, strlen(s));
                break;
            }
            default:
                break;
        }
    }
    return 0;
}

int pClose(lua_State* L) {
    PopenPipe* p = checkPopen(L);
    closeFd(p->inWrite);
    return 0;
}

// How long a command whose input was closed may take to end on its own
// before it is stopped: closing the input is how a caller says "finish".
constexpr int kPopenGraceMs = 3000;

// Reaps the child, stopping it when it still runs: TERM four times, then
// KILL three times, a second apart; then it gives up and keeps the child
// recorded. True with the exit status when it exited.
bool waitChild(PopenPipe* p, int& code) {
    if (p->inWrite < 0) {
        for (int waited = 0; waited < kPopenGraceMs; waited += 10) {
            siginfo_t info{};
            // Only a look (WNOWAIT): the loop below reaps and reports.
            if (waitid(P_PID, p->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
            struct timespec tenMs {
                0, 10 * 1000 * 1000
            };
            nanosleep(&tenMs, nullptr);
        }
    }
    for (int attempt = 1;; ++attempt) {
        int status = 0;
        QvChild::State state = QvChild::reap(p->pid, false, status);
        if (state == QvChild::State::Gone) {
            p->pid = 0;
            return false;
        }
        if (state == QvChild::State::Ended) {
            pid_t pid = p->pid;
            p->pid = 0;
            if (WIFEXITED(status)) {
                code = WEXITSTATUS(status);
                qv_log_message(7, "QV.popen: child process %i exited with code %i", int(pid), code);
                p->exitCode = code;
                return true;
            }
            qv_log_message(4, "QV.popen: child process %i killed by signal %i", int(pid), WTERMSIG(status));
            return false;
        }
        if (attempt <= 4) {
            qv_log_message(4, "QV.popen: child process %i still running, sending TERM signal", int(p->pid));
            kill(p->pid, SIGTERM);
        } else if (attempt <= 7) {
            qv_log_message(4, "QV.popen: child process %i still running, sending KILL signal", int(p->pid));
            kill(p->pid, SIGKILL);
        } else {
            qv_log_message(3, "QV.popen: child process %i still running, giving up...", int(p->pid));
            return false;
        }
        sleep(1);
    }
}

int pWait(lua_State* L) {
    PopenPipe* p = checkPopen(L);
    if (p->pid == 0) return 0;
    int code = 0;
    if (!waitChild(p, code)) return 0;
    lua_pushinteger(L, code);
    return 1;
}

int pGc(lua_State* L) {
    PopenPipe* p = checkPopen(L);
    int code;
    if (p->pid > 0) waitChild(p, code);
    closeAll(p);
    return 0;
}

}  // namespace

void qv_popen_open(lua_State* L) {
    static const luaL_Reg methods[] = {
        {"__gc", pGc},     {"read", pRead}, {"readErr", pReadErr}, {"write", pWrite},
        {"close", pClose}, {"wait", pWait}, {nullptr, nullptr},
    };
    luaL_newmetatable(L, kPopenMeta);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    qvLuaSetFunctions(L, methods);
    lua_pop(L, 1);
    lua_getglobal(L, "QV");
    qvLuaPushFunction(L, qv_popen);
    lua_setfield(L, -2, "popen");
    lua_pop(L, 1);
}
