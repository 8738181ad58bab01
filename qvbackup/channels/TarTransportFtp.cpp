/*
 * Carries tar's archive and file list between pipes and an FTP server, using one curl client for
 * each file, all on the loop thread. The transfers run on curl's data callbacks: when a pipe is
 * empty or full they pause the transfer, and the pipe's watcher continues it. A backup opens the
 * archive connection first and the list's second; if the second is refused, the list is kept in
 * memory and sent after the archive. errorCleanup cancels what runs and deletes partial files one
 * at a time, reporting through the finished callback given to start.
 */
#include "channels/TarTransportFtp.h"

#include "JobRecords.h"
#include "QvcpExceptionGuard.h"
#include "RequestHelpers.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "Util/EventWatcherTimer.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"
#include "Worker.h"
#include "channels/CurlFtp.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>

namespace Channels::TarTransports {

using qvbackup::CurlFtp;

namespace {

// The data callbacks read and write the pipe on the loop thread, where a blocking call would stall
// the loop. The existing flags are fetched first so that only O_NONBLOCK is added. The two ends of
// a pipe have separate flags, so tar's end stays blocking.
void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) throw std::runtime_error(std::string("get socket flags error: ") + strerror(errno));
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw std::runtime_error(std::string("set nonblocking error: ") + strerror(errno));
}

const char* fileWord(bool archive) {
    return archive ? "archive" : "filelist";
}

// Size of the blocks the buffered file list is kept in.
constexpr size_t filelistBlock = 1 << 16;

// Tries of the buffered file-list upload that found no free connection.
constexpr int filelistTries = 6;

// The removals of a dead worker's uploads, owned here until they end and
// destroyed on a later loop turn. Allocated once and never destroyed, so
// that no static destructor meets a loop that has gone.
struct RecordedRemovals {
    std::list<std::unique_ptr<Ftp>> running;
    std::list<std::unique_ptr<Ftp>> ended;
    // One timer is enough for several ended removals: arming it again replaces the earlier one,
    // and its callback clears the whole list.
    WatcherPtr<EventWatcherTimer> sweep;
};

RecordedRemovals& removalsOfDeadWorkers() {
    static auto* removals = new RecordedRemovals;
    return *removals;
}

}  // namespace

// Wraps a callback for guardJobCallback, with callbackFailed as the place where the text of a
// failure arrives. The wrapper captures this, so timers, watchers and clients that hold one must
// not outlive the transport.
template <class Cb>
auto Ftp::guarded(Cb cb) {
    return guardJobCallback(
        jobId, statusName, [this](const std::string& text) { callbackFailed(text); }, std::move(cb));
}

// Throws on a missing key, a bad port or a rejected text before any pipe exists. A backup gets two
// pipes that it reads from, a restore one pipe that it writes to. No connection is made here;
// start or startDelete does that.
Ftp::Ftp(const json& config, std::string path, std::string archiveName, std::string filelistName,
         unsigned long jobId, std::string statusName, directions direction, ErrorCb errorCb)
    : TarTransport(jobId, std::move(statusName), direction, std::move(errorCb)),
      path(std::move(path)),
      archiveName(std::move(archiveName)),
      filelistName(std::move(filelistName)) {
    requireJsonPointers(config, {json::json_pointer("/auth"), json::json_pointer("/auth/password"),
                                 json::json_pointer("/auth/user"), json::json_pointer("/host"),
                                 json::json_pointer("/insecure")});
    host = config.at("host").get<std::string>();
    insecure = config.at("insecure").get<bool>();
    const json& auth = config.at("auth");
    user = auth.at("user").get<std::string>();
    password = auth.at("password").get<std::string>();
    if (config.contains("port")) {
        // A boolean counts as 0 or 1, a fraction is cut off.
        double value = config.at("port").get<double>();
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too. 65535.9 passes and becomes 65535; 65536 and -0.5 throw.
        if (!(value >= 0 && value < 65536)) throw std::runtime_error("Invalid FTP port");
        port = int(value);
    }
    CurlFtp::checkText(host, "host");
    // It becomes the URL's authority: user info, a port or a path in it
    // would send the login and the archive elsewhere.
    if (!isHostLiteral(host)) throw std::runtime_error("Invalid FTP host");
    CurlFtp::checkText(user, "user");
    CurlFtp::checkText(password, "password");
    // The parameters of these names were moved from in the initialiser list, so the members have
    // to be named through this.
    CurlFtp::checkText(this->path, "path");
    CurlFtp::checkText(this->archiveName, "archive name");
    CurlFtp::checkText(this->filelistName, "filelist name");

    makePipe(ownArchiveFd, tarArchiveFd, direction == backup, archiveWatcher, &Ftp::archiveReady,
             "archivedata");
    if (direction == backup)
        makePipe(ownFilelistFd, tarFilelistFd, true, filelistWatcher, &Ftp::filelistReady, "filelistdata");
}

