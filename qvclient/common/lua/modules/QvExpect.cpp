/*
 * Runs a program on a pseudo terminal for Lua scripts and lets them answer its output. One Lua
 * userdata carries all state between the calls: the terminal's master side, the child's process
 * id, a fixed window of recent output and the log. A script creates it, spawns once, then calls
 * expect, which reads output into the window and runs the action of each matching pattern; actions
 * can answer through send. Unless an action raises an error, the end of expect also stops the
 * program and closes the terminal, so a conversation cannot be reused. Garbage collection releases
 * whatever is left.
 */
#include "common/lua/modules/QvExpect.h"

#include "Util/RegEx.h"
#include "common/lua/QvLuaModules.h"
#include "common/process/QvChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <lua.hpp>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kMeta = "QV.expect";
constexpr size_t kBufferSize = 4096;
// Longer log messages are cut to 511 characters.
constexpr size_t kLogSize = 512;
// Each read is offered at least this much room; older output is dropped to make it.
constexpr size_t kMinFree = 512;

// The Lua userdata: plain data, released by __gc. The terminal's
// descriptors are closed by hand, not by UniqueFd: Lua owns this memory and a Lua
// error longjmps past destructors; the child closes its copies before exec.
struct Conversation {
    bool log;
    // Null means that log lines go to standard output.
    FILE* logFile;
    char* logText;
    // -1 when no terminal is open; expect and send test this, not the process id.
    int master;
    // -1 when there is no child to reap.
    pid_t pid;
    // Allocated at the first output, and null again once the conversation has ended.
    char* buffer;
    size_t size;
    size_t fill;
    // While a conversation runs, total minus dropped equals fill.
    uint64_t total;
    uint64_t dropped;
    bool spawned;
};

// Raises a Lua error for any other kind of argument, so the entry points call it before they
// create C++ objects.
Conversation* check(lua_State* L) {
    return static_cast<Conversation*>(luaL_checkudata(L, 1, kMeta));
}

