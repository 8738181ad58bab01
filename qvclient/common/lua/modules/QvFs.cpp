#include "common/lua/modules/QvFs.h"

#include "Util/UniqueFd.h"
#include "common/host/AccountLookup.h"
#include "common/host/Quota.h"
#include "common/lua/QvLuaLog.h"
#include "common/lua/QvLuaModules.h"
#include "common/process/CustomerFile.h"
#include "common/process/UserSwitchLock.h"

#include "Util/Daemon.h"
#include "Util/Log.h"

#include <openssl/rand.h>
#include <lua.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The Lua entry points read their arguments first (argument errors longjmp
// out of the function), then call helpers that hold the C++ objects and
// return plain results, and push those last.

namespace {

constexpr int kInfo = Log::INFO;
constexpr int kMaxLinks = 40;

std::atomic<size_t> lookupSize{AccountLookup::initialSize()};

struct DefaultGroups {
    std::mutex lock;
    std::map<std::string, std::string> map;
};

DefaultGroups& defaultGroups() {
    static DefaultGroups groups;
    return groups;
}

int pushError(lua_State* L, int err) {
    lua_pushnil(L);
    lua_pushstring(L, strerror(err));
    lua_pushinteger(L, err);
    return 3;
}

int pushTrueOrError(lua_State* L, int err) {
    if (err) return pushError(L, err);
    lua_pushboolean(L, 1);
    return 1;
}

// --- Symbolic links ---------------------------------------------------------

// Only root can add, remove or rename entries of this directory.
bool rootOnly(int dirfd) {
    struct stat st;
    if (fstat(dirfd, &st) != 0) return false;
    if (st.st_uid != 0) return false;
    if (st.st_mode & S_IWOTH) return false;
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return false;
    return true;
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Opens path relative to dirfd (absolute paths from "/") as an O_PATH
// descriptor, following a symbolic link only inside a directory that only
// root can change. -1 with errno on failure.
int openSafely(int dirfd, const std::string& path, int* linksLeft) {
    UniqueFd cur;
    if (path.compare(0, 1, "/") == 0)
        cur = UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    else if (dirfd == AT_FDCWD)
        cur = UniqueFd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    else
        cur = UniqueFd(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!cur.valid()) return -1;
    std::vector<std::string> parts = components(path);
    if (parts.empty()) return cur.release();
    for (size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        UniqueFd next(openat(cur.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return -1;
        struct stat st;
        if (fstat(next.get(), &st) != 0) return -1;
        if (S_ISLNK(st.st_mode)) {
            if (--*linksLeft < 0 || !rootOnly(cur.get())) {
                errno = ELOOP;
                return -1;
            }
            char target[PATH_MAX];
            ssize_t n = readlinkat(cur.get(), parts[i].c_str(), target, sizeof target - 1);
            if (n < 0) return -1;
            target[n] = 0;
            next = UniqueFd(openSafely(cur.get(), target, linksLeft));
            if (!next.valid()) return -1;
            if (fstat(next.get(), &st) != 0) return -1;
        }
        if (!last && !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        cur = std::move(next);
    }
    return cur.release();
}

// chmod through the descriptor of a non-link object, which the kernel
// offers only through /proc for O_PATH descriptors.
int chmodFd(int fd, mode_t mode) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return chmod(proc, mode);
}

// A regular file named by path below dirfd, walked as openSafely walks it,
// opened with flags and without blocking on the way: a FIFO or a device a
// customer put there (or links to) is refused, not waited on or read for
// ever. -1 with errno: EISDIR for a directory, EINVAL for anything else
// that is not a regular file.
int openRegular(int dirfd, const std::string& path, int flags) {
    int links = kMaxLinks;
    UniqueFd at(openSafely(dirfd, path, &links));
    if (!at.valid()) return -1;
    struct stat st;
    if (fstat(at.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", at.get());
    UniqueFd fd(open(proc, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat again;
    if (!fd.valid() || fstat(fd.get(), &again) != 0) return -1;
    if (again.st_dev != st.st_dev || again.st_ino != st.st_ino || !S_ISREG(again.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

// The directory that holds a path's last component, walked as openSafely
// walks it, and that component: the *at calls on them cannot be led
// elsewhere by a link a customer puts in the path.
struct Parent {
    UniqueFd dir;
    std::string name;
};

// 0 or the error number: ENOENT for an empty path, EINVAL for one without a
// last name ("/", "a/..").
int openParent(const std::string& path, Parent& out) {
    if (path.empty()) return ENOENT;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    out.name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (out.name.empty() || out.name == "." || out.name == ".." || out.name == "/") return EINVAL;
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    int links = kMaxLinks;
    out.dir = UniqueFd(openSafely(AT_FDCWD, dir, &links));
    if (!out.dir.valid()) return errno;
    struct stat st;
    if (fstat(out.dir.get(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// --- Users, groups and modes --------------------------------------------------

// Octal digits after optional white space; at least one.
bool parseMode(const char* s, mode_t* mode) {
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    if (*s < '0' || *s > '7') return false;
    unsigned long v = 0;
    for (; *s >= '0' && *s <= '7'; ++s)
        if (v < 0xffffff) v = v * 8 + static_cast<unsigned>(*s - '0');
    *mode = static_cast<mode_t>(v);
    return true;
}

struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// What lookupOwner() reports for a name no account or group has.
constexpr int kUnknownUser = -1;
constexpr int kUnknownGroup = -2;

// 0, kUnknownUser, kUnknownGroup or the lookup's error number; logs as
// setperm does.
int lookupOwner(const char* path, const char* user, const char* group, Owner* owner) {
    bool found;
    int after;
    gid_t primary;
    int r = AccountLookup::user(lookupSize, user, &found, &owner->uid, &primary, &after);
    if (r == 0 && !found) {
        qv_log_message(kInfo, "QV.fs.setperm: unknown user '%s'", user);
        return kUnknownUser;
    }
    if (r == 0) {
        r = AccountLookup::group(lookupSize, group, &found, &owner->gid, &after);
        if (r == 0 && !found) {
            qv_log_message(kInfo, "QV.fs.setperm: unknown group '%s'", group);
            return kUnknownGroup;
        }
    }
    if (r != 0) qv_log_message(kInfo, "QV.fs.setperm(%s): %s", path, strerror(r));
    return r;
}

// An unknown name says so (the lookup leaves errno 0, whose text would be
// "Success"), with ENOENT as its number.
int pushLookupError(lua_State* L, int err, const char* user, const char* group) {
    if (err != kUnknownUser && err != kUnknownGroup) return pushError(L, err);
    lua_pushnil(L);
    if (err == kUnknownUser)
        lua_pushfstring(L, "unknown user '%s'", user);
    else
        lua_pushfstring(L, "unknown group '%s'", group);
    lua_pushinteger(L, ENOENT);
    return 3;
}

int setpermAt(const char* path, mode_t mode, const Owner& owner) {
    // An empty path would name the working directory.
    if (*path == '\0') return ENOENT;
    int links = kMaxLinks;
    UniqueFd fd(openSafely(AT_FDCWD, path, &links));
    int err = 0;
    if (!fd.valid() || chmodFd(fd.get(), mode) != 0 ||
        fchownat(fd.get(), "", owner.uid, owner.gid, AT_EMPTY_PATH) != 0)
        err = errno;
    if (err) qv_log_message(kInfo, "QV.fs.setperm(%s): %s", path, strerror(err));
    return err;
}

// Whether the opened directory holds nothing but "." and "..".
bool emptyDirectory(int fd) {
    alignas(8) char buf[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
            at += entry->d_reclen;
        }
    }
}

// Root's directory for an owner who may not write the parent (a group's
// shared directory, another account's): made by root through the parent's
// descriptor and handed over only when the directory opened without a link
// is root's and empty, so a directory swapped in between is never given away.
// The descriptor, or -1 with errno.
int makeDirectoryAsRoot(int dirFd, const std::string& name, mode_t mode, const Owner& owner) {
    if (::mkdirat(dirFd, name.c_str(), 0700) != 0) return -1;
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return -1;
    if (st.st_uid != 0 || !emptyDirectory(fd.get())) {
        errno = EPERM;
        return -1;
    }
    if (::fchown(fd.get(), owner.uid, owner.gid) != 0 || ::fchmod(fd.get(), mode) != 0) return -1;
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

int mkdirRec(const std::string& path, mode_t mode, const Owner& owner) {
    if (path.empty()) return ENOENT;
    bool absolute = path.compare(0, 1, "/") == 0;
    UniqueFd dir(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno;
    for (const std::string& part : components(path)) {
        // Made as the owner where someone else could exchange it in between,
        // and handed over only when the opened directory is the one made:
        // a directory of root's swapped in is refused, never given away.
        UniqueFd made(CustomerFile::makeDirectory(dir.get(), part, owner.uid, owner.gid, owner.gid, mode));
        if (!made.valid() && errno == EACCES && geteuid() == 0)
            made = UniqueFd(makeDirectoryAsRoot(dir.get(), part, mode, owner));
        if (made.valid()) {
            dir = std::move(made);
            continue;
        }
        int created = errno;
        if (created != EEXIST) return created;
        int links = kMaxLinks;
        UniqueFd existing(openSafely(dir.get(), part, &links));
        struct stat st;
        if (!existing.valid() || fstat(existing.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return created;
        dir = std::move(existing);
    }
    return 0;
}

// --- Copy and move ------------------------------------------------------------

int writeAll(int fd, const char* p, size_t n, off_t at) {
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        at += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Copies [from, to) of in to the same place in out. 0 or the error number.
int copyRange(int in, int out, off_t from, off_t to, std::vector<char>& buf) {
    while (from < to) {
        size_t want = static_cast<size_t>(std::min<off_t>(to - from, static_cast<off_t>(buf.size())));
        ssize_t n = pread(in, buf.data(), want, from);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;  // the file shrank meanwhile
        if (int err = writeAll(out, buf.data(), static_cast<size_t>(n), from)) return err;
        from += n;
    }
    return 0;
}

// The data of in (size bytes as its fstat said) into the empty file out,
// holes left as holes: a customer's sparse file of a terabyte holds a few
// blocks, and its copy must not hold more. 0 or the error number.
int copySparse(int in, int out, off_t size) {
    std::vector<char> buf(32768);
    off_t at = 0;
    while (at < size) {
        off_t data = lseek(in, at, SEEK_DATA);
        off_t hole = size;
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole up to the end
            if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
            // No hole reporting here: all of it as data.
            data = at;
        } else {
            hole = std::min(lseek(in, data, SEEK_HOLE), size);
            if (hole < 0) hole = size;
        }
        if (int err = copyRange(in, out, data, hole, buf)) return err;
        at = hole;
    }
    // A hole at the end, or the whole file.
    return ftruncate(out, size) == 0 ? 0 : errno;
}

// Writes the copy of a customer's file as that customer: the blocks count
// against their quota and never come from the file system's root reserve.
// A thread already switched stays as it is. 0 or the error number (EPERM
// when the switch cannot be made: the copy is not written as root instead).
int copyAsOwner(int in, int out, const struct stat& st) {
    if (st.st_uid == 0 || Daemon::switchedIds()) return copySparse(in, out, st.st_size);
    try {
        UserSwitchLock owner(st.st_uid, st.st_gid);
        owner.lock();
        return copySparse(in, out, st.st_size);
    } catch (const std::exception& e) {
        qv_log_message(kInfo, "QV.fs: cannot write as %i/%i: %s", static_cast<int>(st.st_uid),
                       static_cast<int>(st.st_gid), e.what());
        return EPERM;
    }
}

unsigned tempNumber() {
    unsigned char b[2] = {0, 0};
    RAND_bytes(b, sizeof b);
    return ((b[0] << 8) | b[1]) % 32767;
}

int copyFile(const char* from, const char* to) {
    Parent dst;
    if (int err = openParent(to, dst)) return err;
    char tmpName[NAME_MAX + 1];
    snprintf(tmpName, sizeof tmpName, "%s.tmp%i%i", dst.name.c_str(), static_cast<int>(getpid()),
             static_cast<int>(tempNumber()));
    if (*from == '\0') return ENOENT;
    UniqueFd in(openRegular(AT_FDCWD, from, O_RDONLY));
    if (!in.valid()) return errno;
    struct stat st;
    if (fstat(in.get(), &st) != 0) return errno;
    UniqueFd out(openat(dst.dir.get(), tmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return errno;
    // The owner first, so that the data is the owner's as it is written.
    // Through the descriptor: the new file is ours, whatever happens to the
    // name. Failures of the owner, mode and times leave the copy usable, so
    // they are not fatal.
    (void)fchown(out.get(), st.st_uid, st.st_gid);
    int err = copyAsOwner(in.get(), out.get(), st);
    if (!err) {
        struct timespec times[2] = {{st.st_atim.tv_sec, 0}, {st.st_mtim.tv_sec, 0}};
        (void)futimens(out.get(), times);
        (void)fchmod(out.get(), st.st_mode & 07777);
        if (out.reset() != 0) err = errno;
    }
    if (!err && renameat(dst.dir.get(), tmpName, dst.dir.get(), dst.name.c_str()) != 0) err = errno;
    if (err) unlinkat(dst.dir.get(), tmpName, 0);
    return err;
}

int moveAcross(Parent& src, Parent& dst) {
    struct stat st;
    // not for us: the rename's error stands
    if (fstatat(src.dir.get(), src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    UniqueFd in(openRegular(src.dir.get(), src.name, O_RDONLY));
    if (!in.valid()) return errno;
    if (fstat(in.get(), &st) != 0) return errno;
    std::string tmp;
    UniqueFd out(CustomerFile::createUnique(dst.dir.get(), ".move_", tmp));
    if (!out.valid()) return errno;
    if (fchown(out.get(), st.st_uid, st.st_gid) != 0)
        qv_log_message(kInfo, "QV.fs.rename: fchown(%i/%i): '%s'", static_cast<int>(st.st_uid),
                       static_cast<int>(st.st_gid), strerror(errno));
    int err = copyAsOwner(in.get(), out.get(), st);
    // After the data: a write by the owner drops set-id bits.
    if (!err && fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
    if (!err) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        (void)futimens(out.get(), times);
        if (fsync(out.get()) != 0) err = errno;
    }
    if (!err && out.reset() != 0) err = errno;
    if (!err && renameat(dst.dir.get(), tmp.c_str(), dst.dir.get(), dst.name.c_str()) != 0) err = errno;
    if (err) {
        unlinkat(dst.dir.get(), tmp.c_str(), 0);
        return err;
    }
    unlinkat(src.dir.get(), src.name.c_str(), 0);
    return 0;
}

// --- INI files ----------------------------------------------------------------

bool isBlank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// 0 with the pairs, or an error text.
const char* parseIni(const char* path, std::vector<std::pair<std::string, std::string>>& out) {
    if (*path == '\0') return strerror(ENOENT);
    UniqueFd fd(openRegular(AT_FDCWD, path, O_RDONLY));
    if (!fd.valid()) return strerror(errno);
    char buf[4096];
    size_t have = 0;
    int lineNo = 0;
    bool eof = false;
    auto line = [&](char* s, size_t n) {
        ++lineNo;
        while (n > 0 && isBlank(s[n - 1])) --n;
        size_t b = 0;
        while (b < n && isBlank(s[b])) ++b;
        if (b == n || s[b] == ';') return;
        char* eq = static_cast<char*>(memchr(s + b, '=', n - b));
        if (!eq) {
            qv_log_message(kInfo, "QV.fs.parse_ini(%s): error in line %i (missing '=')", path, lineNo);
            return;
        }
        size_t keyEnd = static_cast<size_t>(eq - s);
        while (keyEnd > b && isBlank(s[keyEnd - 1])) --keyEnd;
        size_t v = static_cast<size_t>(eq - s) + 1;
        while (v < n && isBlank(s[v])) ++v;
        out.emplace_back(std::string(s + b, keyEnd - b), std::string(s + v, n - v));
    };
    while (!eof) {
        if (have == sizeof buf) return "input line too long";
        ssize_t n = read(fd.get(), buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return strerror(errno);
        if (n == 0) eof = true;
        have += static_cast<size_t>(n);
        size_t start = 0;
        for (;;) {
            char* nl = static_cast<char*>(memchr(buf + start, '\n', have - start));
            if (!nl) break;
            line(buf + start, static_cast<size_t>(nl - (buf + start)));
            start = static_cast<size_t>(nl - buf) + 1;
        }
        if (eof && start < have) {
            line(buf + start, have - start);
            start = have;
        }
        memmove(buf, buf + start, have - start);
        have -= start;
    }
    return nullptr;
}

// --- Lua functions --------------------------------------------------------------

std::string baseName(const std::string& p) {
    if (p.empty()) return ".";
    size_t end = p.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t start = p.rfind('/', end);
    return p.substr(start == std::string::npos ? 0 : start + 1,
                    end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string dirName(const std::string& p) {
    size_t end = p.find_last_not_of('/');
    if (end == std::string::npos) return p.empty() ? "." : "/";
    size_t slash = p.rfind('/', end);
    if (slash == std::string::npos) return ".";
    size_t keep = p.find_last_not_of('/', slash);
    return keep == std::string::npos ? "/" : p.substr(0, keep + 1);
}

int luaBasename(lua_State* L) {
    const char* p = luaL_checkstring(L, 1);
    std::string r = baseName(p);
    lua_pushlstring(L, r.data(), r.size());
    return 1;
}

int luaDirname(lua_State* L) {
    const char* p = luaL_checkstring(L, 1);
    std::string r = dirName(p);
    lua_pushlstring(L, r.data(), r.size());
    return 1;
}

int luaCopy(lua_State* L) {
    const char* from = luaL_checkstring(L, 1);
    const char* to = luaL_checkstring(L, 2);
    return pushTrueOrError(L, copyFile(from, to));
}

// Entries of the directory at path other than "." and "..", walked as
// openSafely walks it. 0 or the error number.
int countEntries(const char* path, long* count) {
    if (*path == '\0') return ENOENT;
    int links = kMaxLinks;
    UniqueFd at(openSafely(AT_FDCWD, path, &links));
    if (!at.valid()) return errno;
    int fd = openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        return err;
    }
    long n = 0;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e) break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    }
    int err = errno;
    closedir(d);
    *count = n;
    return err;
}

int luaFilecount(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    long n = 0;
    if (int err = countEntries(path, &n)) return pushError(L, err);
    lua_pushinteger(L, n);
    return 1;
}

int luaGlob(lua_State* L) {
    const char* pattern = luaL_checkstring(L, 1);
    glob_t g;
    memset(&g, 0, sizeof g);
    int r = glob(pattern, 0, nullptr, &g);
    if (r != 0 && r != GLOB_NOMATCH) {
        globfree(&g);
        lua_pushnil(L);
        lua_pushstring(L, "glob() failed");
        lua_pushinteger(L, r);
        return 3;
    }
    lua_createtable(L, r == 0 ? static_cast<int>(g.gl_pathc) : 0, 0);
    for (size_t i = 0; r == 0 && i < g.gl_pathc; ++i) {
        lua_pushstring(L, g.gl_pathv[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    globfree(&g);
    return 1;
}

template <bool follow, mode_t type>
int luaIsType(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    struct stat st;
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return pushError(L, errno);
    lua_pushboolean(L, (st.st_mode & S_IFMT) == type);
    return 1;
}

// mkdirat or unlinkat(AT_REMOVEDIR) on the last component, below a parent
// walked without following a customer's links.
int makeOrRemoveDir(const char* path, bool make) {
    Parent at;
    if (int err = openParent(path, at)) return err;
    int r = make ? mkdirat(at.dir.get(), at.name.c_str(), 0777)
                 : unlinkat(at.dir.get(), at.name.c_str(), AT_REMOVEDIR);
    return r == 0 ? 0 : errno;
}

int luaMkdir(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    return pushTrueOrError(L, makeOrRemoveDir(path, true));
}

const char* kBadMode = "Not a valid file mode (must be octal number string)";

int pushBadMode(lua_State* L) {
    lua_pushnil(L);
    lua_pushstring(L, kBadMode);
    lua_pushinteger(L, -1);
    return 3;
}

int luaMkdirRec(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    mode_t mode = 0755;
    Owner owner;
    if (lua_gettop(L) > 1) {
        const char* modeText = luaL_checkstring(L, 2);
        const char* user = luaL_checkstring(L, 3);
        const char* group = luaL_checkstring(L, 4);
        if (!parseMode(modeText, &mode)) return pushBadMode(L);
        int err = lookupOwner(path, user, group, &owner);
        if (err) return pushLookupError(L, err, user, group);
    }
    return pushTrueOrError(L, mkdirRec(path, mode, owner));
}

int luaParseIni(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    std::vector<std::pair<std::string, std::string>> pairs;
    if (const char* err = parseIni(path, pairs)) {
        lua_pushnil(L);
        lua_pushstring(L, err);
        return 2;
    }
    lua_newtable(L);
    for (auto& [key, value] : pairs) {
        lua_pushlstring(L, key.data(), key.size());
        lua_pushlstring(L, value.data(), value.size());
        lua_rawset(L, -3);
    }
    return 1;
}

// Both parents walked without following a customer's links, then one
// renameat, or a copy across file systems.
int renamePaths(const char* from, const char* to) {
    Parent src, dst;
    if (int err = openParent(from, src)) return err;
    if (int err = openParent(to, dst)) return err;
    if (renameat(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str()) == 0) return 0;
    int err = errno;
    if (err == EXDEV) {
        int moved = moveAcross(src, dst);
        if (moved != -1) return moved;
    }
    return err;
}

int luaRename(lua_State* L) {
    const char* from = luaL_checkstring(L, 1);
    const char* to = luaL_checkstring(L, 2);
    return pushTrueOrError(L, renamePaths(from, to));
}

int luaRmdir(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    return pushTrueOrError(L, makeOrRemoveDir(path, false));
}

int luaSetperm(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    const char* modeText = luaL_checkstring(L, 2);
    const char* user = luaL_checkstring(L, 3);
    const char* group = luaL_checkstring(L, 4);
    mode_t mode;
    if (!parseMode(modeText, &mode)) return pushBadMode(L);
    Owner owner;
    int err = lookupOwner(path, user, group, &owner);
    if (err) return pushLookupError(L, err, user, group);
    return pushTrueOrError(L, setpermAt(path, mode, owner));
}

template <int kind>
int luaSetQuota(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    const char* path = luaL_checkstring(L, 2);
    lua_Integer kb = luaL_checkinteger(L, 3);
    luaL_argcheck(L, kb >= 0, 3, "negative size");
    const char* err = nullptr;
    if (quota_set(kind, name, path, static_cast<uint64_t>(kb), &err) != 0) {
        lua_pushnil(L);
        lua_pushstring(L, err);
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

template <int kind>
int luaGetQuota(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    const char* path = luaL_checkstring(L, 2);
    quota_info q;
    const char* err = nullptr;
    if (quota_get(kind, name, path, &q, &err) != 0) {
        lua_pushnil(L);
        lua_pushstring(L, err);
        return 2;
    }
    lua_createtable(L, 0, 6);
    const std::pair<const char*, uint64_t> fields[] = {{"kb_hard", q.kb_hard}, {"kb_soft", q.kb_soft},
                                                       {"kb_used", q.kb_used}, {"n_hard", q.n_hard},
                                                       {"n_soft", q.n_soft},   {"n_used", q.n_used}};
    for (auto& [key, value] : fields) {
        lua_pushnumber(L, static_cast<lua_Number>(value));
        lua_setfield(L, -2, key);
    }
    return 1;
}

std::optional<std::string> findDefaultGroup(const char* key, size_t len) {
    DefaultGroups& g = defaultGroups();
    std::lock_guard<std::mutex> lk(g.lock);
    auto it = g.map.find(std::string(key, len));
    if (it == g.map.end()) return std::nullopt;
    return it->second;
}

void storeDefaultGroup(const char* key, size_t keyLen, const char* value, size_t valueLen) {
    DefaultGroups& g = defaultGroups();
    std::lock_guard<std::mutex> lk(g.lock);
    g.map.insert_or_assign(std::string(key, keyLen), std::string(value, valueLen));
}

int luaGetDefaultGroup(lua_State* L) {
    size_t len;
    const char* key = luaL_checklstring(L, 1, &len);
    std::optional<std::string> value = findDefaultGroup(key, len);
    if (!value) return 0;
    lua_pushlstring(L, value->data(), value->size());
    return 1;
}

int luaSetDefaultGroup(lua_State* L) {
    size_t keyLen, valueLen;
    const char* key = luaL_checklstring(L, 1, &keyLen);
    const char* value = luaL_checklstring(L, 2, &valueLen);
    storeDefaultGroup(key, keyLen, value, valueLen);
    return 0;
}

int luaMkdtemp(lua_State* L) {
    const char* templ = luaL_checkstring(L, 1);
    std::string path(templ);
    if (!mkdtemp(path.data())) {
        int err = errno;
        lua_pushboolean(L, 0);
        lua_pushfstring(L, "Failed to create temporary directory '%s': %s", templ, strerror(err));
        return 2;
    }
    lua_pushboolean(L, 1);
    lua_pushlstring(L, path.data(), path.size());
    return 2;
}

const luaL_Reg functions[] = {
    {"basename", luaBasename},
    {"copy", luaCopy},
    {"dirname", luaDirname},
    {"filecount", luaFilecount},
    {"glob", luaGlob},
    {"is_dir", luaIsType<true, S_IFDIR>},
    {"is_file", luaIsType<true, S_IFREG>},
    {"is_symlink", luaIsType<false, S_IFLNK>},
    {"mkdir", luaMkdir},
    {"mkdir_rec", luaMkdirRec},
    {"parse_ini", luaParseIni},
    {"rename", luaRename},
    {"rmdir", luaRmdir},
    {"setperm", luaSetperm},
    {"setUserQuota", luaSetQuota<QUOTA_KIND_USER>},
    {"setGroupQuota", luaSetQuota<QUOTA_KIND_GROUP>},
    {"getUserQuota", luaGetQuota<QUOTA_KIND_USER>},
    {"getGroupQuota", luaGetQuota<QUOTA_KIND_GROUP>},
    {"getDefaultGroup", luaGetDefaultGroup},
    {"setDefaultGroup", luaSetDefaultGroup},
    {"mkdtemp", luaMkdtemp},
    {nullptr, nullptr},
};

}  // namespace

void qv_fs_open(lua_State* L) {
    qvLuaOpenLib(L, "QV.fs", functions);
}

int qv_fs_open_no_user_links(const std::string& path) {
    int links = kMaxLinks;
    return openSafely(AT_FDCWD, path, &links);
}
