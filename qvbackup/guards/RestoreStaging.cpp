#include "guards/RestoreStaging.h"

#include "JobRecords.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Worker.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

const char toolDirName[] = "tree";

std::string randomSuffix() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        throw std::runtime_error("No random bytes for a restore directory");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::vector<std::string> entriesOf(int dirFd) {
    std::vector<std::string> names;
    int copy = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return names;
    DIR* dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return names;
    }
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(dir);
    return names;
}

// An account other than root can add, remove or rename entries.
bool othersWrite(const struct stat& st) {
    return st.st_uid != 0 || (st.st_mode & 022);
}

// ... or can move a directory in it away: in a sticky directory of root's
// nobody else moves root's entries.
bool othersMove(const struct stat& st) {
    return st.st_uid != 0 || ((st.st_mode & 022) && !(st.st_mode & S_ISVTX));
}

// Whether an account other than root can change a directory on the way
// from / to dirFd (dirFd itself not included), walking up by "..".
bool wayOthersChange(int dirFd) {
    struct stat root {};
    if (stat("/", &root) != 0) return true;
    UniqueFd cur(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; cur.valid() && depth < 4096; ++depth) {
        struct stat st {};
        if (fstat(cur.get(), &st) != 0) return true;
        if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) return false;
        UniqueFd up(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat upSt {};
        if (!up.valid() || fstat(up.get(), &upSt) != 0) return true;
        if (othersMove(upSt)) return true;
        cur = std::move(up);
    }
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const char aclAccess[] = "system.posix_acl_access";
const char aclDefault[] = "system.posix_acl_default";

// Where an entry's extended attributes are reached: its descriptor, or, for
// an entry that cannot be opened for them (link, FIFO, socket), its name in
// a held directory of the staged tree, which no other account reaches.
class Attributes {
public:
    explicit Attributes(int fd) : fd(fd) {}
    Attributes(int dir, const std::string& name)
        : path("/proc/self/fd/" + std::to_string(dir) + "/" + name) {}

    ssize_t list(char* buffer, size_t size) const {
        return fd >= 0 ? flistxattr(fd, buffer, size) : llistxattr(path.c_str(), buffer, size);
    }
    ssize_t get(const std::string& name, void* value, size_t size) const {
        return fd >= 0 ? fgetxattr(fd, name.c_str(), value, size)
                       : lgetxattr(path.c_str(), name.c_str(), value, size);
    }
    int set(const std::string& name, const std::string& value) const {
        return fd >= 0 ? fsetxattr(fd, name.c_str(), value.data(), value.size(), 0)
                       : lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
    }
    int remove(const std::string& name) const {
        return fd >= 0 ? fremovexattr(fd, name.c_str()) : lremovexattr(path.c_str(), name.c_str());
    }

    // The names; false when they cannot be read.
    bool names(std::vector<std::string>& out) const {
        out.clear();
        std::vector<char> buffer(4096);
        for (int tries = 0; tries < 4; ++tries) {
            ssize_t n = list(buffer.data(), buffer.size());
            if (n >= 0) {
                for (size_t off = 0; off < size_t(n); off += strlen(buffer.data() + off) + 1)
                    out.emplace_back(buffer.data() + off);
                return true;
            }
            if (errno == ENOTSUP) return true;
            if (errno != ERANGE) return false;
            n = list(nullptr, 0);
            if (n < 0) return false;
            buffer.resize(size_t(n) + 256);
        }
        return false;
    }

    bool value(const std::string& name, std::string& out) const {
        for (int tries = 0; tries < 4; ++tries) {
            ssize_t n = get(name, nullptr, 0);
            if (n < 0) return false;
            out.resize(size_t(n));
            n = get(name, out.data(), out.size());
            if (n >= 0) {
                out.resize(size_t(n));
                return true;
            }
            if (errno != ERANGE) return false;
        }
        return false;
    }

private:
    int fd = -1;
    std::string path;
};

// Attributes an account could not give its own file: kernel and security
// module state.
bool privilegedAttribute(const std::string& name) {
    return name.starts_with("trusted.") || name.starts_with("security.");
}

// A POSIX ACL as the kernel stores it in its attribute, with every named
// user's and group's entry cut down to what the owning group has: nobody
// but the owner gets more than the group could. False when it is not an
// ACL.
bool clipAcl(std::string& value) {
    constexpr size_t headerSize = 4;
    constexpr size_t entrySize = 8;
    constexpr uint16_t userEntry = 0x02, groupObj = 0x04, groupEntry = 0x08;
    if (value.size() < headerSize || (value.size() - headerSize) % entrySize != 0) return false;
    auto tagAt = [&](size_t off) {
        uint16_t v;
        memcpy(&v, value.data() + off, 2);
        return le16toh(v);
    };
    auto permAt = [&](size_t off) { return tagAt(off + 2); };
    uint16_t groupPerm = 0;
    for (size_t off = headerSize; off < value.size(); off += entrySize)
        if (tagAt(off) == groupObj) groupPerm = permAt(off);
    for (size_t off = headerSize; off < value.size(); off += entrySize) {
        if (tagAt(off) != userEntry && tagAt(off) != groupEntry) continue;
        const uint16_t clipped = htole16(uint16_t(permAt(off) & groupPerm));
        memcpy(value.data() + off + 2, &clipped, 2);
    }
    return true;
}

// Where others write: no trusted or security attribute, no ACL entry
// that grants another account more than the group has.
bool clearAttributes(const Attributes& entry) {
    std::vector<std::string> names;
    if (!entry.names(names)) return false;
    for (const std::string& name : names) {
        if (privilegedAttribute(name)) {
            if (entry.remove(name) != 0 && errno != ENODATA) return false;
        } else if (name == aclAccess || name == aclDefault) {
            std::string value;
            if (!entry.value(name, value)) {
                if (errno == ENODATA) continue;
                return false;
            }
            if (!clipAcl(value) || entry.set(name, value) != 0) return false;
        }
    }
    return true;
}

// The access ACL and mode the kernel gives a new entry of mode "mode" in a
// directory whose default ACL is defaultAcl (as in its attribute). False
// when it is not an ACL.
bool aclOnCreate(const std::string& defaultAcl, mode_t& mode, std::string& access) {
    constexpr size_t headerSize = 4;
    constexpr size_t entrySize = 8;
    constexpr uint16_t userObj = 0x01, groupObj = 0x04, maskObj = 0x10, otherObj = 0x20;
    if (defaultAcl.size() < headerSize || (defaultAcl.size() - headerSize) % entrySize != 0) return false;
    access = defaultAcl;
    auto tagAt = [&](size_t off) {
        uint16_t v;
        memcpy(&v, access.data() + off, 2);
        return le16toh(v);
    };
    bool hasMask = false;
    for (size_t off = headerSize; off < access.size(); off += entrySize) hasMask |= tagAt(off) == maskObj;
    mode_t perms = 0;
    for (size_t off = headerSize; off < access.size(); off += entrySize) {
        int shift = -1;
        switch (tagAt(off)) {
            case userObj:
                shift = 6;
                break;
            case groupObj:
                shift = hasMask ? -1 : 3;
                break;
            case maskObj:
                shift = 3;
                break;
            case otherObj:
                shift = 0;
                break;
        }
        if (shift < 0) continue;
        uint16_t perm;
        memcpy(&perm, access.data() + off + 2, 2);
        perm = uint16_t(le16toh(perm) & ((mode >> shift) & 7));
        perms |= mode_t(perm) << shift;
        const uint16_t stored = htole16(perm);
        memcpy(access.data() + off + 2, &stored, 2);
    }
    mode = (mode & ~mode_t(0777)) | perms;
    // Owner, group and others alone are the mode.
    if ((access.size() - headerSize) / entrySize <= 3) access.clear();
    return true;
}

// An entry that brings no ACL of its own gets the landing directory's
// default one as the kernel gives it on create (a directory also as its
// own default).
bool inheritAcl(const Attributes& entry, const std::string& defaultAcl, mode_t mode, bool dir,
                const std::function<int(mode_t)>& chmodTo) {
    std::string own;
    if (defaultAcl.empty() || entry.value(aclAccess, own)) return true;
    if (errno != ENODATA) return errno == ENOTSUP;
    std::string access;
    if (!aclOnCreate(defaultAcl, mode, access)) return false;
    if (!access.empty() && entry.set(aclAccess, access) != 0) return false;
    if (chmodTo(mode & 07777) != 0) return false;
    if (dir && !entry.value(aclDefault, own) && entry.set(aclDefault, defaultAcl) != 0) return false;
    return true;
}

// A held directory's own attributes (ACLs, user's and, where only root
// writes, the others), from the staged directory to the one in place.
bool copyAttributes(int fromFd, int toFd, bool exposed) {
    const Attributes from(fromFd);
    const Attributes to(toFd);
    std::vector<std::string> names;
    if (!from.names(names)) return false;
    for (const std::string& name : names) {
        if (exposed && privilegedAttribute(name)) continue;
        std::string value;
        if (!from.value(name, value)) {
            if (errno == ENODATA) continue;
            return false;
        }
        if (exposed && (name == aclAccess || name == aclDefault) && !clipAcl(value)) return false;
        if (to.set(name, value) != 0 && errno != ENOTSUP) return false;
    }
    return true;
}

// How the entries of one directory in place are judged.
struct Judged {
    // An account other than root can write the directory where they land
    // (as it was before the restore) or one on the way to it.
    bool exposed = false;
    // ... or can move a directory on the way to their own entries.
    bool childWay = false;
    // The landing directory.
    struct stat landing {};
    // Where exposed: the owner everything that lands belongs to, the
    // landing directory's as it was before the restore (as the restore
    // made it, for one it made in a place of root's).
    uid_t owner = 0;
};

// Regular files with more than one name in the staged tree: how many of
// their names lie in it. A file with a name elsewhere is none of the tool's
// making.
using LinkCounts = std::map<std::pair<dev_t, ino_t>, nlink_t>;

void countLinks(int dirFd, LinkCounts& counts, int depth) {
    if (depth > 4096) return;
    for (const std::string& name : entriesOf(dirFd)) {
        struct stat st {};
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) ++counts[{st.st_dev, st.st_ino}];
        if (!S_ISDIR(st.st_mode)) continue;
        UniqueFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.valid()) countLinks(sub.get(), counts, depth + 1);
    }
}

