#include "common/process/CustomerFile.h"

#include "Util/UniqueFd.h"
#include "common/process/UserSwitchLock.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

namespace {

// Bytes moved per kernel call: large enough to be cheap, small enough that
// a signal or a shrinking file is noticed soon.
constexpr size_t kCfChunk = size_t(1) << 24;

// Errors that say "not here" for an in-kernel copy rather than "failed".
bool cfUnsupported(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ETXTBSY ||
           err == EBADF;
}

// One data range [from, to) of in into out at the same offsets, by the
// fastest means that works; *fast drops to the next means for good once
// one is refused. 0 or the errno; a short file ends the range early.
int cfCopyRange(int in, int out, off_t from, off_t to, int* fast) {
    std::vector<char> buffer;
    while (from < to) {
        const size_t want = size_t(std::min<off_t>(to - from, off_t(kCfChunk)));
        ssize_t n;
        if (*fast == 2) {
            loff_t inAt = from, outAt = from;
            n = ::copy_file_range(in, &inAt, out, &outAt, want, 0);
            if (n < 0 && cfUnsupported(errno)) {
                *fast = 1;
                continue;
            }
        } else if (*fast == 1) {
            if (::lseek(out, from, SEEK_SET) < 0) return errno;
            off_t inAt = from;
            n = ::sendfile(out, in, &inAt, want);
            if (n < 0 && cfUnsupported(errno)) {
                *fast = 0;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(size_t(1) << 16);
            n = ::pread(in, buffer.data(), std::min(want, buffer.size()), from);
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::pwrite(out, buffer.data() + done, size_t(n - done), from + done);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return errno;
                done += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;  // shrank meanwhile
        from += n;
    }
    return 0;
}

// Only root can add, remove or rename entries of this directory.
bool cfRootOnly(int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0 || st.st_uid != 0) return false;
    if (st.st_mode & S_IWOTH) return false;
    return !((st.st_mode & S_IWGRP) && st.st_gid != 0);
}

// mkdirat as uid:gid on this thread, switched back after. 0 or the errno.
int cfMkdirAs(uid_t uid, gid_t gid, int dirFd, const std::string& name) {
    try {
        UserSwitchLock as(uid, gid);
        as.lock();
        const int err = ::mkdirat(dirFd, name.c_str(), 0700) == 0 ? 0 : errno;
        as.unlock();
        return err;
    } catch (const std::exception&) {
        // Never made as root instead.
        return EPERM;
    }
}

}  // namespace

int CustomerFile::open(int dirFd, const std::string& path, int flags, mode_t mode, off_t maxSize) {
    UniqueFd fd(::openat(dirFd, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd.valid()) return -1;
    struct stat st {};
    int err = 0;
    if (fstat(fd.get(), &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (maxSize >= 0 && st.st_size > maxSize)
        err = EFBIG;
    else if ((flags & O_NONBLOCK) == 0 &&
             fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err == 0) return fd.release();
    fd.reset();
    errno = err;
    return -1;
}

bool CustomerFile::readAll(int fd, off_t maxSize, std::string& text) {
    text.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (off_t(text.size()) + n > maxSize) {
            errno = EFBIG;
            return false;
        }
        text.append(buf, size_t(n));
    }
}

int CustomerFile::createUnique(int dirFd, const std::string& prefix, std::string& name) {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char r[6];
        if (RAND_bytes(r, sizeof r) != 1) {
            errno = EIO;
            return -1;
        }
        name = prefix;
        for (unsigned char c : r) name += chars[c % (sizeof chars - 1)];
        const int fd =
            ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

int CustomerFile::copyContents(int in, int out, off_t size) {
    int fast = 2;
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        off_t hole = size;
        if (data < 0) {
            if (errno == ENXIO) break;  // a hole up to the end
            if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
            data = at;  // no hole reporting: all of it is data
        } else {
            hole = std::min(::lseek(in, data, SEEK_HOLE), size);
            if (hole < 0) hole = size;
        }
        if (data >= size) break;
        if (const int err = cfCopyRange(in, out, data, hole, &fast)) return err;
        at = hole;
    }
    // A hole at the end (or the whole file) is only a length.
    return ::ftruncate(out, size) == 0 ? 0 : errno;
}

int CustomerFile::makeDirectory(int dirFd, const std::string& name, uid_t uid, gid_t gid, gid_t group,
                                mode_t mode, const char** step) {
    const char* unused = nullptr;
    const char*& at = step ? *step : unused;
    at = "mkdir";
    // Made by uid wherever someone else could exchange it for a directory
    // of root's before root hands it over; root's own directory otherwise.
    const uid_t self = ::geteuid();
    uid_t maker = self;
    int err = 0;
    if (self == 0 && uid != 0 && !cfRootOnly(dirFd)) {
        maker = uid;
        err = cfMkdirAs(uid, gid, dirFd, name);
    } else if (::mkdirat(dirFd, name.c_str(), 0700) != 0) {
        err = errno;
    }
    if (err) {
        errno = err;
        return -1;
    }
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return -1;
    if (st.st_uid != maker) {
        errno = EPERM;
        return -1;
    }
    at = "chown";
    if ((st.st_uid != uid || st.st_gid != group) && ::fchown(fd.get(), uid, group) != 0) return -1;
    at = "chmod";
    if (::fchmod(fd.get(), mode) != 0) return -1;
    // Cleared like any other open's: callers read it.
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}
