#pragma once

#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"
#include "client/transfer/TransferClient.h"
#include "client/transfer/UploadBudget.h"

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EventLoop;
class EventWatcherAsync;
class EventWatcherTimer;
class FileWorker;
class UserSwitchLock;

// One file over a data connection: a download (exactly the size its header
// announces is sent, then the connection closed; a file that shrank fails), a followed log file (sent like a
// download, then tailed across rotations until the server closes), or an upload (the server's bytes go into a
// temporary file that replaces the destination once exactly the announced size has arrived).
//
// Threads: the constructors run on the creator's thread (a job-queue worker,
// never the loop) inside TransferClient::create, outside the registry mutex:
// their look at the file (fstat) may wait on the customer's own file system,
// and holds only that thread. The socket side
// (connected, received, the buffer-empty and timer callbacks, the
// destructor) runs on the event-loop thread: only the registry destroys a
// transfer (deleteFinished on the loop, destroyAll on the loop's thread
// after the loop), after taking it out of its lists, and finish() is the
// only member other threads may call. The file side (every read, write,
// look, reopen, rename, copy, removal and the final close of the
// customer's files) runs on the file thread of the transfer's owner
// (FileWorker; a thread of its own for a transfer without owner), never on
// the loop: a customer's file system that never answers holds only her
// share's thread. The file side (FileSide) belongs to that thread once
// constructed; the loop posts it jobs, one at a time per transfer, and the
// jobs hand their outcome back through the transfer's inbox, which the
// destructor closes, so an outcome for a transfer that has gone is dropped.
// The destructor hands the file side to its thread to be closed; until that
// is done it counts against the owner's transfer bounds.
//
// The customer's UserSwitchLock is handed over unlocked and is only held on
// the file thread, around each look at the followed file, the reopen after
// a rotation, the writes and the completion of an upload, never across a
// wait for the network. The transfer's files are reached through the
// descriptors of their directories (Place), never by path: the followed
// file is looked at with fstatat and reopened beneath its directory, the
// upload is renamed (or copied across file systems) between the two
// directories it was given, all as the customer. An upload removes an
// unfinished temporary file as the customer before its failure status goes
// out; a transfer deleted without having ended (destroyAll at shutdown, or
// one whose connection could not start) has it removed when its file side
// is let go, also as the customer.
//
// An upload holds only what has arrived plus a window of reserved space
// (reserve()), never its whole announced size: a trickle cannot keep a
// shared file system full for others.
class FileTransferClient : public TransferClient {
public:
    // The 22-byte text sent ahead of the first bytes of a rotated log file.
    static constexpr const char* ROTATION_MARKER = "~~ logfile rotated ~~\n";

    // A directory held open (O_PATH is enough) and a name in it.
    struct Place {
        UniqueFd dir;
        std::string name;
    };
    // path's directory opened as lock's user, and its last name. Throws
    // std::invalid_argument without a lock, std::runtime_error when the
    // directory cannot be opened or the switch fails.
    static Place placeOf(const std::string& path, UserSwitchLock* lock);