// An upload still listed keeps its entry: a worker that ends mid-transfer
// or mid-removal (an immediate stop) leaves it to the next worker.
Ftp::~Ftp() {
    // Timers and watchers go first because their callbacks reach into the clients. The descriptors
    // are members and close after this body, so no watcher is left on a closed descriptor.
    filelistRetry.reset();
    removalRetry.reset();
    archiveWatcher.reset();
    filelistWatcher.reset();
    filelistClient.reset();
    archiveClient.reset();
}

// Creates one pipe, keeps one end in own and leaves the other in tars for tar. ownReads decides
// which: true for a backup, where tar writes, false for a restore, where tar reads.
void Ftp::makePipe(UniqueFd& own, UniqueFd& tars, bool ownReads, WatcherPtr<EventWatcherIO>& watcher,
                   void (Ftp::*onReady)(int), const char* what) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to create %s pipe: %s", what, strerror(errno)));
    // Both ends get an owner at once, so an exception further down closes them.
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    own = ownReads ? std::move(readEnd) : std::move(writeEnd);
    tars = ownReads ? std::move(writeEnd) : std::move(readEnd);
    // Event 1 is asked for on a read end and 2 on a write end. The watcher is stopped right away,
    // since nothing may move before the connections are up; connectedCb starts it.
    watcher.reset(workerLoop->watchIO(own.get(), ownReads ? 1 : 2,
                                      guarded([this, onReady](int events) { (this->*onReady)(events); })));
    watcher->stop();
    setNonBlocking(own.get());
}

// Joins with exactly one added slash if the path does not end in one: "/b" and "/b/" both give
// "/b/a.tar" for "a.tar", and an empty path gives "/a.tar".
std::string Ftp::remotePath(const std::string& name) const {
    std::string dir = path;
    if (dir.empty() || dir.back() != '/') dir += "/";
    return dir + name;
}

// Both clients share the same handlers, which tell them apart by comparing the client pointer with
// archiveClient and filelistClient. The same client may later carry the DELETE for its file, so
// errorCb and finishedCb also see the end of removals.
std::unique_ptr<CurlFtp> Ftp::makeClient(bool keepAlive) {
    CurlFtp::DataCb data;
    if (direction == backup)
        data = [this](CurlFtp* c, char* b, unsigned long s, unsigned long n) {
            return uploadSource(c, b, s, n);
        };
    else
        data = [this](CurlFtp* c, char* b, unsigned long s, unsigned long n) {
            return downloadSink(c, b, s, n);
        };
    auto client = std::make_unique<CurlFtp>(
        host, port, user, password, insecure, keepAlive, guarded(std::move(data)),
        guarded([this](CurlFtp* c, CURLcode code, const char* message) { errorCb(c, code, message); }),
        guarded([this](CurlFtp* c) { finishedCb(c); }));
    client->idleTimeout = idleTimeout;
    return client;
}