class Mover {
public:
    Mover(const RestoreStaging& staging, const struct stat& stagingSt, const struct stat& toolSt)
        : staging(staging), stagingSt(stagingSt), toolSt(toolSt) {}

    void merge(int from, int to, const std::string& shown, const Judged& judged) {
        std::string defaultAcl;
        if (!Attributes(to).value(aclDefault, defaultAcl)) defaultAcl.clear();
        for (const std::string& name : entriesOf(from)) {
            const std::string here = shown.empty() ? name : shown + "/" + name;
            struct stat st {};
            if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(here);
                continue;
            }
            if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && judged.exposed) {
                unlinkat(from, name.c_str(), 0);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                moveDirectory(from, to, name, st, here, judged, defaultAcl);
                continue;
            }
            // Another name of it lies outside the staged tree: neither
            // moved nor changed.
            if (S_ISREG(st.st_mode) && st.st_nlink > 1 && links[{st.st_dev, st.st_ino}] < st.st_nlink) {
                failWith(here, "it has a link outside the restore");
                continue;
            }
            if (S_ISREG(st.st_mode) && judged.exposed && !clearFile(from, name, st, judged.owner)) {
                fail(here);
                continue;
            }
            // Links, FIFOs and sockets: reached by name, as nobody else
            // reaches the staged tree.
            if (!S_ISREG(st.st_mode) && judged.exposed &&
                (!clearAttributes(Attributes(from, name)) ||
                 fchownat(from, name.c_str(), judged.owner, groupFor(judged.owner, st.st_gid),
                          AT_SYMLINK_NOFOLLOW) != 0)) {
                fail(here);
                continue;
            }
            if (!defaultAcl.empty() && !S_ISLNK(st.st_mode) && !inherit(from, name, defaultAcl)) {
                fail(here);
                continue;
            }
            // Replaces a file or link in the way, never follows it.
            if (renameat(from, name.c_str(), to, name.c_str()) != 0) fail(here);
        }
    }

    std::string firstFailure;
    LinkCounts links;

