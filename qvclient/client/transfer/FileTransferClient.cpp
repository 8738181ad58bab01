#include "client/transfer/FileTransferClient.h"

#include "Socket/ChunkQueue.h"
#include "Socket/Socket.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Json.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"
#include "Util/UniqueFd.h"
#include "Util/Util.h"
#include "common/process/CustomerFile.h"
#include "common/process/UserSwitchLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr size_t READ_SIZE = 4096;
constexpr size_t MARKER_LENGTH = 22;
// Bytes before the read position kept to recognise a truncated and regrown
// followed file.
constexpr size_t TAIL_SIZE = 64;

std::atomic<double> pollInterval{2.0};
// An upload on which no byte arrives for this long ends: its temporary file
// holds its whole size reserved, which others sharing the file system lack.
std::atomic<double> idleTimeout{60.0};
// Nor may one trickle: each idle period must bring this much (or the rest),
// so a reservation is held no longer than its size at this least rate.
std::atomic<uint64_t> leastBytes{uint64_t(1) << 20};

std::string errorText(int err) {
    return std::strerror(err);
}

// Copies from (in fromDir) to the new name to in toDir (never over an
// existing file) with mode, through a temporary file beside it: nobody sees
// a partial copy under the final name. Holes stay holes. 0 or the errno of
// the failure; nothing is left behind on failure.
int copyNew(int fromDir, const std::string& from, int toDir, const std::string& to, mode_t mode) {
    const UniqueFd in(CustomerFile::open(fromDir, from, O_RDONLY));
    if (!in.valid()) return errno;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return errno;
    std::string tmp;
    UniqueFd out(CustomerFile::createUnique(toDir, "." + to.substr(0, 200) + ".", tmp));
    if (!out.valid()) return errno;
    int err = CustomerFile::copyContents(in.get(), out.get(), st.st_size);
    if (!err && ::fchmod(out.get(), mode & 0777) != 0) err = errno;
    if (!err && ::fsync(out.get()) != 0) err = errno;
    if (out.reset() != 0 && !err) err = errno;
    if (!err && ::renameat2(toDir, tmp.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) != 0) err = errno;
    if (err) ::unlinkat(toDir, tmp.c_str(), 0);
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

FileTransferClient::FileTransferClient(Directions direction, const std::string& cmd, uint32_t taskId,
                                       uint32_t random, int fd)
    : TransferClient(direction, cmd, taskId, random) {
    if (::fstat(fd, &_st) != 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     std::string("Failed to stat() on file: ") + errorText(errno));
        throw std::runtime_error("Failed to read metadata from file!");
    }
    Socket::makeNonblocking(fd);
    _left = uint64_t(_st.st_size);
}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random,
                                       UniqueFd&& fd, Directions direction)
    : FileTransferClient(direction, cmd, taskId, random, fd.get()) {
    _fd = std::move(fd);
}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random,
                                       UniqueFd&& fd, Place&& followed, const std::string& path,
                                       std::unique_ptr<UserSwitchLock>&& lock)
    : FileTransferClient(Download, cmd, taskId, random, fd.get()) {
    requireIdentity(lock);
    _path = path;
    _lock = std::move(lock);
    closeAtEof = false;
    _place = std::move(followed);
    _fd = std::move(fd);
}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random,
                                       UniqueFd&& fd, const std::string& path,
                                       std::unique_ptr<UserSwitchLock>&& lock)
    : FileTransferClient(cmd, taskId, random, std::move(fd), placeOf(path, lock.get()), path,
                         std::move(lock)) {}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random,
                                       UniqueFd&& fd, Place&& tmp, Place&& target,
                                       const std::string& destination, uint64_t expectedSize,
                                       std::unique_ptr<UserSwitchLock>&& lock)
    : FileTransferClient(Upload, cmd, taskId, random, fd.get()) {
    requireIdentity(lock);
    _path = destination;
    _expectedSize = expectedSize;
    _lock = std::move(lock);
    _place = std::move(target);
    // Last of what may throw: a transfer that ends up not owning the
    // temporary file must not remove it.
    _tmp = std::move(tmp);
    _fd = std::move(fd);
}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random,
                                       UniqueFd&& fd, const std::string& tmpPath,
                                       const std::string& destination, uint64_t expectedSize,
                                       std::unique_ptr<UserSwitchLock>&& lock)
    : FileTransferClient(cmd, taskId, random, std::move(fd), placeOf(tmpPath, lock.get()),
                         placeOf(destination, lock.get()), destination, expectedSize, std::move(lock)) {}

