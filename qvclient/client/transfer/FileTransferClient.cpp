#include "client/transfer/FileTransferClient.h"

#include "Socket/ChunkQueue.h"
#include "Socket/Socket.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherStat.h"
#include "Util/Json.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/Util.h"
#include "common/process/UserSwitchLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t READ_SIZE = 4096;
constexpr size_t MARKER_LENGTH = 22;

std::atomic<double> pollInterval{2.0};

std::string errorText(int err) {
    return std::strerror(err);
}

// Copies from to a new file to (never over an existing one) with mode;
// returns 0 or the errno of the failure. A partly written copy is removed.
int copyNew(const std::string& from, const std::string& to, mode_t mode) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t r = ::read(in, buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            err = errno;
            break;
        }
        if (r == 0) break;
        for (ssize_t off = 0; off < r;) {
            ssize_t w = ::write(out, buffer.data() + off, size_t(r - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                err = errno;
                break;
            }
            off += w;
        }
        if (err) break;
    }
    if (!err && ::fchmod(out, mode & 07777) != 0) err = errno;
    if (::close(out) != 0 && !err) err = errno;
    ::close(in);
    if (err) ::unlink(to.c_str());
    return err;
}

// A failed switch back is logged; the guard has released its mutex then.
void unlockQuietly(UserSwitchLock& lock) {
    try {
        lock.unlock();
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
    }
}

}  // namespace

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random, int fd,
                                       Directions direction)
    : TransferClient(direction, cmd, taskId, random), _fd(-1) {
    if (::fstat(fd, &_st) != 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     std::string("Failed to stat() on file: ") + errorText(errno));
        throw std::runtime_error("Failed to read metadata from file!");
    }
    Socket::makeNonblocking(fd);
    _fd = fd;
}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random, int fd,
                                       const std::string& path, std::unique_ptr<UserSwitchLock>&& lock)
    : FileTransferClient(cmd, taskId, random, fd, Download) {
    _path = path;
    _lock = std::move(lock);
    closeAtEof = false;
}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random, int fd,
                                       const std::string& tmpPath, const std::string& destination,
                                       uint64_t expectedSize, std::unique_ptr<UserSwitchLock>&& lock)
    : FileTransferClient(cmd, taskId, random, fd, Upload) {
    _tmpPath = tmpPath;
    _path = destination;
    _expectedSize = expectedSize;
    _lock = std::move(lock);
}

FileTransferClient::~FileTransferClient() {
    if (_fd >= 0) ::close(_fd);
    // Only a transfer that never finished (shutdown) still has its file here.
    removeTemporary();
    _lock.reset();
    // Before _path, whose characters the watcher refers to.
    _watcher.reset();
}

unsigned FileTransferClient::fileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        throw std::runtime_error("Failed to stat() on file (" + path + "): " + errorText(err));
    }
    return unsigned(st.st_mode);
}

void FileTransferClient::setPollInterval(double seconds) {
    pollInterval = seconds;
}

void FileTransferClient::connected(Socket&& s) {
    TransferClient::connected(std::move(s));
    json description = json::object();
    description["group"] = Util::getgrgid(_st.st_gid);
    description["mode"] = unsigned(_st.st_mode);
    description["mtime"] = int64_t(_st.st_mtime);
    description["name"] = _path;
    if (closeAtEof) description["size"] = int64_t(_st.st_size);
    description["user"] = Util::getpwuid(_st.st_uid);
    sendHeader(description);
    if (_direction == Upload) {
        // The server closing early leaves a temporary file: remove it as the
        // customer here, outside the registry's mutex.
        _socket->setCloseCb([this] {
            removeTemporary();
            finish();
        });
        wantRead(true);
    }
}

void FileTransferClient::connectFailed() {
    end(Failed, "Failed to connect to Quelvane server");
}

void FileTransferClient::sendBufferEmpty(bool on) {
    if (on) readAndSend(false);
}

