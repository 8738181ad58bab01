#include "common/process/QvChild.h"

#include "Util/Daemon.h"
#include "Util/EventLoop.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <lua.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

// getpwnam_r/getgrnam_r with a buffer that grows; 0 or the error number
// (ENOENT for a name that does not exist).
template <class Entry, class Fn>
int lookup(Fn fn, const char* name, Entry& entry, std::vector<char>& buf) {
    buf.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        int rc = fn(name, &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() <= 65535) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == EINTR) continue;
        if (rc != 0) return rc;
        return found ? 0 : ENOENT;
    }
}

int fail(lua_State* L, const char* message, int err) {
    lua_pushnil(L);
    lua_pushstring(L, message);
    lua_pushinteger(L, err);
    return 3;
}

// The key of the pair lua_next left on the stack, as text; false for a key
// that is neither a text nor a number. A number key is read from a copy:
// converting the key itself would break the traversal.
bool optionKey(lua_State* L, std::string& key) {
    int kt = lua_type(L, -2);
    if (kt != LUA_TSTRING && kt != LUA_TNUMBER) return false;
    lua_pushvalue(L, -2);
    key = lua_tostring(L, -1);
    lua_pop(L, 1);
    return true;
}

// The ids named by the value on top of the stack: 0, or the lookup's error
// number (ENOENT for a name that does not exist or a value that is none).
int groupOption(lua_State* L, gid_t& gid) {
    const char* name = lua_tostring(L, -1);
    struct group gr;
    std::vector<char> buf;
    int err = name ? lookup<struct group>(getgrnam_r, name, gr, buf) : ENOENT;
    if (!err) gid = gr.gr_gid;
    return err;
}

int userOption(lua_State* L, uid_t& uid, gid_t& primary) {
    const char* name = lua_tostring(L, -1);
    struct passwd pw;
    std::vector<char> buf;
    int err = name ? lookup<struct passwd>(getpwnam_r, name, pw, buf) : ENOENT;
    if (!err) {
        uid = pw.pw_uid;
        primary = pw.pw_gid;
    }
    return err;
}

// The "env" table on top of the stack: its text and number values, all or
// none (one value of another type drops them all). A value that is no table
// changes nothing.
void envOption(lua_State* L, QvChild::Options& options) {
    if (!lua_istable(L, -1)) return;
    std::vector<std::string> entries;
    bool valid = true;
    int t = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, t)) {
        int vt = lua_type(L, -1);
        if (vt == LUA_TSTRING || vt == LUA_TNUMBER) {
            size_t len;
            // A copy: converting the value in place is harmless, only keys
            // matter to lua_next.
            const char* s = lua_tolstring(L, -1, &len);
            entries.emplace_back(s, strnlen(s, len));
        } else {
            valid = false;
        }
        lua_pop(L, 1);
    }
    if (valid) {
        options.haveEnv = true;
        options.env = std::move(entries);
    } else {
        options.haveEnv = false;
        options.env.clear();
    }
}

}  // namespace

int QvChild::readOptions(lua_State* L, int index, Options& options) {
    index = lua_absindex(L, index);
    if (!lua_istable(L, index)) {
        lua_pushnil(L);
        lua_pushstring(L, "Second parameter is not a table");
        return 2;
    }
    bool haveGroup = false;
    gid_t group = 0;
    gid_t primary = 0;
    std::string userName;
    lua_pushnil(L);
    while (lua_next(L, index)) {
        std::string key;
        if (!optionKey(L, key)) {
            // Keys that are neither texts nor numbers are skipped.
            lua_pop(L, 1);
            continue;
        }
        if (key == "group") {
            if (int err = groupOption(L, group)) {
                lua_pop(L, 2);
                return fail(L, "Cannot get group id", err == ENOENT ? 0 : err);
            }
            haveGroup = true;
        } else if (key == "user") {
            uid_t uid = 0;
            if (int err = userOption(L, uid, primary)) {
                lua_pop(L, 2);
                return fail(L, "Cannot get user and group id", err == ENOENT ? 0 : err);
            }
            options.haveUser = true;
            options.uid = uid;
            userName = lua_tostring(L, -1);
        } else if (key == "env") {
            envOption(L, options);
        } else {
            lua_pop(L, 2);
            lua_pushnil(L);
            lua_pushstring(L, "Unknown parameter");
            return 2;
        }
        lua_pop(L, 1);
    }
    // The command runs with the user's own primary group unless a group was
    // given, never with a group number made from the uid.
    if (options.haveUser) {
        options.gid = haveGroup ? group : primary;
        options.groups = Daemon::accountGroups(options.uid, options.gid, userName);
    }
    return 0;
}

std::vector<char*> QvChild::environment(const Options& options) {
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e) env.push_back(*e);
    if (options.haveEnv)
        for (const auto& entry : options.env) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    return env;
}