    // Each constructor takes fd over as its last step: when it throws, fd
    // is still the caller's; once it returns, the transfer owns it, also
    // when create() then fails to start connecting.
    //
    // Download (direction Download). When fd cannot be read it logs "Failed
    // to stat() on file: <error>" and throws "Failed to read metadata from
    // file!".
    FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random, UniqueFd&& fd,
                       Directions direction);
    // Log follow: a download that keeps reading the file followed names
    // after the end of file, looks at that name and reopens it (as lock's
    // user) when it is rotated; path is the name the header shows. Throws
    // std::invalid_argument without a lock: a customer's file is never
    // looked at or reopened as root.
    FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random, UniqueFd&& fd,
                       Place&& followed, const std::string& path, std::unique_ptr<UserSwitchLock>&& lock);
    // The same with path's place (placeOf).
    FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random, UniqueFd&& fd,
                       const std::string& path, std::unique_ptr<UserSwitchLock>&& lock);
    // Upload into the temporary file tmp (fd open for writing), moved to
    // target once expectedSize bytes have arrived; every write and the file
    // work are done as lock's user, so quotas and the root reserve apply.
    // destination is the name the header shows. More bytes than announced
    // fail the upload. Throws std::invalid_argument without a lock. ticket,
    // the upload's place in its account's budget, is given back once its
    // file is let go.
    FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random, UniqueFd&& fd, Place&& tmp,
                       Place&& target, const std::string& destination, uint64_t expectedSize,
                       std::unique_ptr<UserSwitchLock>&& lock,
                       std::unique_ptr<UploadBudget::Ticket>&& ticket = nullptr);
    // The same with the places of tmpPath and destination (placeOf).
    FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random, UniqueFd&& fd,
                       const std::string& tmpPath, const std::string& destination, uint64_t expectedSize,
                       std::unique_ptr<UserSwitchLock>&& lock,
                       std::unique_ptr<UploadBudget::Ticket>&& ticket = nullptr);
    ~FileTransferClient() override;

    // The permission bits an upload gives name in the directory dirFd
    // (AT_FDCWD for a path): those of the regular file it replaces, taken
    // without following a symbolic link and without set-id or sticky bits,
    // else 0644. A status that cannot be read logs "Failed to get original
    // upload dst file permissions using default (0644): <error>" at warning
    // level and gives 0644.
    static mode_t uploadMode(int dirFd, const std::string& name);

    // The name of a file's owner or group as listings and headers show it;
    // an id without a name (a removed account, ids restored from elsewhere)
    // is shown as its number, as process lists do.
    static std::string ownerName(uint32_t uid);
    static std::string groupName(uint32_t gid);

    // Poll interval of the followed file's status, 2 s; tests shorten it.
    static void setPollInterval(double seconds);
    // An upload on which no byte arrives for this long (60 s) fails, its
    // temporary file (and what it reserved) removed; tests shorten it.
    static void setIdleTimeout(double seconds);
    // Nor may it trickle: each idle period must bring this many bytes (1
    // MiB), or all that is left, else it fails the same way; tests lower it.
    static void setLeastBytes(uint64_t bytes);

    // The space an upload keeps reserved ahead of what has arrived.
    static constexpr uint64_t RESERVE_WINDOW = uint64_t(4) << 20;
    // Reserves bytes from to to of fd (fallocate, as the calling thread's
    // user: quotas and the root reserve apply). 0, EOPNOTSUPP where the file
    // system cannot reserve, or the errno of the failure. Any thread.
    static int reserve(int fd, uint64_t from, uint64_t to);
    // An upload's new temporary file fd set to size (sparse) with the first
    // window reserved, as the calling thread's user: a quota or a full file
    // system refuses it before any byte arrives, and so does a size larger
    // than the room that user has left (ENOSPC). The rest is reserved as
    // the bytes arrive. 0 or the errno; call names the failing call. Any
    // thread.
    static int prepareUpload(int fd, uint64_t size, const char*& call);

    // True for download and upload, false for log follow.
    bool closeAtEof = true;

protected:
    void connected(Socket&& socket) override;
    void connectFailed() override;
    size_t received(const uint8_t* data, size_t length, bool bufferFull) override;
    void sendBufferEmpty(bool on) override;

private:
    struct FileSide;
    struct Inbox;
    struct Outcome;

    // The shared start of the public constructors: reads fd's status and
    // makes it non-blocking, without taking it.
    FileTransferClient(Directions direction, const std::string& cmd, uint32_t taskId, uint32_t random,
                       int fd);

    static void requireIdentity(const std::unique_ptr<UserSwitchLock>& lock);
    // The file thread of this transfer's share, started on first use.
    FileWorker& worker();
    // Posts job to the file thread; its outcome comes back to handle().
    void post(std::function<void(FileSide&, Outcome&)> job);
    // The next batch of the file (rotated: a rotation marker goes first),
    // or a look at the followed file, unless one is on its way.
    void requestRead(bool rotated);
    void requestLook();
    // Outcomes of the file thread, on the loop thread.
    void drain();
    void handle(Outcome& outcome);
    // Stores the state, sends the failure status when it is Failed (for an
    // upload once its temporary file is gone), finishes.
    void end(State state, const std::string& detail);
    // Upload: has the temporary file removed as the customer.
    void removeTemporary();
    void startWatcher();
    void stopWatcher();
    // Upload: ends the transfer once no byte has come for the idle time, or
    // fewer than the least bytes in one idle period.
    void startIdleWatch();

    std::shared_ptr<FileSide> _side;
    std::shared_ptr<Inbox> _inbox;
    std::shared_ptr<FileWorker> _worker;
    WatcherPtr<EventWatcherAsync> _wake;
    WatcherPtr<EventWatcherTimer> _watcher;
    WatcherPtr<EventWatcherTimer> _idleWatcher;
    std::chrono::steady_clock::time_point _lastData;
    // The idle period being counted, and _received at its start.
    std::chrono::steady_clock::time_point _windowStart;
    uint64_t _windowReceived = 0;
    struct stat _st {};
    bool _eofReached = false;
    // A job of this transfer is on the file thread.
    bool _pending = false;
    // The socket's draining resumes reading: at the start, and after the
    // backlog stopped it.
    bool _readOnDrain = true;
    // Upload: every byte has arrived and the file is being put in place.
    bool _completing = false;
    // The name the header shows.
    std::string _path;
    uint64_t _expectedSize = 0;
    // Upload: bytes taken from the connection.
    uint64_t _received = 0;
};
