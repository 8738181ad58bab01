#pragma once

#include <unistd.h>

#include <utility>

// Owns one file descriptor and closes it on destruction. Not for code that
// Lua may longjmp over (its destructor would not run there).
class QvFd {
public:
    QvFd() = default;
    explicit QvFd(int fd) : _fd(fd) {}
    ~QvFd() { reset(); }
    QvFd(QvFd&& o) noexcept : _fd(std::exchange(o._fd, -1)) {}
    QvFd& operator=(QvFd&& o) noexcept {
        if (this != &o) {
            reset();
            _fd = std::exchange(o._fd, -1);
        }
        return *this;
    }
    QvFd(const QvFd&) = delete;
    QvFd& operator=(const QvFd&) = delete;

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    int release() { return std::exchange(_fd, -1); }
    // Closes now; the close's result (errno kept from before on success).
    int reset() {
        int r = 0;
        if (_fd >= 0) r = ::close(_fd);
        _fd = -1;
        return r;
    }

private:
    int _fd = -1;
};
