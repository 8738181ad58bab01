/*
 * Gives Lua scripts the QV.sys table: host and kernel names, account lookups, and a signal sent to
 * the process named in a PID file. User and group queries share one retry loop around the
 * reentrant libc calls, and its buffer size is a process-wide atomic that later lookups reuse.
 * Failures differ in shape: lookups and uname give nil, message and errno, a missing account gives
 * false, the PID path gives false and a message, and the host name query returns nothing.
 * Arguments are checked before a C++ object is built, because a Lua error may skip destructors.
 */
#include "common/lua/modules/QvSys.h"

#include "common/host/HostInfo.h"

#include "common/lua/QvLuaLog.h"
#include "common/lua/QvLuaModules.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <lua.hpp>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One buffer size for every lookup of the process: it grows once for the
// entry that needs it and stays.
std::atomic<size_t> g_bufferSize{0};
// Growth stops here; an entry that still does not fit is reported to Lua as ERANGE.
constexpr size_t kMaxBuffer = 65536;

// The first lookup sets the size for users and groups alike, from sysconf or 1024 when that gives
// no answer. If two threads start together, the exchange lets one win and the final load makes
// both use the winner's value.
size_t startSize(int sysconfName) {
    size_t size = g_bufferSize.load();
    if (size) return size;
    long suggested = sysconf(sysconfName);
    size = suggested > 0 ? size_t(suggested) : 1024;
    size_t expected = 0;
    g_bufferSize.compare_exchange_strong(expected, size);
    return g_bufferSize.load();
}

// 0 with *found set (null: no such entry), or the lookup's error number.
template <class Entry, class Fn>
int lookup(Fn fn, int sysconfName, const char* name, Entry& entry, std::vector<char>& buf, Entry** found) {
    for (;;) {
        size_t size = startSize(sysconfName);
        buf.resize(size);
        int rc = fn(name, &entry, buf.data(), buf.size(), found);
        if (rc == EINTR) continue;
        if (rc == ERANGE && size <= 65535) {
            // From 1024 this goes to 2048, 4096 and so on up to 65536. The exchange succeeds only
            // while the shared size is still the one that proved too small; if another thread has
            // raised it already, the next turn takes that value instead.
            size_t bigger = std::min(size * 2, kMaxBuffer);
            g_bufferSize.compare_exchange_strong(size, bigger);
            continue;
        }
        return rc;
    }
}

// Takes the error as an argument because the reentrant lookups return it; errno is not consulted.
int lookupFailure(lua_State* L, const char* what, int err) {
    qv_log_message(7, "%s: %s", what, strerror(err));
    lua_pushnil(L);
    lua_pushstring(L, strerror(err));
    lua_pushinteger(L, err);
    return 3;
}

enum class UserField { Exists, Home, Shell, Id };

int userQuery(lua_State* L, UserField field, const char* what) {
    const char* name = luaL_checkstring(L, 1);
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf;
    int err = lookup(getpwnam_r, _SC_GETPW_R_SIZE_MAX, name, pw, buf, &found);
    if (err) return lookupFailure(L, what, err);
    if (!found) {
        lua_pushboolean(L, 0);
        return 1;
    }
    // Home and shell point into buf, so it must live until lua_pushstring has made Lua's own copy.
    switch (field) {
        // Both answer with the uid. Root's 0 still counts as true in a Lua condition, so only
        // false or nil reads as no match.
        case UserField::Exists:
        case UserField::Id:
            lua_pushinteger(L, lua_Integer(pw.pw_uid));
            break;
        case UserField::Home:
            lua_pushstring(L, pw.pw_dir);
            break;
        case UserField::Shell:
            lua_pushstring(L, pw.pw_shell);
            break;
    }
    return 1;
}

int userExists(lua_State* L) {
    return userQuery(L, UserField::Exists, "QV.sys.user_exists");
}
int userGetHome(lua_State* L) {
    return userQuery(L, UserField::Home, "QV.sys.user_getHome");
}
int userGetShell(lua_State* L) {
    return userQuery(L, UserField::Shell, "QV.sys.user_getShell");
}
int userGetId(lua_State* L) {
    return userQuery(L, UserField::Id, "QV.sys.user_getId");
}

