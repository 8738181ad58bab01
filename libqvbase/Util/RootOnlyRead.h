#pragma once

#include <cstddef>
#include <string>

// Reads a file root acts on (a configuration, a rules file) in one open, so
// that what was checked is what is read: the path is walked from "/" by
// descriptors, and with trust every directory on the way must be root's
// and writable by no other account, or root's and sticky where the next
// entry is root's (so no other account can rename it); a link is followed
// only where root owns it (its directory is then root's alone as well); the
// file itself must be root's regular file that no other account can change.
// Without trust (a process that is not root reads its own files) only the
// type and size are checked.
//
// Threads: any; it holds no state.
struct RootOnlyRead {
    enum Status {
        OK,
        // Not there, or not readable: error is strerror's text.
        CANNOT_OPEN,
        NOT_REGULAR,
        // faultPath (the file or a directory or link on the way) is not
        // root's alone: error says why.
        UNTRUSTED,
        TOO_LARGE,
    };
    Status status = CANNOT_OPEN;
    std::string text;
    std::string faultPath;
    std::string error;

    // A relative path is taken from the working directory's path.
    static RootOnlyRead read(const std::string& path, size_t maxBytes, bool trust);
};
