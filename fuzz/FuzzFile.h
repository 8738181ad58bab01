#pragma once

// The fuzz input as a file that leaves nothing on disk: an in-memory file
// reached through its /proc path. path() is empty when it could not be made.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

class FuzzFile {
public:
    FuzzFile(const char* name, const uint8_t* data, size_t size) : _fd(memfd_create(name, MFD_CLOEXEC)) {
        if (_fd >= 0 && write(_fd, data, size) == ssize_t(size))
            _path = "/proc/self/fd/" + std::to_string(_fd);
    }
    ~FuzzFile() {
        if (_fd >= 0) close(_fd);
    }
    FuzzFile(const FuzzFile&) = delete;
    FuzzFile& operator=(const FuzzFile&) = delete;

    const std::string& path() const { return _path; }

private:
    int _fd;
    std::string _path;
};
