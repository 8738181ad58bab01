#include "RestoreStaging.h"

#include "JobRecords.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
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

class Mover {
public:
    Mover(const RestoreStaging& staging, const struct stat& stagingSt)
        : staging(staging), stagingSt(stagingSt) {}

    // wayExposed: an account other than root can change a directory on the
    // way to "to".
    void merge(int from, int to, const std::string& shown, bool wayExposed) {
        struct stat landing {};
        if (fstat(to, &landing) != 0) return fail(shown.empty() ? "." : shown);
        const bool exposed = wayExposed || othersWrite(landing);
        const bool childWay = wayExposed || othersMove(landing);
        for (const std::string& name : entriesOf(from)) {
            const std::string here = shown.empty() ? name : shown + "/" + name;
            struct stat st {};
            if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(here);
                continue;
            }
            if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && exposed) {
                unlinkat(from, name.c_str(), 0);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                moveDirectory(from, to, name, st, here, exposed ? &landing : nullptr, childWay);
                continue;
            }
            if (S_ISREG(st.st_mode) && exposed && !clearFile(from, name, st, landing)) {
                fail(here);
                continue;
            }
            // Replaces a file or link in the way, never follows it.
            if (renameat(from, name.c_str(), to, name.c_str()) != 0) fail(here);
        }
    }

    std::string firstFailure;

private:
    // A file that lands where others write, still in the private directory
    // where nobody else reaches it: no capabilities, and set-id bits only on
    // the landing directory owner's own file (and group).
    bool clearFile(int from, const std::string& name, const struct stat& st, const struct stat& landing) {
        UniqueFd file(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) return false;
        if (fremovexattr(file.get(), "security.capability") != 0 && errno != ENODATA && errno != ENOTSUP)
            return false;
        const mode_t mode = allowedMode(st, landing);
        if (mode != (st.st_mode & 07777) && fchmod(file.get(), mode) != 0) return false;
        return true;
    }

    // The mode an entry keeps where others write to the directory where it
    // lands: what that directory's owner could have given it there.
    mode_t allowedMode(const struct stat& st, const struct stat& landing) {
        mode_t mode = st.st_mode & 07777;
        const bool own = st.st_uid != 0 && st.st_uid == landing.st_uid;
        if (S_ISDIR(st.st_mode)) {
            mode &= ~mode_t(S_ISUID);
            if ((mode & S_ISGID) && !ownGroup(st.st_uid, st.st_gid)) mode &= ~mode_t(S_ISGID);
            return mode;
        }
        if (!own) return mode & ~mode_t(06000);
        if ((mode & S_ISGID) && !ownGroup(st.st_uid, st.st_gid)) mode &= ~mode_t(S_ISGID);
        return mode;
    }

    // Whether gid is one of uid's own groups (primary or supplementary).
    bool ownGroup(uid_t uid, gid_t gid) {
        auto known = groups.find(uid);
        if (known == groups.end()) {
            std::vector<gid_t> list;
            std::vector<char> buffer(16384);
            struct passwd pw {};
            struct passwd* found = nullptr;
            if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
                int count = 64;
                list.resize(size_t(count));
                if (getgrouplist(pw.pw_name, pw.pw_gid, list.data(), &count) < 0) {
                    list.resize(size_t(count));
                    getgrouplist(pw.pw_name, pw.pw_gid, list.data(), &count);
                }
                list.resize(size_t(std::max(count, 0)));
                list.push_back(pw.pw_gid);
            }
            known = groups.emplace(uid, std::move(list)).first;
        }
        return std::find(known->second.begin(), known->second.end(), gid) != known->second.end();
    }

    // landing: the directory where it lands, when others write there.
    void moveDirectory(int from, int to, const std::string& name, const struct stat& st,
                       const std::string& here, const struct stat* landing, bool wayExposed) {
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
        struct stat subSt {};
        if (fstat(sub.get(), &subSt) != 0) return fail(here);
        if (subSt.st_dev == stagingSt.st_dev && subSt.st_ino == stagingSt.st_ino) {
            errno = EBUSY;
            return fail(here);
        }
        // The directory's own owner and mode, as the tool restored them, before
        // anything lands in it: what lands is judged by them. A directory that
        // was there already keeps its own unless the restore holds it.
        const bool apply = made || staging.holds(here, st);
        if (apply) {
            const mode_t mode = landing ? allowedMode(st, *landing) : st.st_mode & 07777;
            if (fchown(sub.get(), st.st_uid, st.st_gid) != 0 || fchmod(sub.get(), mode) != 0)
                return fail(here);
        }
        merge(staged.get(), sub.get(), here, wayExposed);
        if (apply) {
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            futimens(sub.get(), times);
        }
        unlinkat(from, name.c_str(), AT_REMOVEDIR);
    }
    void fail(const std::string& here) {
        if (firstFailure.empty()) firstFailure = "'" + here + "': " + strerror(errno);
    }

    const RestoreStaging& staging;
    struct stat stagingSt;
    std::map<uid_t, std::vector<gid_t>> groups;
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
    staging->made = st.st_mtim;
    staging->stagingFd = std::move(made);
    // Named in the job's record before the tool writes anything into it.
    if (jobId != 0) {
        staging->jobId = jobId;
        jobRecords.addStaging(jobId, homePath, staging->name, staging->stagingFd.get());
    }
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
    // What is not removed here stays in the record, for the next worker.
    if (const int err = emptyTree(stagingFd.get())) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to empty the restore directory %s: %s",
                     stagingPath.c_str(), strerror(err));
        return;
    }
    struct stat there {};
    if (fstatat(parentFd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(there, staged)) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "The restore directory %s was moved away; left it there, empty", stagingPath.c_str());
        if (jobId != 0) jobRecords.stagingDone(jobId, parentPath(), name);
        return;
    }
    if (unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Failed to remove the restore directory %s: %s",
                     stagingPath.c_str(), strerror(errno));
        return;
    }
    if (jobId != 0) jobRecords.stagingDone(jobId, parentPath(), name);
}

std::string RestoreStaging::parentPath() const {
    return stagingPath.substr(0, stagingPath.size() - name.size() - 1);
}

bool RestoreStaging::holds(const std::string& rel, const struct stat& st) const {
    // A directory the tool made on the way: its time is its making's.
    if (st.st_mtim.tv_sec > made.tv_sec ||
        (st.st_mtim.tv_sec == made.tv_sec && st.st_mtim.tv_nsec >= made.tv_nsec))
        return false;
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
    if (const int err = emptyTree(staged.get())) return failed(strerror(err));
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
    struct stat st {};
    if (fstat(stagingFd.get(), &st) != 0)
        throw std::runtime_error(std::string("Failed to move the restored files into place: ") +
                                 strerror(errno));
    Mover mover(*this, st);
    mover.merge(stagingFd.get(), targetFd.get(), "", wayOthersChange(targetFd.get()));
    if (!mover.firstFailure.empty())
        throw std::runtime_error("Failed to move the restored files into place: " + mover.firstFailure);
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