// Starts only the archive's transfer. In a backup connectedCb goes on with the list, and the
// started callback is held back until both connections are settled.
void Ftp::start(ResultCb started, ResultCb finished) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    TarTransport::start(std::move(started), std::move(finished));
    failed = finishReported = false;
    // Recorded before the first connection, so that a worker that dies at any later point leaves
    // behind what removeRecordedUpload needs. The flag keeps a repeated start from adding a second
    // entry.
    if (direction == backup && !uploadRecorded) {
        jobRecords.addUpload(jobId, uploadRecord());
        uploadRecorded = true;
    }
    archiveClient = makeClient(false);
    if (direction == backup) filelistClient = makeClient(true);
    // Set before the transfer begins: connectedCb ignores a connection in any other state, and the
    // data callbacks pause in this one.
    state = connecting;
    auto connected = guarded([this](CurlFtp* c) { connectedCb(c); });
    if (direction == backup)
        archiveClient->startUpload(remotePath(archiveName), connected);
    else
        archiveClient->startDownload(remotePath(archiveName), connected);
}

// In a backup this runs twice: the archive's connection starts the list's upload, and the list's
// connection starts the watchers and reports success. If the list's connection fails instead,
// errorCb takes over that last step. A restore has one connection and reports on it.
void Ftp::connectedCb(CurlFtp* client) {
    // No data moves before both connections are up: until then the data
    // callbacks pause their transfer, and the watchers continue it once the
    // pipes are ready. (Pausing here would stop the FTP commands too.)
    if (client == archiveClient.get()) {
        if (state != connecting || failed) return;
        if (direction == backup) {
            filelistClient->startUpload(remotePath(filelistName),
                                        guarded([this](CurlFtp* c) { connectedCb(c); }));
            return;
        }
        archiveWatcher->start();
        state = running;
    } else if (client == filelistClient.get()) {
        if (state != connecting || failed) return;
        archiveWatcher->start();
        filelistWatcher->start();
        state = running;
    } else {
        return;
    }
    // Called through a copy, so the callable stays alive even if it replaces startedCb while it
    // runs. The other callbacks are called the same way.
    ResultCb cb = startedCb;
    cb(true, std::nullopt);
}

// Serves both directions, hence the mask 3 for readable or writable. The watcher stops itself
// because the pipe stays ready until curl has moved data; uploadSource or downloadSink starts it
// again when the pipe runs empty or full.
void Ftp::archiveReady(int events) {
    if ((events & 3) == 0) return;
    archiveWatcher->stop();
    if (archiveClient) archiveClient->pause(cURLpp::CONT);
}

// With parallel uploads this only wakes the paused transfer. Otherwise it drains the pipe into
// memory and the watcher stays on: if nobody read the list, tar would block on a full pipe, the
// archive would never end, and the list's upload, which waits for the archive, would never begin.
void Ftp::filelistReady(int events) {
    if ((events & 1) == 0) return;
    if (parallel) {
        filelistWatcher->stop();
        if (filelistClient) filelistClient->pause(cURLpp::CONT);
        return;
    }
    if (!bufferFilelist()) return;
    if (filelistWaiting && filelistClient) {
        filelistWaiting = false;
        filelistClient->pause(cURLpp::CONT);
    }
}

