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
#include <filesystem>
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
    explicit Mover(uid_t owner) : owner(owner) {}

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
};

}  // namespace

std::unique_ptr<RestoreStaging> RestoreStaging::make(TrustedDir& target) {
    struct stat targetSt {};
    struct stat rootSt {};
    if (fstat(target.fd.get(), &targetSt) != 0)
        throw std::runtime_error(std::string("Failed to stat the restore target: ") + strerror(errno));
    if (!target.rootFd.valid() || fstat(target.rootFd.get(), &rootSt) != 0 ||
        rootSt.st_dev != targetSt.st_dev)
        return nullptr;
    std::unique_ptr<RestoreStaging> staging(new RestoreStaging());
    staging->owner = targetSt.st_uid;
    const std::string name = ".qvbackup-restore." + randomSuffix();
    if (mkdirat(target.rootFd.get(), name.c_str(), 0700) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to create the restore directory in %s: %s",
                                                     target.rootPath.c_str(), strerror(errno)));
    staging->stagingPath = target.rootPath + (target.rootPath.ends_with('/') ? "" : "/") + name;
    staging->stagingFd =
        UniqueFd(openat(target.rootFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging->stagingFd.valid())
        throw std::runtime_error(StringUtil::sprintf("Failed to open the restore directory %s: %s",
                                                     staging->stagingPath.c_str(), strerror(errno)));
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
    if (stat(".", &cwd) == 0 && fstat(stagingFd.get(), &staged) == 0 && cwd.st_dev == staged.st_dev &&
        cwd.st_ino == staged.st_ino && targetFd.valid())
        (void)fchdir(targetFd.get());
    std::error_code ec;
    if (!stagingPath.empty()) std::filesystem::remove_all(stagingPath, ec);
}

void RestoreStaging::moveIntoPlace() {
    Mover mover(owner);
    mover.merge(stagingFd.get(), targetFd.get(), "");
    if (!mover.firstFailure.empty())
        throw std::runtime_error("Failed to move the restored files into place: " + mover.firstFailure);
}

std::unique_ptr<RestoreStaging> enterWorkDir(const std::string& workDir, uint32_t uid, bool restore) {
    TrustedDir dir = TrustedDir::enter(workDir, uid);
    if (!restore || uid != 0) return nullptr;
    std::unique_ptr<RestoreStaging> staging = RestoreStaging::make(dir);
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
