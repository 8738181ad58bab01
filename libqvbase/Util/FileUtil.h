#pragma once

#include "Util/Date.h"

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>

// Path resolution and confinement checks. Static members only; all are
// reentrant and may be called from any thread.
class FileUtil {
public:
    FileUtil() = delete;

    struct FileCloser {
        void operator()(FILE* f) const { fclose(f); }
    };
    // A stdio stream closed when it goes out of scope.
    using FilePtr = std::unique_ptr<FILE, FileCloser>;

    // Writes all of text to fd, retrying after EINTR; false with errno set
    // on any other failure.
    static bool writeAll(int fd, const std::string& text);

    // Absolute name of path: a relative path is taken below base (or the
    // current directory when base is empty). Only the directory part is
    // resolved and must exist; the last component is kept as given and need
    // not exist (a symbolic link stays a link name). Throws
    // "<path>: realpath() failed: <error>" when the directory part does not
    // exist.
    static std::string absName(const std::string& path, const std::string& base);

    // Canonical absolute path; the path must exist. Throws the system's
    // error text alone.
    static std::string realpath(const std::string& path);

    // True when path, resolved, is prefix (resolved) itself or lies below it,
    // comparing whole components: /base/ab is not inside /base. On true the
    // resolved path is stored in *out when out is given; on false *out is
    // not touched. Either path missing throws as realpath() does.
    static bool checkPathPrefix(const std::string& prefix, const std::string& path,
                                std::string* out = nullptr);

    // openat2(2) of name below the directory dirFd, resolved in one step by
    // the kernel: ".." or a symbolic link leading out, an absolute link or a
    // /proc magic link fails (EXDEV, ELOOP), so a directory swapped for a
    // link while the name is resolved never reaches outside. Leading slashes
    // of name are dropped; O_CLOEXEC (and O_NOCTTY unless O_PATH) are added
    // to flags. The descriptor, or -1 with errno.
    static int openBeneath(int dirFd, const std::string& name, int flags, mode_t mode = 0);

    // A listing of the directory at path (null with errno where it cannot
    // be read). Its descriptor comes from open(), which ThreadSanitizer
    // follows (opendir()'s it does not): a thread listing /proc while a loop
    // thread still names a recently closed number made its runtime fail a
    // check instead of reporting.
    using Listing = std::unique_ptr<DIR, int (*)(DIR*)>;
    static Listing listDirectory(const std::string& path);

    // The name fd is open under now, links resolved (from /proc); empty when
    // it cannot be read.
    static std::string openedPath(int fd);

    // Last modification time (whole seconds, following symbolic links).
    // Throws "stat() failed: <error>".
    static Date modified(const char* path);
};
