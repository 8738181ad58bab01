#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Pieces shared by the log channels and LogFd: the line prefix, whole-line
// writes and re-opening a log file under the same descriptor number.
class LogOutput {
public:
    LogOutput() = delete;

    typedef std::function<void(int)> reOpenCallback_t;

    // "[YYYY-MM-DD hh:mm:ss.uuuuuu] " in local time, at most 29 characters.
    static std::string timeStamp();
    // "[pid] " followed by the time stamp.
    static void appendPrefix(std::string& out);
    // "[file:line] "; nothing when file is null.
    static void appendPosition(std::string& out, const char* file, unsigned line);
    // "[LEVEL] " and the message.
    static void appendLevelMessage(std::string& out, int level, const std::string& msg);
    // Writes all of the buffer, continuing after EINTR, EAGAIN and short
    // writes. Returns false on any other error; the rest is then lost.
    static bool writeAll(int fd, const char* data, size_t len);
    // Opens a log file for appending (close-on-exec); -1 with errno set on failure.
    static int openFile(const std::string& path, mode_t mode);
    // The text raised when a log file cannot be opened at construction.
    static std::string openError(const std::string& path, int err);
    // Opens path anew with mode 0600 and puts it under fd, logging the
    // closing line before and the opening line after the switch, then calls
    // the callbacks with fd. On failure logs the error, leaves fd on the old
    // file and returns false. Must not be called from inside a channel's log.
    static bool reopenOnto(int fd, const std::string& path, const std::string& closingMsg,
                           const std::string& openedMsg, const std::vector<reOpenCallback_t>& callbacks);
};