void FileTransferClient::end(State newState, const std::string& detail) {
    state = newState;
    if (newState == Failed) {
        removeTemporary();
        sendStatus(_cmd + ".status", _taskId, false, _random, detail, 500, json());
    }
    finish();
}

void FileTransferClient::startWatcher() {
    if (_watcher) _watcher->start();
}

void FileTransferClient::stopWatcher() {
    if (_watcher) _watcher->stop();
}

bool FileTransferClient::readAndSend(bool rotated) {
    if (state == Done || state == Failed) return false;
    if (_eofReached) {
        end(Done, "");
        return false;
    }
    // A rotation whose new file was still empty announces itself ahead of
    // that file's first bytes, whenever they come.
    bool announce = rotated || _markerPending;
    _markerPending = false;
    bool first = true;
    bool rechecked = false;
    for (;;) {
        const size_t marker = announce && first ? MARKER_LENGTH : 0;
        auto chunk = std::make_unique<std::vector<uint8_t>>(marker + READ_SIZE);
        if (marker) std::memcpy(chunk->data(), ROTATION_MARKER, MARKER_LENGTH);
        ssize_t n;
        do {
            n = ::read(_fd, chunk->data() + marker, READ_SIZE);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            startWatcher();
            return true;
        }
        if (n < 0) {
            QV_LOG_NOPOS(
                Log::ERR, Log::Category::Default,
                std::string("Failed to read from File (closing transfer connection): ") + errorText(errno));
            end(Failed, "Failed to read from file");
            return false;
        }
        if (n == 0) {
            if (closeAtEof) {
                if (_socket->buffEmpty()) {
                    end(Done, "");
                    return false;
                }
                _eofReached = true;
                return true;
            }
            _markerPending = marker != 0;
            if (!_watcher) {
                _watcher = WatcherPtr<EventWatcherStat>(_socket->getLoop().watchStat(
                    _path,
                    [this](int events, struct stat cur, struct stat prev) { fileChanged(events, cur, prev); },
                    pollInterval.load()));
            }
            startWatcher();
            // A (re)started watcher takes the path's status as it is now, so
            // a change since the end of file would wait for the next one:
            // look once more.
            if (!rechecked) {
                rechecked = true;
                struct stat now;
                Change change = ::stat(_path.c_str(), &now) == 0 ? followedChange(now) : None;
                if (change == Grown) continue;
                if (change == Rotated) {
                    if (!reopen()) return false;
                    announce = true;
                    first = true;
                    _markerPending = false;
                    continue;
                }
            }
            return true;
        }
        if (marker) _markerPending = false;
        first = false;
        chunk->resize(marker + size_t(n));
        ChunkQueue queue;
        queue.add(chunk.release());
        int sent = _socket->send(queue);
        if (sent == 2) {
            stopWatcher();
            return true;
        }
        if (sent == 1) {
            end(Failed, "Failed to write to socket");
            return false;
        }
    }
}

FileTransferClient::Change FileTransferClient::followedChange(const struct stat& now) {
    struct stat open;
    if (::fstat(_fd, &open) != 0) return None;
    if (now.st_ino != open.st_ino || now.st_dev != open.st_dev) return Rotated;
    off_t pos = ::lseek(_fd, 0, SEEK_CUR);
    if (pos < 0) return None;
    if (now.st_size < pos) return Rotated;
    if (now.st_size > pos) return Grown;
    return None;
}

bool FileTransferClient::reopen() {
    int err = 0;
    bool locked = false;
    try {
        if (_lock) locked = _lock->lock();
        if (_fd >= 0) ::close(_fd);
        do {
            _fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } while (_fd < 0 && errno == EINTR);
        if (_fd < 0) err = errno;
    } catch (const std::exception& e) {
        // No reopen as root when the switch fails.
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
        err = EPERM;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
    }
    if (locked) unlockQuietly(*_lock);
    if (_fd >= 0) return true;
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                 std::string("Failed to reopen file for download request: ") + errorText(err));
    stopWatcher();
    finish();
    return false;
}