FileTransferClient::Place FileTransferClient::placeOf(const std::string& path, UserSwitchLock* lock) {
    if (!lock) throw std::invalid_argument("a customer's file is only followed or written as its customer");
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const size_t slash = dir.rfind('/');
    Place place;
    place.name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const bool locked = lock->lock();
    place.dir = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int err = errno;
    if (locked) lock->unlock();
    if (!place.dir.valid()) throw std::runtime_error("Failed to open " + dir + ": " + errorText(err));
    return place;
}

void FileTransferClient::requireIdentity(const std::unique_ptr<UserSwitchLock>& lock) {
    if (!lock) throw std::invalid_argument("a customer's file is only followed or written as its customer");
}

FileTransferClient::~FileTransferClient() {
    if (_copy) {
        // A copy still running posts to nobody any more.
        std::lock_guard<std::mutex> hold(_copy->mutex);
        _copy->loop = nullptr;
    }
    _fd.reset();
    // Only a transfer that never finished (shutdown) still has its file here.
    removeTemporary();
    _lock.reset();
    _watcher.reset();
    _idleWatcher.reset();
}

mode_t FileTransferClient::uploadMode(int dirFd, const std::string& name) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Failed to get original upload dst file permissions using default (0644): %s",
                         errorText(errno).c_str());
        return 0644;
    }
    // A link, a directory or a device lends nothing: a link to a set-uid
    // program must not make the upload set-uid.
    return S_ISREG(st.st_mode) ? st.st_mode & 0777 : 0644;
}

std::string FileTransferClient::ownerName(uint32_t uid) {
    try {
        return Util::getpwuid(uid);
    } catch (const std::exception&) {
        return std::to_string(uid);
    }
}

std::string FileTransferClient::groupName(uint32_t gid) {
    try {
        return Util::getgrgid(gid);
    } catch (const std::exception&) {
        return std::to_string(gid);
    }
}

void FileTransferClient::setPollInterval(double seconds) {
    pollInterval = seconds;
}

void FileTransferClient::setIdleTimeout(double seconds) {
    idleTimeout = seconds;
}

void FileTransferClient::setLeastBytes(uint64_t bytes) {
    leastBytes = bytes;
}

void FileTransferClient::startIdleWatch() {
    const double idle = idleTimeout.load();
    const uint64_t least = leastBytes.load();
    _lastData = _windowStart = std::chrono::steady_clock::now();
    _windowWritten = _written;
    // Looked at four times per period: a stall ends within 1.25 of it.
    _idleWatcher = WatcherPtr<EventWatcherTimer>(_socket->getLoop().watchTimer(
        idle / 4,
        [this, idle, least](int) {
            if (state == Done || state == Failed || _copy) return _idleWatcher->stop();
            const auto now = std::chrono::steady_clock::now();
            const std::chrono::duration<double> quiet = now - _lastData;
            if (quiet.count() >= idle) {
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                             "No upload data for %.0f seconds (closing transfer connection)", idle);
            } else {
                const std::chrono::duration<double> window = now - _windowStart;
                if (window.count() < idle) return;
                const uint64_t got = _written - _windowWritten;
                if (got >= std::min(least, _expectedSize - _windowWritten)) {
                    _windowStart = now;
                    _windowWritten = _written;
                    return;
                }
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                             "Upload data too slow: %llu bytes in %.0f seconds (closing transfer connection)",
                             (unsigned long long)got, window.count());
            }
            _idleWatcher->stop();
            wantRead(false);
            end(Failed, "No data received in time");
        },
        true));
}

