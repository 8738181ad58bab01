#pragma once

#include "Util/FileUtil.h"
#include "Util/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>

class UserSwitchLock;

// A rewrite of an authorized_keys file: the file is read line by line and
// copied into a hidden temporary file beside it ("." + name + "_XXXXXX"),
// which replaces it by a rename only on commit(). Destroyed without a commit,
// the temporary file is removed and the key file stays as it was.
//
// Both files are locked exclusively (flock) from the open to the rename, so
// rewrites and appends of the agent on one key file never lose each other's
// changes. The locks never block: they are retried until a bound, then the
// constructor throws, so a customer holding a lock on their own file cannot
// stall the agent.
//
// Threads: one object belongs to one thread at a time; it may be moved to
// another and destroyed there. Nothing in it is shared.
class KeyFileRewrite {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds defaultLockWait{5000};

    // Opens the key file and creates the temporary file. With an owner guard
    // (not locked by the caller) both opens run with the owner's identity
    // and the guard is released again before waiting for the locks, so the
    // new file belongs to the owner and no other user switch waits behind
    // this file's lock. When the path names another file once the lock is
    // held (replaced by a rename meanwhile), it is opened again.
    // Throws std::runtime_error: "Failed to open file (%s): %s", "Failed to
    // create temporary file (%s): %s", "Failed to lock file (%s): %s" (after
    // lockWait, with EWOULDBLOCK's text), or the guard's switch error.
    // Nothing stays open and no temporary file stays behind after a throw.
    // The key file must be a regular file (no final symbolic link, no FIFO or
    // device) of at most maxSize bytes, else the open fails; reading past
    // maxSize (the file grew) is a read error (EFBIG).
    explicit KeyFileRewrite(std::string path, UserSwitchLock* owner = nullptr,
                            std::chrono::milliseconds lockWait = defaultLockWait,
                            off_t maxSize = 4 * 1024 * 1024);
    ~KeyFileRewrite();
    KeyFileRewrite(KeyFileRewrite&& other) noexcept;
    KeyFileRewrite& operator=(KeyFileRewrite&&) = delete;
    KeyFileRewrite(const KeyFileRewrite&) = delete;
    KeyFileRewrite& operator=(const KeyFileRewrite&) = delete;

    // The next line with its newline into line; its length, 0 at the end, -1
    // on a read error. Throws "file already saved no read possible!" once
    // committed.
    ssize_t readLine(std::string& line);
    // One write call to the temporary file; its result. Throws "file already
    // saved no write possible!" once committed.
    ssize_t write(const std::string& text);
    // Copies the key file into the temporary file, replacing each entry with
    // the identifier (and its marker line) by the replacement plus a newline,
    // or dropping it when the replacement is empty; every other byte is
    // copied as it is. True when an entry matched. Throws std::runtime_error
    // on a read or write error, and json's type_error for an entry whose
    // options cannot be read (the rewrite is then not to be committed).
    bool replaceEntry(const std::string& identifier, const std::string& replacement);
    // Gives the temporary file the key file's mode and renames it over the
    // key file (run it with the owner's identity). Throws std::runtime_error
    // ("Failed to stat() on file (%s): %s", "Failed to copy upload file
    // permissions: %s", "Failed to move tmp file (%s) to original (%s): %s");
    // the object then stays open and the key file unchanged.
    void commit();
    const std::string& path() const { return _path; }

    // Takes an exclusive flock on fd, which was opened from path, retrying
    // until the deadline. False when path names another file by the time the
    // lock is held: the caller opens the path again. Throws "Failed to lock
    // file (%s): %s" at the deadline or on an error other than contention.
    static bool lockOpened(int fd, const std::string& path, Clock::time_point deadline);

private:
    void open(UserSwitchLock* owner);
    // The copy goes out in large writes; every byte is written or it throws.
    void writeAll(const std::string& text);
    void flush();
    void close() noexcept;

    FileUtil::FilePtr _file;
    UniqueFd _fd;
    std::string _path;
    std::string _tmpPath;
    std::string _pending;
    off_t _maxSize;
    off_t _read = 0;
    char* _line = nullptr;
    size_t _lineCapacity = 0;
};
