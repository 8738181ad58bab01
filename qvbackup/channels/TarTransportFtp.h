#pragma once

#include "Util/Json.h"
#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"
#include "channels/TarTransport.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

class EventWatcherIO;
class EventWatcherTimer;

namespace qvbackup {
class CurlFtp;
}

namespace Channels::TarTransports {

// The archive and its file list streamed between tar and an FTPS server
// through two pipes; nothing touches this host's disk. A backup uploads both
// files at once on two connections; when the second connection cannot be
// had, the file list is collected in memory and uploaded after the archive.
// A restore downloads the archive into the pipe tar reads; its write end is
// closed when the download ends, so tar sees the end of the archive.
//
// Reports, per start(): the started callback once both connections are up;
// then either the finished callback (true) when every transfer has ended
// well after stop(), or the error callback once, with the error text, for the
// first failure (later failures only add to the text). errorCleanup() cancels
// what runs, asks the server to delete every file a backup has begun to
// upload (one after the other, each retried while the server refuses the
// connection), and ends with one finished callback: (true, empty) when no
// such file is left (a refused DELE: it was never created), else (false,
// false); a call made while an earlier clean-up still runs shares that one's
// answer. startDelete() reports once,
// permanentError true when the server refused a DELE.
//
// The transport owns its pipe ends and closes each once: tar's ends in
// stop(), errorCleanup() or the destructor; give tar duplicates.
//
// While a backup uploads, the job's record (jobRecords) names the two files
// and the server with its login, so that the worker after one that died
// deletes them there (removeRecordedUpload); the entry goes when the
// transfers have ended well or after errorCleanup(), not with a transport
// destroyed before either (so also not when the worker ends meanwhile).
//
// Loop thread (workerLoop) only; the callbacks run there. Destroy it on that
// thread, not from within one of its own callbacks; what still runs is
// abandoned without a report.
class Ftp : public TarTransport {
public:
    // config: "host", "insecure", "auth" {"user", "password"}, optional
    // "port". Throws requireJsonPointers' error for a missing member, the
    // JSON library's type error for a mistyped one, std::runtime_error for a
    // port outside 0-65535, for CR, LF or NUL in a name, the path, the host
    // or the credentials, "Invalid FTP host" for a host that is not a name
    // or an address literal (IPv6 in brackets), and for a pipe that cannot
    // be made.
    Ftp(const json& config, std::string path, std::string archiveName, std::string filelistName,
        unsigned long jobId, std::string statusName, directions direction, ErrorCb errorCb);
    ~Ftp() override;

    void start(ResultCb started, ResultCb finished) override;
    void stop() override;
    void mkdir(ResultCb cb) override;
    void startDelete(ResultCb cb) override;
    int getArchiveFd() override { return tarArchiveFd.get(); }
    int getFilelistFd() override { return tarFilelistFd.get(); }
    void errorCleanup() override;
    std::optional<uint64_t> getArchiveSize() override { return uploadedBytes; }

    // Deletes from its server the upload that a worker which died had
    // recorded for jobId (the record's upload entry), with errorCleanup()'s
    // removals and their time-outs; returns at once. The outcome is logged,
    // a failure at WARNING; nothing is kept for a later try.
    static void removeRecordedUpload(unsigned long jobId, const json& upload);
    // The removals started above that are not destroyed yet (for tests).
    static size_t recordedRemovals();

    // Seconds without data before the archive connection is given up.
    double idleTimeout = 60;

private:
    enum : uint8_t { created = 0, connecting = 1, running = 2, stopped = 3, cleaning = 5, removalFailed = 6 };

    void makePipe(UniqueFd& own, UniqueFd& tars, bool ownReads, WatcherPtr<EventWatcherIO>& watcher,
                  void (Ftp::*onReady)(int), const char* what);
    std::unique_ptr<qvbackup::CurlFtp> makeClient(bool keepAlive);
    // The callback under the job's guard, whose caught exception fails the
    // running operation with the guard's text.
    template <class Cb>
    auto guarded(Cb cb);
    std::string remotePath(const std::string& name) const;

    void connectedCb(qvbackup::CurlFtp* client);
    void finishedCb(qvbackup::CurlFtp* client);
    // code: libcurl's CURLcode.
    void errorCb(qvbackup::CurlFtp* client, int code, const char* message);
    void archiveReady(int events);
    void filelistReady(int events);
    unsigned long uploadSource(qvbackup::CurlFtp* client, char* buffer, unsigned long size,
                               unsigned long count);
    unsigned long downloadSink(qvbackup::CurlFtp* client, char* data, unsigned long size,
                               unsigned long count);
    // Reads what the file-list pipe holds into the buffer; false after a
    // reported read error.
    bool bufferFilelist();

    // The file-list upload of buffered mode, after the archive.
    void startBufferedFilelist();
    void fail();
    void callbackFailed(const std::string& text);
    // Removals run one after the other (a server may allow one connection).
    void queueRemoval(bool archive);
    void nextRemoval();
    void startRemoval(bool archive);
    void removalEnded(bool archive, bool ok, int code, const char* message);
    void finishCleanupWhenIdle();
    bool anyClientRunning() const;
    void closeAll();
    // The job record's entry for this upload; its password is never logged.
    json uploadRecord() const;
    void forgetUpload();
    static void recordedRemovalEnded(Ftp* ftp, bool ok);

    std::string host;
    bool insecure;
    std::string user;
    std::string password;
    std::string path;
    int port = -1;
    std::string archiveName;
    std::string filelistName;
    bool parallel = true;
    std::unique_ptr<qvbackup::CurlFtp> archiveClient;
    std::unique_ptr<qvbackup::CurlFtp> filelistClient;
    bool archiveRemoval = false;
    bool filelistRemoval = false;
    WatcherPtr<EventWatcherIO> archiveWatcher;
    WatcherPtr<EventWatcherIO> filelistWatcher;
    UniqueFd tarArchiveFd;
    UniqueFd ownArchiveFd;
    UniqueFd tarFilelistFd;
    UniqueFd ownFilelistFd;
    // In blocks, so that a long list never needs one block of twice its size
    // while it grows; each block is freed once curl has it.
    std::deque<std::string> filelistBuffer;
    // Bytes of the front block already handed to curl.
    size_t filelistSent = 0;
    uint8_t state = created;
    uint64_t uploadedBytes = 0;
    uint64_t writeOffset = 0;

    // An upload of the file was started: the server may hold (part of) it.
    bool archiveOnServer = false;
    bool filelistOnServer = false;
    // The file-list pipe has reached its end (buffered mode).
    bool filelistEof = false;
    // The buffered file-list upload waits for the pipe.
    bool filelistWaiting = false;
    // A one-connection server may count the archive's closed connection for
    // a moment: the buffered upload tries to connect again after a pause.
    int filelistAttempts = 0;
    WatcherPtr<EventWatcherTimer> filelistRetry;
    // The error callback has been called for this start().
    bool failed = false;
    // The finished callback has reported the transfers' success.
    bool finishReported = false;
    // errorCleanup() waits for its removals; whether all succeeded.
    bool cleanupPending = false;
    bool cleanupOk = true;
    // Files waiting for their removal (true: the archive), in order.
    std::vector<bool> removalQueue;
    bool removalRunning = false;
    int removalAttempts = 0;
    WatcherPtr<EventWatcherTimer> removalRetry;
    // startDelete() has reported.
    bool deleteReported = false;
    bool deleting = false;
    // The upload is listed in the job's record.
    bool uploadRecorded = false;
};

}  // namespace Channels::TarTransports