void FileTransferClient::connected(Socket&& s) {
    TransferClient::connected(std::move(s));
    json description = json::object();
    description["group"] = groupName(_st.st_gid);
    description["mode"] = unsigned(_st.st_mode);
    description["mtime"] = int64_t(_st.st_mtime);
    // As listings show it: the strict writer takes only UTF-8.
    description["name"] = StringUtil::encodeNonUtf8(_path);
    if (closeAtEof) description["size"] = int64_t(_st.st_size);
    description["user"] = ownerName(_st.st_uid);
    sendHeader(description);
    if (_direction == Upload) {
        // The server closing early leaves a temporary file: remove it as the
        // customer here, outside the registry's mutex.
        _socket->setCloseCb([this] {
            removeTemporary();
            finish();
        });
        startIdleWatch();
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
    // A download sends exactly the size its header announced.
    const bool bounded = closeAtEof && _direction == Download;
    // A rotation whose new file was still empty announces itself ahead of
    // that file's first bytes, whenever they come.
    bool announce = rotated || _markerPending;
    _markerPending = false;
    bool first = true;
    bool rechecked = false;
    for (;;) {
        const size_t marker = announce && first ? MARKER_LENGTH : 0;
        const size_t want = bounded ? size_t(std::min<uint64_t>(READ_SIZE, _left)) : READ_SIZE;
        auto chunk = std::make_unique<std::vector<uint8_t>>(marker + READ_SIZE);
        if (marker) std::memcpy(chunk->data(), ROTATION_MARKER, MARKER_LENGTH);
        ssize_t n = 0;
        if (want > 0) {
            do {
                n = ::read(_fd.get(), chunk->data() + marker, want);
            } while (n < 0 && errno == EINTR);
        }
        if (n < 0) return readFailed();
        if (n == 0) {
            switch (atEndOfFile(bounded, marker != 0, rechecked)) {
                case EndStep::Wait:
                    return true;
                case EndStep::Ended:
                    return false;
                case EndStep::ReadOn:
                    continue;
                case EndStep::ReadAnew:
                    announce = true;
                    first = true;
                    _markerPending = false;
                    continue;
            }
        }
        if (marker) _markerPending = false;
        first = false;
        const int sent = sendChunk(std::move(chunk), marker, size_t(n), bounded);
        if (sent == Socket::SEND_BACKLOGGED) {
            stopWatcher();
            return true;
        }
        if (sent == Socket::SEND_CLOSED) {
            end(Failed, "Failed to write to socket");
            return false;
        }
    }
}

bool FileTransferClient::readFailed() {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        startWatcher();
        return true;
    }
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                 std::string("Failed to read from File (closing transfer connection): ") + errorText(errno));
    end(Failed, "Failed to read from file");
    return false;
}

FileTransferClient::EndStep FileTransferClient::atEndOfFile(bool bounded, bool marked, bool& rechecked) {
    if (bounded && _left > 0) {
        // Shrunk while it was sent: the panel must not take what it got
        // for the whole file.
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Failed to read from File (closing transfer connection): the file shrank below its "
                     "announced size of %lld bytes",
                     (long long)_st.st_size);
        end(Failed, "Failed to read from file");
        return EndStep::Ended;
    }
    if (closeAtEof) {
        if (_socket->buffEmpty()) {
            end(Done, "");
            return EndStep::Ended;
        }
        _eofReached = true;
        return EndStep::Wait;
    }
    _markerPending = marked;
    if (!_watcher) {
        const double every = pollInterval.load();
        _watcher = WatcherPtr<EventWatcherTimer>(_socket->getLoop().watchTimer(
            every, [this](int) { fileChanged(); }, true));
    }
    startWatcher();
    // A (re)started watcher looks only after its interval, so a change
    // since the end of file would wait for it: look once more now. The old
    // file was read to its end just now, so a rotation loses nothing of it.
    if (rechecked) return EndStep::Wait;
    rechecked = true;
    struct stat now;
    Change change = statFollowed(now) ? followedChange(now) : None;
    if (change == Grown) return EndStep::ReadOn;
    if (change == Replaced || change == Truncated)
        return restart(change) ? EndStep::ReadAnew : EndStep::Ended;
    return EndStep::Wait;
}

int FileTransferClient::sendChunk(std::unique_ptr<std::vector<uint8_t>>&& chunk, size_t marker, size_t n,
                                  bool bounded) {
    if (bounded) _left -= uint64_t(n);
    if (!closeAtEof) keepTail(chunk->data() + marker, n);
    chunk->resize(marker + n);
    ChunkQueue queue;
    queue.add(chunk.release());
    return _socket->send(queue);
}

void FileTransferClient::keepTail(const uint8_t* data, size_t n) {
    if (n >= TAIL_SIZE) {
        _tail.assign(reinterpret_cast<const char*>(data) + n - TAIL_SIZE, TAIL_SIZE);
        return;
    }
    _tail.append(reinterpret_cast<const char*>(data), n);
    if (_tail.size() > TAIL_SIZE) _tail.erase(0, _tail.size() - TAIL_SIZE);
}

bool FileTransferClient::tailMatches(off_t pos) {
    if (!_tailKnown) {
        // Started at an offset: the bytes before it are what was there.
        size_t size = size_t(std::min<off_t>(pos, off_t(TAIL_SIZE)));
        _tail.resize(size);
        if (size > 0 && ::pread(_fd.get(), _tail.data(), size, pos - off_t(size)) != ssize_t(size))
            _tail.clear();
        _tailKnown = true;
        return true;
    }
    if (_tail.empty()) return true;
    std::string now(_tail.size(), '\0');
    ssize_t got = ::pread(_fd.get(), now.data(), now.size(), pos - off_t(now.size()));
    return got == ssize_t(now.size()) && now == _tail;
}

