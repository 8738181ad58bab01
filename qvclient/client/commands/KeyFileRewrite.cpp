#include "client/commands/KeyFileRewrite.h"

#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/commands/AuthorizedKey.h"
#include "common/process/CustomerFile.h"
#include "common/process/UserSwitchLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void throwLockFailed(const std::string& path, int err) {
    throw std::runtime_error(
        StringUtil::sprintf("Failed to lock file (%s): %s", path.c_str(), strerror(err)));
}

std::string temporaryPattern(const std::string& path) {
    const std::filesystem::path p(path);
    return (p.parent_path() / ("." + p.filename().string() + "_XXXXXX")).string();
}

}  // namespace

bool KeyFileRewrite::lockOpened(int fd, const std::string& path, Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        errno = 0;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) throwLockFailed(path, err);
        const auto now = Clock::now();
        if (now >= deadline) throwLockFailed(path, err);
        // Holders are other rewrites (milliseconds) or a customer's editor;
        // back off so the latter costs nothing while it lasts.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    struct stat held {
    }, named{};
    if (fstat(fd, &held) != 0) throwLockFailed(path, errno);
    if (stat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

KeyFileRewrite::KeyFileRewrite(std::string path, UserSwitchLock* owner, std::chrono::milliseconds lockWait,
                               off_t maxSize)
    : _path(std::move(path)), _maxSize(maxSize) {
    const auto deadline = Clock::now() + lockWait;
    try {
        for (;;) {
            open(owner);
            if (lockOpened(fileno(_file.get()), _path, deadline)) break;
            // Replaced while we waited: what we would copy is no longer the file.
            _file.reset();
        }
    } catch (...) {
        close();
        throw;
    }
}

void KeyFileRewrite::open(UserSwitchLock* owner) {
    const bool switching = owner != nullptr && !owner->ownsLock();
    if (switching) owner->lock();
    try {
        errno = 0;
        // A regular file only: a FIFO or a device would block or never end.
        UniqueFd fd(CustomerFile::open(AT_FDCWD, _path, O_RDONLY, 0, _maxSize));
        if (fd.valid()) {
            _file.reset(fdopen(fd.get(), "re"));
            if (_file != nullptr) fd.release();
        }
        _read = 0;
        if (_file == nullptr)
            throw std::runtime_error(
                StringUtil::sprintf("Failed to open file (%s): %s", _path.c_str(), strerror(errno)));
        if (!_fd.valid()) {
            std::string pattern = temporaryPattern(_path);
            errno = 0;
            _fd = UniqueFd(mkostemp(pattern.data(), O_CLOEXEC));
            if (!_fd.valid())
                throw std::runtime_error(StringUtil::sprintf("Failed to create temporary file (%s): %s",
                                                             pattern.c_str(), strerror(errno)));
            _tmpPath = pattern;
            errno = 0;
            // Nobody else knows the name yet; only contention would be odd.
            if (flock(_fd.get(), LOCK_EX | LOCK_NB) != 0) throwLockFailed(_tmpPath, errno);
        }
    } catch (...) {
        if (switching) owner->unlock();
        throw;
    }
    if (switching) owner->unlock();
}

KeyFileRewrite::KeyFileRewrite(KeyFileRewrite&& other) noexcept
    : _file(std::move(other._file)),
      _fd(std::move(other._fd)),
      _path(std::move(other._path)),
      _tmpPath(std::move(other._tmpPath)),
      _pending(std::move(other._pending)),
      _maxSize(other._maxSize),
      _read(other._read),
      _line(std::exchange(other._line, nullptr)),
      _lineCapacity(std::exchange(other._lineCapacity, 0)) {}

KeyFileRewrite::~KeyFileRewrite() {
    close();
    free(_line);
}

void KeyFileRewrite::close() noexcept {
    _file.reset();
    // Not committed: the temporary file goes with its descriptor.
    if (_fd.valid()) unlink(_tmpPath.c_str());
    _fd.reset();
}

ssize_t KeyFileRewrite::readLine(std::string& line) {
    if (_file == nullptr) throw std::runtime_error("file already saved no read possible!");
    const ssize_t n = getline(&_line, &_lineCapacity, _file.get());
    // The file may have grown since it was opened.
    if (n > 0 && (_read += n) > _maxSize) {
        errno = EFBIG;
        return -1;
    }
    if (n > 0) {
        line.assign(_line, size_t(n));
        return n;
    }
    return ferror(_file.get()) ? -1 : 0;
}

ssize_t KeyFileRewrite::write(const std::string& text) {
    if (!_fd.valid()) throw std::runtime_error("file already saved no write possible!");
    return ::write(_fd.get(), text.data(), text.size());
}

void KeyFileRewrite::writeAll(const std::string& text) {
    _pending += text;
    if (_pending.size() >= 65536) flush();
}

void KeyFileRewrite::flush() {
    const std::string text = std::move(_pending);
    _pending.clear();
    size_t done = 0;
    while (done < text.size()) {
        errno = 0;
        const ssize_t n = ::write(_fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A short copy must never be committed: it would drop the customer's keys.
        if (n <= 0)
            throw std::runtime_error(StringUtil::sprintf("Failed to write temporary file (%s): %s",
                                                         _tmpPath.c_str(), strerror(n < 0 ? errno : EIO)));
        done += size_t(n);
    }
}

bool KeyFileRewrite::replaceEntry(const std::string& identifier, const std::string& replacement) {
    if (!_fd.valid()) throw std::runtime_error("file already saved no write possible!");
    std::string line;
    std::string pending;
    bool matched = false;
    for (;;) {
        errno = 0;
        const ssize_t n = readLine(line);
        if (n == 0) break;
        if (n < 0) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "Error while reading authorized_keys file (%s): %s", _path.c_str(), strerror(errno));
            throw std::runtime_error("Error while reading authorizes_keys file!");
        }
        if (StringUtil::startsWith(line, "#!QV ")) {
            pending = line.substr(5);
            continue;
        }
        if (line[0] == '#') {
            writeAll(line);
            continue;
        }
        std::string entryId;
        try {
            entryId = AuthorizedKey::fromLine(line, pending).id();
        } catch (const std::invalid_argument& e) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "ignoring invalid entry in '%s': %s",
                         _path.c_str(), e.what());
        }
        if (entryId.empty() || entryId != identifier) {
            if (!pending.empty()) writeAll("#!QV " + pending);
            writeAll(line);
        } else {
            matched = true;
            if (!replacement.empty()) writeAll(replacement + "\n");
        }
        pending.clear();
    }
    flush();
    return matched;
}

void KeyFileRewrite::commit() {
    if (!_fd.valid()) throw std::runtime_error("file already saved no write possible!");
    struct stat st {};
    errno = 0;
    if (stat(_path.c_str(), &st) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to stat() on file (%s): %s", _path.c_str(), strerror(errno)));
    errno = 0;
    if (fchmod(_fd.get(), st.st_mode & 07777) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to copy upload file permissions: %s", strerror(errno)));
    errno = 0;
    if (rename(_tmpPath.c_str(), _path.c_str()) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to move tmp file (%s) to original (%s): %s",
                                                     _tmpPath.c_str(), _path.c_str(), strerror(errno)));
    // The renamed file is the key file now: closing must not remove it.
    _file.reset();
    _fd.reset();
}
