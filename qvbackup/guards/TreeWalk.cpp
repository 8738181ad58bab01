/*
 * Walks a directory tree with an explicit stack of open descriptors and reports what it finds to a
 * Visitor. walk() lists the directory on top of the stack; a subdirectory it enters is pushed and
 * listed first, and pop() then has the parent go on from the place saved in next. Calls of enter
 * and leave pair up, also when a bound ends the walk early. Once cut() returns false or stop() has
 * run, the stack is empty, so walk() must return without touching its top.
 */
#include "guards/TreeWalk.h"

#include "Util/StringUtil.h"
#include "guards/PreStart.h"
#include "guards/UserMounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace {

// linux_dirent64, as getdents64 fills it.
struct Dirent64 {
    ino64_t ino;
    off64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

// One listing's read: small, as a directory's listing is read again from
// where it was left each time the walk comes back from a subdirectory.
constexpr size_t listingBytes = 4096;

}  // namespace

std::vector<std::vector<std::string>> TreeWalk::pathNames(const std::list<std::string>& paths) {
    std::vector<std::vector<std::string>> ways;
    for (const std::string& path : paths) {
        std::vector<std::string> names;
        bool leaves = false;
        for (const std::string& part : StringUtil::split(path, "/")) {
            if (part == "..") leaves = true;
            if (!part.empty() && part != ".") names.push_back(part);
        }
        if (!leaves) ways.push_back(std::move(names));
    }
    // Sorting by whole names puts a path before everything below it with nothing else between, so
    // comparing with the last one kept is enough. From a/b, a-b and a, the order is a, a/b, a-b,
    // and a and a-b are kept; sorted as plain strings, a-b would part a from a/b. A path such as
    // "." has no names, sorts first and covers all the others.
    std::sort(ways.begin(), ways.end());
    std::vector<std::vector<std::string>> kept;
    for (auto& names : ways)
        if (kept.empty() || names.size() < kept.back().size() ||
            !std::equal(kept.back().begin(), kept.back().end(), names.begin()))
            kept.push_back(std::move(names));
    return kept;
}

