/*
 * Builds the pieces of a log line and looks after the descriptor it is written to. The append
 * functions only add to the caller's string, so a whole line can be assembled first and then
 * handed to writeAll() in one call. Rotation opens the new file first and exchanges the descriptor
 * second, so a path that cannot be opened leaves logging as it was.
 */
#include "Util/LogOutput.h"

#include "Util/Log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

std::string LogOutput::timeStamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char buf[30];
    int n =
        snprintf(buf, sizeof buf, "[%04i-%02i-%02i %02i:%02i:%02i.%06lu] ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned long>(tv.tv_usec));
    // A normal stamp has 1 + 10 + 1 + 8 + 1 + 6 + 2 = 29 characters, which fill buf exactly
    // together with the terminator.
    if (n == 29) return std::string(buf, 29);
    // An out-of-range field would widen the stamp; keep it within 29 characters.
    std::string stamp(buf, n < 0 ? 0 : std::min(n, 27));
    // 27 characters and the closing two make 29 again; if snprintf failed, only the closing two
    // remain.
    return stamp + "] ";
}

void LogOutput::appendPrefix(std::string& out) {
    out += '[';
    out += std::to_string(getpid());
    out += "] ";
    out += timeStamp();
}

bool LogOutput::writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        // Nothing was written, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking console pipe: wait until the reader makes room.
            struct pollfd pfd = {fd, POLLOUT, 0};
            if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        // Also reached when write() returns 0, where trying again could loop forever.
        return false;
    }
    return true;
}

int LogOutput::openFile(const std::string& path, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string LogOutput::openError(const std::string& path, int err) {
    return "Can't open log file '" + path + "' for writing: " + strerror(err);
}

bool LogOutput::reopenOnto(int fd, const std::string& path, const std::string& closingMsg,
                           const std::string& openedMsg, const std::vector<reOpenCallback_t>& callbacks) {
    int newFd = openFile(path, 0600);
    if (newFd < 0) {
        // Saved before logging, which may itself change errno.
        int err = errno;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Re-opening log file '" + path + "' failed: " + strerror(err));
        return false;
    }
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, closingMsg);
    // dup3 exchanges the file under fd in one step, so a concurrent writer meets either the old
    // file or the new one, not a closed descriptor.
    int rc;
    do {
        // dup2 would clear close-on-exec on fd and hand the log to children.
        rc = dup3(newFd, fd, O_CLOEXEC);
    } while (rc < 0 && (errno == EINTR || errno == EBUSY));
    // Saved because close() may change errno. newFd is closed on both paths: after a successful
    // dup3, fd refers to the new file by itself.
    int err = errno;
    close(newFd);
    if (rc < 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Re-opening log file '" + path + "' failed: " + strerror(err));
        return false;
    }
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, openedMsg);
    for (const auto& cb : callbacks) cb(fd);
    return true;
}

void LogOutput::appendPosition(std::string& out, const char* file, unsigned line) {
    if (!file) return;
    out += '[';
    out += file;
    out += ':';
    out += std::to_string(line);
    out += "] ";
}

void LogOutput::appendLevelMessage(std::string& out, int level, const std::string& msg) {
    out += '[';
    out += Log::levelName(Log::level_t(level));
    out += "] ";
    out += msg;
}
