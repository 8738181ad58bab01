#pragma once

#include <sys/types.h>

#include <string>

// Opening a file a customer can write to or replace: only a regular file is
// accepted, never through a final symbolic link, and without blocking on a
// FIFO or a device on the way (O_NONBLOCK at the open, dropped again once
// the file is known to be regular), a file lease included: an open that
// would wait for the lease holder fails with EWOULDBLOCK at once. Also the
// two pieces of file work on customers' trees that need care: copying data
// without filling holes, and making a directory that root then hands over.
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

    // Copies the first size bytes of in into out (both regular files, out
    // empty) at the same offsets, leaving holes as holes: copy_file_range
    // between the descriptors, else sendfile, else read and write. A file
    // that shrank meanwhile ends the copy early; out is cut to size at the
    // end. 0 or the errno of the failure.
    static int copyContents(int in, int out, off_t size);

    // Creates prefix plus six random characters in dirFd, exclusively and
    // without following a link (0600, read and write), for a copy in
    // progress; the name goes to name. The descriptor, or -1 with errno.
    static int createUnique(int dirFd, const std::string& prefix, std::string& name);

    // Makes the directory name in dirFd for uid (primary group gid) and
    // opens it: made as uid itself (this thread switched for the mkdir
    // unless it already runs as uid), or as root when only root may change
    // dirFd's entries, so nobody can exchange it with another directory in
    // between; the opened directory must belong to whoever made it. Only
    // then does the caller's identity give it owner uid, group group and
    // mode. The descriptor (O_RDONLY), or -1 with errno: EEXIST when the
    // name is taken, EPERM when the opened directory is not the one made,
    // or the failing call's error. step names that call ("mkdir", "chown",
    // "chmod").
    static int makeDirectory(int dirFd, const std::string& name, uid_t uid, gid_t gid, gid_t group,
                             mode_t mode, const char** step = nullptr);
};
