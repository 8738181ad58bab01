#include "common/process/TrustedDir.h"

#include "Util/StringUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>

namespace {

// Links followed in one walk, as the kernel allows.
constexpr int maxLinks = 40;

bool rootKeepsEntries(int dirFd);

struct Refused {
    std::string reason;
    int error;
};

class Walker {
public:
    Walker(uint32_t trustedUid, bool create, mode_t mode)
        : trustedUid(trustedUid), create(create), mode(mode) {}

    // Walks path from at; top: the caller's own path, whose literal prefix
    // names rootPath.
    UniqueFd walk(UniqueFd at, const std::string& path, bool top, const std::string& shownStart) {
        std::string shown = shownStart;
        if (path.starts_with('/')) {
            at = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!at.valid()) throw failure("/");
            shown = top ? "" : shown;
            note(at, top, "/");
        }
        for (const std::string& part : StringUtil::split(path, "/")) {
            if (part.empty() || part == ".") continue;
            const std::string here = shown + "/" + part;
            UniqueFd next(openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid() && errno == ENOENT && create && part != "..") {
                if (TrustedDir::makeDirectory(at.get(), part, mode) != 0 && errno != EEXIST)
                    throw failure(here);
                next = UniqueFd(openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!next.valid()) throw failure(here);
            struct stat st {};
            if (fstat(next.get(), &st) != 0) throw failure(here);
            if (S_ISLNK(st.st_mode)) {
                if (!trusted(at.get(), st))
                    throw Refused{"the link '" + here + "' can be changed by others than root", ELOOP};
                if (++links > maxLinks) {
                    errno = ELOOP;
                    throw failure(here);
                }
                char target[4096];
                ssize_t n = readlinkat(next.get(), "", target, sizeof(target) - 1);
                if (n <= 0) throw failure(here);
                UniqueFd from(fcntl(at.get(), F_DUPFD_CLOEXEC, 0));
                next = walk(std::move(from), std::string(target, size_t(n)), false, here);
            } else if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                throw failure(here);
            }
            at = std::move(next);
            shown = here;
            note(at, top, shown);
        }
        return at;
    }

    bool controlled = true;
    UniqueFd rootFd;
    std::string rootPath;

private:
    static Refused failure(const std::string& where) {
        const int err = errno;
        return Refused{std::string(strerror(err)) + " at '" + (where.empty() ? "/" : where) + "'", err};
    }
    bool ours(uid_t owner) const { return owner == 0 || owner == trustedUid; }
    bool trusted(int dirFd, const struct stat& link) const {
        struct stat dir {};
        return ours(link.st_uid) && fstat(dirFd, &dir) == 0 && ours(dir.st_uid) && (dir.st_mode & 022) == 0;
    }
    // Keeps the deepest directory of the caller's path that root alone
    // controls, as long as every one before it is such a directory.
    void note(const UniqueFd& at, bool top, const std::string& shown) {
        if (!controlled) return;
        if (!rootKeepsEntries(at.get())) {
            controlled = false;
            return;
        }
        if (!top) return;
        rootFd = UniqueFd(fcntl(at.get(), F_DUPFD_CLOEXEC, 0));
        rootPath = shown.empty() ? "/" : shown;
    }

    uint32_t trustedUid;
    bool create;
    mode_t mode;
    int links = 0;
};

}  // namespace

namespace {

// Root's directory whose entries of root's nobody else can rename or remove:
// not writable by group or others, or sticky (as /tmp).
bool rootKeepsEntries(int dirFd) {
    struct stat st {};
    return fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX));
}

}  // namespace

bool TrustedDir::onlyRootWrites(int dirFd) {
    struct stat st {};
    return fstat(dirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

int TrustedDir::makeDirectory(int at, const std::string& name, mode_t mode) {
    if (mkdirat(at, name.c_str(), mode) != 0) return -1;
    UniqueFd made(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!made.valid() || fstat(made.get(), &st) != 0) return -1;
    // Another account's directory moved in under the name keeps its mode.
    if (st.st_uid != geteuid() || st.st_nlink != 2) {
        errno = EEXIST;
        return -1;
    }
    if ((st.st_mode & 07777) != mode && fchmod(made.get(), mode) != 0) return -1;
    return 0;
}

TrustedDir TrustedDir::open(const std::string& path, const char* what, uint32_t trustedUid, bool create,
                            mode_t mode) {
    Walker walker(trustedUid, create, mode);
    TrustedDir dir;
    try {
        UniqueFd start(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (path.empty()) throw Refused{"empty path", ENOENT};
        if (!path.starts_with('/')) walker.controlled = false;
        dir.fd = walker.walk(std::move(start), path, path.starts_with('/'), "");
    } catch (const Refused& refused) {
        throw TrustedDir::Error(
            StringUtil::sprintf("%s (%s): %s", what, path.c_str(), refused.reason.c_str()), refused.error);
    }
    dir.rootFd = std::move(walker.rootFd);
    dir.rootPath = std::move(walker.rootPath);
    return dir;
}

TrustedDir TrustedDir::enter(const std::string& path, uint32_t trustedUid) {
    const char* what = "Failed to change to backupdirectory";
    TrustedDir dir = open(path, what, trustedUid);
    if (fchdir(dir.fd.get()) != 0)
        throw std::runtime_error(StringUtil::sprintf("%s (%s): %s", what, path.c_str(), strerror(errno)));
    return dir;
}