// Reads until the pipe is empty or at its end and returns true for both; false means a read error
// that has been dealt with here. filelistEof tells uploadSource that an empty buffer is the end of
// the list and not a gap.
bool Ftp::bufferFilelist() {
    char block[4096];
    for (;;) {
        ssize_t n = read(ownFilelistFd.get(), block, sizeof(block));
        if (n > 0) {
            // The size is checked before appending, so a block can pass the limit a little: one of
            // 65535 bytes still takes a read of 4096 and ends at 69631.
            if (filelistBuffer.empty() || filelistBuffer.back().size() >= filelistBlock) {
                filelistBuffer.emplace_back();
                filelistBuffer.back().reserve(filelistBlock);
            }
            filelistBuffer.back().append(block, size_t(n));
            continue;
        }
        if (n == 0) {
            filelistEof = true;
            filelistWatcher->stop();
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        error = StringUtil::sprintf("Error while reading from filelist pipe: %s", strerror(errno));
        filelistWatcher->stop();
        // failed lets the error callback run once per start, however many errors follow.
        if (!failed) {
            failed = true;
            // Qualified because Ftp has a method of the same name that hides the stored callback.
            ErrorCb cb = TarTransport::errorCb;
            cb(error);
        }
        return false;
    }
}

// Tells curl how to go on: a byte count, 0 for the end of the file, a pause, or an abort. A
// stopped transport still delivers, because tar may have ended while its last output is still in
// the pipe.
unsigned long Ftp::uploadSource(CurlFtp* client, char* buffer, unsigned long size, unsigned long count) {
    // Data may be asked for before the connected event has been handled.
    if (state == created || state == connecting) return CURL_READFUNC_PAUSE;
    // Ending here would store a cut-off file as if it were complete.
    if (state != running && state != stopped) return CURL_READFUNC_ABORT;
    if (client->isTimedOut()) return CURL_READFUNC_ABORT;
    unsigned long room = size * count;
    int fd;
    EventWatcherIO* watcher;
    bool archive = false;
    // The buffered list is sent block by block, with filelistSent as the offset into the front
    // block. With room for 16384 bytes, a block of 65536 takes four calls and is then dropped,
    // which frees its memory while the upload goes on.
    if (client == filelistClient.get() && !parallel) {
        if (!filelistBuffer.empty()) {
            const std::string& front = filelistBuffer.front();
            size_t n = std::min<size_t>(room, front.size() - filelistSent);
            memcpy(buffer, front.data() + filelistSent, n);
            filelistSent += n;
            if (filelistSent == front.size()) {
                filelistBuffer.pop_front();
                filelistSent = 0;
            }
            return n;
        }
        // Tested only after the buffer has run empty, so everything read before the end of the
        // pipe has been sent.
        if (filelistEof) return 0;
        // tar has ended, but the pipe still holds the rest of the list.
        filelistWaiting = true;
        // filelistReady reads the rest, clears filelistWaiting and continues the transfer.
        if (filelistWatcher) filelistWatcher->start();
        return CURL_READFUNC_PAUSE;
    } else if (client == filelistClient.get()) {
        fd = ownFilelistFd.get();
        watcher = filelistWatcher.get();
    } else if (client == archiveClient.get()) {
        fd = ownArchiveFd.get();
        watcher = archiveWatcher.get();
        archive = true;
    } else {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] Unknown ftp connection detected!", jobId);
        return CURL_READFUNC_ABORT;
    }
    // A result of 0 means that all write ends are closed. It is passed on as 0, which makes curl
    // complete the upload.
    ssize_t n = read(fd, buffer, room);
    if (n < 0) {
        // Nothing to read for now. The watcher calls archiveReady or filelistReady when data
        // comes, and that continues the transfer.
        if (errno == EAGAIN || errno == EINTR) {
            if (watcher) watcher->start();
            return CURL_READFUNC_PAUSE;
        }
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] Error while reading from pipe: %s", jobId,
                     strerror(errno));
        return CURL_READFUNC_ABORT;
    }
    if (archive) uploadedBytes += uint64_t(n);
    return static_cast<unsigned long>(n);
}

// Writes a downloaded block to tar's pipe. curl takes any count other than the full block as a
// failure, so a partly written block is paused and not reported as a short count.
unsigned long Ftp::downloadSink(CurlFtp*, char* data, unsigned long size, unsigned long count) {
    if (state == created || state == connecting) return CURL_WRITEFUNC_PAUSE;
    if (state != running) return 0;
    unsigned long total = size * count;
    // A block that was paused half-written comes again whole: go on where
    // the pipe stopped taking it.
    while (writeOffset < total) {
        ssize_t n = write(ownArchiveFd.get(), data + writeOffset, total - writeOffset);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] Error while writing to pipe: %s (%d)",
                         jobId, strerror(errno), ownArchiveFd.get());
            return CURL_READFUNC_ABORT;
        }
        if (n <= 0) {
            if (archiveWatcher) archiveWatcher->start();
            return CURL_WRITEFUNC_PAUSE;
        }
        writeOffset += uint64_t(n);
    }
    // Must be cleared once the block is complete, or the start of the next one would be skipped.
    writeOffset = 0;
    return total;
}