void FileTransferClient::fileChanged(int, const struct stat& current, const struct stat& previous) {
    QV_ASSERT_LOOP_THREAD(&_socket->getLoop());
    if (state == Done || state == Failed) return;
    // Measured against the file being read rather than the watcher's last
    // look, which a restart resets: no change is lost between two looks. A
    // path that is gone waits for its successor.
    struct stat now;
    if (::stat(_path.c_str(), &now) != 0) return;
    Change change = followedChange(now);
    if (change == None && current.st_ino == previous.st_ino && current.st_size < previous.st_size)
        change = Rotated;
    if (change == Rotated) {
        if (!reopen()) return;
        readAndSend(true);
    } else if (change == Grown) {
        readAndSend(false);
    }
}

size_t FileTransferClient::received(const uint8_t* data, size_t length, bool) {
    // Whatever the server sends on a download, or after an upload has ended,
    // is not file data.
    if (_direction != Upload || state == Done || state == Failed) return length;
    ssize_t n;
    do {
        n = ::write(_fd, data, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wantRead(true);
        return 0;
    }
    if (n < 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Failed to write to the destination file (closing transfer connection): %s",
                     errorText(errno).c_str());
        end(Failed, "Failed to write to file");
        return length;
    }
    _written += uint64_t(n);
    if (_written != _expectedSize) {
        wantRead(true);
        return size_t(n);
    }
    return complete(size_t(n));
}

size_t FileTransferClient::complete(size_t n) {
    std::string failure;
    bool locked = false;
    try {
        if (_lock) locked = _lock->lock();
        mode_t mode = 0644;
        struct stat dst;
        if (::stat(_path.c_str(), &dst) == 0 || errno != ENOENT) {
            try {
                mode = fileMode(_path);
            } catch (const std::exception& e) {
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "Failed to get original upload dst file permissions using default (0644): %s",
                             e.what());
                mode = 0644;
            }
        }
        // The descriptor, not the name: nobody can swap the file in between.
        if (::fchmod(_fd, mode & 07777) != 0) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to copy upload file permissions: %s",
                         errorText(errno).c_str());
            failure = "Failed to copy file permissions to new file";
        } else if (::rename(_tmpPath.c_str(), _path.c_str()) == 0) {
            _tmpPath.clear();
        } else if (errno == EXDEV) {
            int err = copyNew(_tmpPath, _path, mode);
            if (err) {
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to copy tmp file to dst file: %s",
                             errorText(err).c_str());
                failure = "Failed to copy tmp file to dst file";
            }
        } else {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to rename tmp file to dst file: %s",
                         errorText(errno).c_str());
            failure = "Failed to rename tmp file to dst file";
        }
        // Still as the customer: a copied or failed upload leaves its
        // temporary file behind.
        if (!_tmpPath.empty() && ::unlink(_tmpPath.c_str()) != 0 && errno != ENOENT)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Failed to remove incomplete temporary upload file: %s", errorText(errno).c_str());
        _tmpPath.clear();
    } catch (const std::exception& e) {
        // The switch failed: nothing was moved, and nothing is done as root.
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to rename tmp file to dst file: %s", e.what());
        failure = "Failed to rename tmp file to dst file";
    }
    if (locked) unlockQuietly(*_lock);
    // The destination is complete: whatever else arrives is not part of it.
    wantRead(false);
    if (!failure.empty()) {
        end(Failed, failure);
        return n;
    }
    sendStatus(_cmd + ".status", _taskId, true, _random, "", 200, json());
    state = Done;
    finish();
    return n;
}

void FileTransferClient::removeTemporary() {
    if (_tmpPath.empty()) return;
    bool locked = false;
    try {
        if (_lock) locked = _lock->lock();
        if (::unlink(_tmpPath.c_str()) != 0 && errno != ENOENT)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Failed to remove incomplete temporary upload file: %s", errorText(errno).c_str());
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Failed to remove incomplete temporary upload file: %s", e.what());
    }
    if (locked) unlockQuietly(*_lock);
    _tmpPath.clear();
}
