#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A log file for writers that format their own lines (the access log).
// Writers call lock(), write one complete line to fd() and call unlock().
// The file can be re-opened for rotation under the same descriptor number.
class LogFd {
public:
    // Creates the file with mode 0644. Throws std::runtime_error when it
    // cannot be opened.
    explicit LogFd(const std::string& path);
    ~LogFd();
    LogFd(const LogFd&) = delete;
    LogFd& operator=(const LogFd&) = delete;

    void lock() { _mutex.lock(); }
    void unlock() { _mutex.unlock(); }
    // The descriptor; its number never changes, re-opening included.
    int fd() const { return _fd; }

    // Re-opens the kept path (new files get mode 0600) onto the same
    // descriptor and calls the re-open callbacks with it. Does not take the
    // writers' mutex. On failure logs the error, keeps the old file and
    // returns false. Must not be called from inside a log channel.
    bool reopen();
    // Adds a callback called with the descriptor after each successful
    // re-open. Register them at start-up, before any re-open can happen.
    void reOpenCallback(std::function<void(int)> callback);

private:
    std::mutex _mutex;
    int _fd = -1;
    std::string _path;
    std::vector<std::function<void(int)>> _reOpenCallbacks;
};
