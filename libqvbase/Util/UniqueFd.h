#pragma once

#include <unistd.h>

#include <utility>

// Owns one file descriptor and closes it on destruction: the one descriptor
// owner of every program. Not for code that Lua may longjmp over (its
// destructor would not run there).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : _fd(std::exchange(o._fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            _fd = std::exchange(o._fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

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
