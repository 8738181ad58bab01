#pragma once

#include "Util/UniqueFd.h"

#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>

// Reaching a directory whose path runs through customers' trees, for root:
// each component is opened from its parent's descriptor without following a
// link, and a symbolic link is followed only where nobody but root (or the
// one account named as trusted) can change it: the link and the directory
// that holds it belong to root (or that account), and the directory is not
// writable by its group or by others. Everything else about a path (a
// customer's link planted into it, a file where a directory belongs) makes
// the walk fail with a text that names the refused component.
//
// Plain functions: any thread, with the effective ids of the caller (the
// kernel checks the caller's search rights along the way).
struct TrustedDir {
    // What a failed walk throws; error is the errno of the failing step,
    // ELOOP for a link that others than root can change.
    struct Error : std::runtime_error {
        Error(const std::string& text, int error) : std::runtime_error(text), error(error) {}
        int error;
    };

    // An O_PATH descriptor of the directory (fchdir and *at calls take it).
    UniqueFd fd;
    // The deepest directory on the way that root alone controls (root's, not
    // writable by group or others or else sticky, and so every directory
    // before it), with
    // the path that reaches it; a private directory made there stays out of
    // every customer's reach, by its path as well.
    UniqueFd rootFd;
    std::string rootPath;

    // Walks path (absolute, or relative to the working directory). With
    // create, a missing directory is made (mode, as the caller) on the way.
    // Throws Error "<what> (<path>): <reason>", the reason
    // naming the refused or missing component.
    static TrustedDir open(const std::string& path, const char* what, uint32_t trustedUid = 0,
                           bool create = false, mode_t mode = 0755);

    // Whether only root can change the directory's entries.
    static bool onlyRootWrites(int dirFd);

    // mkdirat with the whole mode: the daemons run under umask 077, which
    // would leave a directory meant for others to pass through closed to
    // them. The mode is set through a descriptor of the new name, opened
    // without following a link nor entering another mount (one put over the
    // name since is never asked), and only while it is the empty directory
    // of the caller's effective user that was just made. 0, or -1 with errno
    // (EEXIST: the name was there; nothing changed then).
    static int makeDirectory(int at, const std::string& name, mode_t mode);

    // Tests only: runs in makeDirectory once the name is made, before it
    // is looked at again.
    static inline void (*_made)(int at, const char* name) = nullptr;

    // The working directory of a tool: path walked as above (with the
    // caller's search rights) and entered by its descriptor. Throws
    // "Failed to change to backupdirectory (<path>): <reason>".
    static TrustedDir enter(const std::string& path, uint32_t trustedUid);
};
