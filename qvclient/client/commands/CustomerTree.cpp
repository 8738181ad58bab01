#include "client/commands/CustomerTree.h"

#include "Util/FileUtil.h"
#include "common/process/CustomerFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

// The directory of a descriptor for reading its entries; takes fd.
DirPtr openEntries(UniqueFd&& fd) {
    DirPtr dir(::fdopendir(fd.get()), &::closedir);
    if (dir) fd.release();
    return dir;
}

// Calls each(name) for every entry but "." and ".."; 0 or the first
// non-zero result, or readdir's errno.
template <class Each>
int forEachEntry(DIR* dir, Each each) {
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) return errno;
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (const int err = each(name)) return err;
    }
}

// An open made with O_NONBLOCK (so a FIFO or a lease holder fails it at
// once, EWOULDBLOCK for a lease) made blocking again unless flags asked for
// O_NONBLOCK. fd or -1 with errno; takes fd.
int ctBlockingAgain(int fd, int flags) {
    if (fd < 0 || (flags & O_NONBLOCK)) return fd;
    UniqueFd owned(fd);
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return -1;
    return owned.release();
}

std::string procPath(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return path;
}

int copyFile(int fromDir, const std::string& from, int toDir, const std::string& to) {
    const UniqueFd in(CustomerFile::open(fromDir, from, O_RDONLY));
    if (!in.valid()) return errno;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return errno;
    UniqueFd out(::openat(toDir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return errno;
    if (const int err = CustomerFile::copyContents(in.get(), out.get(), st.st_size)) return err;
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) return errno;
    return out.reset() == 0 ? 0 : errno;
}

int copyEntry(int fromDir, const std::string& from, int toDir, const std::string& to, bool recursive,
              int depth, mode_t* kind) {
    struct stat st {};
    if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(fromDir, from.c_str(), target, sizeof target);
        if (n < 0) return errno;
        if (size_t(n) >= sizeof target) return ENAMETOOLONG;
        target[n] = '\0';
        return ::symlinkat(target, toDir, to.c_str()) == 0 ? 0 : errno;
    }
    if (S_ISREG(st.st_mode)) return copyFile(fromDir, from, toDir, to);
    if (!S_ISDIR(st.st_mode)) {
        if (kind) *kind = st.st_mode & S_IFMT;
        return EINVAL;
    }
    if (!recursive) return 0;
    if (depth >= CustomerTree::maxDepth) return ELOOP;
    UniqueFd in(
        ::openat(fromDir, from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return errno;
    // Private until its contents are in.
    if (::mkdirat(toDir, to.c_str(), 0700) != 0) return errno;
    const UniqueFd out(::openat(toDir, to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid()) return errno;
    DirPtr entries = openEntries(std::move(in));
    if (!entries) return errno;
    const int fd = ::dirfd(entries.get());
    if (const int err = forEachEntry(entries.get(), [&](const std::string& name) {
            return copyEntry(fd, name, out.get(), name, true, depth + 1, kind);
        }))
        return err;
    return ::fchmod(out.get(), st.st_mode & 0777) == 0 ? 0 : errno;
}

// Subdirectories taken from one read of a directory before going down into
// them: the directory is read again after each batch, so many
// subdirectories cost few reads, and a level holds at most this many names.
constexpr size_t kCtBatch = 1024;
// Reads of one directory beyond one per batch of subdirectories removed
// from it: removing while reading may skip entries, and a customer adding
// entries as fast cannot keep the thread here (the directory's removal
// then fails).
constexpr size_t kCtPasses = 8;

struct CtLevel {
    dev_t dev;
    ino_t ino;
    std::string name;  // in the level above
    std::vector<std::string> pending;
    size_t passes = 0;
    size_t removed = 0;  // subdirectories
};

bool ctSameFile(const struct stat& st, const CtLevel& level) {
    return st.st_dev == level.dev && st.st_ino == level.ino;
}

DirPtr ctOpenLevel(int dir, const char* name, struct stat& st) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return DirPtr(nullptr, &::closedir);
    return openEntries(std::move(fd));
}

// One read of the level's directory: everything but directories goes,
// subdirectories are noted (up to the batch). 0 or the errno.
int ctRemovePass(DIR* dir, CtLevel& level, bool& found) {
    const int fd = ::dirfd(dir);
    found = false;
    return forEachEntry(dir, [&](const std::string& name) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
        found = true;
        if (S_ISDIR(st.st_mode)) {
            if (level.pending.size() < kCtBatch) level.pending.push_back(name);
            return 0;
        }
        return ::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    });
}

// Removes the directory name in top with everything below it, as deep as
// it goes: one directory is open at a time, and the way back up goes
// through ".." checked against the device and inode recorded on the way
// down, so a directory moved meanwhile ends the removal (ESTALE) instead of
// leading it elsewhere. 0 or the first failure's errno.
int ctRemoveTree(int top, const std::string& name) {
    std::vector<CtLevel> path;
    struct stat st {};
    DirPtr cur = ctOpenLevel(top, name.c_str(), st);
    if (!cur) return errno;
    path.push_back(CtLevel{st.st_dev, st.st_ino, name, {}, 0, 0});
    for (;;) {
        CtLevel& level = path.back();
        if (level.pending.empty() && level.passes++ < kCtPasses + level.removed / kCtBatch) {
            bool found = false;
            if (const int err = ctRemovePass(cur.get(), level, found)) return err;
            ::rewinddir(cur.get());
            if (level.pending.empty() && found) continue;
        }
        if (!level.pending.empty()) {
            const std::string down = std::move(level.pending.back());
            level.pending.pop_back();
            DirPtr child = ctOpenLevel(::dirfd(cur.get()), down.c_str(), st);
            if (!child) {
                if (errno == ENOENT) continue;
                return errno;
            }
            path.push_back(CtLevel{st.st_dev, st.st_ino, down, {}, 0, 0});
            cur = std::move(child);
            continue;
        }
        // Empty (or refilled too often): it goes from the level above.
        const CtLevel done = std::move(path.back());
        path.pop_back();
        if (path.empty()) {
            cur.reset();
            return ::unlinkat(top, done.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
        }
        DirPtr up = ctOpenLevel(::dirfd(cur.get()), "..", st);
        if (!up) return errno;
        if (!ctSameFile(st, path.back())) return ESTALE;
        cur = std::move(up);
        // The name may have gone to another directory meanwhile.
        if (::fstatat(::dirfd(cur.get()), done.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        if (!ctSameFile(st, done)) return ESTALE;
        if (::unlinkat(::dirfd(cur.get()), done.name.c_str(), AT_REMOVEDIR) != 0) return errno;
        ++path.back().removed;
    }
}

// The components of a path, empty ones and "." dropped.
std::vector<std::string> ctComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        start = slash + 1;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
    }
    return parts;
}

std::string ctJoin(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

// Links one walk follows at most, as the kernel does.
constexpr int kCtMaxLinks = 40;

}  // namespace

CustomerTree::CustomerTree(const std::string& base) : _path(base) {
    _base = UniqueFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!_base.valid()) {
        _error = errno;
        return;
    }
    // The names under which an absolute link may point into the base: as
    // the panel gave it and as the kernel resolved it.
    for (const std::string& name : {base, FileUtil::openedPath(_base.get())}) {
        const auto parts = ctComponents(name);
        if (!name.empty() && name[0] == '/' &&
            std::find(_prefixes.begin(), _prefixes.end(), parts) == _prefixes.end())
            _prefixes.push_back(parts);
    }
}

std::optional<std::vector<std::string>> CustomerTree::beneath(const std::string& target) const {
    const auto parts = ctComponents(target);
    for (const auto& prefix : _prefixes)
        if (parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin()))
            return std::vector<std::string>(parts.begin() + long(prefix.size()), parts.end());
    return std::nullopt;
}

