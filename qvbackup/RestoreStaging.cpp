#include "RestoreStaging.h"

#include "Util/Log.h"
#include "Util/StringUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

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

class Mover {
public:
    Mover(uid_t owner, const struct stat& staging) : owner(owner), staging(staging) {}

    void merge(int from, int to, const std::string& shown) {
        for (const std::string& name : entriesOf(from)) {
            const std::string here = shown.empty() ? name : shown + "/" + name;
            struct stat st {};
            if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(here);
                continue;
            }
            // Devices only in root's own tree.
            if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && owner != 0) {
                unlinkat(from, name.c_str(), 0);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                moveDirectory(from, to, name, st, here);
                continue;
            }
            if (S_ISREG(st.st_mode) && (st.st_mode & 06000) && st.st_uid != owner) {
                // Still in the private directory: nobody else can reach it.
                UniqueFd file(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (!file.valid() || fchmod(file.get(), st.st_mode & 0777 & ~mode_t(06000)) != 0) {
                    fail(here);
                    continue;
                }
            }
            // Replaces a file or link in the way, never follows it.
            if (renameat(from, name.c_str(), to, name.c_str()) != 0) fail(here);
        }
    }

    std::string firstFailure;

private:
    void moveDirectory(int from, int to, const std::string& name, const struct stat& st,
                       const std::string& here) {
        struct stat there {};
        if (fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(there.st_mode))
            unlinkat(to, name.c_str(), 0);
        if (mkdirat(to, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(here);
        UniqueFd sub(openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        UniqueFd staged(openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid() || !staged.valid()) return fail(here);
        // The staging directory itself, renamed into the way by the owner of
        // the directory that holds it: merging into it would hand it over.
        struct stat subSt {};
        if (fstat(sub.get(), &subSt) != 0) return fail(here);
        if (subSt.st_dev == staging.st_dev && subSt.st_ino == staging.st_ino) {
            errno = EBUSY;
            return fail(here);
        }
        merge(staged.get(), sub.get(), here);
        // The directory's own owner, mode and times, as the tool restored them.
        mode_t mode = st.st_mode & 07777;
        if (st.st_uid != owner) mode &= ~mode_t(S_ISUID);
        if (fchown(sub.get(), st.st_uid, st.st_gid) != 0 || fchmod(sub.get(), mode) != 0) return fail(here);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(sub.get(), times);
        unlinkat(from, name.c_str(), AT_REMOVEDIR);
    }
    void fail(const std::string& here) {
        if (firstFailure.empty()) firstFailure = "'" + here + "': " + strerror(errno);
    }

    uid_t owner;
    struct stat staging;
};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Empties the directory top, root's own and private, by descriptors: one
// directory open at a time, down by name without following a link and back
// up by "..", which nobody else can move inside a private tree. A directory
// that fills again as fast as it is emptied ends it. 0 or the first
// failure's errno.
int emptyTree(int top) {
    // Passes over one directory: one more than needed where readdir skipped
    // an entry while others went.
    constexpr int maxPasses = 8;
    struct stat topSt {};
    UniqueFd cur(openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid() || fstat(cur.get(), &topSt) != 0) return errno;
    struct stat cameFrom {};
    int passes = 0;
    for (;;) {
        DIR* dir = fdopendir(fcntl(cur.get(), F_DUPFD_CLOEXEC, 0));
        if (!dir) return errno;
        std::string down;
        bool found = false;
        int err = 0;
        while (struct dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            found = true;
            struct stat st {};
            if (fstatat(cur.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                err = errno;
                break;
            }
            if (!S_ISDIR(st.st_mode)) {
                if (unlinkat(cur.get(), e->d_name, 0) != 0 && errno != ENOENT) {
                    err = errno;
                    break;
                }
                continue;
            }
            if (unlinkat(cur.get(), e->d_name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
            if (errno != ENOTEMPTY && errno != EEXIST) {
                err = errno;
                break;
            }
            if (sameFile(st, cameFrom)) {
                err = ENOTEMPTY;
                break;
            }
            if (down.empty()) down = e->d_name;
        }
        closedir(dir);
        if (err) return err;
        cameFrom = {};
        if (!down.empty()) {
            UniqueFd child(openat(cur.get(), down.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) return errno;
            cur = std::move(child);
            passes = 0;
            continue;
        }
        if (found) {
            if (++passes > maxPasses) return ENOTEMPTY;
            continue;
        }
        // Empty: the level above removes it on its next pass.
        struct stat st {};
        if (fstat(cur.get(), &st) != 0) return errno;
        if (sameFile(st, topSt)) return 0;
        UniqueFd up(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!up.valid()) return errno;
        cameFrom = st;
        cur = std::move(up);
        passes = 0;
    }
}

}  // namespace

std::unique_ptr<RestoreStaging> RestoreStaging::make(TrustedDir& target, const std::string& targetPath,
                                                     bool privateOnly) {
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
    staging->owner = targetSt.st_uid;
    staging->privatePath = privateHome;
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
    staging->stagingFd = std::move(made);
    staging->targetFd = UniqueFd(openat(target.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!staging->targetFd.valid())
        throw std::runtime_error(std::string("Failed to open the restore target: ") + strerror(errno));
    return staging;
}

RestoreStaging::~RestoreStaging() {
    // The tool's working directory was this one: the daemon's stays in the
    // target rather than in a removed directory.
    struct stat cwd {};
    struct stat staged {};
    if (!stagingFd.valid() || fstat(stagingFd.get(), &staged) != 0) return;
    if (stat(".", &cwd) == 0 && sameFile(cwd, staged) && targetFd.valid()) (void)fchdir(targetFd.get());
    // By descriptors: the path may run through the customer's directory.
    if (const int err = emptyTree(stagingFd.get())) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to empty the restore directory %s: %s",
                     stagingPath.c_str(), strerror(err));
        return;
    }
    struct stat there {};
    if (fstatat(parentFd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(there, staged)) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "The restore directory %s was moved away; left it there, empty", stagingPath.c_str());
        return;
    }
    if (unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) != 0)
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to remove the restore directory %s: %s",
                     stagingPath.c_str(), strerror(errno));
}

void RestoreStaging::moveIntoPlace() {
    struct stat st {};
    if (fstat(stagingFd.get(), &st) != 0)
        throw std::runtime_error(std::string("Failed to move the restored files into place: ") +
                                 strerror(errno));
    Mover mover(owner, st);
    mover.merge(stagingFd.get(), targetFd.get(), "");
    if (!mover.firstFailure.empty())
        throw std::runtime_error("Failed to move the restored files into place: " + mover.firstFailure);
}

std::unique_ptr<RestoreStaging> enterWorkDir(const std::string& workDir, uint32_t uid, bool restore,
                                             StagingPath need) {
    TrustedDir dir = TrustedDir::enter(workDir, uid);
    if (!restore || uid != 0) return nullptr;
    std::unique_ptr<RestoreStaging> staging =
        RestoreStaging::make(dir, workDir, need == StagingPath::Private);
    if (!staging)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to change to backupdirectory (%s): no directory on its file system "
                                "that only root controls, "
                                "for a private restore",
                                workDir.c_str()));
    if (fchdir(staging->fd()) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to change to backupdirectory (%s): %s",
                                                     staging->path().c_str(), strerror(errno)));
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
    staging.reset();
    return ok;
}