private:
    // A file that lands where others write, still in the private directory
    // where nobody else reaches it: the landing owner's, no capabilities
    // nor other privileged attributes, no ACL entry beyond the group's, no
    // set-id bit.
    bool clearFile(int from, const std::string& name, const struct stat& st, uid_t owner) {
        UniqueFd file(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) return false;
        if (fchown(file.get(), owner, groupFor(owner, st.st_gid)) != 0) return false;
        if (!clearAttributes(Attributes(file.get()))) return false;
        // The owner's change cleared the set-id bits of most, not of all.
        const mode_t mode = allowedMode(st);
        if (fchmod(file.get(), mode) != 0) return false;
        return true;
    }

    // The landing directory's default ACL onto a staged entry that is not a
    // directory or link.
    bool inherit(int from, const std::string& name, const std::string& defaultAcl) {
        struct stat st {};
        UniqueFd file(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.valid()) {
            if (fstat(file.get(), &st) != 0) return false;
            const int fd = file.get();
            return inheritAcl(Attributes(fd), defaultAcl, st.st_mode, false,
                              [fd](mode_t mode) { return fchmod(fd, mode); });
        }
        // A FIFO or socket, by its name in the staged tree.
        if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        return inheritAcl(Attributes(from, name), defaultAcl, st.st_mode, false,
                          [from, &name](mode_t mode) { return fchmodat(from, name.c_str(), mode, 0); });
    }

    // The mode an entry keeps where others write to the directory where it
    // lands: none of its set-id bits.
    static mode_t allowedMode(const struct stat& st) { return st.st_mode & 01777; }

    // The group an entry that lands where others write gets: its own where
    // the owner is in it, else the owner's primary group.
    gid_t groupFor(uid_t uid, gid_t gid) {
        auto known = groups.find(uid);
        if (known == groups.end()) {
            std::vector<gid_t> list;
            std::vector<char> buffer(16384);
            struct passwd pw {};
            struct passwd* found = nullptr;
            gid_t primary = uid == 0 ? 0 : gid_t(-1);
            if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
                primary = pw.pw_gid;
                int count = 64;
                list.resize(size_t(count));
                if (getgrouplist(pw.pw_name, pw.pw_gid, list.data(), &count) < 0) {
                    list.resize(size_t(count));
                    getgrouplist(pw.pw_name, pw.pw_gid, list.data(), &count);
                }
                list.resize(size_t(std::max(count, 0)));
            }
            // The primary group first; an owner nobody knows gets the
            // landing directory's.
            list.insert(list.begin(), primary);
            known = groups.emplace(uid, std::move(list)).first;
        }
        const std::vector<gid_t>& own = known->second;
        if (own.front() != gid_t(-1) && std::find(own.begin(), own.end(), gid) != own.end()) return gid;
        return own.front();
    }

    // judged: how entries of the directory "to" are judged.
    void moveDirectory(int from, int to, const std::string& name, const struct stat& st,
                       const std::string& here, const Judged& judged, const std::string& defaultAcl) {
        struct stat there {};
        if (fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(there.st_mode))
            unlinkat(to, name.c_str(), 0);
        bool made = mkdirat(to, name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) return fail(here);
        UniqueFd sub(openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        UniqueFd staged(openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid() || !staged.valid()) return fail(here);
        // The staging directory itself, renamed into the way by the owner of
        // the directory that holds it: merging into it would hand it over.
        struct stat before {};
        if (fstat(sub.get(), &before) != 0) return fail(here);
        if (sameFile(before, stagingSt) || sameFile(before, toolSt)) {
            errno = EBUSY;
            return fail(here);
        }
        // What lands below is judged by the directory as it was: one that
        // another account owned or could write stays theirs to change.
        const bool othersHad = !made && othersWrite(before);
        // The directory's own owner and mode, as the tool restored them, before
        // anything lands in it. A directory that was there already keeps its
        // own unless the restore holds it; one the tool made on the way to an
        // entry is made as the tool would have made it in place.
        const bool onTheWay = made && staging.madeOnTheWay(st);
        const bool apply = made || staging.holds(here, st);
        if (apply) {
            struct stat want = st;
            mode_t mode = st.st_mode & 07777;
            if (onTheWay) {
                want.st_uid = judged.landing.st_uid;
                want.st_gid = judged.landing.st_gid;
                mode = 0755;
            } else if (othersHad) {
                // Never handed to root, nor to anyone else, where another
                // account had it.
                want.st_uid = before.st_uid;
                want.st_gid = before.st_gid;
            } else if (judged.exposed) {
                // Where others write, what lands is the landing owner's.
                want.st_uid = judged.owner;
                want.st_gid = groupFor(judged.owner, st.st_gid);
            }
            if (judged.exposed || othersHad) mode &= 01777;
            if (fchown(sub.get(), want.st_uid, want.st_gid) != 0 || fchmod(sub.get(), mode) != 0)
                return fail(here);
            if (!onTheWay && !copyAttributes(staged.get(), sub.get(), judged.exposed)) return fail(here);
            const int fd = sub.get();
            if (made && !inheritAcl(Attributes(fd), defaultAcl, S_IFDIR | mode, true,
                                    [fd](mode_t m) { return fchmod(fd, m); }))
                return fail(here);
        }
        Judged inner;
        struct stat after {};
        if (fstat(sub.get(), &after) != 0) return fail(here);
        // A directory the restore made is judged as the place it was made
        // in; one that was there as it was.
        inner.exposed = judged.childWay || othersWrite(after) || othersHad || (made && judged.exposed);
        inner.childWay = judged.childWay || othersMove(after) || (!made && othersMove(before));
        inner.landing = after;
        // Its owner as it stands now: as it was, or as the rules above made it.
        inner.owner = after.st_uid;
        merge(staged.get(), sub.get(), here, inner);
        if (apply && !onTheWay) {
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            futimens(sub.get(), times);
        }
        unlinkat(from, name.c_str(), AT_REMOVEDIR);
    }
    void fail(const std::string& here) { failWith(here, strerror(errno)); }
    void failWith(const std::string& here, const std::string& why) {
        if (firstFailure.empty()) firstFailure = "'" + here + "': " + why;
    }

    const RestoreStaging& staging;
    struct stat stagingSt;
    struct stat toolSt;
    std::map<uid_t, std::vector<gid_t>> groups;
};

