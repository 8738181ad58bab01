/*
 * Writes a file by way of a temporary one, in the order create, write, sync, close, rename. The
 * first step that fails decides the result and errno handed back, and the target is touched only
 * by the final rename.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace {

std::string randomSuffix() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 12; ++i) s += digits[rd() % 36];
    return s;
}

}  // namespace

AtomicFile AtomicFile::write(const std::string& path, const std::string& content) {
    AtomicFile r;
    size_t slash = path.rfind('/');
    // Keeps the slash: "/etc/a.conf" splits into "/etc/" and "a.conf". Staying in the target's
    // directory keeps the rename within one file system.
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    int fd = -1;
    for (int attempt = 0; attempt < 10; ++attempt) {
        r.tempPath = dir + "." + base + "." + randomSuffix();
        fd = open(r.tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a name that is already taken is worth another random suffix; other errors would
        // repeat.
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        r.error = errno;
        r.result = Result::CREATE_FAILED;
        return r;
    }

    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            // A write of zero bytes sets no errno, so EIO stands in.
            r.error = n < 0 ? errno : EIO;
        } else {
            done += size_t(n);
        }
    }
    if (ok && fsync(fd) != 0) {
        ok = false;
        r.error = errno;
    }
    // Closes after a failure too, but keeps the earlier error.
    if (close(fd) != 0 && ok) {
        ok = false;
        r.error = errno;
    }
    if (!ok) {
        unlink(r.tempPath.c_str());
        r.result = Result::WRITE_FAILED;
        return r;
    }
    if (rename(r.tempPath.c_str(), path.c_str()) != 0) {
        r.error = errno;
        unlink(r.tempPath.c_str());
        r.result = Result::RENAME_FAILED;
    }
    return r;
}