// The conversation's own log, apart from the program's log.
void convLog(Conversation* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Can change errno, so callers that still need the number save it first. Without memory for the
// text the message is dropped.
void convLog(Conversation* c, const char* fmt, ...) {
    if (!c->log) return;
    if (!c->logText) {
        c->logText = static_cast<char*>(malloc(kLogSize));
        if (!c->logText) return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->logText, kLogSize, fmt, ap);
    va_end(ap);
    FILE* out = c->logFile ? c->logFile : stdout;
    fprintf(out, "[] %s\n", c->logText);
    // Flushed at once, so that lines keep their order with those the child writes straight to the
    // descriptor, and fork copies no pending text.
    fflush(out);
}

std::string errorText(int err) {
    return strerror(err);
}

// Stops and reaps the program: TERM four times, then KILL three times, a
// second apart; after that it gives up and keeps the child recorded.
void reapChild(Conversation* c) {
    // The test for a positive id matters: kill() with -1 would signal every process it may reach.
    // Attempts 1 to 4 send TERM, 5 to 7 send KILL and the eighth gives up, so this can block for
    // about seven seconds.
    for (int attempt = 1; c->pid > 0; ++attempt) {
        int status = 0;
        // Asked before each signal, so a program that has already ended gets none.
        QvChild::State state = QvChild::reap(c->pid, false, status);
        if (state == QvChild::State::Gone) {
            convLog(c, "Child process %i seems to have exited", int(c->pid));
            c->pid = -1;
            return;
        }
        if (state == QvChild::State::Ended) {
            if (WIFSIGNALED(status))
                convLog(c, "Child process %i killed by signal %d", int(c->pid), WTERMSIG(status));
            else
                convLog(c, "Child process %i exited, status=%d", int(c->pid), WEXITSTATUS(status));
            c->pid = -1;
            return;
        }
        if (attempt <= 4) {
            convLog(c, "Program still running, sending TERM signal...");
            kill(c->pid, SIGTERM);
        } else if (attempt <= 7) {
            convLog(c, "Program still running, sending KILL signal...");
            kill(c->pid, SIGKILL);
        } else {
            convLog(c, "Program still running, giving up...");
            // The id stays set, so that garbage collection makes another round of attempts.
            return;
        }
        sleep(1);
    }
}

int eNew(lua_State* L) {
    auto* c = static_cast<Conversation*>(lua_newuserdata(L, sizeof(Conversation)));
    memset(c, 0, sizeof *c);
    // Zero is a valid descriptor, so "none" needs -1. The metatable comes last: __gc must find
    // every field set.
    c->master = -1;
    c->pid = -1;
    luaL_setmetatable(L, kMeta);
    return 1;
}

int eLog(lua_State* L) {
    Conversation* c = check(L);
    // A missing argument counts as false and turns the log off.
    c->log = lua_toboolean(L, 2) != 0;
    return 0;
}

// Only chooses where log lines go; the log flag still decides whether they are written. The old
// file is closed first, so after a failed open the lines go to standard output.
int eLogfile(lua_State* L) {
    Conversation* c = check(L);
    const char* path = luaL_checkstring(L, 2);
    if (c->logFile) fclose(c->logFile);
    c->logFile = nullptr;
    convLog(c, "Opening log file '%s'", path);
    // Without waiting on a FIFO or a lease holder at the open; blocking
    // again for the writes.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) c->logFile = fdopen(fd, "ae");
    // fdopen takes over the descriptor only when it succeeds; until then it must be closed here,
    // with errno kept across the close.
    if (!c->logFile && fd >= 0) {
        int err = errno;
        close(fd);
        errno = err;
    }
    if (!c->logFile) {
        int err = errno;
        lua_pushnil(L);
        lua_pushstring(L, strerror(err));
        lua_pushinteger(L, err);
        return 3;
    }
    lua_pushboolean(L, 1);
    return 1;
}

// Takes the error number as an argument because closing descriptors and logging may change errno
// before this runs.
int fail(lua_State* L, Conversation* c, const std::string& message, int err) {
    convLog(c, "%s", message.c_str());
    lua_pushnil(L);
    lua_pushstring(L, message.c_str());
    lua_pushinteger(L, err);
    return 3;
}

// Writes without allocating (child after fork).
void childLog(const Conversation* c, const char* text, int err) {
    if (!c->log) return;
    // Without a log file this is the child's standard output, by now the terminal, so the parent
    // reads the message as program output.
    int fd = c->logFile ? fileno(c->logFile) : 1;
    const char* reason = strerrordesc_np(err);
    if (!reason) reason = "Unknown error";
    for (const char* s : {"[] ", text, reason, "\n"}) {
        [[maybe_unused]] ssize_t n = write(fd, s, strlen(s));
    }
}

// Runs between fork and exec, where another thread's lock may be held for ever: no stdio here. It
// either becomes the program or exits.
[[noreturn]] void runChild(Conversation* c, int slave, const char* program, char** argv,
                           const QvChild::Options& options, char** env, const std::vector<int>& keep) {
    ::close(c->master);
    struct termios tio;
    if (tcgetattr(slave, &tio) == 0) {
        // Raw mode turns off echo and line editing, so text sent by the script does not come back
        // as output to be matched.
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    ::close(0);
    ::close(1);
    ::close(2);
    // The copies made by dup2 do not inherit close-on-exec, so they survive into the program.
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) ::close(slave);
    setsid();
    // Exits on failure, so the program never starts under the wrong user.
    if (!QvChild::switchUser(options)) _exit(71);
    // The kept log descriptor is itself close-on-exec: there for childLog if execve fails, gone if
    // it succeeds.
    QvChild::closeDescriptors(keep);
    QvChild::resetSignals();
    // Does not search PATH, so the program must be given as a path.
    execve(program, argv, env);
    childLog(c, "Error at execvp(): ", errno);
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    _exit(255);
}

// Prepares arguments, environment and terminal before the fork, so that the child has little left
// to do.
int eSpawn(lua_State* L) {
    Conversation* c = check(L);
    int nargs = lua_gettop(L);
    const char* program = luaL_checkstring(L, 2);
    if (c->spawned) {
        convLog(c, "already spawned!");
        lua_pushnil(L);
        lua_pushstring(L, "already spawned!");
        lua_pushinteger(L, 0);
        return 3;
    }
    // Set before the first step that can fail: a failed spawn also uses up the conversation.
    c->spawned = true;
    convLog(c, "Spawning '%s'...", program);

    QvChild::Options options;
    // The options are read only when the argument table is passed too; self is argument 1.
    if (nargs == 4) {
        int pushed = QvChild::readOptions(L, 4, options);
        if (pushed) return pushed;
    }
    std::vector<std::string> args{program};
    if (nargs >= 3 && lua_istable(L, 3)) {
        size_t n = lua_rawlen(L, 3);
        for (size_t i = 1; i <= n; ++i) {
            lua_rawgeti(L, 3, int(i));
            const char* s = lua_tostring(L, -1);
            // Numbers are converted and other non-strings skipped: {"-l", 5, true} gives the
            // program name, "-l" and "5".
            if (s) args.emplace_back(s);
            lua_pop(L, 1);
        }
    }
    // These point into the strings of args, which must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> env = QvChild::environment(options);

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master == -1) {
        int err = errno;
        return fail(L, c, "Error at posix_openpt(): " + errorText(err), err);
    }
    if (grantpt(master) != 0) {
        int err = errno;
        ::close(master);
        return fail(L, c, "Error at grantpt(): " + errorText(err), err);
    }
    if (unlockpt(master) != 0) {
        int err = errno;
        ::close(master);
        return fail(L, c, "Error at unlockpt(): " + errorText(err), err);
    }
    char name[128];
    // On failure the empty name makes the open below fail, which is handled there.
    if (ptsname_r(master, name, sizeof name) != 0) name[0] = '\0';
    convLog(c, "PTS name: %s", name);
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave == -1) {
        int err = errno;
        ::close(master);
        return fail(L, c, "Error at open(): " + errorText(err), err);
    }
    // From here on the userdata owns the descriptor and __gc closes it, hence the reset to -1
    // where a failed fork closes it by hand.
    c->master = master;
    // The conversation log stays open in the child for its exec failure.
    QvChild::inheritSwitch(options);
    std::vector<int> keep;
    if (c->log && c->logFile) keep.push_back(fileno(c->logFile));
    pid_t pid = QvChild::fork();
    if (pid == -1) {
        int err = errno;
        ::close(slave);
        ::close(master);
        c->master = -1;
        return fail(L, c, "Error at fork(): " + errorText(err), err);
    }
    if (pid == 0) runChild(c, slave, program, argv.data(), options, env.data(), keep);
    ::close(slave);
    // With the parent's copy of the slave side closed, the master can report the end once the
    // program's copies are gone.
    c->pid = pid;
    lua_pushboolean(L, 1);
    return 1;
}