// Sorts out what the end of a client means, and the order matters: first the end of a cancelled
// transfer or of a removal, then a retry of the buffered list, then the fallback to a single
// connection, and only then a real failure.
void Ftp::errorCb(CurlFtp* client, int code, const char* message) {
    bool archive = client == archiveClient.get();
    if (!archive && client != filelistClient.get()) return;
    if (state == cleaning || state == removalFailed) {
        // A restore removes nothing: its cancelled download has ended.
        if (direction != backup) return finishCleanupWhenIdle();
        // The flag is set when a DELETE has been queued for this file. Without it, this is the
        // cancelled transfer itself that has ended.
        if (archive ? archiveRemoval : filelistRemoval) return removalEnded(archive, false, code, message);
        // The cancelled upload has ended: remove what reached the server.
        if ((archive ? archiveOnServer : filelistOnServer) || client->wasConnected()) queueRemoval(archive);
        return finishCleanupWhenIdle();
    }
    if (client->isTimedOut()) {
        if (!error.empty()) error += "\n";
        error += StringUtil::sprintf("Ftp Connection timed out after %.0f seconds of inactivity",
                                     client->idleTimeout);
    }
    // Only a buffered list that never got a connection is tried again; once connected, a failure
    // is final. Counting from zero, the waits are 0.2, 0.4, 0.8, 1.6 and 3.2 seconds, and the
    // sixth failure falls through to fail. The count comes late in the condition so that other
    // errors do not use up tries.
    if (!archive && !parallel && !client->wasConnected() && ++filelistAttempts < filelistTries &&
        (state == running || state == stopped)) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] filelist connection failed, trying again: %s",
                     jobId, message);
        double pause = 0.1 * (1 << filelistAttempts);
        filelistRetry.reset(workerLoop->watchTimer(pause, guarded([this](int) { startBufferedFilelist(); })));
        return;
    }
    if (!archive && state == connecting && direction == backup) {
        // The server takes one connection only: the list waits in memory.
        QV_LOG_NOPOS(
            Log::INFO, Log::Category::Default,
            "[%lu] Unable to do parallel upload of archive and filelist data. buffering filelist for "
            "later upload",
            jobId);
        // From here on filelistReady collects the list, uploadSource serves it from memory, and
        // finishedCb starts its upload once the archive is stored.
        parallel = false;
        filelistClient.reset();
        // After a failure the job is not reported as started; errorCleanup does the rest.
        if (failed) return;
        archiveWatcher->start();
        filelistWatcher->start();
        state = running;
        ResultCb cb = startedCb;
        cb(true, std::nullopt);
        return;
    }
    if (!error.empty()) error += "\n";
    error += StringUtil::sprintf("Error while copying %s data with curl: %s", fileWord(archive), message);
    fail();
}

// Called by finishedCb for the first try and by the retry timer for later ones. The fallback
// dropped the client, so the first try makes a new one, which the retries reuse.
void Ftp::startBufferedFilelist() {
    if (!filelistClient) filelistClient = makeClient(true);
    // Asked for only to learn whether the upload reached the server.
    filelistClient->startUpload(remotePath(filelistName), guarded([](CurlFtp*) {}));
}

// Logs each error but passes only the first to the error callback.
void Ftp::fail() {
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
    if (failed) return;
    failed = true;
    ErrorCb cb = TarTransport::errorCb;
    cb(error);
}

// A client that has finished is reset, so two empty pointers mean that the whole job is done.
// Parallel uploads may end in either order; the later one reports. After a failure nothing is
// reported here, since errorCleanup does that.
void Ftp::finishedCb(CurlFtp* client) {
    bool archive = client == archiveClient.get();
    if (!archive && client != filelistClient.get()) return;
    if (state == cleaning || state == removalFailed) {
        if (direction != backup) return finishCleanupWhenIdle();
        if (archive ? archiveRemoval : filelistRemoval) return removalEnded(archive, true, CURLE_OK, nullptr);
        // Completed just before the cancel took effect.
        (archive ? archiveOnServer : filelistOnServer) = true;
        queueRemoval(archive);
        return finishCleanupWhenIdle();
    }
    if (archive) {
        archiveClient.reset();
        if (direction == backup) {
            archiveOnServer = true;
        } else {
            // tar sees the end of the archive.
            archiveWatcher.reset();
            ownArchiveFd.reset();
        }
        // The list's upload begins only now that the archive's client has been destroyed, because
        // the server refused a second connection beside it.
        if (direction == backup && !parallel && !failed) {
            QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "[%lu] Now uploading filelist", jobId);
            startBufferedFilelist();
            return;
        }
    } else {
        filelistOnServer = true;
        filelistClient.reset();
    }
    if (archiveClient || filelistClient || failed || finishReported) return;
    finishReported = true;
    // Complete: nothing partial is left to remove.
    forgetUpload();
    ResultCb cb = TarTransport::finishedCb;
    cb(true, std::nullopt);
}

