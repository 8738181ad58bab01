/*
 * Walks a path one name at a time, holding a descriptor for each directory from "/" down, and
 * returns the file's text or why it was refused. components() makes a queue of names; a link's
 * target goes to its front and ".." drops the newest directory, so links and parents are resolved
 * here, not by the kernel. names follows held, without the root, and gives the location shown in
 * errors. Directories and the file are checked through the very descriptor used next.
 */
#include "Util/RootOnlyRead.h"

#include "Util/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace {

std::string modeText(const struct stat& st) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return mode;
}

// Why another account could change what st describes; empty when it cannot.
// A sticky directory of root's passes: the walk then asks root's ownership
// of the entry it takes from it.
std::string othersChange(const struct stat& st, bool stickyPasses) {
    if (st.st_uid != 0)
        return "owned by uid " + std::to_string(st.st_uid) + " (mode " + modeText(st) + "), not by root";
    // 0022 is write permission for group and others: a directory of mode 1777 passes with
    // stickyPasses, a file of mode 0664 fails.
    if ((st.st_mode & 0022) && !(stickyPasses && (st.st_mode & S_ISVTX)))
        return "mode " + modeText(st) + ": an account other than root can change it";
    return "";
}

// Empty parts and "." are dropped, so "//etc/./x/" gives etc and x. ".." stays in, because where
// it leads depends on the links met before it.
std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& names) {
    std::string path;
    for (const std::string& n : names) path += "/" + n;
    return path.empty() ? "/" : path;
}

}  // namespace

RootOnlyRead RootOnlyRead::read(const std::string& path, size_t maxBytes, bool trust) {
    RootOnlyRead r;
    // Every failure leaves through here with text still empty, since text is set only on success.
    auto fail = [&r](Status status, const std::string& where, const std::string& why) {
        r.status = status;
        r.faultPath = where;
        r.error = why;
        return r;
    };
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return fail(CANNOT_OPEN, path, strerror(errno));
        absolute = std::string(cwd) + "/" + path;
    }
    // The directories held, from "/" down, and their names.
    std::vector<UniqueFd> held;
    std::vector<std::string> names;
    held.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held.back().valid()) return fail(CANNOT_OPEN, "/", strerror(errno));
    struct stat st;
    if (fstat(held.back().get(), &st) != 0) return fail(CANNOT_OPEN, "/", strerror(errno));
    if (trust)
        if (std::string why = othersChange(st, true); !why.empty()) return fail(UNTRUSTED, "/", why);

    std::deque<std::string> todo = components(absolute);
    if (todo.empty()) return fail(NOT_REGULAR, path, "not a regular file");
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name == "..") {
            // held has one entry more than names, the root, which is never popped: "/.." is "/".
            if (held.size() > 1) {
                held.pop_back();
                names.pop_back();
            }
            continue;
        }
        const int dir = held.back().get();
        std::vector<std::string> here = names;
        here.push_back(name);
        const std::string shown = joined(here);
        // This look finds links; the opens below refuse a link swapped in since, and fstat() what
        // they opened.
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(CANNOT_OPEN, shown, strerror(errno));
        if (S_ISLNK(st.st_mode)) {
            if (trust && st.st_uid != 0)
                return fail(UNTRUSTED, shown,
                            "a link owned by uid " + std::to_string(st.st_uid) + ", not by root");
            if (++links > 40) return fail(CANNOT_OPEN, shown, strerror(ELOOP));
            // A link's st_size is its target's length, but can be 0 on file systems such as /proc.
            // The spare byte shows truncation, which readlinkat() does not report: for size 10 the
            // buffer has 11 bytes, and an n of 11 is refused.
            std::vector<char> target(size_t(st.st_size > 0 ? st.st_size : 4095) + 1);
            const ssize_t n = readlinkat(dir, name.c_str(), target.data(), target.size());
            if (n < 0 || size_t(n) >= target.size())
                return fail(CANNOT_OPEN, shown, strerror(n < 0 ? errno : ENAMETOOLONG));
            const std::string to(target.data(), size_t(n));
            std::deque<std::string> more = components(to);
            // For /a/l/c with l pointing to x/y the queue becomes x, y, c, still seen from /a. An
            // absolute target starts again at the root descriptor.
            todo.insert(todo.begin(), more.begin(), more.end());
            if (!to.empty() && to[0] == '/') {
                held.resize(1);
                names.clear();
            }
            continue;
        }
        if (!todo.empty()) {
            UniqueFd next(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) return fail(CANNOT_OPEN, shown, strerror(errno));
            // From here st describes the directory opened, not the entry seen before.
            if (fstat(next.get(), &st) != 0) return fail(CANNOT_OPEN, shown, strerror(errno));
            if (trust)
                if (std::string why = othersChange(st, true); !why.empty())
                    return fail(UNTRUSTED, shown, why);
            held.push_back(std::move(next));
            names.push_back(name);
            continue;
        }
        // The file: non-blocking, so that a FIFO put in its place cannot hold
        // the start.
        UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file.valid()) return fail(CANNOT_OPEN, shown, strerror(errno));
        if (fstat(file.get(), &st) != 0) return fail(CANNOT_OPEN, shown, strerror(errno));
        if (!S_ISREG(st.st_mode)) return fail(NOT_REGULAR, shown, "not a regular file");
        if (trust)
            if (std::string why = othersChange(st, false); !why.empty()) return fail(UNTRUSTED, shown, why);
        std::string text;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(CANNOT_OPEN, shown, strerror(errno));
            if (n == 0) break;
            // Counted on bytes read, as the file may grow after fstat(). Tested before appending,
            // so text stays within maxBytes and a file of exactly that size passes.
            if (text.size() + size_t(n) > maxBytes)
                return fail(TOO_LARGE, shown, "larger than " + std::to_string(maxBytes) + " bytes");
            text.append(buffer, size_t(n));
        }
        r.status = OK;
        r.text = std::move(text);
        return r;
    }
    // Reached when the names run out on a directory, as with a path ending in ".." or a link to
    // "/".
    return fail(NOT_REGULAR, path, "not a regular file");
}