// The stack index stays valid during expect because runActions leaves the stack balanced after
// each successful action.
struct Pattern {
    std::string text;
    RegEx regex;
    int action;  // stack index of the action function
};

// Ends the conversation: the buffer goes, the program is stopped and reaped
// and the terminal closed.
void finish(Conversation* c) {
    free(c->buffer);
    // converse checks this null and the -1 below after its actions, to notice that a nested expect
    // has ended the conversation.
    c->buffer = nullptr;
    c->fill = 0;
    reapChild(c);
    if (c->master != -1) ::close(c->master);
    c->master = -1;
}

// How one pass of expect ended.
struct Outcome {
    // Timeout is also the result when an action ended the conversation. For LuaError, converse
    // leaves the error value on the Lua stack.
    enum Kind { Timeout, Error, LuaError } kind = Timeout;
    std::string text;  // Error: the message; LuaError: the Lua error raised
    int err = 0;
};

// Runs the matching actions of one pass. False when an action failed; its
// error value is then on the stack.
bool runActions(lua_State* L, Conversation* c, std::vector<Pattern>& patterns, size_t& furthest) {
    // Every matching pattern runs, in table order and at most once per pass, not just the first.
    for (Pattern& p : patterns) {
        RegEx::Matches m = p.regex.matchGet(c->buffer, c->fill, 0);
        if (!m) continue;
        // A copy, since the call consumes it. An entry without an action fails in the call like an
        // error raised by an action.
        lua_pushvalue(L, p.action);
        lua_createtable(L, int(m.size()), 0);
        for (unsigned long i = 0; i < m.size(); ++i) {
            std::string group = m[i];
            lua_pushlstring(L, group.data(), group.size());
            lua_rawseti(L, -2, int(i + 1));
            auto [start, end] = m.get(i);
            // Takes the largest end over all groups and patterns, so one trim covers every match;
            // a group that took no part is left out.
            if (start != ~size_t(0) && end > furthest) furthest = end;
        }
        // Protected: a Lua error must not jump over the C++ objects here.
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) return false;
    }
    return true;
}