// Closes the transport's copies of tar's ends. A pipe reports its end only when the last write end
// is closed, so without this a backup's upload would wait for ever after tar has exited.
void Ftp::stop() {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    // A cleanup already under way keeps its state, as the callbacks choose their cleanup branch by
    // it.
    if (state != cleaning && state != removalFailed) state = stopped;
    tarArchiveFd.reset();
    tarFilelistFd.reset();
}

// Sends nothing to the server; success is reported before this call returns.
void Ftp::mkdir(ResultCb cb) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    TarTransport::mkdir(std::move(cb));
    ResultCb started = startedCb;
    started(true, std::nullopt);
}

// The retry timer goes first so that no list upload starts during a cleanup, and each watcher goes
// before the descriptor it watches. Code that runs afterwards has to expect empty watcher
// pointers.
void Ftp::closeAll() {
    filelistRetry.reset();
    archiveWatcher.reset();
    filelistWatcher.reset();
    ownFilelistFd.reset();
    tarFilelistFd.reset();
    ownArchiveFd.reset();
    tarArchiveFd.reset();
}

bool Ftp::anyClientRunning() const {
    return (archiveClient && archiveClient->isRunning()) || (filelistClient && filelistClient->isRunning());
}

// Cancels running transfers and queues a DELETE for each file that may exist on the server. The
// end is reported by finishCleanupWhenIdle, possibly within this call if there is nothing to wait
// for.
void Ftp::errorCleanup() {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Error cleanup for Tar Transport Ftp", jobId);
    // Set before any client is cancelled, because errorCb, finishedCb and uploadSource act on it.
    if (state != removalFailed) state = cleaning;
    closeAll();
    // A second call while the first is still at work must not cancel the running removals.
    if (cleanupPending) return;
    cleanupPending = true;
    for (bool archive : {false, true}) {
        std::unique_ptr<CurlFtp>& client = archive ? archiveClient : filelistClient;
        if ((archive ? archiveName : filelistName).empty()) continue;
        if (client && client->isRunning()) {
            // Ends in errorCb (or finishedCb), which removes the partial file.
            client->cancel();
            // The transfer may be paused for pipe data, and closeAll has dropped the watcher that
            // would have woken it. It is continued here so that it can run into the cancel.
            try {
                client->pause(cURLpp::CONT);
            } catch (const std::exception& e) {
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] %s", jobId, e.what());
            }
            continue;
        }
        if (direction != backup || (archive ? archiveRemoval : filelistRemoval)) continue;
        // A connected upload may have created its file without completing it, so it counts as
        // well.
        if ((archive ? archiveOnServer : filelistOnServer) || (client && client->wasConnected()))
            queueRemoval(archive);
    }
    finishCleanupWhenIdle();
}

// The flag makes the callbacks read the client's next end as that of the DELETE, and keeps
// errorCleanup from queueing the same file again.
void Ftp::queueRemoval(bool archive) {
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] Upload got canceled -> removing incomplete %s",
                 jobId, fileWord(archive));
    (archive ? archiveRemoval : filelistRemoval) = true;
    removalQueue.push_back(archive);
    nextRemoval();
}

// Runs one removal at a time, since the server may accept only one connection. Each file gets its
// own count of tries.
void Ftp::nextRemoval() {
    if (removalRunning || removalQueue.empty()) return;
    bool archive = removalQueue.front();
    removalQueue.erase(removalQueue.begin());
    removalAttempts = 0;
    startRemoval(archive);
}

