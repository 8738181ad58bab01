#pragma once

#include <sys/types.h>

#include <string>

// Opening a file a customer can write to or replace: only a regular file is
// accepted, never through a final symbolic link, and without blocking on a
// FIFO or a device on the way (O_NONBLOCK at the open, dropped again once
// the file is known to be regular).
//
// Stateless; any thread.
class CustomerFile {
public:
    // Default bound of the customer files the agent reads whole (SSH key
    // files).
    static constexpr off_t defaultMaxSize = 4 * 1024 * 1024;

    // open(2) relative to dirFd (AT_FDCWD for none) with O_NOFOLLOW,
    // O_NONBLOCK and O_CLOEXEC added to flags. The descriptor, or -1 with
    // errno: ELOOP for a symbolic link, EINVAL for anything but a regular
    // file (a FIFO, a device, a directory), EFBIG when maxSize >= 0 and the
    // file is larger, or the error of the open or fstat.
    static int open(int dirFd, const std::string& path, int flags, mode_t mode = 0, off_t maxSize = -1);
    // Reads at most maxSize bytes from the descriptor's offset into text.
    // False with errno: EFBIG when there is more (the file grew), or the
    // read's error.
    static bool readAll(int fd, off_t maxSize, std::string& text);
};
