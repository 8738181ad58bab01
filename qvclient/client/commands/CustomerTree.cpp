#include "client/commands/CustomerTree.h"

#include "Util/FileUtil.h"
#include "common/process/CustomerFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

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
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        if (!FileUtil::writeAll(out.get(), std::string(buffer.data(), size_t(n)))) return errno;
    }
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) return errno;
    return out.reset() == 0 ? 0 : errno;
}

int copyEntry(int fromDir, const std::string& from, int toDir, const std::string& to, bool recursive,
              int depth) {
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
    if (!S_ISDIR(st.st_mode)) return EINVAL;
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
            return copyEntry(fd, name, out.get(), name, true, depth + 1);
        }))
        return err;
    return ::fchmod(out.get(), st.st_mode & 0777) == 0 ? 0 : errno;
}

int removeEntry(int dir, const std::string& name, bool recursive, int depth) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
    if (recursive) {
        if (depth >= CustomerTree::maxDepth) return ELOOP;
        UniqueFd sub(
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!sub.valid()) return errno;
        DirPtr entries = openEntries(std::move(sub));
        if (!entries) return errno;
        const int fd = ::dirfd(entries.get());
        // Removing while reading may skip entries: read again until empty
        // (a few times: a customer adding entries as fast cannot keep the
        // thread here; the directory's removal then fails).
        for (int pass = 0, again = true; again && pass < 8; ++pass) {
            again = false;
            if (const int err = forEachEntry(entries.get(), [&](const std::string& entry) {
                    again = true;
                    return removeEntry(fd, entry, true, depth + 1);
                }))
                return err;
            ::rewinddir(entries.get());
        }
    }
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

CustomerTree::CustomerTree(const std::string& base) : _path(base) {
    _base = UniqueFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!_base.valid()) _error = errno;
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

int CustomerTree::open(const std::string& rel, int flags, mode_t mode) const {
    // The base itself without a lookup in it: one the customer may read but
    // not search is still theirs to list.
    if (rel.empty()) return reopen(_base.get(), flags);
    return FileUtil::openBeneath(_base.get(), rel, flags, mode);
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

int CustomerTree::copy(int fromDir, const std::string& from, int toDir, const std::string& to,
                       bool recursive) {
    return copyEntry(fromDir, from, toDir, to, recursive, 0);
}

int CustomerTree::remove(int dir, const std::string& name, bool recursive) {
    return removeEntry(dir, name, recursive, 0);
}

int CustomerTree::reopen(int pathFd, int flags) {
    // Through /proc: the same file, checked against the caller's rights now.
    return ::open(procPath(pathFd).c_str(), flags | O_CLOEXEC | O_NOCTTY);
}

int CustomerTree::chmod(int pathFd, mode_t mode) {
    int r;
    do r = ::chmod(procPath(pathFd).c_str(), mode);
    while (r < 0 && errno == EINTR);
    return r;
}