void Ftp::startRemoval(bool archive) {
    removalRunning = true;
    std::unique_ptr<CurlFtp>& client = archive ? archiveClient : filelistClient;
    try {
        if (!client) client = makeClient(!archive);
        client->deleteFile(remotePath(archive ? archiveName : filelistName));
    } catch (const std::exception& e) {
        // Reported with CURLE_OK as the code, which matches neither the retry nor the refused
        // DELETE, so removalEnded counts it as a failure.
        removalEnded(archive, false, CURLE_OK, e.what());
    }
}

// Decides between another try, success and failure. Only a timeout or a refused connection is
// tried again, with the same waits as for the buffered list, 0.2 to 3.2 seconds, and six tries in
// all.
void Ftp::removalEnded(bool archive, bool ok, int code, const char* message) {
    removalRunning = false;
    // The server may still count the connection that just ended.
    if (!ok && (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_COULDNT_CONNECT) &&
        ++removalAttempts < filelistTries) {
        // Stays true during the wait, so that nextRemoval starts nothing else and
        // finishCleanupWhenIdle does not report too early.
        removalRunning = true;
        removalRetry.reset(workerLoop->watchTimer(0.1 * (1 << removalAttempts),
                                                  guarded([this, archive](int) { startRemoval(archive); })));
        return;
    }
    if (ok || code == CURLE_QUOTE_ERROR) {
        // A refused DELE: the upload had not created the file yet.
        (archive ? archiveOnServer : filelistOnServer) = false;
    } else {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] Failed to unlink incomplete %s: %s", jobId,
                     fileWord(archive), message);
        cleanupOk = false;
        state = removalFailed;
    }
    // A failed removal does not hold up the next one. The queue has to move on first, or the check
    // that follows would find it still filled.
    nextRemoval();
    finishCleanupWhenIdle();
}

// Called after each step of a cleanup; the first call that finds no running client, no removal and
// an empty queue reports the result. Clearing cleanupPending makes that happen once.
void Ftp::finishCleanupWhenIdle() {
    if (!cleanupPending || anyClientRunning() || removalRunning || !removalQueue.empty()) return;
    cleanupPending = false;
    // Removed, or a failure logged: a server that stays away keeps no record.
    forgetUpload();
    ResultCb cb = TarTransport::finishedCb;
    if (!cb) return;
    if (cleanupOk)
        cb(true, std::nullopt);
    else
        cb(false, false);
}

// Turns an exception from a guarded callback into the result that the current phase expects: a
// failed delete, a failed cleanup or a failed transfer.
void Ftp::callbackFailed(const std::string& text) {
    if (deleting) {
        error = text;
        if (deleteReported) return;
        deleteReported = true;
        ResultCb cb = startedCb;
        cb(false, false);
        return;
    }
    if (state == cleaning || state == removalFailed) {
        // The step that threw will not report its end, so the remaining removals are dropped;
        // otherwise the cleanup would never finish.
        cleanupOk = false;
        removalRunning = false;
        removalQueue.clear();
        return finishCleanupWhenIdle();
    }
    if (!error.empty()) error += "\n";
    error += text;
    fail();
}

// Deletes both files over one connection. It builds its own client because the handlers of
// makeClient belong to a transfer; here each end leads to the started callback, and
// deleteReported, shared with callbackFailed, lets only the first one through.
void Ftp::startDelete(ResultCb cb) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    TarTransport::startDelete(std::move(cb));
    deleting = true;
    deleteReported = false;
    auto report = [this](bool ok, std::optional<bool> permanent) {
        if (deleteReported) return;
        deleteReported = true;
        ResultCb done = startedCb;
        done(ok, permanent);
    };
    archiveClient = std::make_unique<CurlFtp>(
        host, port, user, password, insecure, false,
        guarded([this](CurlFtp* c, char* d, unsigned long s, unsigned long n) {
            return downloadSink(c, d, s, n);
        }),
        guarded([this, report](CurlFtp*, CURLcode code, const char* message) {
            // The server answered and refused the command, so trying again would not help. Other
            // errors, such as a lost connection, count as temporary.
            bool permanent = code == CURLE_QUOTE_ERROR;
            error = StringUtil::sprintf("ftp connection failed: %s (%d) (%s error)", message, int(code),
                                        permanent ? "permanent" : "temporary");
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", jobId, error.c_str());
            report(false, permanent);
        }),
        guarded([this, report](CurlFtp*) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] delete finished!", jobId);
            report(true, std::nullopt);
        }));
    archiveClient->idleTimeout = idleTimeout;
    archiveClient->deleteFiles({remotePath(archiveName), remotePath(filelistName)});
}

