#include "common/process/TrustedDir.h"

#include "Util/MountOwners.h"
#include "Util/StringUtil.h"
#include "common/process/TrustedWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>

namespace {

bool rootKeepsEntries(int dirFd);

// A directory just made lies on its parent's mount: another mount under its
// name was put there since (her rename of it away and a file system of hers
// over a name of her own), and is left unasked.
MountOwners::Placed placeMade(int at, const char* name) {
    return MountOwners::openPlaced(at, name, 0,
                                   [](uint64_t, dev_t) { return std::optional<uid_t>(uid_t(-1)); });
}

using Refused = TrustedWalk::Refused;

// Any directory on the way; a missing one is made where asked to.
class Walker : public TrustedWalk::Rule {
public:
    Walker(uint32_t trustedUid, bool create, mode_t mode)
        : trustedUid(trustedUid), create(create), mode(mode) {}

    bool ours(uid_t owner) const override { return owner == 0 || owner == trustedUid; }
    void root(const UniqueFd& root, bool top) override { note(root, top, "/"); }
    std::optional<UniqueFd> missing(int parent, const struct stat&, const std::string& part,
                                    const std::string& here, const std::string&) override {
        if (!create || part == "..") return UniqueFd();
        if (TrustedDir::makeDirectory(parent, part, mode) != 0 && errno != EEXIST)
            throw TrustedWalk::failure(here);
        MountOwners::Placed placed = placeMade(parent, part.c_str());
        if (placed.maker) throw Refused{"'" + here + "' was covered by another mount once made", EACCES};
        return std::move(placed.fd);
    }
    void directory(const struct stat&, int, const struct stat&, const std::string&, const std::string&,
                   const std::string&) override {}
    void reached(const UniqueFd& dir, bool top, const std::string& shown) override { note(dir, top, shown); }
    // A link's target is shown below the link.
    bool showTargetsFromRoot() const override { return false; }

    bool controlled = true;
    UniqueFd rootFd;
    std::string rootPath;

private:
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
    if (_made) _made(at, name.c_str());
    const MountOwners::Placed placed = placeMade(at, name.c_str());
    if (placed.maker) {
        errno = EEXIST;
        return -1;
    }
    UniqueFd made;
    if (placed.fd.valid()) made = MountOwners::openThrough(placed.fd.get(), O_RDONLY | O_NONBLOCK);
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
        dir.fd = TrustedWalk(walker).walk(std::move(start), path, path.starts_with('/'), "");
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