Outcome converse(lua_State* L, Conversation* c, std::vector<Pattern>& patterns, int timeout) {
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole conversation: neither output nor a match extends it. Zero or less
    // times out without reading.
    const auto deadline = Clock::now() + std::chrono::seconds(timeout);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int ready = 0;
        if (left > 0) {
            // poll: the terminal's descriptor may be above 1023.
            pollfd pfd{c->master, POLLIN, 0};
            // Capped at 2^30 milliseconds, about 12 days, to fit poll's int.
            ready = poll(&pfd, 1, int(std::min<long long>(left, 1 << 30)));
            if (ready == -1) {
                if (errno == EINTR) continue;
                int err = errno;
                convLog(c, "Error at poll(): %s", strerror(err));
                return {Outcome::Error, strerror(err), err};
            }
        }
        if (ready == 0) {
            convLog(c, "Timeout");
            convLog(c, "expect() done");
            return {};
        }
        if (!c->buffer) {
            c->buffer = static_cast<char*>(malloc(kBufferSize));
            if (!c->buffer) {
                int err = errno;
                convLog(c, "Error at malloc(): %s", strerror(err));
                return {Outcome::Error, strerror(err), err};
            }
            c->size = kBufferSize;
            c->fill = 0;
        }
        // With 3900 of 4096 bytes filled only 196 are free: keep is 3584, the oldest 316 bytes go
        // and the read gets 512.
        if (c->size - c->fill < kMinFree) {
            size_t keep = c->size - kMinFree;
            size_t drop = c->fill - keep;
            memmove(c->buffer, c->buffer + drop, keep);
            c->fill = keep;
            c->dropped += drop;
        }
        ssize_t got = read(c->master, c->buffer + c->fill, c->size - c->fill);
        if (got == -1) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // The usual end: the program has gone and the terminal reports EIO.
            int err = errno;
            convLog(c, "Error while reading from master PTY: %s", strerror(err));
            return {Outcome::Error, strerror(err), err};
        }
        if (got == 0) {
            convLog(c, "Hangup?");
            continue;
        }
        // Logged before fill moves, because the new bytes start at the old fill.
        convLog(c, "READ[%i]: '%.*s'", int(got), int(got), c->buffer + c->fill);
        c->fill += size_t(got);
        c->total += uint64_t(got);

        // The patterns see the whole window, so a prompt split over two reads still matches.
        size_t furthest = 0;
        if (!runActions(L, c, patterns, furthest)) {
            Outcome o{Outcome::LuaError, {}, 0};
            return o;
        }
        // An action that ended this conversation itself leaves nothing to do.
        if (!c->buffer || c->master == -1) return {};
        // For "login: " matched up to its colon, furthest is 6: five bytes go and ": " stays.
        // Without a match everything stays for the next pass.
        if (furthest > 1) {
            // The last matched byte stays at the start.
            size_t drop = std::min(furthest - 1, c->fill);
            memmove(c->buffer, c->buffer + drop, c->fill - drop);
            c->fill -= drop;
            c->dropped += drop;
        }
    }
}

// Compiles the patterns; the error text when one does not compile.
std::optional<std::string> compile(lua_State* L, Conversation* c, std::vector<Pattern>& patterns) {
    size_t n = lua_rawlen(L, 2);
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, 2, int(i));
        lua_getfield(L, -1, "match");
        const char* text = lua_tostring(L, -1);
        // Copied before the pop, after which Lua may free the text.
        std::string pattern = text ? text : "";
        lua_pop(L, 1);
        lua_getfield(L, -1, "action");
        lua_remove(L, -2);  // the action stays on the stack for the whole call
        // Three arguments lie below, so the first action sits at index 4, the second at 5.
        int action = lua_gettop(L);
        convLog(c, "Pattern: '%s'", pattern.c_str());
        try {
            patterns.push_back({pattern, RegEx(pattern, 0), action});
        } catch (const std::exception& e) {
            convLog(c, "Error while compiling regular expression '%s': %s", pattern.c_str(), e.what());
            return "Error in regular expression '" + pattern + "': " + e.what();
        }
    }
    return std::nullopt;
}