// Holds what removeRecordedUpload needs to build an equal transport, so the keys here and there
// must match. forgetUpload builds it anew to name the entry, so these members must not change
// after start.
json Ftp::uploadRecord() const {
    return {{"ftp",
             {{"host", host},
              {"port", port},
              {"insecure", insecure},
              {"user", user},
              {"password", password},
              {"path", path},
              {"archive", archiveName},
              {"filelist", filelistName}}}};
}

// Does nothing for a restore, which records no upload, or when called a second time.
void Ftp::forgetUpload() {
    if (!uploadRecorded) return;
    uploadRecorded = false;
    jobRecords.uploadDone(jobId, uploadRecord());
}

// Builds a backup transport that is never started, marks both files as present and lets
// errorCleanup delete them. A bad record or a failed setup is logged and does not reach the
// caller.
void Ftp::removeRecordedUpload(unsigned long jobId, const json& upload) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    RecordedRemovals& removals = removalsOfDeadWorkers();
    try {
        const json& u = upload.at("ftp");
        json config = {{"host", u.at("host")},
                       {"insecure", u.at("insecure")},
                       {"auth", {{"user", u.at("user")}, {"password", u.at("password")}}}};
        // A negative port stands for one that was not configured. The constructor would refuse it,
        // so the key is left out.
        if (jsonInteger(u.at("port"), "port") >= 0) config["port"] = u.at("port");
        auto ftp = std::make_unique<Ftp>(
            config, u.at("path").get<std::string>(), u.at("archive").get<std::string>(),
            u.at("filelist").get<std::string>(), jobId, "backup.backup", backup, [](const std::string&) {});
        Ftp* raw = ftp.get();
        // Listed before errorCleanup is called, because recordedRemovalEnded looks the transport
        // up here and may run within that call.
        removals.running.push_back(std::move(ftp));
        raw->TarTransport::finishedCb = [raw](bool ok, std::optional<bool>) {
            recordedRemovalEnded(raw, ok);
        };
        // Either may have been created: a refused DELE counts as gone.
        raw->archiveOnServer = raw->filelistOnServer = true;
        raw->errorCleanup();
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "[%lu] Failed to remove the partial upload of a worker that died: %s", jobId, e.what());
    }
}

void Ftp::recordedRemovalEnded(Ftp* ftp, bool ok) {
    const std::string where = ftp->host + ":" + ftp->remotePath(ftp->archiveName);
    if (ok)
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default,
                     "[%lu] Removed the partial upload of a worker that died: %s", ftp->jobId, where.c_str());
    else
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "[%lu] Failed to remove the partial upload of a worker that died: %s", ftp->jobId,
                     where.c_str());
    RecordedRemovals& removals = removalsOfDeadWorkers();
    for (auto it = removals.running.begin(); it != removals.running.end(); ++it) {
        // splice moves the list node itself, so the transport keeps its address and stays alive
        // while its callback is still on the stack.
        if (it->get() != ftp) continue;
        // Not from within its own callback: on the next loop turn.
        removals.ended.splice(removals.ended.end(), removals.running, it);
        removals.sweep.reset(workerLoop->watchTimer(0, [](int) { removalsOfDeadWorkers().ended.clear(); }));
        return;
    }
}

// Counts ended transports too until the timer has destroyed them, so 0 means that none is left
// alive.
size_t Ftp::recordedRemovals() {
    const RecordedRemovals& removals = removalsOfDeadWorkers();
    return removals.running.size() + removals.ended.size();
}

}  // namespace Channels::TarTransports
