#include "channels/TarTransportLocal.h"

#include "JobRecords.h"
#include "RequestHelpers.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"
#include "Util/Util.h"
#include "Worker.h"
#include "common/process/UserSwitchLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Channels::TarTransports {

Local::Local(std::string path, std::string archiveName, std::string filelistName, unsigned long jobId,
             std::string statusName, directions direction, ErrorCb errorCb, const std::string& account)
    : TarTransport(jobId, std::move(statusName), direction, std::move(errorCb)),
      path(std::move(path)),
      archiveName(std::move(archiveName)),
      filelistName(std::move(filelistName)) {
    std::tie(uid, gid) = Util::getpwnam(account);
}

// Owned by a channel destroyed mid-run: what is still open is closed here.
Local::~Local() {
    closeFds();
}

void Local::start(ResultCb started, ResultCb finished) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    TarTransport::start(std::move(started), std::move(finished));
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Starting tar transport for local files.", jobId);
    UserSwitchLock lock(uid, gid);
    lock.lock();
    if (direction == backup) {
        // Checked with the effective ids: the switch leaves the real ones root.
        if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
            throw std::runtime_error(StringUtil::sprintf("No write access to backup destination (%s): %s",
                                                         path.c_str(), strerror(errno)));
        archivePath = path + "/" + archiveName;
        archiveFd = UniqueFd(open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
        if (!archiveFd.valid())
            throw std::runtime_error(StringUtil::sprintf("Failed to open backup destination file (%s): %s",
                                                         archivePath.c_str(), strerror(errno)));
        filelistPath = path + "/" + filelistName;
        filelistFd = UniqueFd(open(filelistPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
        if (!filelistFd.valid()) {
            std::string text = StringUtil::sprintf("Failed to open backup destination filelist file (%s): %s",
                                                   filelistPath.c_str(), strerror(errno));
            // The archive is new (O_EXCL): a failed start leaves nothing.
            unlink(archivePath.c_str());
            closeFds();
            throw std::runtime_error(text);
        }
    } else if (direction == restore) {
        archivePath = path + "/" + archiveName;
        // Whoever can write to the storage chose what lies there.
        std::string failure;
        archiveFd = openRegularFile(archivePath, failure);
        if (!archiveFd.valid())
            throw std::runtime_error(StringUtil::sprintf("Failed to open backup source file (%s): %s",
                                                         archivePath.c_str(), failure.c_str()));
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
        if (!filelistPath.empty()) unlink(filelistPath.c_str());
        if (!archivePath.empty()) unlink(archivePath.c_str());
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
    UserSwitchLock lock(uid, gid);
    lock.lock();
    std::error_code ec;
    bool success = std::filesystem::create_directories(path, ec) || !ec;
    if (!success) {
        error = "Failed to create backup directory: " + ec.message();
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
    std::string dir = path;
    if (dir.empty() || dir.back() != '/') dir += "/";
    archivePath = dir + archiveName;
    filelistPath = dir + filelistName;
    UserSwitchLock lock(uid, gid);
    lock.lock();
    bool success = true;
    std::error_code ec;
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Deleting archive: %s", jobId,
                 archivePath.c_str());
    if (!std::filesystem::remove(archivePath, ec) && ec) {
        success = false;
        error = "Failed to delete archive: " + ec.message();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
    }
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Deleting filelist: %s", jobId,
                 filelistPath.c_str());
    if (!std::filesystem::remove(filelistPath, ec) && ec) {
        success = false;
        if (!error.empty()) error += "\n";
        error += "Failed to delete filelist: " + ec.message();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
    }
    lock.unlock();
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] delete tar transport for local files - finished.",
                 jobId);
    startedCb(success, false);
}

std::optional<uint64_t> Local::getArchiveSize() {
    struct stat st {};
    if (stat(archivePath.c_str(), &st) != 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] Failed to stat archivePath (%s): %s", jobId,
                     archivePath.c_str(), strerror(errno));
        return std::nullopt;
    }
    return uint64_t(st.st_size);
}

}  // namespace Channels::TarTransports
