#include "guards/MountPin.h"

#include "Util/StringUtil.h"
#include "common/process/Process.h"
#include "common/process/QvChild.h"
#include "common/process/RootOnlyWay.h"
#include "common/process/TrustedWalk.h"
#include "guards/TreeWalk.h"
#include "guards/UserMounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

constexpr int pinPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Nobody but root can add, rename or remove its entries.
bool rootAlone(const struct stat& st) {
    return RootOnlyWay::rootAlone(st);
}

// Whether path is dir or lies below it.
bool pinBelow(const std::string& path, const std::string& dir) {
    return path == dir || path.starts_with(dir + "/");
}

std::string pinNoSlash(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
}

void pinClose(int& fd) noexcept {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Whether fd is still the directory dev/ino, told by the kernel's tables
// alone: a customer's FUSE mount found there is never asked.
bool pinSame(int fd, dev_t dev, ino_t ino) noexcept {
    struct statx st {};
    return fd >= 0 &&
           statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_INO, &st) == 0 &&
           makedev(st.stx_dev_major, st.stx_dev_minor) == dev && st.stx_ino == ino;
}

// A relative path free of links; the kernel follows none on the way.
int pinOpenNoLink(int dirFd, const char* relative, int flags) noexcept {
    open_how how{};
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    long fd;
    do {
        fd = syscall(SYS_openat2, dirFd, relative, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return int(fd);
}

// A directory's path, as the kernel names its descriptor; throws with fail.
template <typename Fail>
void basePathOf(int fd, std::string& path, const Fail& fail) {
    char link[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
    path = n > 0 ? std::string(link, size_t(n)) : std::string();
    if (n <= 0) throw fail(strerror(errno));
    if (!path.starts_with('/') || path.ends_with(" (deleted)")) throw fail("it has no path");
}

// What a helper finds when it mounts a detached copy of mounts over its own
// "/", in a namespace of its own: its table, the id the copy's top has
// there, and a copy of what it listed, sent back through back.
struct ViewListing {
    int tree = -1;
    int back = -1;
    char* buffer = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    uint64_t top = 0;
    const char* failed = nullptr;
    int err = 0;
};

// The helper (vfork semantics): system calls only.
int listView(void* data) noexcept {
    ViewListing& v = *static_cast<ViewListing*>(data);
    auto fail = [&v](const char* step) {
        v.failed = step;
        v.err = errno;
        return 1;
    };
    if (unshare(CLONE_NEWNS) != 0) return fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount");
    const int table = open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (table < 0) return fail("open mountinfo");
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return fail("open /");
    if (move_mount(v.tree, "", root, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        return fail("move_mount");
    struct statx top {};
    if (statx(v.tree, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_MNT_ID, &top) != 0)
        return fail("statx");
    if (!(top.stx_mask & STATX_MNT_ID)) {
        errno = ENOSYS;
        return fail("statx");
    }
    v.top = top.stx_mnt_id;
    for (;;) {
        if (v.length == v.capacity) {
            errno = EFBIG;
            return fail("read mountinfo");
        }
        const ssize_t n = read(table, v.buffer + v.length, v.capacity - v.length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("read mountinfo");
        if (n == 0) break;
        v.length += size_t(n);
    }
    // Taken from this namespace, whose mounts nobody else reaches: just
    // what was listed.
    const int copy =
        int(open_tree(v.tree, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
    if (copy < 0) return fail("open_tree");
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(rights), &copy, sizeof(int));
    if (sendmsg(v.back, &message, MSG_NOSIGNAL) != 1) return fail("sendmsg");
    return 0;
}

// The mounts tree holds, their points named from path (where the tool sees
// tree); tree becomes a copy of exactly those. Throws with fail.
template <typename Fail>
MountOwners listTree(UniqueFd& tree, const std::string& path, const Fail& fail) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        throw fail(std::string("socketpair: ") + strerror(errno));
    UniqueFd mine(ends[0]), theirs(ends[1]);
    // The helper writes its findings and the table here: a shared mapping,
    // as a sanitizer build's helper is a fork of its own, not this memory.
    // Pages are only taken as the table fills them.
    const size_t shared = sizeof(ViewListing) + MountOwners::maxBytes;
    void* mapped = mmap(nullptr, shared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw fail(std::string("listing the view's mounts: ") + strerror(errno));
    struct Unmap {
        void* at;
        size_t bytes;
        ~Unmap() { munmap(at, bytes); }
    } unmap{mapped, shared};
    ViewListing& v = *new (mapped) ViewListing;
    char* const buffer = static_cast<char*>(mapped) + sizeof(ViewListing);
    v.tree = tree.get();
    v.back = theirs.get();
    v.buffer = buffer;
    v.capacity = MountOwners::maxBytes;
    int pidfd = -1;
    const pid_t pid = QvChild::spawn(listView, &v, 64 * 1024, &pidfd);
    if (pid < 0) throw fail(std::string("listing the view's mounts: ") + strerror(errno));
    UniqueFd pidGuard(pidfd);
    int status = 0;
    const QvChild::State state = QvChild::reap(pid, true, status);
    if (v.failed)
        throw fail(StringUtil::sprintf("listing the view's mounts: %s: %s", v.failed, strerror(v.err)));
    if (state != QvChild::State::Ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw fail("listing the view's mounts: the helper failed");
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(mine.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1)
        throw fail(std::string("listing the view's mounts: ") + strerror(errno));
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    if (!rights || rights->cmsg_type != SCM_RIGHTS || rights->cmsg_len != CMSG_LEN(sizeof(int)))
        throw fail("listing the view's mounts: no copy came back");
    int copy = -1;
    memcpy(&copy, CMSG_DATA(rights), sizeof(int));
    tree = UniqueFd(copy);
    try {
        MountOwners view = MountOwners::parse(std::string_view(buffer, v.length)).subtree(v.top, path);
        view.takeOwnersFrom(MountOwners::read());
        return view;
    } catch (const std::exception& e) {
        throw fail(e.what());
    }
}

// The file-write rights this kernel's Landlock handles; 0 without it.
uint64_t landlockWrites() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return 0;
    uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                      LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    return rights;
}

// In a child: the character device path names, else -1.
int pinOpenDevice(const char* path, dev_t device) noexcept {
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != device)) pinClose(fd);
    return fd;
}

// Each path's components below the base, refusing what leaves it.
template <typename Fail>
std::vector<std::vector<std::string>> pathNames(const std::list<std::string>& paths, bool baseIsRoot,
                                                const Fail& fail) {
    std::vector<std::vector<std::string>> ways;
    for (const std::string& path : paths) {
        const std::string leaves = "the path '" + path + "' leaves the backup directory";
        if (path.starts_with('/') && !baseIsRoot) throw fail(leaves);
        std::vector<std::string>& names = ways.emplace_back();
        for (const std::string& part : StringUtil::split(path, "/")) {
            if (part == "..") throw fail(leaves);
            if (!part.empty() && part != ".") names.push_back(part);
        }
    }
    return ways;
}

// A tree outside the base that a way reaches through root's own link.
struct PinAnchor {
    std::string path;
    UniqueFd fd;
    struct stat st {};
};

// Steps of the pin's walks looked at without asking their file system
// (st: the step's status): whether a step lies on a file system that an
// account other than root mounted. A step into another mount is judged by
// the copy's own table (view) at its path there and on its device, else by
// the host's table (an anchor outside the copy); one neither knows counts as
// a user's. Her mount made between the checks and the copy is never asked:
// the tool is held off it (leaveOutMountsSince()).
class PinPlaces {
public:
    explicit PinPlaces(const MountOwners& view) : view(view) {}
    // The entry fd, reached from the directory at; path: its path outside
    // the copy (absolute).
    bool usersMount(int at, int fd, const std::string& path, struct stat& st) {
        uint64_t parentMount = 0, mount = 0;
        struct stat parent {};
        if (!TreeWalk::look(at, {}, parent, parentMount) || !TreeWalk::look(fd, {}, st, mount)) return true;
        return mount != parentMount && userMade(mount, st.st_dev, path);
    }
    // The entry fd alone, reached on the host.
    bool usersMount(int fd, struct stat& st) {
        uint64_t mount = 0;
        return !TreeWalk::look(fd, {}, st, mount) || userMade(mount, st.st_dev, {});
    }

    // A mount met in a walk of the tree (mount: its id there, dev: its
    // device, path: its path outside the copy, absolute).
    bool userMade(uint64_t mount, dev_t dev, const std::string& path) {
        // The copy's mounts have ids of their own: the step is judged by
        // the copy's mounts of its own file system. One path may show more
        // than one mount (root's hidden under a bind above it, hers on top),
        // listed in any order: any of them that is a user's, at that point
        // or (FUSE's maker is its super block's) anywhere, makes it hers.
        bool known = false;
        if (!path.empty())
            for (const MountOwners::Mount& m : view.mounts()) {
                if (m.dev != dev) continue;
                const bool fuse = m.type == "fuse" || m.type == "fuseblk" || m.type.starts_with("fuse.");
                if (m.point == path) {
                    known = true;
                    if (m.madeBy) return true;
                } else if (fuse && m.madeBy) {
                    return true;
                }
            }
        if (known) return false;
        if (!host) host.emplace();
        return host->madeBy(mount, dev).has_value();
    }

private:
    const MountOwners& view;
    std::optional<UserMounts> host;
};

// A path below an absolute directory's.
std::string pinJoin(const std::string& dir, const std::string& rel) {
    if (rel.empty() || rel == ".") return dir;
    return (dir.ends_with('/') ? dir : dir + "/") + rel;
}

// A way to a path: its names below its anchor (0: the base, else
// anchors[anchor - 1]).
struct PinWay {
    size_t anchor = 0;
    std::vector<std::string> names;
};

// The way from the base to each path, as its names below the base with no
// link before the last: a link there leads the tool (which takes the path by
// name) wherever its maker chose. One that only root can change (root's, in
// a directory that is root's alone, with every directory before it from the
// base on root's alone too) is followed, as the tool will. Where it leads
// out of the base, every directory on the way from "/" to the link and to
// its target must be root's alone too (RootOnlyWay), and the target becomes
// an anchor of its own. Any other link is refused. A missing component or a
// file on the way ends the walk.
template <typename Fail>
std::vector<PinWay> resolveWays(int base, const std::list<std::string>& paths, bool baseIsRoot,
                                const std::string& basePath, std::vector<PinAnchor>& anchors,
                                PinPlaces& places, const Fail& fail) {
    std::vector<std::vector<std::string>> named = pathNames(paths, baseIsRoot, fail);
    std::vector<PinWay> ways;
    struct stat baseSt {};
    if (fstat(base, &baseSt) != 0) throw fail(strerror(errno));
    // Why others than root can change the way from "/" to the base ("" when
    // they cannot); looked at once.
    std::optional<std::string> baseWayOpen;
    auto way = named.begin();
    for (const std::string& path : paths) {
        std::vector<std::string> names = std::move(*way++);
        size_t anchor = 0;
        auto anchorFd = [&]() { return anchor == 0 ? base : anchors[anchor - 1].fd.get(); };
        auto anchorStat = [&]() -> const struct stat& {
            return anchor == 0 ? baseSt : anchors[anchor - 1].st;
        };
        UniqueFd at(fcntl(base, F_DUPFD_CLOEXEC, 0));
        if (!at.valid()) throw fail(strerror(errno));
        bool rootWay = rootAlone(baseSt);
        int links = 0;
        std::string rel;
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            const std::string shown = rel + (rel.empty() ? "" : "/") + names[i];
            UniqueFd next(pinOpenNoLink(at.get(), names[i].c_str(), O_PATH | O_NOFOLLOW));
            struct stat st {};
            // Gone, or a file system a user mounted: the tool is held off it.
            const std::string from = anchor == 0 ? basePath : anchors[anchor - 1].path;
            if (!next.valid() || places.usersMount(at.get(), next.get(), pinJoin(from, shown), st)) break;
            if (S_ISLNK(st.st_mode)) {
                const std::string refused = "the path '" + path + "' runs through the link '" + shown + "'";
                if (!rootWay || st.st_uid != 0 || ++links > 40) throw fail(refused);
                char target[4096];
                ssize_t n = readlinkat(next.get(), "", target, sizeof(target) - 1);
                if (n <= 0) throw fail(refused);
                std::string to(target, size_t(n));
                // The names before the link, then the target's.
                std::vector<std::string> resolved(names.begin(), names.begin() + long(i));
                bool leaves = anchor != 0;
                const std::string baseShown = basePath == "/" ? std::string() : basePath;
                if (to.starts_with('/') && !leaves) {
                    leaves = !baseShown.empty() && !pinBelow(pinNoSlash(to), baseShown);
                    resolved.clear();
                    if (!leaves) to = to.substr(baseShown.size());
                }
                for (const std::string& part : StringUtil::split(to, "/")) {
                    if (leaves) break;
                    if (part.empty() || part == ".") continue;
                    if (part != "..") {
                        resolved.push_back(part);
                    } else if (resolved.empty()) {
                        leaves = !baseIsRoot;
                    } else {
                        resolved.pop_back();
                    }
                }
                const std::vector<std::string> rest(names.begin() + long(i) + 1, names.end());
                if (leaves) {
                    const std::string out = refused + ", which leads out of the backup directory";
                    if (anchor == 0 && !baseWayOpen) {
                        baseWayOpen = "the backup directory is not where its path leads";
                        try {
                            UniqueFd again = RootOnlyWay::open(basePath);
                            struct stat againSt {};
                            uint64_t againMount = 0;
                            // Looked at without asking its file system.
                            if (again.valid() && TreeWalk::look(again.get(), {}, againSt, againMount) &&
                                againSt.st_dev == baseSt.st_dev && againSt.st_ino == baseSt.st_ino)
                                baseWayOpen = "";
                        } catch (const TrustedWalk::Refused& e) {
                            baseWayOpen = e.reason;
                        }
                    }
                    if (anchor == 0 && !baseWayOpen->empty()) throw fail(out + ", where " + *baseWayOpen);
                    // The target as the kernel reaches it from the link's
                    // directory; then its path free of links.
                    std::string from = anchor == 0 ? basePath : anchors[anchor - 1].path;
                    for (size_t k = 0; k < i; ++k) from += (from.ends_with('/') ? "" : "/") + names[k];
                    UniqueFd reached;
                    try {
                        reached = RootOnlyWay::open(to.starts_with('/') ? to : from + "/" + to);
                    } catch (const TrustedWalk::Refused& e) {
                        throw fail(out + ", where " + e.reason);
                    }
                    struct stat reachedSt {};
                    // A target on a file system a user mounted: the tool
                    // is held off it, and nothing here asks it.
                    if (!reached.valid() || places.usersMount(reached.get(), reachedSt)) break;
                    if (!S_ISDIR(reachedSt.st_mode)) break;
                    std::string reachedPath;
                    basePathOf(reached.get(), reachedPath, fail);
                    if (!baseShown.empty() && pinBelow(reachedPath, baseShown)) {
                        anchor = 0;
                        resolved.clear();
                        for (const std::string& part :
                             StringUtil::split(reachedPath.substr(baseShown.size()), "/"))
                            if (!part.empty()) resolved.push_back(part);
                    } else {
                        auto known = std::find_if(anchors.begin(), anchors.end(), [&](const PinAnchor& a) {
                            return a.st.st_dev == reachedSt.st_dev && a.st.st_ino == reachedSt.st_ino;
                        });
                        if (known == anchors.end()) {
                            anchors.push_back(PinAnchor{reachedPath, std::move(reached), reachedSt});
                            known = anchors.end() - 1;
                        }
                        anchor = size_t(known - anchors.begin()) + 1;
                        resolved.clear();
                    }
                }
                resolved.insert(resolved.end(), rest.begin(), rest.end());
                names = std::move(resolved);
                // Walked again from the anchor along the new way.
                at = UniqueFd(fcntl(anchorFd(), F_DUPFD_CLOEXEC, 0));
                if (!at.valid()) throw fail(strerror(errno));
                rootWay = rootAlone(anchorStat());
                rel.clear();
                i = size_t(-1);
                continue;
            }
            if (!S_ISDIR(st.st_mode)) break;
            rootWay = rootWay && rootAlone(st);
            rel = shown;
            at = std::move(next);
        }
        ways.push_back(PinWay{anchor, std::move(names)});
    }
    return ways;
}

// The directories whose entries others than root can change, below the
// root-only base tree, on the ways to paths and in all that lies below them
// (the tool reads no more). Such a directory is not looked into: it and all
// below it follow no link. A link on the way to a path would take the tool
// outside of what was looked at, and is refused.
template <typename Fail>
void findOpenDirs(int tree, const std::string& treePath, const std::vector<std::vector<std::string>>& ways,
                  PinPlaces& places, const Fail& fail, std::vector<std::string>& found,
                  std::vector<std::pair<dev_t, ino_t>>& ids) {
    std::set<std::string> seen;
    auto add = [&](const std::string& rel, const struct stat& st) {
        if (!seen.insert(rel).second) return;
        if (found.size() >= MountPin::maxOpenDirs)
            throw fail(StringUtil::sprintf(
                "more than %zu directories in it can be changed by others than root", MountPin::maxOpenDirs));
        found.push_back(rel);
        ids.emplace_back(st.st_dev, st.st_ino);
    };
    struct stat st {};
    // Root-only directories, relative to the base, whose whole tree is read.
    std::vector<std::string> toWalk;
    if (fstat(tree, &st) != 0) throw fail(strerror(errno));
    // All of it follows no link.
    if (!rootAlone(st)) return;
    for (const std::vector<std::string>& names : ways) {
        UniqueFd at(fcntl(tree, F_DUPFD_CLOEXEC, 0));
        if (!at.valid()) throw fail(strerror(errno));
        std::string rel;
        bool whole = true;
        for (size_t i = 0; i < names.size() && whole; ++i) {
            UniqueFd next(openat(at.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            const std::string parent = rel.empty() ? "." : rel;
            rel += (rel.empty() ? "" : "/") + names[i];
            // Gone since it was looked for: the tool will not find it either.
            if (!next.valid() && errno == ENOENT)
                whole = false;
            else if (!next.valid() || places.usersMount(at.get(), next.get(), pinJoin(treePath, rel), st)) {
                // What root does not look at (a user's mount): its
                // directory follows no link.
                if (fstat(at.get(), &st) != 0) throw fail(strerror(errno) + (" at '" + parent + "'"));
                add(parent, st);
                whole = false;
            } else if (!S_ISDIR(st.st_mode))
                whole = false;
            else if (!rootAlone(st)) {
                add(rel, st);
                whole = false;
            }
            at = std::move(next);
        }
        if (whole) toWalk.push_back(rel);
    }
    while (!toWalk.empty()) {
        const std::string rel = std::move(toWalk.back());
        toWalk.pop_back();
        int fd = pinOpenNoLink(tree, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0) throw fail(strerror(errno) + (" at '" + rel + "'"));
        DIR* listing = fdopendir(fd);
        if (!listing) {
            close(fd);
            throw fail(strerror(errno) + (" at '" + rel + "'"));
        }
        std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
        uint64_t dirMount = 0, entryMount = 0;
        if (!TreeWalk::look(fd, {}, st, dirMount)) throw fail(strerror(errno) + (" at '" + rel + "'"));
        while (struct dirent* entry = readdir(listing)) {
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = rel.empty() ? name : rel + "/" + name;
            // A mount point shows the mounted directory's owner and mode;
            // one an account other than root mounted is never looked at
            // (the walk before left it out, so the tool does not go there).
            if (!TreeWalk::look(fd, name, st, entryMount)) {
                if (errno == ENOENT) continue;
                if (fstat(fd, &st) != 0) throw fail(strerror(errno) + (" at '" + rel + "'"));
                add(rel.empty() ? "." : rel, st);
                break;
            }
            // Judged by the copy's own table: the host's knows none of its
            // ids, and would take root's own mounts here for users'.
            if (entryMount != dirMount && places.userMade(entryMount, st.st_dev, pinJoin(treePath, child)))
                continue;
            if (!S_ISDIR(st.st_mode)) continue;
            if (rootAlone(st))
                toWalk.push_back(child);
            else
                add(child, st);
        }
    }
}

}  // namespace

MountPin::~MountPin() {
    // Empty in this namespace; the tool's mount on it went with the tool.
    if (restore && !fullPath.empty()) rmdir(fullPath.c_str());
}

namespace {

// The base's path, as the kernel names its descriptor; throws with fail.
template <typename Fail>
void basePath(int baseFd, std::string& path, const Fail& fail) {
    basePathOf(baseFd, path, fail);
}

std::runtime_error backupFailure(const std::string& path, const std::string& reason) {
    return std::runtime_error(
        StringUtil::sprintf("Failed to pin the backup directory (%s): %s", path.c_str(), reason.c_str()));
}

}  // namespace

std::unique_ptr<MountPin> MountPin::forBackup(int baseFd, const std::vector<std::string>& needed,
                                              const std::list<std::string>& paths) {
    std::unique_ptr<MountPin> pin(new MountPin());
    std::string path;
    auto fail = [&path](const std::string& reason) { return backupFailure(path, reason); };
    basePath(baseFd, path, fail);
    struct stat base {};
    if (fstat(baseFd, &base) != 0) throw fail(strerror(errno));
    pin->fullPath = path;
    pin->dev = base.st_dev;
    pin->ino = base.st_ino;
    std::vector<std::string> names;
    for (const std::string& part : StringUtil::split(path, "/"))
        if (!part.empty()) names.push_back(part);

    // The way from "/": how deep nobody but root can change it (each
    // directory root's, in a directory that is root's alone or sticky), and
    // the deepest directory on it that is root's alone, whose entries not
    // even their owners can rename.
    UniqueFd at(::open("/", pinPathFlags));
    struct stat st {};
    if (!at.valid() || fstat(at.get(), &st) != 0) throw fail(strerror(errno));
    bool fixed = st.st_uid == 0;
    bool parentKeeps = rootAlone(st) || (st.st_uid == 0 && (st.st_mode & S_ISVTX));
    size_t fixedTo = 0;
    std::optional<size_t> strictAt;
    if (fixed && rootAlone(st)) strictAt = 0;
    std::string shown;
    // Each step placed and looked at without asking its file system: one
    // may have been mounted on since the base was reached (her home as the
    // base, covered by a file system of hers).
    PlacedSteps steps;
    if (_walking) _walking();
    for (size_t i = 0; i < names.size(); ++i) {
        shown += "/" + names[i];
        MountOwners::Placed placed = steps.open(at.get(), names[i].c_str(), O_DIRECTORY);
        if (placed.maker)
            throw fail("'" + shown + "' is covered by " + MountOwners::mountedByText(*placed.maker));
        UniqueFd next = std::move(placed.fd);
        uint64_t mount = 0;
        if (!next.valid() || !TreeWalk::look(next.get(), {}, st, mount))
            throw fail(strerror(errno) + (" at '" + shown + "'"));
        fixed = fixed && parentKeeps && st.st_uid == 0;
        if (fixed) {
            fixedTo = i + 1;
            if (rootAlone(st)) strictAt = i + 1;
        }
        parentKeeps = rootAlone(st) || (st.st_uid == 0 && (st.st_mode & S_ISVTX));
        pin->wayIds.emplace_back(st.st_dev, st.st_ino);
        at = std::move(next);
    }
    if (st.st_dev != base.st_dev || st.st_ino != base.st_ino)
        throw fail("the base directory changed while it was opened");
    if (fixedTo < names.size()) {
        if (!strictAt) throw fail("no directory on its way is root's alone");
        // The entry below it is the base itself: nobody can rename it, and
        // the base is mounted on itself.
        pin->selfMount = *strictAt + 1 == names.size();
        pin->fixedDepth = *strictAt;
    }
    if (!pin->selfMount) {
        std::string cover;
        for (size_t i = 0; i <= pin->fixedDepth; ++i) cover += "/" + names[i];
        for (const std::string& need : needed) {
            if (!need.empty() && pinBelow(pinNoSlash(need), cover))
                throw fail(cover + ", which others than root can change, holds " + pinNoSlash(need) +
                           ", which the tool needs");
        }
    }
    for (const std::string& name : names) pin->partsBuffer += name + '\0';
    for (size_t off = 0; off < pin->partsBuffer.size(); off += strlen(pin->partsBuffer.c_str() + off) + 1)
        pin->parts.push_back(pin->partsBuffer.c_str() + off);

    pin->enterRoot = names.empty();
    if (_copying) _copying();
    pin->tree =
        UniqueFd(open_tree(baseFd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH));
    if (!pin->tree.valid()) throw fail(std::string("open_tree: ") + strerror(errno));
    // The copy would share mount events with the base's mounts: a file
    // system a customer mounts in there while the tool runs would appear
    // to it. It holds what is mounted now, and nothing more ever.
    struct mount_attr unshared {};
    unshared.propagation = MS_PRIVATE;
    if (mount_setattr(pin->tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &unshared, sizeof(unshared)) != 0)
        throw fail(std::string("mount_setattr: ") + strerror(errno));
    if (_copied) _copied();
    // What the tool will see, as it will see it: the host's table may have
    // lost a mount the copy holds.
    pin->viewMounts = listTree(pin->tree, path, fail);
    for (const MountOwners::Mount& mount : pin->viewMounts.mounts())
        if (mount.madeBy && mount.point == path)
            throw fail("it is covered by " + MountOwners::mountedByText(*mount.madeBy));
    if (_viewListed) _viewListed();
    // What only root can change stays as it is: the tool's repository, cache
    // and programs may lie there, and their ways run through root's links.
    std::vector<std::string> found;
    std::vector<PinAnchor> anchors;
    PinPlaces places(pin->viewMounts);
    const std::vector<PinWay> ways =
        resolveWays(pin->tree.get(), paths, pin->enterRoot, path, anchors, places, fail);
    auto waysOf = [&ways](size_t anchor) {
        std::vector<std::vector<std::string>> of;
        for (const PinWay& way : ways)
            if (way.anchor == anchor) of.push_back(way.names);
        return of;
    };
    findOpenDirs(pin->tree.get(), path, waysOf(0), places, fail, found, pin->openIds);
    pin->outside.resize(anchors.size());
    size_t openCount = found.size();
    for (size_t k = 0; k < anchors.size(); ++k) {
        Outside& out = pin->outside[k];
        std::vector<std::string> outFound;
        if (rootAlone(anchors[k].st)) {
            findOpenDirs(anchors[k].fd.get(), anchors[k].path, waysOf(k + 1), places, fail, outFound,
                         out.openIds);
        } else {
            outFound.push_back(".");
            out.openIds.emplace_back(anchors[k].st.st_dev, anchors[k].st.st_ino);
        }
        openCount += outFound.size();
        if (openCount > maxOpenDirs)
            throw fail(StringUtil::sprintf(
                "more than %zu directories in it can be changed by others than root", maxOpenDirs));
        for (const std::string& dir : outFound) out.openBuffer += dir + '\0';
        for (const std::string& part : StringUtil::split(anchors[k].path, "/"))
            if (!part.empty()) out.partsBuffer += part + '\0';
        out.dev = anchors[k].st.st_dev;
        out.ino = anchors[k].st.st_ino;
    }
    // The pointers once no buffer moves any more.
    for (Outside& out : pin->outside) {
        for (size_t off = 0; off < out.openBuffer.size(); off += strlen(out.openBuffer.c_str() + off) + 1)
            out.openDirs.push_back(out.openBuffer.c_str() + off);
        for (size_t off = 0; off < out.partsBuffer.size(); off += strlen(out.partsBuffer.c_str() + off) + 1)
            out.parts.push_back(out.partsBuffer.c_str() + off);
    }
    // "." is a base whose entries root cannot all look at.
    const bool wholeOpen = !rootAlone(base) || std::find(found.begin(), found.end(), ".") != found.end();
    if (wholeOpen) pin->openIds.clear();
    for (size_t i = 0; i < found.size() && !wholeOpen; ++i) pin->openBuffer += found[i] + '\0';
    for (size_t off = 0; off < pin->openBuffer.size(); off += strlen(pin->openBuffer.c_str() + off) + 1)
        pin->openDirs.push_back(pin->openBuffer.c_str() + off);
    if (wholeOpen) {
        // A link a customer swaps in while the tool runs is not followed.
        struct mount_attr attr {};
        attr.attr_set = MOUNT_ATTR_NOSYMFOLLOW;
        if (mount_setattr(pin->tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof(attr)) != 0)
            throw fail(std::string("mount_setattr: ") + strerror(errno));
    }
    return pin;
}

std::unique_ptr<MountPin> MountPin::forRestore(int stagingFd, const std::string& mountPoint,
                                               const std::vector<std::string>& writable,
                                               const std::vector<std::string>& ownDirs) {
    std::unique_ptr<MountPin> pin(new MountPin());
    const std::string path = mountPoint.empty() ? std::string(".") : pinNoSlash(mountPoint);
    auto fail = [&path](const std::string& reason) {
        return std::runtime_error(StringUtil::sprintf("Failed to pin the restore directory (%s): %s",
                                                      path.c_str(), reason.c_str()));
    };
    struct stat st {};
    if (fstat(stagingFd, &st) != 0) throw fail(strerror(errno));
    pin->dev = st.st_dev;
    pin->ino = st.st_ino;
    pin->restore = true;
    pin->onWorkDir = mountPoint.empty();
    if (!pin->onWorkDir) {
        // One left by a worker that died is empty.
        rmdir(path.c_str());
        if (mkdir(path.c_str(), 0700) != 0) throw fail(strerror(errno));
        pin->fullPath = path;
    }
    // Without Landlock the tool could write to any device or FIFO it
    // reaches: no restore then.
    pin->handledWrites = landlockWrites();
    if (pin->handledWrites == 0) throw fail("the kernel has no Landlock to contain the tool");
    if (ownDirs.size() > maxOwnDirs) throw fail("too many places of the tool's own");
    pin->tree = UniqueFd(open_tree(stagingFd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!pin->tree.valid()) throw fail(std::string("open_tree: ") + strerror(errno));
    // A device node the archive makes there opens nothing.
    struct mount_attr noDevices {};
    noDevices.attr_set = MOUNT_ATTR_NODEV;
    if (mount_setattr(pin->tree.get(), "", AT_EMPTY_PATH, &noDevices, sizeof(noDevices)) != 0)
        throw fail(std::string("mount_setattr: ") + strerror(errno));
    for (const std::string& place : ownDirs) {
        UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        const std::string relative = pinNoSlash(place).substr(1);
        if (!place.starts_with('/') || relative.empty()) throw fail("not an absolute path: " + place);
        UniqueFd target(pinOpenNoLink(at.get(), relative.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
        if (!target.valid() && errno == ENOENT) continue;
        if (!target.valid()) throw fail(strerror(errno) + (" at '" + place + "'"));
        pin->ownBuffer += "/" + relative + '\0';
    }
    for (size_t off = 0; off < pin->ownBuffer.size(); off += strlen(pin->ownBuffer.c_str() + off) + 1)
        pin->ownPaths.push_back(pin->ownBuffer.c_str() + off);
    pin->ownSize = std::to_string(ownDirBytes);
    for (const std::string& place : writable) {
        // Each one by a walk that follows no link, from "/".
        UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        const std::string relative = pinNoSlash(place).substr(1);
        if (!place.starts_with('/') || relative.empty()) throw fail("not an absolute path: " + place);
        UniqueFd target(pinOpenNoLink(at.get(), relative.c_str(), O_PATH | O_NOFOLLOW));
        if (!target.valid() && errno == ENOENT) continue;
        if (!target.valid()) throw fail(strerror(errno) + (" at '" + place + "'"));
        UniqueFd copy(open_tree(target.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
        if (!copy.valid()) throw fail(std::string("open_tree: ") + strerror(errno) + " at '" + place + "'");
        pin->writableTrees.push_back(std::move(copy));
        pin->writableBuffer += "/" + relative + '\0';
    }
    for (size_t off = 0; off < pin->writableBuffer.size();
         off += strlen(pin->writableBuffer.c_str() + off) + 1)
        pin->writablePaths.push_back(pin->writableBuffer.c_str() + off);
    return pin;
}

void MountPin::applyTo(Process& process) const {
    process.setChildSetup(&MountPin::childSetup, this);
}

const char* MountPin::childSetup(const void* data, int& err) noexcept {
    const char* reason = static_cast<const MountPin*>(data)->setUp(err);
    if (!reason && _toolReady) _toolReady();
    return reason;
}

// In the child, before the program: system calls on what forBackup and
// forRestore prepared, nothing that allocates.
const char* MountPin::setUp(int& err) const noexcept {
    auto failed = [&err](const char* reason) {
        err = errno;
        return reason;
    };
    if (unshare(CLONE_NEWNS) != 0) return failed("Failed to make a private mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("Failed to make the mounts private");
    constexpr unsigned moveFlags = MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH;
    if (restore) {
        if (const char* reason = confine(err)) return reason;
    } else {
        // The descriptors were made in the other namespace: the way is
        // walked again here, and must end at the same directory.
        int at = open("/", pinPathFlags);
        int cover = -1;
        if (at < 0) return failed("Failed to open /");
        for (size_t i = 0; i < parts.size(); ++i) {
            int next = openat(at, parts[i], pinPathFlags);
            // Each step before the base the one walked before, told
            // without asking it: a file system a user mounted on a
            // directory of hers on the way since is not asked for the next
            // name (its daemon would hold the parent's thread, which waits
            // for this child). The base itself is judged below.
            if (next >= 0 && i + 1 < parts.size() &&
                (i >= wayIds.size() || !pinSame(next, wayIds[i].first, wayIds[i].second))) {
                pinClose(next);
                errno = ESTALE;
            }
            if (next < 0) {
                err = errno;
                pinClose(at);
                pinClose(cover);
                return "The backup directory's path changed while it was opened";
            }
            if (!selfMount && i == fixedDepth) cover = dup(next);
            pinClose(at);
            at = next;
        }
        if (!pinSame(at, dev, ino)) {
            pinClose(at);
            pinClose(cover);
            return "The backup directory changed while it was opened";
        }
        if (selfMount) {
            int r = move_mount(tree.get(), "", at, "", moveFlags);
            if (r != 0) err = errno;
            pinClose(at);
            if (r != 0) return "Failed to mount the backup directory";
        } else {
            pinClose(at);
            // The rest of the way on a file system of this namespace's own.
            int fs = fsopen("tmpfs", FSOPEN_CLOEXEC);
            int mnt = -1;
            if (fs >= 0 && fsconfig(fs, FSCONFIG_SET_STRING, "mode", "755", 0) == 0 &&
                fsconfig(fs, FSCONFIG_SET_STRING, "size", "1m", 0) == 0 &&
                fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
                mnt = fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
            if (mnt < 0 || move_mount(mnt, "", cover, "", moveFlags) != 0) {
                err = errno;
                pinClose(fs);
                pinClose(mnt);
                pinClose(cover);
                return "Failed to cover the way to the backup directory";
            }
            pinClose(fs);
            pinClose(cover);
            at = mnt;
            for (size_t i = fixedDepth + 1; i < parts.size(); ++i) {
                int next = -1;
                if (mkdirat(at, parts[i], 0755) == 0) next = openat(at, parts[i], pinPathFlags);
                if (next < 0) {
                    err = errno;
                    pinClose(at);
                    return "Failed to make the way to the backup directory";
                }
                pinClose(at);
                at = next;
            }
            int r = move_mount(tree.get(), "", at, "", moveFlags);
            if (r != 0) err = errno;
            pinClose(at);
            if (r != 0) return "Failed to mount the backup directory";
        }
    }
    if (!restore) {
        // Mounted on "/", the tree would only lie above the root that every
        // path starts from.
        if (enterRoot && (fchdir(tree.get()) != 0 || chroot(".") != 0))
            return failed("Failed to enter the pinned root");
        if (const char* reason = pinOpenDirs(err)) return reason;
    }
    if (restore && onWorkDir ? fchdir(tree.get()) != 0 : chdir(fullPath.c_str()) != 0)
        return failed("Failed to enter the pinned directory");
    struct stat here {};
    if (stat(".", &here) != 0 || here.st_dev != dev || here.st_ino != ino)
        return "The pinned directory is not the one prepared";
    return nullptr;
}

// In the child: every mount read-only, then the writable places and the
// tool's directory mounted writable on top.
const char* MountPin::confine(int& err) const noexcept {
    constexpr unsigned moveFlags = MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH;
    struct mount_attr readOnly {};
    readOnly.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &readOnly, sizeof(readOnly)) != 0) {
        err = errno;
        return "Failed to make the mounts read-only";
    }
    for (size_t i = 0; i < writablePaths.size(); ++i) {
        // Only root can change the way: a path is enough here.
        if (move_mount(writableTrees[i].get(), "", AT_FDCWD, writablePaths[i], MOVE_MOUNT_F_EMPTY_PATH) !=
            0) {
            err = errno;
            return "Failed to mount a place the tool writes";
        }
    }
    // The tool's own places: empty, small, and gone with the namespace.
    int own[maxOwnDirs];
    size_t ownCount = 0;
    auto closeOwn = [&own, &ownCount] {
        for (size_t i = 0; i < ownCount; ++i) close(own[i]);
    };
    for (size_t i = 0; i < ownPaths.size(); ++i) {
        int fs = fsopen("tmpfs", FSOPEN_CLOEXEC);
        int mnt = -1;
        if (fs >= 0 && fsconfig(fs, FSCONFIG_SET_STRING, "mode", "700", 0) == 0 &&
            fsconfig(fs, FSCONFIG_SET_STRING, "size", ownSize.c_str(), 0) == 0 &&
            fsconfig(fs, FSCONFIG_SET_STRING, "nr_inodes", "65536", 0) == 0 &&
            fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
            mnt = fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
        if (mnt < 0 || move_mount(mnt, "", AT_FDCWD, ownPaths[i], MOVE_MOUNT_F_EMPTY_PATH) != 0) {
            err = errno;
            pinClose(fs);
            pinClose(mnt);
            closeOwn();
            return "Failed to mount a place of the tool's own";
        }
        pinClose(fs);
        own[ownCount++] = mnt;
    }
    // ssh's password mode opens a pseudo-terminal: from a devpts of the
    // namespace's own, which holds no other terminal. Without one, that mode
    // fails on its own.
    int pts = -1;
    {
        int fs = fsopen("devpts", FSOPEN_CLOEXEC);
        if (fs >= 0 && fsconfig(fs, FSCONFIG_SET_STRING, "ptmxmode", "0666", 0) == 0 &&
            fsconfig(fs, FSCONFIG_SET_STRING, "mode", "0620", 0) == 0 &&
            fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
            pts = fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
        if (pts >= 0 && move_mount(pts, "", AT_FDCWD, "/dev/pts", MOVE_MOUNT_F_EMPTY_PATH) != 0)
            pinClose(pts);
        pinClose(fs);
    }
    int target = onWorkDir ? open(".", pinPathFlags) : open(fullPath.c_str(), pinPathFlags);
    const char* reason = nullptr;
    struct stat st {};
    if (target < 0) {
        err = errno;
        reason = "Failed to open the restore mount point";
    } else if (onWorkDir && (fstat(target, &st) != 0 || st.st_dev != dev || st.st_ino != ino)) {
        reason = "The pinned directory is not the one prepared";
    } else if (move_mount(tree.get(), "", target, "", moveFlags) != 0) {
        err = errno;
        reason = "Failed to mount the restore directory";
    }
    if (!reason) reason = restrictWrites(own, ownCount, pts, err);
    pinClose(target);
    pinClose(pts);
    closeOwn();
    return reason;
}

// In the child, last: the tool and all it starts may write beneath its
// directory and its places only, whatever the file type.
const char* MountPin::restrictWrites(int ownFds[], size_t ownCount, int pts, int& err) const noexcept {
    struct landlock_ruleset_attr attr {};
    attr.handled_access_fs = handledWrites;
    const int ruleset = int(syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0));
    if (ruleset < 0) {
        err = errno;
        return "Failed to make the tool's Landlock rules";
    }
    constexpr uint64_t fileWrites = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;
    bool ok = true;
    auto allow = [&](int fd, uint64_t rights) {
        struct landlock_path_beneath_attr beneath {};
        beneath.allowed_access = rights & handledWrites;
        beneath.parent_fd = fd;
        if (ok && fd >= 0 &&
            syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
            ok = false;
    };
    allow(tree.get(), handledWrites);
    for (const UniqueFd& place : writableTrees) allow(place.get(), handledWrites);
    for (size_t i = 0; i < ownCount; ++i) allow(ownFds[i], handledWrites);
    // /dev/tty only where it is the tool's own terminal to come (ssh's on
    // its devpts), not a terminal the daemon was started on.
    int terminal = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const bool noTerminal = terminal < 0;
    pinClose(terminal);
    int devices[] = {pinOpenDevice("/dev/null", makedev(1, 3)),
                     pts >= 0 ? pinOpenDevice("/dev/ptmx", makedev(5, 2)) : -1,
                     pts >= 0 && noTerminal ? pinOpenDevice("/dev/tty", makedev(5, 0)) : -1};
    for (int device : devices) allow(device, fileWrites);
    // The terminals of its own devpts only.
    allow(pts, LANDLOCK_ACCESS_FS_WRITE_FILE);
    if (!ok) err = errno;
    for (int device : devices) pinClose(device);
    if (!ok) {
        close(ruleset);
        return "Failed to make the tool's Landlock rules";
    }
    const bool restricted =
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    if (!restricted) err = errno;
    close(ruleset);
    return restricted ? nullptr : "Failed to hold the tool to its own directory (Landlock)";
}

namespace {

// In the child: each directory below root that others than root can change
// gets a copy of itself on top that follows no link.
const char* pinDirs(int root, const std::vector<const char*>& dirs,
                    const std::vector<std::pair<dev_t, ino_t>>& ids, int& err) noexcept {
    constexpr unsigned moveFlags = MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH;
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_NOSYMFOLLOW;
    for (size_t i = 0; i < dirs.size(); ++i) {
        int at = pinOpenNoLink(root, dirs[i], O_PATH | O_DIRECTORY | O_NOFOLLOW);
        if (!pinSame(at, ids[i].first, ids[i].second)) {
            err = at < 0 ? errno : 0;
            pinClose(at);
            return "A directory in the backup directory changed while it was opened";
        }
        int copy = open_tree(at, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH);
        if (copy < 0 || mount_setattr(copy, "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof(attr)) != 0 ||
            move_mount(copy, "", at, "", moveFlags) != 0) {
            err = errno;
            pinClose(copy);
            pinClose(at);
            return "Failed to pin a directory that others than root can change";
        }
        pinClose(copy);
        pinClose(at);
    }
    return nullptr;
}

}  // namespace

// In the child, on the mounted base and on each tree outside it that root's
// links lead to, reached again by its path free of links.
const char* MountPin::pinOpenDirs(int& err) const noexcept {
    if (const char* reason = pinDirs(tree.get(), openDirs, openIds, err)) return reason;
    for (const Outside& out : outside) {
        int at = open("/", pinPathFlags);
        for (size_t i = 0; i < out.parts.size() && at >= 0; ++i) {
            int next = openat(at, out.parts[i], pinPathFlags);
            pinClose(at);
            at = next;
        }
        if (!pinSame(at, out.dev, out.ino)) {
            err = at < 0 ? errno : 0;
            pinClose(at);
            return "A directory a link of root's leads to changed while it was opened";
        }
        const char* reason = pinDirs(at, out.openDirs, out.openIds, err);
        pinClose(at);
        if (reason) return reason;
    }
    return nullptr;
}