bool TreeWalk::look(int dirFd, const std::string& name, struct stat& st, uint64_t& mount) {
    struct statx stx {};
    int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT;
    if (name.empty()) flags |= AT_EMPTY_PATH;
    if (statx(dirFd, name.c_str(), flags, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0) return false;
    st = {};
    st.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    st.st_ino = stx.stx_ino;
    st.st_mode = stx.stx_mode;
    st.st_nlink = stx.stx_nlink;
    st.st_uid = stx.stx_uid;
    st.st_gid = stx.stx_gid;
    st.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
    st.st_size = off_t(stx.stx_size);
    st.st_blksize = blksize_t(stx.stx_blksize);
    st.st_blocks = blkcnt_t(stx.stx_blocks);
    st.st_atim = {stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec};
    st.st_mtim = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
    st.st_ctim = {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec};
    mount = (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : 0;
    return true;
}

std::string TreeWalk::path(const std::string& name) const {
    std::string out = startRel == "." ? std::string() : startRel;
    // Level 0 is the start, whose own name is empty, so startRel speaks for it. With startRel
    // home, a level a and name f the result is home/a/f; with startRel "." it is a/f.
    for (size_t i = 1; i < stack.size(); ++i) out += (out.empty() ? "" : "/") + stack[i].level.name;
    if (!name.empty()) out += (out.empty() ? "" : "/") + name;
    return out.empty() ? "." : out;
}

void TreeWalk::note() {
    if (bytes > peak) peak = bytes;
}

// enter is called after the push, and pop() calls leave before the removal, so depth() and path()
// include the directory itself in both.
void TreeWalk::push(int fd, std::string name, const struct stat& st, uint64_t mount) {
    bytes += sizeof(Open) + name.capacity();
    stack.push_back({fd, 0, false, {std::move(name), st, mount}});
    note();
    visitor.enter(stack.back().level);
}

void TreeWalk::pop() {
    visitor.leave(stack.back().level);
    bytes -= sizeof(Open) + stack.back().level.name.capacity();
    close(stack.back().fd);
    stack.pop_back();
    // The descriptor's position is past the whole buffer last read, not just past the entry that
    // was entered, so the parent must seek before it lists on.
    if (!stack.empty()) stack.back().seek = true;
}

bool TreeWalk::cut(const std::string& rel, const std::string& why) {
    // With maxCuts 100, the first 100 subtrees go to the visitor and the 101st ends the walk.
    if (++cuts > limits.maxCuts) {
        stop("beyond " + std::to_string(limits.maxCuts) + " subtrees not walked");
        return false;
    }
    visitor.cut(rel, why);
    return true;
}

void TreeWalk::stop(const std::string& why) {
    stopWhy = why;
    // The highest directory below the start whose listing is not done
    // holds all that is left of this start.
    while (stack.size() > 2) pop();
    const std::string rel = stack.empty() ? std::string() : path();
    while (!stack.empty()) pop();
    if (!rel.empty()) visitor.cut(rel, why);
}

void TreeWalk::walk(int dirFd, const std::string& rel, size_t levelsAbove) {
    startRel = rel;
    above = levelsAbove;
    entriesSeen = 0;
    cuts = 0;
    stopWhy.clear();
    // The duplicate shares its position with the caller's descriptor, so the listing begins where
    // that one stands and moves it along.
    const int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    uint64_t mount = 0;
    if (fd < 0) return;
    if (!look(fd, {}, st, mount) || !S_ISDIR(st.st_mode)) {
        close(fd);
        return;
    }
    alignas(Dirent64) char buffer[listingBytes];
    push(fd, std::string(), st, mount);
    while (!stack.empty()) {
        Open* top = &stack.back();
        if (top->seek && lseek(top->fd, top->next, SEEK_SET) < 0) {
            pop();
            continue;
        }
        top->seek = false;
        const long n = syscall(SYS_getdents64, top->fd, buffer, sizeof buffer);
        if (n <= 0) {
            pop();
            continue;
        }
        for (long at = 0; at < n;) {
            const Dirent64* d = reinterpret_cast<const Dirent64*>(buffer + at);
            at += d->reclen;
            // Saved before any check can skip the entry, so a later seek resumes behind it.
            top->next = d->off;
            const char* name = d->name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            if (++entriesSeen > limits.maxEntries)
                return stop("beyond " + std::to_string(limits.maxEntries) + " entries");
            PreStart::step();
            struct stat child {};
            uint64_t childMount = 0;
            if (!look(top->fd, name, child, childMount)) continue;
            // Another mount's root: never looked into where an account
            // other than root made it.
            if (mounts && childMount != top->level.mount) {
                // Where madeBy() names no account, the entry is treated like the rest of the tree,
                // so the walk may cross into that mount.
                if (const std::optional<uid_t> uid = mounts->madeBy(childMount, child.st_dev)) {
                    visitor.mounted(path(name), *uid);
                    continue;
                }
            }
            if (!S_ISDIR(child.st_mode)) {
                visitor.entry(top->level, name, child);
                continue;
            }
            if (visitor.part(top->fd, top->level, name, child)) {
                top = &stack.back();
                continue;
            }
            // The stack already counts the current directory: with maxDepth 3 and above 0, the
            // start, a and a/b are open and a/b/c is cut. part() is asked first, so a directory it
            // takes is not cut here.
            if (stack.size() + above >= limits.maxDepth) {
                if (!cut(path(name), "deeper than " + std::to_string(limits.maxDepth) + " directories"))
                    return;
                continue;
            }
            // Where the look saw no mount, the open crosses none either: a
            // file system mounted there since is not entered.
            open_how how{};
            how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
            // A mount that the look saw and madeBy() let pass has to be crossed, so
            // RESOLVE_NO_XDEV is set only where mounts are judged and the two ids agree.
            how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS |
                          (mounts && childMount == top->level.mount ? RESOLVE_NO_XDEV : 0);
            const int sub = int(syscall(SYS_openat2, top->fd, name, &how, sizeof how));
            if (sub < 0 && errno == EXDEV && mounts) {
                // Mounted on since the look: never entered, and named where
                // an account other than root made it.
                if (const std::optional<uid_t> uid = mounts->entryMadeBy(top->fd, name))
                    visitor.mounted(path(name), *uid);
                continue;
            }
            if (sub < 0) {
                // Running out of descriptors or memory is reported as a cut; other failures, such
                // as a directory removed since the look, skip the entry without a word.
                if ((errno == EMFILE || errno == ENFILE || errno == ENOMEM) &&
                    !cut(path(name), std::string("not opened: ") + strerror(errno)))
                    return;
                continue;
            }
            struct stat opened {};
            // Swapped since the look: the walk follows only what it looked at.
            if (fstat(sub, &opened) != 0 || opened.st_dev != child.st_dev || opened.st_ino != child.st_ino) {
                close(sub);
                continue;
            }
            // Set before push(), which can move the stack's storage and leave top dangling. The
            // rest of the buffer is dropped and read again later from next.
            top->seek = true;
            push(sub, name, opened, childMount);
            break;
        }
    }
}