int eExpect(lua_State* L) {
    Conversation* c = check(L);
    luaL_checktype(L, 2, LUA_TTABLE);
    int timeout = int(luaL_checkinteger(L, 3));
    // Fixes the stack height that the action indexes build on.
    lua_settop(L, 3);
    // Nothing spawned yet, a failed spawn, or a conversation already ended.
    if (c->master == -1) {
        lua_pushnil(L);
        lua_pushstring(L, strerror(EBADF));
        lua_pushinteger(L, EBADF);
        return 3;
    }
    // Lua errors are raised only after the C++ objects below are gone.
    std::string luaError;
    // A flag of its own, since an action's error leaves luaError empty.
    bool raise = false;
    int results = 0;
    {
        std::vector<Pattern> patterns;
        if (auto error = compile(L, c, patterns)) {
            luaError = *error;
            raise = true;
        } else {
            convLog(c, "expecting data... timeout=%i", timeout);
            Outcome o = converse(L, c, patterns, timeout);
            if (o.kind == Outcome::LuaError) {
                // finish is not called here: program, terminal and window stay, so a script that
                // catches the error can call expect again.
                raise = true;
            } else {
                finish(c);
                // A time-out returns no values at all; a read error, including the program's
                // normal end, returns three.
                if (o.kind == Outcome::Error) {
                    lua_pushnil(L);
                    lua_pushstring(L, o.text.c_str());
                    lua_pushinteger(L, o.err);
                    results = 3;
                }
            }
        }
    }
    if (raise) {
        // The registration's guard raises it, once this frame has ended.
        if (!luaError.empty()) throw std::runtime_error(luaError);
        // An action's error passes on as it was raised.
        return lua_error(L);
    }
    return results;
}

int eSend(lua_State* L) {
    Conversation* c = check(L);
    const char* text = luaL_checkstring(L, 2);
    convLog(c, "Sending: '%s'", text);
    // A short pause lets the program switch its terminal after the prompt.
    struct timespec pause = {0, 10 * 1000 * 1000}, rest;
    while (nanosleep(&pause, &rest) == -1 && errno == EINTR) pause = rest;
    if (c->master != -1) {
        // Sends the text up to its first zero byte and adds nothing, so the script must supply the
        // line end.
        [[maybe_unused]] ssize_t n = write(c->master, text, strlen(text));
    }
    return 0;
}

int eGc(lua_State* L) {
    Conversation* c = check(L);
    convLog(c, "Garbage collection");
    // Before the log file is closed, because stopping the program still writes log lines. This can
    // block the collector for seconds.
    if (c->pid > 0) reapChild(c);
    if (c->logFile) fclose(c->logFile);
    c->logFile = nullptr;
    free(c->logText);
    // Released fields are reset because a script can also call __gc by name, through __index.
    c->logText = nullptr;
    free(c->buffer);
    c->buffer = nullptr;
    if (c->master != -1) ::close(c->master);
    c->master = -1;
    return 0;
}

}  // namespace

void qv_expect_open(lua_State* L) {
    static const luaL_Reg methods[] = {
        {"__gc", eGc},       {"log", eLog},   {"logfile", eLogfile}, {"spawn", eSpawn},
        {"expect", eExpect}, {"send", eSend}, {nullptr, nullptr},
    };
    luaL_newmetatable(L, kMeta);
    // The metatable serves as its own __index, so methods are found on the userdata.
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    // The throw in eExpect relies on the guard that this registration puts around each method.
    qvLuaSetFunctions(L, methods);
    lua_pop(L, 1);
    static const luaL_Reg functions[] = {{"new", eNew}, {nullptr, nullptr}};
    qvLuaOpenLib(L, "QV.expect", functions);
}
