#pragma once

// Stand-ins for tar on the worker's loop: they write into, or read from, a
// descriptor a transport hands out, through its /proc path as tar does, so
// that the transport's own descriptor stays untouched.

#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "Util/WatcherPtr.h"
#include "Worker.h"
#include "channels/TarTransport.h"
#include "support/EventLoopTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>

namespace backuptest {

inline std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char& c : data) c = char(gen());
    return data;
}

// Writes `total` bytes (`data` repeated) and closes its end; stops early on
// a write error (the reader went away).
class PipeWriter {
public:
    PipeWriter(int fd, std::string data, size_t total = 0)
        : data(std::move(data)), total(total == 0 ? this->data.size() : total) {
        this->fd = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        watcher.reset(workerLoop->watchIO(this->fd, 2, [this](int) { write(); }));
    }
    ~PipeWriter() { finish(); }
    bool done() const { return fd < 0; }
    size_t written = 0;
    bool failed = false;

private:
    void write() {
        while (written < total) {
            size_t at = written % data.size();
            size_t n = std::min(data.size() - at, total - written);
            ssize_t w = ::write(fd, data.data() + at, n);
            if (w < 0 && errno == EAGAIN) return;
            if (w <= 0) {
                failed = true;
                break;
            }
            written += size_t(w);
        }
        finish();
    }
    void finish() {
        watcher.reset();
        if (fd >= 0) close(fd);
        fd = -1;
    }
    std::string data;
    size_t total;
    int fd = -1;
    WatcherPtr<EventWatcherIO> watcher;
};

// Reads to the end of the pipe.
class PipeReader {
public:
    explicit PipeReader(int fd) {
        this->fd = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        watcher.reset(workerLoop->watchIO(this->fd, 1, [this](int) { read(); }));
    }
    ~PipeReader() {
        watcher.reset();
        if (fd >= 0) close(fd);
    }
    bool eof = false;
    std::string data;

private:
    void read() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n > 0) {
                data.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN) return;
            eof = true;
            watcher->stop();
            return;
        }
    }
    int fd = -1;
    WatcherPtr<EventWatcherIO> watcher;
};

// Every report a transport gives, counted.
struct TransportReports {
    int started = 0;
    int finished = 0;
    int errors = 0;
    std::optional<bool> ok;
    std::optional<bool> permanent;
    std::string errorText;

    Channels::TarTransports::TarTransport::ResultCb onStarted() {
        return [this](bool success, std::optional<bool> perm) {
            ++started;
            ok = success;
            permanent = perm;
        };
    }
    Channels::TarTransports::TarTransport::ResultCb onFinished() {
        return [this](bool success, std::optional<bool> perm) {
            ++finished;
            ok = success;
            permanent = perm;
        };
    }
    Channels::TarTransports::TarTransport::ErrorCb onError() {
        return [this](const std::string& text) {
            ++errors;
            errorText = text;
        };
    }
};

}  // namespace backuptest
