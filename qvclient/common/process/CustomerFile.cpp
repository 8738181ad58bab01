#include "common/process/CustomerFile.h"

#include "Util/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