int CustomerTree::walkOnce(const std::string& rel, bool followLast, std::string& out) const {
    // Resolved so far: plain directories beneath the base, no link among
    // them. A link's target replaces it in what is left to walk; an
    // absolute one starts again at the base when it names a place beneath
    // it, and ".." never climbs above the base.
    std::vector<std::string> resolved;
    std::vector<std::string> todo = ctComponents(rel);
    std::reverse(todo.begin(), todo.end());
    int links = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == "..") {
            if (resolved.empty()) return EXDEV;
            resolved.pop_back();
            continue;
        }
        if (todo.empty() && !followLast) {
            resolved.push_back(part);
            break;
        }
        const UniqueFd dir(resolved.empty() ? ::fcntl(_base.get(), F_DUPFD_CLOEXEC, 0)
                                            : FileUtil::openBeneath(_base.get(), ctJoin(resolved),
                                                                    O_PATH | O_DIRECTORY | O_NOFOLLOW));
        // Every name in resolved was seen as a directory: one that is no
        // longer one was swapped meanwhile, and is walked again.
        if (!dir.valid()) return errno == ELOOP || errno == ENOTDIR ? EAGAIN : errno;
        struct stat st {};
        if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return errno;
            // Missing: the final open tells (it may be created).
            resolved.push_back(part);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISDIR(st.st_mode) && !todo.empty()) return ENOTDIR;
            resolved.push_back(part);
            continue;
        }
        if (++links > kCtMaxLinks) return ELOOP;
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(dir.get(), part.c_str(), target, sizeof target);
        if (n < 0) return errno == EINVAL ? EAGAIN : errno;  // no link any more
        if (size_t(n) >= sizeof target) return ENAMETOOLONG;
        const std::string text(target, size_t(n));
        std::vector<std::string> next = ctComponents(text);
        if (!text.empty() && text[0] == '/') {
            auto inside = beneath(text);
            if (!inside) return EXDEV;
            next = std::move(*inside);
            resolved.clear();
        }
        todo.insert(todo.end(), next.rbegin(), next.rend());
    }
    out = ctJoin(resolved);
    return 0;
}

