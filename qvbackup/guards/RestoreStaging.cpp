#include "guards/RestoreStaging.h"

#include "JobRecords.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Worker.h"
#include "guards/EntryAttributes.h"
#include "guards/StagedEntries.h"
#include "guards/UserMounts.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <grp.h>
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
#include <optional>
#include <set>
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

std::unique_ptr<RestoreStaging> RestoreStaging::make(TrustedDir& target, const std::string& targetPath,
                                                     bool privateOnly, uint64_t jobId,
                                                     const std::list<std::string>& paths,
                                                     ArchiveSource source) {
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
    staging->othersShaped = source != ArchiveSource::RootsOwn;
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
    // Placed before it is opened: in her directory she may have moved it
    // away and mounted a file system of hers on the name.
    const MountOwners::Placed placed = PlacedSteps().open(home, staging->name.c_str(), O_DIRECTORY);
    UniqueFd made;
    if (placed.maker)
        errno = EACCES;
    else if (placed.fd.valid())
        made = MountOwners::openThrough(placed.fd.get(), O_RDONLY);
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
    staging->stagingFd = std::move(made);
    staging->makeTheWay();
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
    // What storage others could shape brings is bounded wherever it lands:
    // root's tool would write it into the root reserve of a root-only one.
    if (!othersShaped && !othersWrite(targetSt) && !wayOthersChange(targetFd.get())) return;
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

std::string RestoreStaging::parentPath() const {
    return stagingPath.substr(0, stagingPath.size() - name.size() - 1);
}

void RestoreStaging::makeTheWay() {
    // Made here, before the tool runs, as the tool would make them: the job
    // knows them by their inodes, whatever times an archive gives its own
    // directories. A pattern's directories are the tool's to find.
    for (const std::string& path : paths) {
        UniqueFd at(fcntl(toolDirFd.get(), F_DUPFD_CLOEXEC, 0));
        const auto parts = StringUtil::split<std::vector<std::string>>(path, "/", false);
        for (size_t i = 0; i + 1 < parts.size() && at.valid(); ++i) {
            const std::string& part = parts[i];
            if (part.empty() || part == ".." || part.find_first_of("*?[\\") != std::string::npos) break;
            const bool fresh = mkdirat(at.get(), part.c_str(), 0755) == 0;
            if (!fresh && errno != EEXIST)
                throw std::runtime_error(
                    StringUtil::sprintf("Failed to create the restore directory in %s: %s",
                                        stagingPath.c_str(), strerror(errno)));
            UniqueFd next(openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!next.valid() || fstat(next.get(), &st) != 0)
                throw std::runtime_error(StringUtil::sprintf("Failed to open the restore directory %s: %s",
                                                             stagingPath.c_str(), strerror(errno)));
            if (fresh && fchmod(next.get(), 0755) != 0)
                throw std::runtime_error(StringUtil::sprintf("Failed to open the restore directory %s: %s",
                                                             stagingPath.c_str(), strerror(errno)));
            madeDirs.insert({st.st_dev, st.st_ino});
            at = std::move(next);
        }
    }
}

bool RestoreStaging::madeOnTheWay(const struct stat& st) const {
    return madeDirs.count({st.st_dev, st.st_ino}) != 0;
}

bool RestoreStaging::holds(const std::string& rel, const struct stat& st) const {
    if (madeOnTheWay(st)) return false;
    if (wholeArchive) return true;
    for (const std::string& path : paths)
        if (rel == path || (rel.size() > path.size() && rel.starts_with(path) && rel[path.size()] == '/'))
            return true;
    return false;
}

namespace {

// The entry at a requested path, reached below dirFd one step at a time,
// each step placed by its mount before anything looks at it: a file system
// another account mounted on the way is never asked (her FUSE daemon may
// hold root's request for good), and the path is refused, named by the
// step it covers. No link is followed. With patterns, a path with a
// wildcard is skipped once its fixed steps are placed (the tool matched it
// as a pattern): nothing is listed.
enum class Found { Skipped, Missing, There };

class PlacedLook {
public:
    Found stat(int dirFd, const std::string& path, bool patterns, struct stat& st) {
        const std::string plain = plainPath(path);
        const bool pattern = patterns && plain.find_first_of("*?[") != std::string::npos;
        if (plain.empty()) return Found::Skipped;
        const Found gone = pattern ? Found::Skipped : Found::Missing;
        const auto parts = StringUtil::split<std::vector<std::string>>(plain, "/", false);
        UniqueFd at(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
        if (!at.valid()) return gone;
        std::string reached;
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string& part = parts[i];
            if (pattern && part.find_first_of("*?[") != std::string::npos) return Found::Skipped;
            if (part == "..") return gone;
            reached += (reached.empty() ? "" : "/") + part;
            const bool last = i + 1 == parts.size();
            MountOwners::Placed placed = steps.open(at.get(), part.c_str(), last ? 0 : O_DIRECTORY);
            if (placed.maker)
                throw std::runtime_error("Refused the restore: '" + reached + "': it would land in " +
                                         MountOwners::mountedByText(*placed.maker));
            if (!placed.fd.valid()) return gone;
            at = std::move(placed.fd);
        }
        if (pattern) return Found::Skipped;
        return fstat(at.get(), &st) == 0 ? Found::There : Found::Missing;
    }

private:
    PlacedSteps steps;
};

}  // namespace

std::string firstMissingPath(int dirFd, const std::list<std::string>& paths, bool patterns,
                             const PathMarks& before) {
    PlacedLook look;
    for (const std::string& path : paths) {
        PreStart::step();
        struct stat st {};
        const Found found = look.stat(dirFd, path, patterns, st);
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
    PlacedLook look;
    PathMarks marks;
    for (const std::string& path : paths) {
        PreStart::step();
        struct stat st {};
        if (look.stat(dirFd, path, true, st) == Found::There)
            marks[path] = PathMark{st.st_dev, st.st_ino, st.st_ctim};
    }
    return marks;
}

std::string notInArchiveText(const std::string& path) {
    return "The archive does not hold '" + path + "'";
}

std::unique_ptr<RestoreStaging> enterWorkDir(const std::string& workDir, uint32_t uid, bool restore,
                                             StagingPath need, uint64_t jobId,
                                             const std::list<std::string>& paths, ArchiveSource source) {
    // Root writes nothing into a file system another account mounted, nor
    // looks at it on the way.
    if (restore && uid == 0)
        if (const std::optional<uid_t> maker = UserMountPaths().holder(workDir))
            throw std::runtime_error("Refused the restore target (" + workDir + "): it lies in " +
                                     MountOwners::mountedByText(*maker));
    TrustedDir dir = TrustedDir::enter(workDir, uid);
    if (!restore || uid != 0) return nullptr;
    std::unique_ptr<RestoreStaging> staging =
        RestoreStaging::make(dir, workDir, need == StagingPath::Private, jobId, paths, source);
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
