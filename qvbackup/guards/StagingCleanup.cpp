#include "JobRecords.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Worker.h"
#include "common/process/TrustedDir.h"
#include "guards/RestoreStaging.h"
#include "guards/StagedEntries.h"
#include "guards/UserMounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// The clean-up of a staging directory: emptied and removed by the
// descriptors root holds, now or by the next worker.

namespace {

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

std::function<void(int, const std::string&)> RestoreStaging::cleanupStep;

RestoreStaging::~RestoreStaging() {
    if (!stagingFd.valid()) return;
    std::string error;
    // What is not removed here stays in the record, for the next worker.
    if (!remove(error)) QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, error);
}

bool RestoreStaging::remove(std::string& error) {
    leaveWorkDir();
    const bool ok = removeTree(error);
    recordRemoved();
    return ok;
}

void RestoreStaging::leaveWorkDir() {
    spaceTimer.reset();
    if (!stagingFd.valid()) return;
    // The tool's working directory was in it: the daemon's stays in the
    // target rather than in a removed directory.
    struct stat cwd {};
    struct stat staged {};
    struct stat tool {};
    if (fstat(stagingFd.get(), &staged) == 0 && stat(".", &cwd) == 0 &&
        (sameFile(cwd, staged) ||
         (toolDirFd.valid() && fstat(toolDirFd.get(), &tool) == 0 && sameFile(cwd, tool))) &&
        targetFd.valid())
        (void)fchdir(targetFd.get());
}

bool RestoreStaging::removeTree(std::string& error) {
    if (!stagingFd.valid()) return true;
    struct stat staged {};
    if (fstat(stagingFd.get(), &staged) != 0) {
        error = StringUtil::sprintf("Failed to remove the restore directory %s: %s", stagingPath.c_str(),
                                    strerror(errno));
        return false;
    }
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
    // The name is placed before it is looked at: a file system the owner of
    // the directory mounted there is not the staging directory.
    const MountOwners::Placed placed = PlacedSteps().open(parentFd.get(), name.c_str(), 0);
    struct stat there {};
    if (!placed.fd.valid() || fstat(placed.fd.get(), &there) != 0 || !sameFile(there, staged)) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "The restore directory %s was moved away; left it there, empty", stagingPath.c_str());
        recordDue = true;
        return true;
    }
    if (unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        error = StringUtil::sprintf("Failed to remove the restore directory %s: %s", stagingPath.c_str(),
                                    strerror(errno));
        return false;
    }
    recordDue = true;
    return true;
}

void RestoreStaging::recordRemoved() {
    if (recordDue && jobId != 0) jobRecords.stagingDone(jobId, parentPath(), name);
    recordDue = false;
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
    // Placed before it is opened: her file system mounted on the name is
    // not the directory made then.
    const MountOwners::Placed placed = PlacedSteps().open(parent.fd.get(), name.c_str(), O_DIRECTORY);
    if (placed.maker) return true;
    UniqueFd staged;
    if (placed.fd.valid()) staged = MountOwners::openThrough(placed.fd.get(), O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!staged.valid()) return errno == ENOENT ? true : failed(strerror(errno));
    if (fstat(staged.get(), &st) != 0) return failed(strerror(errno));
    if (uint64_t(st.st_dev) != dev || uint64_t(st.st_ino) != ino || st.st_uid != 0) return true;
    if (const std::string why = emptyTree(staged.get()); !why.empty()) return failed(why);
    const MountOwners::Placed again = PlacedSteps().open(parent.fd.get(), name.c_str(), 0);
    struct stat there {};
    if (!again.fd.valid() || fstat(again.fd.get(), &there) != 0 || !sameFile(there, st)) return true;
    if (unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return failed(strerror(errno));
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default,
                 "Removed the restore directory %s/%s of an earlier worker", dir.c_str(), name.c_str());
    return true;
}
