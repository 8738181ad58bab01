#include "channels/TarTransportLocal.h"

#include "JobRecords.h"
#include "RequestHelpers.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/MountOwners.h"
#include "Util/StringUtil.h"
#include "Util/Util.h"
#include "Worker.h"
#include "common/process/TrustedDir.h"
#include "common/process/UserSwitchLock.h"
#include "guards/RootStorage.h"
#include "guards/UserMounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Channels::TarTransports {

namespace {

// One entry of the storage directory; an empty name is no file at all.
bool singleEntry(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::pair<dev_t, ino_t> identity(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

// An entry of the store placed before it is looked at: she may have
// mounted a file system of hers on a file of her store (a look there from
// the loop would wait on her daemon). The entry's O_PATH descriptor and its
// status; invalid with failure set (errno kept) otherwise.
UniqueFd lookAt(int dirFd, const std::string& name, struct stat& st, std::string& failure) {
    MountOwners::Placed placed = PlacedSteps().open(dirFd, name.c_str(), 0);
    if (placed.maker) {
        failure = "it is " + MountOwners::mountedByText(*placed.maker);
        errno = EACCES;
        return {};
    }
    if (!placed.fd.valid() || fstat(placed.fd.get(), &st) != 0) {
        failure = strerror(errno);
        return {};
    }
    return std::move(placed.fd);
}

// The reason of TrustedDir's "<what> (<path>): <reason>".
std::string reasonOf(const std::string& text, const std::string& what, const std::string& path) {
    const std::string prefix = what + " (" + path + "): ";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

}  // namespace

Local::Local(std::string path, std::string archiveName, std::string filelistName, unsigned long jobId,
             std::string statusName, directions direction, ErrorCb errorCb, const std::string& account)
    : TarTransport(jobId, std::move(statusName), direction, std::move(errorCb)),
      path(std::move(path)),
      archiveName(std::move(archiveName)),
      filelistName(std::move(filelistName)) {
    if (!singleEntry(this->archiveName) || !singleEntry(this->filelistName))
        throw std::runtime_error("Invalid archive name");
    std::tie(uid, gid) = Util::getpwnam(account);
}

UniqueFd Local::reachStorage(const char* what, bool create) const {
    // The account's own directories and links count as safe as root's: the
    // storage is the account's.
    return std::move(TrustedDir::open(path, what, uid, create, 0700).fd);
}

void Local::afterStorageCheck(std::function<void()> next, std::optional<bool> permanentError) {
    if (!rootJob) {
        handOverOldStore();
        return next();
    }
    // A root job's store is walked whole: off the loop thread, which goes
    // on with the rest once it is through. What fails then is reported.
    preStart = std::make_unique<PreStart>(
        *workerLoop, std::vector<PreStartCheck>{RootStorage::preStartCheck(path, uid)},
        [this, next = std::move(next), permanentError](PreStartResult found) {
            try {
                if (!found.refusal.empty()) throw std::runtime_error(found.refusal);
                next();
            } catch (const std::exception& e) {
                error = e.what();
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
                startedCb(false, permanentError);
            }
        });
}

void Local::handOverFrom(const std::string& toolsAccount) {
    // No such account here: nothing of it to hand over.
    handOverUid = RootStorage::accountUid(toolsAccount);
}

void Local::handOverOldStore() noexcept {
    if (!handOverUid || *handOverUid == uid || uid == 0) return;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (!singleEntry(name) || name.empty()) return;
    try {
        // Reached as she reaches it: a link of hers may lead there, but the
        // directory it leads to must be hers as well.
        UniqueFd parentFd;
        {
            UserSwitchLock lock(uid, gid);
            lock.lock();
            parentFd = std::move(TrustedDir::open(parent, "Tar store", uid).fd);
            lock.unlock();
        }
        struct stat parentSt {};
        struct stat storeSt {};
        if (fstat(parentFd.get(), &parentSt) != 0 || parentSt.st_uid != uid) return;
        // Placed before it is opened (on the loop thread, as root): a file
        // system she mounted at her store's name is never asked.
        PlacedSteps steps;
        MountOwners::Placed placed = steps.open(parentFd.get(), name.c_str(), O_DIRECTORY);
        if (placed.maker) throw std::runtime_error("it is " + MountOwners::mountedByText(*placed.maker));
        UniqueFd store;
        if (placed.fd.valid()) store = MountOwners::openThrough(placed.fd.get(), O_RDONLY | O_NONBLOCK);
        if (!store.valid() || fstat(store.get(), &storeSt) != 0 || storeSt.st_uid != *handOverUid) return;
        DIR* listing = fdopendir(fcntl(store.get(), F_DUPFD_CLOEXEC, 0));
        if (!listing) throw std::runtime_error(strerror(errno));
        std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
        size_t seen = 0;
        std::vector<std::string> kept;
        while (struct dirent* entry = readdir(listing)) {
            const std::string file = entry->d_name;
            if (file == "." || file == "..") continue;
            if (++seen > maxHandOverEntries)
                throw std::runtime_error(StringUtil::sprintf("more than %zu entries", maxHandOverEntries));
            UniqueFd at(openat(store.get(), file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!at.valid() || fstat(at.get(), &st) != 0) continue;
            if (st.st_uid != *handOverUid) continue;
            if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                fchownat(at.get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
                kept.push_back(Log::value(file, 256));
        }
        // The directory last: until then the next job tries again.
        if (fchown(store.get(), uid, gid) != 0) throw std::runtime_error(strerror(errno));
        std::sort(kept.begin(), kept.end());
        std::string keptText;
        for (const std::string& file : kept)
            keptText += (keptText.empty() ? ", kept as it was: " : ", ") + file;
        QV_LOG_NOPOS(Log::NOTICE, Log::Category::Default, "[%lu] Handed the tar store over to uid %u (%s)%s",
                     jobId, uid, Log::value(path).c_str(), keptText.c_str());
    } catch (const TrustedDir::Error& e) {
        // A store still to be made has nothing to hand over.
        if (e.error != ENOENT)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "[%lu] The tar store (%s) was not handed over: %s", jobId, Log::value(path).c_str(),
                         Log::value(e.what()).c_str());
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] The tar store (%s) was not handed over: %s",
                     jobId, Log::value(path).c_str(), Log::value(e.what()).c_str());
    }
}

void Local::removeMade(const std::string& name, const std::pair<dev_t, ino_t>& made) const {
    struct stat st {};
    std::string failure;
    if (!dirFd.valid() || name.empty() || !lookAt(dirFd.get(), name, st, failure).valid() ||
        st.st_dev != made.first || st.st_ino != made.second)
        return;
    unlinkat(dirFd.get(), name.c_str(), 0);
}

// Owned by a channel destroyed mid-run: what is still open is closed here.
Local::~Local() {
    preStart.reset();
    closeFds();
}

void Local::start(ResultCb started, ResultCb finished) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    TarTransport::start(std::move(started), std::move(finished));
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Starting tar transport for local files.", jobId);
    afterStorageCheck([this] { openStorage(); }, std::nullopt);
}

void Local::openStorage() {
    UserSwitchLock lock(uid, gid);
    lock.lock();
    if (direction == backup) {
        dirFd = reachStorage("No write access to backup destination");
        // Checked with the effective ids: the switch leaves the real ones root.
        if (faccessat(dirFd.get(), ".", W_OK, AT_EACCESS) != 0)
            throw std::runtime_error(StringUtil::sprintf("No write access to backup destination (%s): %s",
                                                         path.c_str(), strerror(errno)));
        archivePath = path + "/" + archiveName;
        archiveFd = UniqueFd(openat(dirFd.get(), archiveName.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
        if (!archiveFd.valid())
            throw std::runtime_error(StringUtil::sprintf("Failed to open backup destination file (%s): %s",
                                                         archivePath.c_str(), strerror(errno)));
        archiveMade = identity(archiveFd.get());
        filelistPath = path + "/" + filelistName;
        filelistFd = UniqueFd(openat(dirFd.get(), filelistName.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
        if (!filelistFd.valid()) {
            std::string text = StringUtil::sprintf("Failed to open backup destination filelist file (%s): %s",
                                                   filelistPath.c_str(), strerror(errno));
            // The archive is new (O_EXCL): a failed start leaves nothing.
            removeMade(archiveName, archiveMade);
            closeFds();
            throw std::runtime_error(text);
        }
        filelistMade = identity(filelistFd.get());
    } else if (direction == restore) {
        archivePath = path + "/" + archiveName;
        dirFd = reachStorage("Failed to open backup source file");
        // Whoever can write to the storage chose what lies there.
        std::string failure;
        struct stat st {};
        const UniqueFd placed = lookAt(dirFd.get(), archiveName, st, failure);
        if (placed.valid() && S_ISLNK(st.st_mode))
            failure = strerror(ELOOP);
        else if (placed.valid() && !S_ISREG(st.st_mode))
            failure = "Not a regular file";
        // Opened through what was placed, never by its name again.
        if (failure.empty()) {
            archiveFd = UniqueFd(open(("/proc/self/fd/" + std::to_string(placed.get())).c_str(),
                                      O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            const int flags = archiveFd.valid() ? fcntl(archiveFd.get(), F_GETFL) : -1;
            if (flags == -1 || fcntl(archiveFd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
                failure = strerror(errno);
        }
        if (!failure.empty()) {
            archiveFd.reset();
            throw std::runtime_error(StringUtil::sprintf("Failed to open backup source file (%s): %s",
                                                         archivePath.c_str(), failure.c_str()));
        }
    }
    lock.unlock();
    if (direction == backup) {
        // Partial until stop(): a worker that dies meanwhile leaves them to
        // the next one to remove. Written as root, after the switch.
        jobRecords.addOutput(jobId, path, archiveName, uid, gid, archiveFd.get());
        jobRecords.addOutput(jobId, path, filelistName, uid, gid, filelistFd.get());
    }
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                 "[%lu] Starting tar transport for local files - finished.", jobId);
    startedCb(true, std::nullopt);
}

void Local::forgetOutputs() {
    if (direction != backup) return;
    jobRecords.outputDone(jobId, path, archiveName);
    jobRecords.outputDone(jobId, path, filelistName);
}

void Local::closeFds() {
    archiveFd.reset();
    filelistFd.reset();
}

void Local::stop() {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Stopping tar transport for local files.", jobId);
    closeFds();
    forgetOutputs();
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                 "[%lu] Stopping tar transport for local files - finished.", jobId);
    finishedCb(true, std::nullopt);
}

void Local::errorCleanup() {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Error cleanup for Tar Transport Local Files.",
                 jobId);
    closeFds();
    if (direction == backup) {
        // By descriptor, and only the files this run made: the directory's
        // entries may have been changed meanwhile.
        if (!filelistPath.empty()) removeMade(filelistName, filelistMade);
        if (!archivePath.empty()) removeMade(archiveName, archiveMade);
        forgetOutputs();
    }
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                 "[%lu] Error cleanup for Tar Transport Local Files - finished.", jobId);
    finishedCb(true, std::nullopt);
}

void Local::mkdir(ResultCb cb) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    TarTransport::mkdir(std::move(cb));
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] mkdir tar transport for local files.", jobId);
    afterStorageCheck([this] { makeStorage(); }, false);
}

void Local::makeStorage() {
    bool success = true;
    const char* what = "Failed to create backup directory";
    UserSwitchLock lock(uid, gid);
    lock.lock();
    try {
        reachStorage(what, true);
    } catch (const std::runtime_error& e) {
        success = false;
        error = std::string(what) + ": " + reasonOf(e.what(), what, path);
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
    }
    lock.unlock();
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] mkdir tar transport for local files - finished.",
                 jobId);
    startedCb(success, false);
}

void Local::startDelete(ResultCb cb) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    TarTransport::startDelete(std::move(cb));
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] delete tar transport for local files.", jobId);
    std::string shown = path;
    if (shown.empty() || shown.back() != '/') shown += "/";
    archivePath = shown + archiveName;
    filelistPath = shown + filelistName;
    afterStorageCheck([this] { deleteStored(); }, false);
}