FileTransferClient::Change FileTransferClient::followedChange(const struct stat& now) {
    struct stat open;
    if (::fstat(_fd.get(), &open) != 0) return None;
    if (now.st_ino != open.st_ino || now.st_dev != open.st_dev) return Replaced;
    off_t pos = ::lseek(_fd.get(), 0, SEEK_CUR);
    if (pos < 0) return None;
    if (now.st_size < pos) return Truncated;
    // Truncated and written again past the read position before this look
    // (copytruncate): the bytes before the position are no longer ours.
    if (now.st_size > pos) return tailMatches(pos) ? Grown : Truncated;
    return None;
}

bool FileTransferClient::restart(Change change) {
    _tail.clear();
    _tailKnown = true;
    if (change == Replaced) return reopen();
    if (::lseek(_fd.get(), 0, SEEK_SET) == 0) return true;
    return reopen();
}

bool FileTransferClient::reopen() {
    int err = 0;
    bool locked = false;
    try {
        locked = _lock->lock();
        _fd.reset();
        do {
            _fd = UniqueFd(CustomerFile::open(_place.dir.get(), _place.name, O_RDONLY | O_NONBLOCK));
        } while (!_fd.valid() && errno == EINTR);
        if (!_fd.valid()) err = errno;
    } catch (const std::exception& e) {
        // No reopen as root when the switch fails.
        _fd.reset();
        err = EPERM;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
    }
    if (locked) unlockQuietly(*_lock);
    if (_fd.valid()) return true;
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                 std::string("Failed to reopen file for download request: ") + errorText(err));
    stopWatcher();
    finish();
    return false;
}

bool FileTransferClient::statFollowed(struct stat& st) {
    int err = 0;
    bool locked = false;
    try {
        locked = _lock->lock();
        if (::fstatat(_place.dir.get(), _place.name.c_str(), &st, 0) != 0) err = errno;
    } catch (const std::exception& e) {
        // Never looked at as root instead.
        err = EPERM;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
    }
    if (locked) unlockQuietly(*_lock);
    errno = err;
    return err == 0;
}

void FileTransferClient::fileChanged() {
    QV_ASSERT_LOOP_THREAD(&_socket->getLoop());
    if (state == Done || state == Failed) return;
    // Measured against the file being read rather than the last look, which
    // a restart resets: no change is lost between two looks. A name that is
    // gone waits for its successor.
    struct stat now;
    if (!statFollowed(now)) return;
    const struct stat previous = _seen;
    const bool known = _seenKnown;
    _seen = now;
    _seenKnown = true;
    Change change = followedChange(now);
    if (change == None && known && now.st_ino == previous.st_ino && now.st_size < previous.st_size)
        change = Truncated;
    if (change == Truncated) {
        if (!restart(change)) return;
        readAndSend(true);
    } else if (change != None) {
        // Growth, or a new file: what is left of the open one goes first;
        // its end of file then finds the new file.
        readAndSend(false);
    }
}