// Descriptors the clean-up holds at most on its way down; a deeper
// directory is moved up to the top of the tree, within it.
constexpr size_t maxHeldDirs = 128;

// Empties the directory top by descriptors: it walks down from descriptors
// it holds, by name without following a link, and back to the descriptor
// it held above; never by "..", never by a name from above. Before each
// pass over a directory, every directory on the way down to it is checked
// to be still where it was found: one moved out of the tree meanwhile ends
// the clean-up, and nothing more in it is touched. A directory that fills again as fast as it is emptied ends
// it. Empty, or why it could not finish.
std::string emptyTree(int top) {
    // Passes over one directory: one more than needed where readdir skipped
    // an entry while others went.
    constexpr int maxPasses = 8;
    struct Level {
        UniqueFd fd;
        std::string name;
        std::string shown;
        struct stat st {};
        int passes = 0;
    };
    std::vector<Level> held;
    held.push_back({UniqueFd(openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "", ".", {}, 0});
    if (!held.back().fd.valid() || fstat(held.back().fd.get(), &held.back().st) != 0) return strerror(errno);
    uint64_t moved = 0;
    while (!held.empty()) {
        Level& cur = held.back();
        if (RestoreStaging::cleanupStep) RestoreStaging::cleanupStep(cur.fd.get(), cur.shown);
        // The whole way down, as each directory on it may have gone.
        for (size_t i = 1; i < held.size(); ++i) {
            struct stat there {};
            if (fstatat(held[i - 1].fd.get(), held[i].name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
                !sameFile(there, held[i].st))
                return "'" + held[i].shown + "' was moved away while it was emptied";
        }
        DIR* dir = fdopendir(fcntl(cur.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!dir) return strerror(errno);
        // The copy shares the held descriptor's offset: each pass from the start.
        rewinddir(dir);
        std::string down;
        struct stat downSt {};
        bool found = false;
        int err = 0;
        while (struct dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            found = true;
            struct stat st {};
            if (fstatat(cur.fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                err = errno;
                break;
            }
            if (!S_ISDIR(st.st_mode)) {
                if (unlinkat(cur.fd.get(), e->d_name, 0) != 0 && errno != ENOENT) {
                    err = errno;
                    break;
                }
                continue;
            }
            if (unlinkat(cur.fd.get(), e->d_name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
            if (errno != ENOTEMPTY && errno != EEXIST) {
                err = errno;
                break;
            }
            if (down.empty()) {
                down = e->d_name;
                downSt = st;
            }
        }
        closedir(dir);
        if (err) return strerror(err);
        if (!down.empty() && held.size() >= maxHeldDirs) {
            // Moved up, and emptied from there later.
            const std::string to = ".qvbackup-deep." + std::to_string(++moved);
            if (renameat2(cur.fd.get(), down.c_str(), held.front().fd.get(), to.c_str(), RENAME_NOREPLACE) !=
                    0 &&
                errno != EEXIST && errno != ENOENT)
                return strerror(errno);
            continue;
        }
        if (!down.empty()) {
            UniqueFd child(openat(cur.fd.get(), down.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat childSt {};
            if (child.valid() && fstat(child.get(), &childSt) == 0 && sameFile(childSt, downSt)) {
                const std::string shown = held.size() == 1 ? down : cur.shown + "/" + down;
                held.push_back({std::move(child), down, shown, childSt, 0});
                continue;
            }
            if (!child.valid() && errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
                return strerror(errno);
        }
        if (found) {
            if (++cur.passes > maxPasses) return strerror(ENOTEMPTY);
            continue;
        }
        // Empty: the level above removes it on its next pass.
        held.pop_back();
    }
    return {};
}

}  // namespace

namespace {

// A requested path as the staged tree names it: no "./", no leading,
// trailing or doubled slash ("" for the whole tree).
std::string plainPath(const std::string& path) {
    std::string out;
    for (const std::string& part : StringUtil::split<std::list<std::string>>(path, "/", false)) {
        if (part.empty() || part == ".") continue;
        if (!out.empty()) out += "/";
        out += part;
    }
    return out;
}

}  // namespace

std::function<void(int, const std::string&)> RestoreStaging::cleanupStep;

std::unique_ptr<RestoreStaging> RestoreStaging::make(TrustedDir& target, const std::string& targetPath,
                                                     bool privateOnly, uint64_t jobId,
                                                     const std::list<std::string>& paths) {
    struct stat targetSt {};
    struct stat rootSt {};
    if (fstat(target.fd.get(), &targetSt) != 0)
        throw std::runtime_error(std::string("Failed to stat the restore target: ") + strerror(errno));
    const bool privateHome =
        target.rootFd.valid() && fstat(target.rootFd.get(), &rootSt) == 0 && rootSt.st_dev == targetSt.st_dev;
    if (!privateHome && privateOnly) return nullptr;
    const int home = privateHome ? target.rootFd.get() : target.fd.get();
    const std::string& homePath = privateHome ? target.rootPath : targetPath;
    std::unique_ptr<RestoreStaging> staging(new RestoreStaging());
    staging->privatePath = privateHome;
    for (const std::string& path : paths) {
        std::string plain = plainPath(path);
        if (plain.empty()) staging->wholeArchive = true;
        staging->paths.push_back(std::move(plain));
    }
    staging->wholeArchive = paths.empty() || std::find(staging->paths.begin(), staging->paths.end(),
                                                       std::string()) != staging->paths.end();
    staging->name = ".qvbackup-restore." + randomSuffix();
    if (mkdirat(home, staging->name.c_str(), 0700) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to create the restore directory in %s: %s",
                                                     homePath.c_str(), strerror(errno)));
    staging->parentFd = UniqueFd(fcntl(home, F_DUPFD_CLOEXEC, 0));
    staging->stagingPath = homePath + (homePath.ends_with('/') ? "" : "/") + staging->name;
    UniqueFd made(openat(home, staging->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // In the customer's directory the name may already lead elsewhere: only
    // root's fresh, empty directory will do (and is removed later); the mode
    // also masks any access a default ACL of the parent would grant.
    struct stat st {};
    if (!made.valid() || fstat(made.get(), &st) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to open the restore directory %s: %s",
                                                     staging->stagingPath.c_str(), strerror(errno)));
    if (st.st_uid != 0 || !entriesOf(made.get()).empty() || fchmod(made.get(), 0700) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to open the restore directory %s: replaced",
                                                     staging->stagingPath.c_str()));
    // No access through an ACL, and nothing inherited by what the tool makes.
    for (const char* acl : {aclAccess, aclDefault})
        if (fremovexattr(made.get(), acl) != 0 && errno != ENODATA && errno != ENOTSUP)
            throw std::runtime_error(StringUtil::sprintf("Failed to open the restore directory %s: %s",
                                                         staging->stagingPath.c_str(), strerror(errno)));
    // The tool works one level below: whatever an archive makes of the
    // tool's own directory (its "." entry), the staging directory stays
    // root's 0700 and nobody else reaches what is staged.
    if (mkdirat(made.get(), toolDirName, 0700) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to create the restore directory in %s: %s",
                                                     staging->stagingPath.c_str(), strerror(errno)));
    staging->toolDirFd =
        UniqueFd(openat(made.get(), toolDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat toolSt {};
    if (!staging->toolDirFd.valid() || fstat(staging->toolDirFd.get(), &toolSt) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to open the restore directory %s: %s",
                                                     staging->stagingPath.c_str(), strerror(errno)));
    staging->made = toolSt.st_mtim;
    staging->stagingFd = std::move(made);
    // Named in the job's record before the tool writes anything into it.
    if (jobId != 0) {
        staging->jobId = jobId;
        jobRecords.addStaging(jobId, homePath, staging->name, staging->stagingFd.get());
    }
    staging->targetFd = UniqueFd(openat(target.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!staging->targetFd.valid())
        throw std::runtime_error(std::string("Failed to open the restore target: ") + strerror(errno));
    staging->boundSpace(targetSt);
    return staging;
}

namespace {

int kernelQuota(int fd, unsigned cmd, uid_t id, struct dqblk* quota) {
    return int(syscall(SYS_quotactl_fd, fd, cmd, id, quota));
}

std::atomic<RestoreStaging::QuotaCall> quotaCall{kernelQuota};

}  // namespace

void RestoreStaging::setQuotaCall(QuotaCall call) {
    quotaCall = call ? call : kernelQuota;
}

void RestoreStaging::boundSpace(const struct stat& targetSt) {
    if (!othersWrite(targetSt) && !wayOthersChange(targetFd.get())) return;
    struct statvfs fs {};
    if (fstatvfs(stagingFd.get(), &fs) != 0) return;
    bounded = true;
    freeAtStart = uint64_t(fs.f_bfree) * fs.f_frsize;
    budget = uint64_t(fs.f_bavail) * fs.f_frsize;
    // Her quota, where the file system keeps one.
    struct dqblk quota {};
    if (targetSt.st_uid != 0 &&
        quotaCall.load()(targetFd.get(), QCMD(Q_GETQUOTA, USRQUOTA), targetSt.st_uid, &quota) == 0 &&
        (quota.dqb_valid & QIF_BLIMITS) && quota.dqb_bhardlimit != 0) {
        const uint64_t limit = quota.dqb_bhardlimit * QIF_DQBLKSIZE;
        budget = std::min(budget, limit > quota.dqb_curspace ? limit - quota.dqb_curspace : 0);
    }
}

std::string RestoreStaging::spaceExceeded() const {
    if (!bounded || !stagingFd.valid()) return {};
    struct statvfs fs {};
    if (fstatvfs(stagingFd.get(), &fs) != 0) return {};
    const uint64_t freeNow = uint64_t(fs.f_bfree) * fs.f_frsize;
    const uint64_t used = freeAtStart > freeNow ? freeAtStart - freeNow : 0;
    return fs.f_bavail == 0 || used >= budget ? spaceText() : std::string();
}

std::string RestoreStaging::spaceText() const {
    return StringUtil::sprintf(
        "Failed to restore: no space left on device for the target's owner (%llu bytes at most)",
        static_cast<unsigned long long>(budget));
}

void RestoreStaging::watchSpace(EventLoop& loop, std::function<void(const std::string&)> exceeded) {
    if (!bounded) return;
    spaceTimer = WatcherPtr<EventWatcherTimer>(loop.watchTimer(
        0.1,
        [this, exceeded = std::move(exceeded)](int) {
            const std::string why = spaceExceeded();
            if (why.empty()) return;
            // Once: the callback's own watcher goes last.
            auto call = exceeded;
            spaceTimer.reset();
            call(why);
        },
        true));
}

RestoreStaging::~RestoreStaging() {
    if (!stagingFd.valid()) return;
    std::string error;
    // What is not removed here stays in the record, for the next worker.
    if (!remove(error)) QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, error);
}

bool RestoreStaging::remove(std::string& error) {
    if (!stagingFd.valid()) return true;
    // The tool's working directory was in it: the daemon's stays in the
    // target rather than in a removed directory.
    struct stat cwd {};
    struct stat staged {};
    struct stat tool {};
    if (fstat(stagingFd.get(), &staged) != 0) {
        error = StringUtil::sprintf("Failed to remove the restore directory %s: %s", stagingPath.c_str(),
                                    strerror(errno));
        return false;
    }
    if (stat(".", &cwd) == 0 &&
        (sameFile(cwd, staged) ||
         (toolDirFd.valid() && fstat(toolDirFd.get(), &tool) == 0 && sameFile(cwd, tool))) &&
        targetFd.valid())
        (void)fchdir(targetFd.get());
    toolDirFd.reset();
    // By descriptors: the path may run through the customer's directory.
    const std::string why = emptyTree(stagingFd.get());
    if (!why.empty()) {
        error = StringUtil::sprintf("Failed to empty the restore directory %s: %s", stagingPath.c_str(),
                                    why.c_str());
        stagingFd.reset();
        return false;
    }
    UniqueFd done = std::move(stagingFd);
    struct stat there {};
    if (fstatat(parentFd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(there, staged)) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "The restore directory %s was moved away; left it there, empty", stagingPath.c_str());
        if (jobId != 0) jobRecords.stagingDone(jobId, parentPath(), name);
        return true;
    }
    if (unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        error = StringUtil::sprintf("Failed to remove the restore directory %s: %s", stagingPath.c_str(),
                                    strerror(errno));
        return false;
    }
    if (jobId != 0) jobRecords.stagingDone(jobId, parentPath(), name);
    return true;
}

std::string RestoreStaging::parentPath() const {
    return stagingPath.substr(0, stagingPath.size() - name.size() - 1);
}

bool RestoreStaging::madeOnTheWay(const struct stat& st) const {
    // Its time is its making's, after the tool's directory was made.
    return st.st_mtim.tv_sec > made.tv_sec ||
           (st.st_mtim.tv_sec == made.tv_sec && st.st_mtim.tv_nsec >= made.tv_nsec);
}

bool RestoreStaging::holds(const std::string& rel, const struct stat& st) const {
    if (madeOnTheWay(st)) return false;
    if (wholeArchive) return true;
    for (const std::string& path : paths)
        if (rel == path || (rel.size() > path.size() && rel.starts_with(path) && rel[path.size()] == '/'))
            return true;
    return false;
}

bool RestoreStaging::removeLeftover(const std::string& dir, const std::string& name, uint64_t dev,
                                    uint64_t ino) {
    auto failed = [&](const std::string& reason) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Failed to remove the restore directory %s/%s of an earlier worker: %s", dir.c_str(),
                     name.c_str(), reason.c_str());
        return false;
    };
    if (name.find('/') != std::string::npos || !name.starts_with(".qvbackup-restore."))
        return failed("not a restore directory");
    // The way may run through a customer's directories: no link of theirs
    // is followed, and only the very directory made then is touched.
    TrustedDir parent;
    try {
        parent = TrustedDir::open(dir, "Failed to open the restore directory's parent");
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    UniqueFd staged(
        openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!staged.valid()) return errno == ENOENT ? true : failed(strerror(errno));
    if (fstat(staged.get(), &st) != 0) return failed(strerror(errno));
    if (uint64_t(st.st_dev) != dev || uint64_t(st.st_ino) != ino || st.st_uid != 0) return true;
    if (const std::string why = emptyTree(staged.get()); !why.empty()) return failed(why);
    struct stat there {};
    if (fstatat(parent.fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(there, st))
        return true;
    if (unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return failed(strerror(errno));
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default,
                 "Removed the restore directory %s/%s of an earlier worker", dir.c_str(), name.c_str());
    return true;
}

void RestoreStaging::moveIntoPlace() {
    auto failed = [](const std::string& why) {
        return std::runtime_error("Failed to move the restored files into place: " + why);
    };
    struct stat st {};
    struct stat toolSt {};
    struct stat there {};
    if (fstat(stagingFd.get(), &st) != 0 || fstat(toolDirFd.get(), &toolSt) != 0)
        throw failed(strerror(errno));
    // Nothing moves out of a directory that someone else could have reached.
    char acl[1];
    const bool aclFree =
        fgetxattr(stagingFd.get(), aclAccess, acl, 0) < 0 && (errno == ENODATA || errno == ENOTSUP);
    if (st.st_uid != 0 || (st.st_mode & 07777) != 0700 || !aclFree ||
        fstatat(stagingFd.get(), toolDirName, &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(there, toolSt))
        throw failed("the restore directory " + stagingPath + " is no longer root's alone");
    struct stat landing {};
    if (fstat(targetFd.get(), &landing) != 0) throw failed(strerror(errno));
    Judged top;
    const bool wayExposed = wayOthersChange(targetFd.get());
    top.exposed = wayExposed || othersWrite(landing);
    top.childWay = wayExposed || othersMove(landing);
    top.landing = landing;
    top.owner = landing.st_uid;
    // A requested path the tool did not bring: the restore did not happen.
    if (!wholeArchive) {
        const std::string missing = firstMissingPath(toolDirFd.get(), paths, true);
        if (!missing.empty()) throw std::runtime_error(notInArchiveText(missing));
    }
    Mover mover(*this, st, toolSt);
    countLinks(toolDirFd.get(), mover.links, 0);
    mover.merge(toolDirFd.get(), targetFd.get(), "", top);
    if (!mover.firstFailure.empty()) throw failed(mover.firstFailure);
}

namespace {

// The entry at a requested path, reached below dirFd without following a
// link on the way; a pattern (with patterns) is skipped.
enum class Found { Skipped, Missing, There };

Found statRequested(int dirFd, const std::string& path, bool patterns, struct stat& st) {
    const std::string plain = plainPath(path);
    if (plain.empty() || (patterns && plain.find_first_of("*?[") != std::string::npos)) return Found::Skipped;
    const size_t slash = plain.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : plain.substr(0, slash);
    const std::string last = slash == std::string::npos ? plain : plain.substr(slash + 1);
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    UniqueFd at(int(syscall(SYS_openat2, dirFd, parent.c_str(), &how, sizeof how)));
    if (!at.valid() || last == ".." || fstatat(at.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Found::Missing;
    return Found::There;
}

}  // namespace

std::string firstMissingPath(int dirFd, const std::list<std::string>& paths, bool patterns,
                             const PathMarks& before) {
    for (const std::string& path : paths) {
        struct stat st {};
        const Found found = statRequested(dirFd, path, patterns, st);
        if (found == Found::Missing) return path;
        if (found == Found::Skipped) continue;
        const auto mark = before.find(path);
        if (mark != before.end() && mark->second.dev == st.st_dev && mark->second.ino == st.st_ino &&
            mark->second.ctime.tv_sec == st.st_ctim.tv_sec &&
            mark->second.ctime.tv_nsec == st.st_ctim.tv_nsec)
            return path;
    }
    return {};
}

PathMarks markPaths(int dirFd, const std::list<std::string>& paths) {
    PathMarks marks;
    for (const std::string& path : paths) {
        struct stat st {};
        if (statRequested(dirFd, path, true, st) == Found::There)
            marks[path] = PathMark{st.st_dev, st.st_ino, st.st_ctim};
    }
    return marks;
}

std::string notInArchiveText(const std::string& path) {
    return "The archive does not hold '" + path + "'";
}

std::unique_ptr<RestoreStaging> enterWorkDir(const std::string& workDir, uint32_t uid, bool restore,
                                             StagingPath need, uint64_t jobId,
                                             const std::list<std::string>& paths) {
    TrustedDir dir = TrustedDir::enter(workDir, uid);
    if (!restore || uid != 0) return nullptr;
    std::unique_ptr<RestoreStaging> staging =
        RestoreStaging::make(dir, workDir, need == StagingPath::Private, jobId, paths);
    if (!staging)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to change to backupdirectory (%s): no directory on its file system "
                                "that only root controls, "
                                "for a private restore",
                                workDir.c_str()));
    if (fchdir(staging->toolFd()) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to change to backupdirectory (%s): %s",
                                                     staging->toolPath().c_str(), strerror(errno)));
    return staging;
}

bool placeRestored(std::unique_ptr<RestoreStaging>& staging, std::string& error) {
    if (!staging) return true;
    bool ok = true;
    try {
        staging->moveIntoPlace();
    } catch (const std::exception& e) {
        error = e.what();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, error);
        ok = false;
    }
    // A clean-up that cannot finish fails the job; the record keeps the
    // directory for the next worker.
    std::string cleanup;
    if (!staging->remove(cleanup)) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, cleanup);
        if (ok) error = cleanup;
        ok = false;
    }
    staging.reset();
    return ok;
}