namespace {
std::atomic<void (*)()> forkLock{nullptr};
std::atomic<void (*)()> forkUnlock{nullptr};
}  // namespace

void QvChild::setForkLock(void (*lock)(), void (*unlock)()) noexcept {
    forkUnlock.store(unlock, std::memory_order_release);
    forkLock.store(lock, std::memory_order_release);
}

pid_t QvChild::fork(int* pidfd) {
    return forkChild(pidfd, false);
}

pid_t QvChild::forkChild(int* pidfd, bool hold) {
    auto reaping = EventLoop::lockReaping();
    void (*lock)() = forkLock.load(std::memory_order_acquire);
    void (*unlock)() = forkUnlock.load(std::memory_order_acquire);
    if (lock) lock();
    pid_t pid = ::fork();
    int err = errno;
    if (lock) unlock();
    if (pid > 0) {
        EventLoop::registerIgnorePid(pid);
        if (hold) EventLoop::holdPid(pid);
        if (pidfd) *pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    }
    errno = err;
    return pid;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_CHILD_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_CHILD_SANITIZED 1
#endif

pid_t QvChild::spawn(int (*fn)(void*), void* arg, size_t stackSize, int* pidfd) {
#ifdef QV_CHILD_SANITIZED
    // The sanitizers' runtimes do not follow a child that shares their
    // memory: a plain fork there, with the same child code.
    (void)stackSize;
    pid_t pid = forkChild(pidfd, true);
    if (pid == 0) _exit(fn(arg));
    return pid;
#else
    std::vector<char> stack(stackSize);
    // No handler of this process may run in the child before it has reset
    // them: it would run on the child's stack against shared memory.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t pid;
    int err;
    {
        auto reaping = EventLoop::lockReaping();
        auto top = reinterpret_cast<uintptr_t>(stack.data() + stack.size()) & ~uintptr_t(63);
        pid = clone(fn, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
        err = errno;
        if (pid > 0) {
            EventLoop::registerIgnorePid(pid);
            EventLoop::holdPid(pid);
            if (pidfd) *pidfd = int(syscall(SYS_pidfd_open, pid, 0));
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return pid;
#endif
}

bool QvChild::switchUser(const Options& options) noexcept {
    if (!options.haveUser) return true;
    return becomeUser(options.uid, options.gid, options.groups.data(), options.groups.size());
}

bool QvChild::becomeUser(uid_t uid, gid_t gid) noexcept {
    return becomeUser(uid, gid, &gid, 1);
}

bool QvChild::becomeUser(uid_t uid, gid_t gid, const gid_t* groups, size_t count) noexcept {
    // A child that leads its own session already (one on a terminal of its
    // own) keeps it; any other failure leaves it in its caller's session, and
    // it must not run.
    if (getsid(0) != getpid() && setsid() == -1) return false;
    // Every id and the groups, for good: the child of a switched thread
    // still has root as its real id.
    return Daemon::makePermanent(uid, gid, groups, count) == Daemon::PermanentDone;
}

void QvChild::inheritSwitch(Options& options) {
    if (options.haveUser) return;
    if (auto ids = Daemon::switchedIds()) {
        options.haveUser = true;
        options.uid = ids->first;
        options.gid = ids->second;
        options.groups = Daemon::switchedGroups();
    }
}

void QvChild::closeDescriptors(const std::vector<int>& keep) noexcept {
    Daemon::closeFds(3, keep);
}

void QvChild::resetSignals() noexcept {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

QvChild::State QvChild::reap(pid_t pid, bool block, int& status, bool* error, std::string* lost) {
    if (error) *error = false;
    for (;;) {
        pid_t rc = waitpid(pid, &status, block ? 0 : WNOHANG);
        if (rc == pid) {
            EventLoop::releaseIgnorePid(pid);
            return State::Ended;
        }
        if (rc == 0) return State::Running;
        if (errno == EINTR) continue;
        if (errno != ECHILD) {
            if (error) *error = true;
            return State::Gone;
        }
        // The loop reaped it first and kept the status for us.
        std::pair<bool, int> kept{false, 0};
        try {
            kept = EventLoop::getIgnoredStatus(pid);
        } catch (const std::out_of_range& e) {
            if (lost) *lost = e.what();
        }
        EventLoop::releaseIgnorePid(pid);
        if (!kept.first) return State::Gone;
        status = kept.second;
        return State::Ended;
    }
}

bool QvChild::dupTo(int fd, int target) noexcept {
    if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
    while (dup2(fd, target) == -1)
        if (errno != EINTR) return false;
    return true;
}

void QvChild::writeError(std::initializer_list<const char*> parts, int err) noexcept {
    for (const char* p : parts) {
        [[maybe_unused]] ssize_t n = write(2, p, strlen(p));
    }
    const char* text = strerrordesc_np(err);
    if (!text) text = "Unknown error";
    [[maybe_unused]] ssize_t n = write(2, text, strlen(text));
    n = write(2, "\n", 1);
}
