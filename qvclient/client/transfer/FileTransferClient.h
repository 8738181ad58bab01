#pragma once

#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"
#include "client/transfer/TransferClient.h"

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EventLoop;
class EventWatcherTimer;
class UserSwitchLock;

// One file over a data connection: a download (exactly the size its header
// announces is sent, then the connection closed; a file that shrank fails), a followed log file (sent like a
// download, then tailed across rotations until the server closes), or an upload (the server's bytes go into a
// temporary file that replaces the destination once exactly the announced size has arrived).
//
// Threads: the constructors run on the creator's thread (a job-queue worker)
// inside TransferClient::create, under the registry mutex. Everything else
// (connected, the read steps, the stat watcher, received, the destructor)
// runs on the event-loop thread: only the registry destroys a transfer
// (deleteFinished on the loop, destroyAll on the loop's thread after the
// loop), after taking it out of its lists, and finish() is the only member
// other threads may call.
//
// The customer's UserSwitchLock is handed over unlocked and is only held on
// the loop thread, around each look at the followed file, the reopen after
// a rotation, the writes and the completion of an upload, never across a
// wait for the network. The transfer's files are reached through the
// descriptors of their directories (Place), never by path: the followed
// file is looked at with fstatat and reopened beneath its directory, the
// upload is renamed (or copied across file systems) between the two
// directories it was given, all as the customer. An upload removes an
// unfinished temporary file as the customer before it finishes; only a
// transfer deleted without having ended (destroyAll at shutdown, or one
// whose connection could not start) removes it in its destructor, also as
// the customer. The destructor takes no registry lock.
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
    // fail the upload. Throws std::invalid_argument without a lock.
    FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random, UniqueFd&& fd, Place&& tmp,
                       Place&& target, const std::string& destination, uint64_t expectedSize,
                       std::unique_ptr<UserSwitchLock>&& lock);
    // The same with the places of tmpPath and destination (placeOf).
    FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random, UniqueFd&& fd,
                       const std::string& tmpPath, const std::string& destination, uint64_t expectedSize,
                       std::unique_ptr<UserSwitchLock>&& lock);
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

    // True for download and upload, false for log follow.
    bool closeAtEof = true;

protected:
    void connected(Socket&& socket) override;
    void connectFailed() override;
    size_t received(const uint8_t* data, size_t length, bool bufferFull) override;
    void sendBufferEmpty(bool on) override;

private:
    // The shared start of the public constructors: reads fd's status and
    // makes it non-blocking, without taking it.
    FileTransferClient(Directions direction, const std::string& cmd, uint32_t taskId, uint32_t random,
                       int fd);

    // Reads and queues 4 KiB chunks until the end of file or the socket's
    // backlog; false once the transfer has ended.
    bool readAndSend(bool rotated);
    // The steps of readAndSend. A read that failed (errno set): waits for
    // more when it would block (true), else logs and fails the transfer.
    bool readFailed();
    // The end of the file (marked: the chunk read carried the rotation
    // marker). A download fails when the file shrank below its announced
    // size and is done once its socket drained; a log follow starts the
    // watcher and, once per readAndSend (rechecked), looks at the path once
    // more: wait, ended, read on (grown), or read again from the start
    // (rotated, restarted).
    enum class EndStep { Wait, Ended, ReadOn, ReadAnew };
    EndStep atEndOfFile(bool bounded, bool marked, bool& rechecked);
    // Queues the first marker + n bytes of chunk on the socket; what
    // Socket::send returns.
    int sendChunk(std::unique_ptr<std::vector<uint8_t>>&& chunk, size_t marker, size_t n, bool bounded);
    // The poll of a followed file: what changed since the last look.
    void fileChanged();
    // The followed name's status (links followed) as the customer; false
    // with errno when it cannot be had (gone, or the switch failed).
    bool statFollowed(struct stat& st);
    // Log follow: how the path (its status now) stands against the open
    // file: a new file under the path, or the open one cut below the read
    // position or cut and written again past it.
    enum Change { None, Grown, Replaced, Truncated };
    Change followedChange(const struct stat& now);
    // Reads the followed file from its start again: the new file is opened
    // (Replaced) or the open one rewound (Truncated). False once the
    // transfer has ended.
    bool restart(Change change);
    // The last bytes sent of the followed file, and whether they are still
    // what stands before pos.
    void keepTail(const uint8_t* data, size_t n);
    bool tailMatches(off_t pos);
    static void requireIdentity(const std::unique_ptr<UserSwitchLock>& lock);
    // Log follow: opens the path again as the customer; on failure logs,
    // finishes (no status) and returns false.
    bool reopen();
    // Stores the state, sends the failure status when it is Failed, finishes.
    void end(State state, const std::string& detail);
    // Upload: the bytes are all there; moves the file into place.
    size_t complete(size_t n);
    // Upload: removes the temporary file as the customer when it is still
    // there. Loop thread, user lock not held.
    void removeTemporary();
    void startWatcher();
    void stopWatcher();
    // Upload: ends the transfer once no byte has come for the idle time, or
    // fewer than the least bytes in one idle period.
    void startIdleWatch();
    // Upload across file systems: the copy runs as the customer on a thread
    // of its own, to a temporary name beside the destination, which then
    // takes the final name (never over an existing file); copied() reports
    // on the loop thread.
    void startCopy(mode_t mode);
    void copied(int err);

    // What a copy thread shares with its transfer: the loop to report to,
    // cleared (under the mutex) when the transfer goes first.
    struct CopyJob {
        std::mutex mutex;
        EventLoop* loop = nullptr;
        int error = 0;
    };

    UniqueFd _fd;
    WatcherPtr<EventWatcherTimer> _watcher;
    WatcherPtr<EventWatcherTimer> _idleWatcher;
    std::chrono::steady_clock::time_point _lastData;
    // The idle period being counted, and _written at its start.
    std::chrono::steady_clock::time_point _windowStart;
    uint64_t _windowWritten = 0;
    // The followed file's or the upload target's place, and the temporary
    // file's (its name empty once it is gone or handed on).
    Place _place;
    Place _tmp;
    // The followed name's status at the last look.
    struct stat _seen {};
    bool _seenKnown = false;
    struct stat _st {};
    bool _eofReached = false;
    // Log follow: a rotation was seen but the new file had no bytes yet.
    bool _markerPending = false;
    // The name the header shows.
    std::string _path;
    uint64_t _expectedSize = 0;
    uint64_t _written = 0;
    // Download: bytes still to send of the announced size.
    uint64_t _left = 0;
    std::string _tail;
    bool _tailKnown = false;
    std::shared_ptr<CopyJob> _copy;
    std::unique_ptr<UserSwitchLock> _lock;
};