int CustomerTree::openStepwise(const std::string& rel, bool followLast,
                               const std::function<void(int)>& seen) const {
    // dirs: the directories reached below the base, each already seen; a
    // name is only ever looked up in the last of them (or the base).
    std::vector<UniqueFd> dirs;
    seen(_base.get());
    std::vector<std::string> todo = ctComponents(rel);
    std::reverse(todo.begin(), todo.end());
    int links = 0;
    UniqueFd last;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == "..") {
            if (dirs.empty()) {
                errno = EXDEV;
                return -1;
            }
            dirs.pop_back();
            continue;
        }
        const int at = dirs.empty() ? _base.get() : dirs.back().get();
        UniqueFd next(::openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return -1;
        // A mount's root is reached without asking its file system anything.
        seen(next.get());
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return -1;
        if (S_ISLNK(st.st_mode) && (followLast || !todo.empty())) {
            if (++links > kCtMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
            if (n < 0) return -1;
            if (size_t(n) >= sizeof target) {
                errno = ENAMETOOLONG;
                return -1;
            }
            const std::string text(target, size_t(n));
            std::vector<std::string> more = ctComponents(text);
            if (!text.empty() && text[0] == '/') {
                auto inside = beneath(text);
                if (!inside) {
                    errno = EXDEV;
                    return -1;
                }
                more = std::move(*inside);
                dirs.clear();
            }
            todo.insert(todo.end(), more.rbegin(), more.rend());
            continue;
        }
        if (todo.empty()) {
            last = std::move(next);
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        dirs.push_back(std::move(next));
    }
    if (last.valid()) return last.release();
    if (dirs.empty()) return ::fcntl(_base.get(), F_DUPFD_CLOEXEC, 0);
    return dirs.back().release();
}

std::optional<std::string> CustomerTree::normal(const std::string& rel) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t slash = rel.find('/', start);
        if (slash == std::string::npos) slash = rel.size();
        const std::string part = rel.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

int CustomerTree::walk(const std::string& rel, bool followLast, std::string& out) const {
    // Links swapped for directories (or back) while it walks: a few fresh
    // walks, then it counts as leading outside.
    for (int attempt = 0; attempt < 8; ++attempt)
        if (const int err = walkOnce(rel, followLast, out); err != EAGAIN) return err;
    return EXDEV;
}

int CustomerTree::open(const std::string& rel, int flags, mode_t mode) const {
    // The base itself without a lookup in it: one the customer may read but
    // not search is still theirs to list.
    if (rel.empty()) return reopen(_base.get(), flags);
    const int fd = openResolved(rel, flags, mode);
    if (fd >= 0 || errno != EXDEV) return fd;
    // An absolute link (or a "..", in a link) on the way, which the kernel's
    // confined walk refuses: followed by hand while it stays beneath the
    // base. The plain path it comes to is opened confined again, so a link
    // swapped in meanwhile still cannot lead outside.
    std::string plain;
    if (const int err = walk(rel, !(flags & O_NOFOLLOW), plain)) {
        errno = err;
        return -1;
    }
    if (plain.empty()) return reopen(_base.get(), flags);
    return openResolved(plain, flags, mode);
}

int CustomerTree::openResolved(const std::string& rel, int flags, mode_t mode) const {
    if (flags & O_PATH) return FileUtil::openBeneath(_base.get(), rel, flags, mode);
    return ctBlockingAgain(FileUtil::openBeneath(_base.get(), rel, flags | O_NONBLOCK, mode), flags);
}

int CustomerTree::entry(const std::string& rel, Entry& out) const {
    std::string parent, name;
    if (rel.empty()) {
        // The base itself, in the directory above it.
        std::string base = _path;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        const size_t slash = base.rfind('/');
        if (slash == std::string::npos || slash + 1 == base.size()) return EINVAL;
        out.parent = UniqueFd(
            ::open(slash == 0 ? "/" : base.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        out.name = base.substr(slash + 1);
        return out.parent.valid() ? 0 : errno;
    }
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) parent = rel.substr(0, slash);
    out.name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
    out.parent = UniqueFd(open(parent, O_PATH | O_DIRECTORY));
    return out.parent.valid() ? 0 : errno;
}

int CustomerTree::copy(int fromDir, const std::string& from, int toDir, const std::string& to, bool recursive,
                       mode_t* kind) {
    return copyEntry(fromDir, from, toDir, to, recursive, 0, kind);
}

int CustomerTree::remove(int dir, const std::string& name, bool recursive) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
    if (recursive) return ctRemoveTree(dir, name);
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool CustomerTree::within(int dirFd, const struct stat& dir) const {
    struct stat base {};
    if (::fstat(_base.get(), &base) != 0) return false;
    UniqueFd cur(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    for (struct stat st{}; cur.valid() && ::fstat(cur.get(), &st) == 0;) {
        if (st.st_dev == dir.st_dev && st.st_ino == dir.st_ino) return true;
        // Nothing above the base can lie inside it.
        if (st.st_dev == base.st_dev && st.st_ino == base.st_ino) return false;
        UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!up.valid() || ::fstat(up.get(), &above) != 0) return false;
        if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return false;  // the root
        cur = std::move(up);
    }
    return false;
}

int CustomerTree::reopen(int pathFd, int flags) {
    // Through /proc: the same file, checked against the caller's rights now.
    if (flags & O_PATH) return ::open(procPath(pathFd).c_str(), flags | O_CLOEXEC);
    return ctBlockingAgain(::open(procPath(pathFd).c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY),
                           flags);
}

int CustomerTree::chmod(int pathFd, mode_t mode) {
    int r;
    do r = ::chmod(procPath(pathFd).c_str(), mode);
    while (r < 0 && errno == EINTR);
    return r;
}