size_t FileTransferClient::received(const uint8_t* data, size_t length, bool) {
    // Whatever the server sends on a download, or after an upload has ended,
    // is not file data.
    if (_direction != Upload || state == Done || state == Failed || _copy) return length;
    if (length > 0) _lastData = std::chrono::steady_clock::now();
    const uint64_t left = _expectedSize - _written;
    if (uint64_t(length) > left) {
        // More than announced: what the panel meant to send is not known.
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Failed to write to the destination file (closing transfer connection): more than the "
                     "announced %llu bytes",
                     (unsigned long long)_expectedSize);
        wantRead(false);
        end(Failed, "Failed to write to file");
        return length;
    }
    // As the customer: quotas and the file system's root reserve apply.
    ssize_t n = -1;
    int err = 0;
    bool locked = false;
    try {
        locked = _lock->lock();
        do {
            n = ::write(_fd.get(), data, length);
        } while (n < 0 && errno == EINTR);
        if (n < 0) err = errno;
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
        err = EPERM;
    }
    if (locked) unlockQuietly(*_lock);
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
        wantRead(true);
        return 0;
    }
    if (n < 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Failed to write to the destination file (closing transfer connection): %s",
                     errorText(err).c_str());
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
    bool copyAcross = false;
    mode_t copyMode = 0644;
    try {
        if (_lock) locked = _lock->lock();
        const mode_t mode = uploadMode(_place.dir.get(), _place.name);
        copyMode = mode;
        // The descriptor, not the name: nobody can swap the file in between.
        if (::fchmod(_fd.get(), mode) != 0) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to copy upload file permissions: %s",
                         errorText(errno).c_str());
            failure = "Failed to copy file permissions to new file";
        } else if (::renameat(_tmp.dir.get(), _tmp.name.c_str(), _place.dir.get(), _place.name.c_str()) ==
                   0) {
            _tmp.name.clear();
        } else if (errno == EXDEV) {
            copyAcross = true;
        } else {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to rename tmp file to dst file: %s",
                         errorText(errno).c_str());
            failure = "Failed to rename tmp file to dst file";
        }
        // Still as the customer: a failed upload leaves its temporary file
        // behind (a copied one is removed once the copy is done).
        if (!copyAcross && !_tmp.name.empty() && ::unlinkat(_tmp.dir.get(), _tmp.name.c_str(), 0) != 0 &&
            errno != ENOENT)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Failed to remove incomplete temporary upload file: %s", errorText(errno).c_str());
        if (!copyAcross) _tmp.name.clear();
    } catch (const std::exception& e) {
        // The switch failed: nothing was moved, and nothing is done as root.
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to rename tmp file to dst file: %s", e.what());
        failure = "Failed to rename tmp file to dst file";
    }
    if (locked) unlockQuietly(*_lock);
    // The destination is complete: whatever else arrives is not part of it.
    wantRead(false);
    if (failure.empty() && copyAcross) {
        startCopy(copyMode);
        return n;
    }
    if (!failure.empty()) {
        end(Failed, failure);
        return n;
    }
    sendStatus(_cmd + ".status", _taskId, true, _random, "", 200, json());
    state = Done;
    finish();
    return n;
}

void FileTransferClient::startCopy(mode_t mode) {
    // Not on the loop: a large file would stall every other connection.
    _copy = std::make_shared<CopyJob>();
    _copy->loop = &_socket->getLoop();
    const uint32_t uid = _lock->uid(), gid = _lock->gid();
    // The thread's own descriptors of both directories: the transfer may go
    // first.
    auto fromDir = std::make_shared<UniqueFd>(::fcntl(_tmp.dir.get(), F_DUPFD_CLOEXEC, 0));
    auto toDir = std::make_shared<UniqueFd>(::fcntl(_place.dir.get(), F_DUPFD_CLOEXEC, 0));
    std::thread([job = _copy, fromDir, from = _tmp.name, toDir, to = _place.name, mode, uid, gid, this] {
        int err = 0;
        try {
            if (!fromDir->valid() || !toDir->valid())
                throw std::runtime_error("Failed to duplicate descriptor");
            UserSwitchLock as(uid, gid);
            as.lock();
            err = copyNew(fromDir->get(), from, toDir->get(), to, mode);
            // The temporary file goes as the customer, whatever the outcome.
            ::unlinkat(fromDir->get(), from.c_str(), 0);
        } catch (const std::exception& e) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
            err = EPERM;
        }
        std::lock_guard<std::mutex> hold(job->mutex);
        job->error = err;
        if (!job->loop) return;
        std::weak_ptr<CopyJob> weak = job;
        job->loop
            ->watchAsync(
                [weak, this] {
                    auto alive = weak.lock();
                    if (alive && alive->loop) copied(alive->error);
                },
                true)
            ->trigger();
    }).detach();
}

void FileTransferClient::copied(int err) {
    _tmp.name.clear();
    if (state == Done || state == Failed) return;
    if (err) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to copy tmp file to dst file: %s",
                     errorText(err).c_str());
        end(Failed, "Failed to copy tmp file to dst file");
        return;
    }
    sendStatus(_cmd + ".status", _taskId, true, _random, "", 200, json());
    state = Done;
    finish();
}

void FileTransferClient::removeTemporary() {
    if (_tmp.name.empty()) return;
    bool locked = false;
    try {
        if (_lock) locked = _lock->lock();
        if (::unlinkat(_tmp.dir.get(), _tmp.name.c_str(), 0) != 0 && errno != ENOENT)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Failed to remove incomplete temporary upload file: %s", errorText(errno).c_str());
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Failed to remove incomplete temporary upload file: %s", e.what());
    }
    if (locked) unlockQuietly(*_lock);
    _tmp.name.clear();
}
