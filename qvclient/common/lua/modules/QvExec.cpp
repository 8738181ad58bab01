#include "common/lua/modules/QvExec.h"

#include "common/lua/QvLuaLog.h"
#include "common/lua/QvLuaModules.h"
#include "common/process/QvChild.h"

#include "Util/BoundedOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// Per stream: the first and the last bytes of a command's output are kept,
// the rest is read and dropped, so no command can fill the agent's memory.
constexpr size_t kHeadBytes = 4 << 20;
constexpr size_t kTailBytes = 1 << 20;

// Seconds a command may run before its process group is killed.
std::atomic<int> g_timeLimit{3600};

// Descriptors are closed by hand here, not by UniqueFd: a Lua error longjmps
// past destructors, so every pipe is closed before anything may raise one,
// and the child closes the parent's ends itself between fork and exec.
// Both pipe ends, closed when the object goes.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
    void closeEnd(int i) {
        if (fd[i] != -1) ::close(fd[i]);
        fd[i] = -1;
    }
};

int failure(lua_State* L, const char* message, int err) {
    lua_pushnil(L);
    lua_pushstring(L, message);
    lua_pushinteger(L, err);
    return 3;
}

[[noreturn]] void runChild(const char* command, Pipe& out, Pipe& err, const QvChild::Options& options,
                           char** env) {
    ::close(out.fd[0]);
    ::close(err.fd[0]);
    int null = open("/dev/null", O_RDONLY);
    if (null != -1 && null != 0) {
        dup2(null, 0);
        ::close(null);
    }
    if (!QvChild::dupTo(out.fd[1], 1)) {
        int e = errno;
        QvChild::dupTo(err.fd[1], 2);
        QvChild::writeError({"dup2(stdout) failed: "}, e);
        _exit(71);
    }
    if (!QvChild::dupTo(err.fd[1], 2)) {
        // Descriptor 2 is not the error pipe here; write to the pipe itself.
        int e = errno;
        dup2(err.fd[1], 2);
        QvChild::writeError({"dup2(stderr) failed: "}, e);
        _exit(71);
    }
    // A group of its own, so that the time limit ends whatever it started
    // (a command run as a customer gets a session of its own below; a group
    // leader could not start one).
    if (!options.haveUser) setpgid(0, 0);
    if (!QvChild::switchUser(options)) _exit(71);
    QvChild::closeDescriptors();
    QvChild::resetSignals();
    const char* argv[] = {"/bin/sh", "-c", command, nullptr};
    execve("/bin/sh", const_cast<char**>(argv), env);
    // No logging here: another thread of the parent may have held the log's
    // lock at the fork. The text reaches the parent as error output.
    QvChild::writeError({"QV.exec(", command, ") failed: "}, errno);
    _exit(1);
}

// Reads both pipes until both are at end of file or the time limit has
// passed (true then: the caller kills the group); poll, so that descriptor
// numbers above 1023 work, and both at once, so neither can fill up and stop
// the command.
bool drain(const char* command, int outFd, int errFd, BoundedOutput& out, BoundedOutput& err) {
    struct Stream {
        int fd;
        BoundedOutput* into;
        const char* name;
    } streams[2] = {{outFd, &out, "STDOUT"}, {errFd, &err, "STDERR"}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(g_timeLimit.load());
    char buf[4096];
    for (;;) {
        pollfd fds[2];
        Stream* which[2];
        nfds_t n = 0;
        for (auto& s : streams) {
            if (s.fd == -1) continue;
            fds[n] = {s.fd, POLLIN, 0};
            which[n++] = &s;
        }
        if (n == 0) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        int rc = poll(fds, n, int(std::min<long long>(left.count(), 60000)));
        if (rc == -1) {
            if (errno == EINTR) continue;
            qv_log_message(0, "QV.exec(%s): poll() failed: %s", command, strerror(errno));
            return false;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                which[i]->into->append(buf, size_t(got));
            } else if (got == 0) {
                which[i]->fd = -1;
            } else if (errno != EINTR && errno != EAGAIN) {
                qv_log_message(0, "QV.exec(%s): read(%s) failed: %s", command, which[i]->name,
                               strerror(errno));
                which[i]->fd = -1;
            }
        }
    }
}