void Local::deleteStored() {
    UserSwitchLock lock(uid, gid);
    lock.lock();
    bool success = true;
    UniqueFd storage;
    try {
        storage = reachStorage("Failed to delete archive");
    } catch (const std::runtime_error& e) {
        // A storage directory that is not there holds nothing to delete.
        if (errno != ENOENT) {
            success = false;
            error = "Failed to delete archive: " + reasonOf(e.what(), "Failed to delete archive", path);
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
        }
    }
    // Only files of the directory: a link there (whatever it leads to) or a
    // directory is refused, not followed or removed.
    auto remove = [&](const std::string& name, const std::string& shown, const char* what) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Deleting %s: %s", jobId, what, shown.c_str());
        if (!storage.valid()) return;
        struct stat st {};
        std::string failure;
        if (!lookAt(storage.get(), name, st, failure).valid()) {
            if (errno == ENOENT) failure.clear();
        } else if (!S_ISREG(st.st_mode)) {
            failure = "Not a regular file";
        } else if (unlinkat(storage.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            failure = strerror(errno);
        }
        if (failure.empty()) return;
        success = false;
        if (!error.empty()) error += "\n";
        error += StringUtil::sprintf("Failed to delete %s: %s", what, failure.c_str());
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
    };
    remove(archiveName, archivePath, "archive");
    remove(filelistName, filelistPath, "filelist");
    lock.unlock();
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] delete tar transport for local files - finished.",
                 jobId);
    startedCb(success, false);
}

std::optional<uint64_t> Local::getArchiveSize() {
    struct stat st {};
    std::string failure = strerror(ENOENT);
    if (!dirFd.valid() || !lookAt(dirFd.get(), archiveName, st, failure).valid()) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] Failed to stat archivePath (%s): %s", jobId,
                     archivePath.c_str(), failure.c_str());
        return std::nullopt;
    }
    return uint64_t(st.st_size);
}

}  // namespace Channels::TarTransports