int groupExists(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    struct group gr;
    struct group* found = nullptr;
    std::vector<char> buf;
    int err = lookup(getgrnam_r, _SC_GETGR_R_SIZE_MAX, name, gr, buf, &found);
    // The log names the user function, as it always has.
    if (err) return lookupFailure(L, "QV.sys.user_exists", err);
    if (!found) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushinteger(L, lua_Integer(gr.gr_gid));
    return 1;
}

// The field is a template argument typed as an array as long as sysname, so a member of another
// length would not compile.
template <char (utsname::*Field)[sizeof(utsname::sysname)]>
int unamePart(lua_State* L) {
    struct utsname u;
    if (uname(&u) != 0) {
        // Saved first, since logging may change errno.
        int err = errno;
        qv_log_message(7, "QV.sys.name: %s", strerror(err));
        lua_pushnil(L);
        lua_pushstring(L, strerror(err));
        lua_pushinteger(L, err);
        return 3;
    }
    lua_pushstring(L, u.*Field);
    return 1;
}

int getFqdn(lua_State* L) {
    hostinfo_handle* h = hostinfo_new();
    if (!h) return 0;
    char* name = hostinfo_fqdn(h);
    // The name has its own release call and is still used after the handle is gone.
    hostinfo_free(h);
    if (!name) return 0;
    lua_pushstring(L, name);
    hostinfo_free_string(name);
    return 1;
}

int killFailure(lua_State* L, const char* message) {
    lua_pushboolean(L, 0);
    lua_pushstring(L, message);
    return 2;
}

// The PID file is closed by hand, not by UniqueFd: this is a Lua C function,
// and a Lua error longjmps past destructors; nothing raises one while it is
// open.
int killPid(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    int sig = int(luaL_checkinteger(L, 2));
    // A PID file may lie where a customer can put a FIFO or hold a lease.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        qv_log_message(3, "QV.sys.kill_pid: can't open '%s': %s", path, strerror(errno));
        return killFailure(L, "Can't open PID file");
    }
    char buf[16] = {};
    ssize_t n;
    do {
        // Fifteen bytes leave room for the terminator in buf.
        n = read(fd, buf, 15);
    } while (n == -1 && errno == EINTR);
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (n == -1) {
        qv_log_message(3, "QV.sys.kill_pid: error while reading from '%s': %s", path, strerror(err));
        return killFailure(L, "Can't read from PID file");
    }
    // INT_MAX, 2147483647, has ten digits. Blanks and the newline count too: "1234567\n" is eight
    // bytes and passes.
    if (n > 10) {
        qv_log_message(3, "QV.sys.kill_pid: error while reading from '%s': data too large", path);
        return killFailure(L, "Data too large");
    }
    buf[n] = '\0';
    const char* p = buf;
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    unsigned long value = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + unsigned(*p - '0');
        ++p;
    }
    // Text after a blank is ignored, so " 42\n" gives 42 while "42x" is refused. Zero and signed
    // numbers are refused because kill() takes zero and negative values as groups of processes.
    // The upper bound keeps the cast to pid_t positive.
    bool valid = p != digits && (*p == '\0' || isspace(static_cast<unsigned char>(*p))) && value > 0 &&
                 value <= (unsigned long)INT_MAX;
    if (!valid) {
        qv_log_message(3, "QV.sys.kill_pid: invalid PID '%s'", buf);
        return killFailure(L, "Invalid PID");
    }
    if (kill(pid_t(value), sig) != 0) {
        qv_log_message(3, "QV.sys.kill_pid: kill(%lu) failed: '%s'", value, strerror(errno));
        return killFailure(L, "kill() failed");
    }
    lua_pushboolean(L, 1);
    return 1;
}

}  // namespace

void qv_sys_open(lua_State* L) {
    static const luaL_Reg functions[] = {
        {"get_fqdn", getFqdn},
        {"get_name", unamePart<&utsname::sysname>},
        {"get_node", unamePart<&utsname::nodename>},
        {"get_release", unamePart<&utsname::release>},
        {"get_version", unamePart<&utsname::version>},
        {"get_machine", unamePart<&utsname::machine>},
        {"user_exists", userExists},
        {"user_getHome", userGetHome},
        {"user_getShell", userGetShell},
        {"user_getId", userGetId},
        {"group_exists", groupExists},
        {"kill_pid", killPid},
        {nullptr, nullptr},
    };
    qvLuaOpenLib(L, "QV.sys", functions);
}