// The kept text, with a marker line where bytes were dropped; a warning says
// how much was cut.
void pushOutput(lua_State* L, const char* command, const char* name, const BoundedOutput& s) {
    if (s.empty()) {
        lua_pushnil(L);
        return;
    }
    if (s.truncated())
        qv_log_message(4, "QV.exec(%s): %s cut, %zu of %zu bytes dropped", command, name, s.dropped(),
                       s.total());
    std::string text = s.text();
    lua_pushlstring(L, text.data(), text.size());
}

int qv_exec(lua_State* L) {
    std::string command = luaL_checkstring(L, 1);
    QvChild::Options options;
    if (lua_gettop(L) == 2) {
        int pushed = QvChild::readOptions(L, 2, options);
        if (pushed) return pushed;
    }
    QvChild::inheritSwitch(options);
    std::vector<char*> env = QvChild::environment(options);

    Pipe out, err;
    if (!out.open()) return failure(L, "Can't create read pipe", errno);
    if (!err.open()) return failure(L, "Can't create error pipe", errno);

    pid_t pid = QvChild::fork();
    if (pid == -1) return failure(L, "fork() failed", errno);
    if (pid == 0) runChild(command.c_str(), out, err, options, env.data());

    out.closeEnd(1);
    err.closeEnd(1);
    BoundedOutput output(kHeadBytes, kTailBytes), errors(kHeadBytes, kTailBytes);
    if (drain(command.c_str(), out.fd[0], err.fd[0], output, errors)) {
        qv_log_message(4, "QV.exec(%s): still running after %i seconds, killing it", command.c_str(),
                       g_timeLimit.load());
        // The child leads its group until it is reaped, so the id is still its.
        kill(-pid, SIGKILL);
    }
    // A helper that left the group may still hold a pipe: not waited for.
    out.closeEnd(0);
    err.closeEnd(0);
    if (!output.empty()) {
        std::string text = output.text();
        qv_log_message(7, "QV.exec(%s): program output: %.*s", command.c_str(), int(text.size()),
                       text.data());
    }
    if (!errors.empty()) {
        std::string text = errors.text();
        qv_log_message(6, "QV.exec(%s): error output: %.*s", command.c_str(), int(text.size()), text.data());
    }

    int status = 0;
    bool waitError = false;
    std::string lost;
    QvChild::State state = QvChild::reap(pid, true, status, &waitError, &lost);
    if (!lost.empty())
        qv_log_message(3, "Failed to get status for QV.exec(%s) via ignored PID handler: %s", command.c_str(),
                       lost.c_str());
    if (waitError) {
        qv_log_message(3, "QV.exec(%s): wait() failed: %s", command.c_str(), strerror(errno));
        lua_pushnil(L);
        lua_pushstring(L, "wait() failed");
        lua_pushinteger(L, -1);
        return 3;
    }
    int code = 0;
    if (state == QvChild::State::Ended) {
        if (WIFSIGNALED(status)) {
            qv_log_message(6, "QV.exec(%s): terminated by signal %i", command.c_str(), WTERMSIG(status));
            code = -1;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            code = WEXITSTATUS(status);
            qv_log_message(6, "QV.exec(%s): exited with return code %i", command.c_str(), code);
        }
    }
    lua_pushinteger(L, code);
    pushOutput(L, command.c_str(), "standard output", output);
    pushOutput(L, command.c_str(), "error output", errors);
    return 3;
}

}  // namespace

void qv_exec_set_time_limit(int seconds) {
    g_timeLimit = seconds;
}

void qv_exec_open(lua_State* L) {
    lua_getglobal(L, "QV");
    qvLuaPushFunction(L, qv_exec);
    lua_setfield(L, -2, "exec");
    lua_pop(L, 1);
}
