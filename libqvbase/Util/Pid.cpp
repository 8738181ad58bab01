/*
 * A write lock on the pid file marks the running process, and the text in it only names that
 * process. The constructor checks the name, opens the file, compares the two, locks, and writes
 * only then. Record locks belong to a process and are not inherited over fork(), so a child that
 * carries on must call update() to lock the inherited descriptor for itself. The constructor
 * reports failure by throwing, update() through _error.
 */
#include "Util/Pid.h"

#include "Util/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// withErrno is false where a comparison failed rather than a system call, as errno then says
// nothing about the cause.
std::runtime_error pidError(const std::string& what, const std::string& path, bool withErrno = true) {
    std::string text = what + path;
    if (withErrno) text += std::string(": ") + strerror(errno);
    return std::runtime_error(text);
}

std::string pidLine(pid_t pid) {
    return std::to_string(pid) + "\n";
}

int lockFile(int fd, int cmd, struct flock* fl) {
    int rc;
    do {
        rc = fcntl(fd, cmd, fl);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// Start 0 with length 0 covers the file to whatever end it has, so truncating and rewriting leave
// the lock whole. F_GETLK overwrites the struct, which is why callers build a new one for each
// request.
struct flock writeLock() {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

}  // namespace

pid_t Pid::lockHolder(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer should the name be a FIFO.
    int fd = ::open(FileUtil::absName(path, "").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd == -1) return 0;
    struct flock fl = writeLock();
    const int rc = lockFile(fd, F_GETLK, &fl);
    ::close(fd);
    return rc == 0 && fl.l_type != F_UNLCK ? fl.l_pid : 0;
}

Pid::Pid(const std::string& path) : pid(getpid()), filename(FileUtil::absName(path, "")) {
    const std::string& p = filename;
    struct stat before;
    bool existed = true;
    // lstat() sees a symbolic link itself, so a link is refused as not regular.
    if (lstat(p.c_str(), &before) == -1) {
        if (errno != ENOENT) throw pidError("Error checking PID file ", p);
        existed = false;
    } else if (!S_ISREG(before.st_mode)) {
        throw pidError("Existing PID file ", p + " is not a regular file", false);
    }

    do {
        // No O_TRUNC: the file may belong to a running process, whose pid must stay readable until
        // the lock is won.
        fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) throw pidError("Can't open/create PID file ", p);

    // A constructor that throws gets no destructor call, so the handler below closes the
    // descriptor, which also drops a lock already taken.
    try {
        struct stat opened, named;
        if (fstat(fd, &opened) == -1) throw pidError("Can't stat PID file ", p);
        if (existed) {
            named = before;
        } else if (lstat(p.c_str(), &named) == -1) {
            throw pidError("Can't lstat PID file ", p);
        }
        // The name must still lead to the file we opened, and be no link.
        if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
            (opened.st_mode & S_IFMT) != (named.st_mode & S_IFMT) || !S_ISREG(opened.st_mode))
            throw pidError("Race condition detected while creating PID file ", p, false);

        for (;;) {
            struct flock fl = writeLock();
            if (lockFile(fd, F_SETLK, &fl) == 0) break;
            // Either code means that another process holds a conflicting lock; F_GETLK then tells
            // which.
            if (errno != EAGAIN && errno != EACCES) throw pidError("Can't lock PID file ", p);
            fl = writeLock();
            if (lockFile(fd, F_GETLK, &fl) == -1) throw pidError("Can't lock PID file ", p);
            if (fl.l_type != F_UNLCK && fl.l_pid != getpid())
                throw pidError("Can't lock PID file ",
                               p + " - already in use by PID " + std::to_string(fl.l_pid), false);
            // Released in between: try again.
        }

        if (ftruncate(fd, 0) == -1 || lseek(fd, 0, SEEK_SET) == -1 || !FileUtil::writeAll(fd, pidLine(pid)))
            throw pidError("Can't write into PID file ", p);
    } catch (...) {
        ::close(fd);
        fd = -1;
        throw;
    }
}

Pid::~Pid() {
    close();
}

bool Pid::update() {
    if (fd == -1) {
        _error = "PID file not opened";
        return false;
    }
    // pid stays the creator's even after a takeover. A later call in the child passes through here
    // again and gets the lock at once, since it already holds it.
    if (getpid() != pid) {
        for (;;) {
            struct flock fl = writeLock();
            if (lockFile(fd, F_SETLK, &fl) == 0) break;
            if (errno != EAGAIN && errno != EACCES) {
                _error = std::string("pid_update: lock(): ") + strerror(errno);
                return false;
            }
            fl = writeLock();
            if (lockFile(fd, F_GETLK, &fl) == -1) {
                _error = std::string("pid_update: lock(): ") + strerror(errno);
                return false;
            }
            if (fl.l_type == F_UNLCK) continue;  // released in between
            if (fl.l_pid != pid) {
                _error = "Can't lock PID file, already in use by PID " + std::to_string(fl.l_pid) +
                         " (program already running?)";
                return false;
            }
            sleep(1);  // the creator has not let go yet
        }
    }
    int rc;
    do {
        // Without this a shorter pid would leave old digits behind: "99\n" over "12345\n" reads
        // "99\n45\n".
        rc = ftruncate(fd, 0);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) {
        _error = std::string("pid_update: truncate(): ") + strerror(errno);
        return false;
    }
    off_t off;
    do {
        // Truncating does not move the offset, which a forked child shares with its creator and
        // which stands after the line written last. Writing there would put zero bytes before the
        // pid.
        off = lseek(fd, 0, SEEK_SET);
    } while (off == -1 && errno == EINTR);
    if (off == -1) {
        _error = std::string("pid_update: lseek(): ") + strerror(errno);
        return false;
    }
    if (!FileUtil::writeAll(fd, pidLine(getpid()))) {
        _error = std::string("pid_update: write(): ") + strerror(errno);
        return false;
    }
    return true;
}

void Pid::close() {
    if (fd != -1) ::close(fd);
    // Makes a second close() harmless and lets update() fail cleanly.
    fd = -1;
}

void Pid::remove() {
    // Needs only the name, so it also works after close().
    if (!filename.empty()) unlink(filename.c_str());
}
