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
#include "client/transfer/FileWorker.h"
#include "common/process/CustomerFile.h"
#include "common/process/UserSwitchLock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t READ_SIZE = 4096;
// What the file thread reads for the loop at one go: the loop sends it and
// asks for more while the socket's backlog allows.
constexpr size_t BATCH_SIZE = 256 * 1024;
constexpr size_t MARKER_LENGTH = 22;
// Bytes before the read position kept to recognise a truncated and regrown
// followed file.
constexpr size_t TAIL_SIZE = 64;

std::atomic<double> pollInterval{2.0};
// An upload on which no byte arrives for this long ends: its temporary file
// holds space others sharing the file system lack.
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

// Shares of transfers without an owner: each its own.
std::atomic<uint64_t> ownerlessShares{0};

}  // namespace

// What one job of the file thread hands back to the loop: the chunks read
// (sent in order), then how the file stands.
struct FileTransferClient::Outcome {
    enum Kind {
        More,       // a batch was read; there may be more
        Wait,       // nothing to read now: look again later
        Eof,        // a download read its whole size
        Failed,     // logged; ends with a failure status (detail)
        Ended,      // logged; ends without status
        Written,    // upload: the bytes handed over are written
        Completed,  // upload: the file is in place
    };
    Kind kind = Wait;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> chunks;
    std::string detail;
};

// Outcomes on their way to the loop. wake is the transfer's async watcher,
// null once the transfer is gone; both under mutex.
struct FileTransferClient::Inbox {
    std::mutex mutex;
    EventWatcherAsync* wake = nullptr;
    std::deque<Outcome> outcomes;

    void deliver(Outcome&& outcome) {
        std::lock_guard<std::mutex> hold(mutex);
        if (!wake) return;
        outcomes.push_back(std::move(outcome));
        wake->trigger();
    }
};

// The customer's files of one transfer: used only on its share's file
// thread once the constructor has built it.
struct FileTransferClient::FileSide {
    UniqueFd fd;
    std::unique_ptr<UserSwitchLock> lock;
    // The followed file's or the upload target's place, and the temporary
    // file's (its name empty once it is gone or handed on).
    Place place;
    Place tmp;
    // Download: the size announced, and the bytes of it still to send.
    uint64_t announced = 0;
    uint64_t left = 0;
    // Log follow: the followed name's status at the last look.
    struct stat seen {};
    bool seenKnown = false;
    // Log follow: a rotation was seen but the new file had no bytes yet.
    bool markerPending = false;
    std::string tail;
    bool tailKnown = false;
    // Upload: bytes written, and reserved from the start of the file.
    uint64_t written = 0;
    uint64_t reserved = 0;
    bool reserveWorks = true;
    // Upload: its place in the account's budget, held until its file is let
    // go (what it reserved is gone by then).
    std::unique_ptr<UploadBudget::Ticket> ticket;

    void read(bool rotated, bool bounded, bool closeAtEof, Outcome& out);
    void look(bool bounded, bool closeAtEof, Outcome& out);
    void write(const std::vector<uint8_t>& data, uint64_t expectedSize, Outcome& out);
    void complete(Outcome& out);
    void removeTemporary();
    // Closes and removes what is left, as the customer.
    void release();

    enum Change { None, Grown, Replaced, Truncated };
    bool statFollowed(struct stat& st);
    Change followedChange(const struct stat& now);
    bool restart(Change change);
    bool reopen();
    void keepTail(const uint8_t* data, size_t n);
    bool tailMatches(off_t pos);
};

// ---- file side: the share's file thread ----

void FileTransferClient::FileSide::read(bool rotated, bool bounded, bool closeAtEof, Outcome& out) {
    // A rotation whose new file was still empty announces itself ahead of
    // that file's first bytes, whenever they come.
    bool announce = rotated || markerPending;
    markerPending = false;
    bool first = true;
    bool rechecked = false;
    size_t batched = 0;
    for (;;) {
        if (batched >= BATCH_SIZE) {
            out.kind = Outcome::More;
            return;
        }
        const size_t marker = announce && first ? MARKER_LENGTH : 0;
        const size_t want = bounded ? size_t(std::min<uint64_t>(READ_SIZE, left)) : READ_SIZE;
        auto chunk = std::make_unique<std::vector<uint8_t>>(marker + READ_SIZE);
        if (marker) std::memcpy(chunk->data(), ROTATION_MARKER, MARKER_LENGTH);
        ssize_t n = 0;
        if (want > 0) {
            do {
                n = ::read(fd.get(), chunk->data() + marker, want);
            } while (n < 0 && errno == EINTR);
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                out.kind = Outcome::Wait;
                return;
            }
            QV_LOG_NOPOS(
                Log::ERR, Log::Category::Default,
                std::string("Failed to read from File (closing transfer connection): ") + errorText(errno));
            out.kind = Outcome::Failed;
            out.detail = "Failed to read from file";
            return;
        }
        if (n == 0) {
            if (bounded && left > 0) {
                // Shrunk while it was sent: the panel must not take what it
                // got for the whole file.
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                             "Failed to read from File (closing transfer connection): the file shrank below "
                             "its announced size of %llu bytes",
                             (unsigned long long)announced);
                out.kind = Outcome::Failed;
                out.detail = "Failed to read from file";
                return;
            }
            if (closeAtEof) {
                out.kind = Outcome::Eof;
                return;
            }
            markerPending = marker != 0;
            // The loop's watcher looks only after its interval, so a change
            // since the end of file would wait for it: look once more now.
            // The old file was read to its end just now, so a rotation loses
            // nothing of it.
            out.kind = Outcome::Wait;
            if (rechecked) return;
            rechecked = true;
            struct stat now;
            const Change change = statFollowed(now) ? followedChange(now) : None;
            if (change == Grown) continue;
            if (change == Replaced || change == Truncated) {
                if (!restart(change)) {
                    out.kind = Outcome::Ended;
                    return;
                }
                announce = true;
                first = true;
                markerPending = false;
                continue;
            }
            return;
        }
        if (marker) markerPending = false;
        first = false;
        if (bounded) left -= uint64_t(n);
        if (!closeAtEof) keepTail(chunk->data() + marker, size_t(n));
        chunk->resize(marker + size_t(n));
        batched += chunk->size();
        out.chunks.push_back(std::move(chunk));
    }
}

void FileTransferClient::FileSide::look(bool bounded, bool closeAtEof, Outcome& out) {
    // Measured against the file being read rather than the last look, which
    // a restart resets: no change is lost between two looks. A name that is
    // gone waits for its successor.
    out.kind = Outcome::Wait;
    struct stat now;
    if (!statFollowed(now)) return;
    const struct stat previous = seen;
    const bool known = seenKnown;
    seen = now;
    seenKnown = true;
    Change change = followedChange(now);
    if (change == None && known && now.st_ino == previous.st_ino && now.st_size < previous.st_size)
        change = Truncated;
    if (change == Truncated) {
        if (!restart(change)) {
            out.kind = Outcome::Ended;
            return;
        }
        read(true, bounded, closeAtEof, out);
    } else if (change != None) {
        // Growth, or a new file: what is left of the open one goes first;
        // its end of file then finds the new file.
        read(false, bounded, closeAtEof, out);
    }
}

void FileTransferClient::FileSide::keepTail(const uint8_t* data, size_t n) {
    if (n >= TAIL_SIZE) {
        tail.assign(reinterpret_cast<const char*>(data) + n - TAIL_SIZE, TAIL_SIZE);
        return;
    }
    tail.append(reinterpret_cast<const char*>(data), n);
    if (tail.size() > TAIL_SIZE) tail.erase(0, tail.size() - TAIL_SIZE);
}

bool FileTransferClient::FileSide::tailMatches(off_t pos) {
    if (!tailKnown) {
        // Started at an offset: the bytes before it are what was there.
        size_t size = size_t(std::min<off_t>(pos, off_t(TAIL_SIZE)));
        tail.resize(size);
        if (size > 0 && ::pread(fd.get(), tail.data(), size, pos - off_t(size)) != ssize_t(size))
            tail.clear();
        tailKnown = true;
        return true;
    }
    if (tail.empty()) return true;
    std::string now(tail.size(), '\0');
    ssize_t got = ::pread(fd.get(), now.data(), now.size(), pos - off_t(now.size()));
    return got == ssize_t(now.size()) && now == tail;
}

FileTransferClient::FileSide::Change FileTransferClient::FileSide::followedChange(const struct stat& now) {
    struct stat open;
    if (::fstat(fd.get(), &open) != 0) return None;
    if (now.st_ino != open.st_ino || now.st_dev != open.st_dev) return Replaced;
    off_t pos = ::lseek(fd.get(), 0, SEEK_CUR);
    if (pos < 0) return None;
    if (now.st_size < pos) return Truncated;
    // Truncated and written again past the read position before this look
    // (copytruncate): the bytes before the position are no longer ours.
    if (now.st_size > pos) return tailMatches(pos) ? Grown : Truncated;
    return None;
}

bool FileTransferClient::FileSide::restart(Change change) {
    tail.clear();
    tailKnown = true;
    if (change == Replaced) return reopen();
    if (::lseek(fd.get(), 0, SEEK_SET) == 0) return true;
    return reopen();
}

bool FileTransferClient::FileSide::reopen() {
    int err = 0;
    bool locked = false;
    try {
        locked = lock->lock();
        fd.reset();
        do {
            fd = UniqueFd(CustomerFile::open(place.dir.get(), place.name, O_RDONLY | O_NONBLOCK));
        } while (!fd.valid() && errno == EINTR);
        if (!fd.valid()) err = errno;
    } catch (const std::exception& e) {
        // No reopen as root when the switch fails.
        fd.reset();
        err = EPERM;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
    }
    if (locked) unlockQuietly(*lock);
    if (fd.valid()) return true;
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                 std::string("Failed to reopen file for download request: ") + errorText(err));
    return false;
}

bool FileTransferClient::FileSide::statFollowed(struct stat& st) {
    int err = 0;
    bool locked = false;
    try {
        locked = lock->lock();
        if (::fstatat(place.dir.get(), place.name.c_str(), &st, 0) != 0) err = errno;
    } catch (const std::exception& e) {
        // Never looked at as root instead.
        err = EPERM;
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
    }
    if (locked) unlockQuietly(*lock);
    errno = err;
    return err == 0;
}

void FileTransferClient::FileSide::write(const std::vector<uint8_t>& data, uint64_t expectedSize,
                                         Outcome& out) {
    // As the customer: quotas and the file system's root reserve apply.
    int err = 0;
    bool locked = false;
    try {
        locked = lock->lock();
        // Reserved: what has arrived and a window ahead, never the rest of
        // the announced size.
        const uint64_t end = written + data.size();
        if (reserveWorks && end > reserved) {
            const uint64_t to = std::min(expectedSize, end + RESERVE_WINDOW);
            err = FileTransferClient::reserve(fd.get(), reserved, to);
            if (err == EOPNOTSUPP) {
                reserveWorks = false;
                err = 0;
            } else if (!err) {
                reserved = to;
            }
        }
        for (size_t off = 0; !err && off < data.size();) {
            const ssize_t n = ::pwrite(fd.get(), data.data() + off, data.size() - off, off_t(written + off));
            if (n >= 0) {
                off += size_t(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd.get(), POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else if (errno != EINTR) {
                err = errno;
            }
        }
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
        err = EPERM;
    }
    if (locked) unlockQuietly(*lock);
    if (err) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Failed to write to the destination file (closing transfer connection): %s",
                     errorText(err).c_str());
        out.kind = Outcome::Failed;
        out.detail = "Failed to write to file";
        return;
    }
    written += data.size();
    if (written != expectedSize) {
        out.kind = Outcome::Written;
        return;
    }
    complete(out);
}

void FileTransferClient::FileSide::complete(Outcome& out) {
    std::string failure;
    bool locked = false;
    try {
        locked = lock->lock();
        const mode_t mode = uploadMode(place.dir.get(), place.name);
        // The descriptor, not the name: nobody can swap the file in between.
        if (::fchmod(fd.get(), mode) != 0) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to copy upload file permissions: %s",
                         errorText(errno).c_str());
            failure = "Failed to copy file permissions to new file";
        } else if (::renameat(tmp.dir.get(), tmp.name.c_str(), place.dir.get(), place.name.c_str()) == 0) {
            tmp.name.clear();
        } else if (errno == EXDEV) {
            // Across file systems: a copy under a temporary name beside the
            // destination, which then takes the final name (never over an
            // existing file).
            if (const int err = copyNew(tmp.dir.get(), tmp.name, place.dir.get(), place.name, mode)) {
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to copy tmp file to dst file: %s",
                             errorText(err).c_str());
                failure = "Failed to copy tmp file to dst file";
            }
        } else {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to rename tmp file to dst file: %s",
                         errorText(errno).c_str());
            failure = "Failed to rename tmp file to dst file";
        }
        // Still as the customer: what is left of the temporary file goes.
        if (!tmp.name.empty() && ::unlinkat(tmp.dir.get(), tmp.name.c_str(), 0) != 0 && errno != ENOENT)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Failed to remove incomplete temporary upload file: %s", errorText(errno).c_str());
        tmp.name.clear();
    } catch (const std::exception& e) {
        // The switch failed: nothing was moved, and nothing is done as root.
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to rename tmp file to dst file: %s", e.what());
        failure = "Failed to rename tmp file to dst file";
    }
    if (locked) unlockQuietly(*lock);
    out.kind = failure.empty() ? Outcome::Completed : Outcome::Failed;
    out.detail = failure;
}

void FileTransferClient::FileSide::removeTemporary() {
    if (tmp.name.empty()) return;
    bool locked = false;
    try {
        if (lock) locked = lock->lock();
        if (::unlinkat(tmp.dir.get(), tmp.name.c_str(), 0) != 0 && errno != ENOENT)
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Failed to remove incomplete temporary upload file: %s", errorText(errno).c_str());
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Failed to remove incomplete temporary upload file: %s", e.what());
    }
    if (locked) unlockQuietly(*lock);
    tmp.name.clear();
}

void FileTransferClient::FileSide::release() {
    // Closing a file of a customer's file system may wait on it too.
    fd.reset();
    removeTemporary();
    lock.reset();
    ticket.reset();
}

// ---- socket side: the loop thread ----

FileTransferClient::FileTransferClient(Directions direction, const std::string& cmd, uint32_t taskId,
                                       uint32_t random, int fd)
    : TransferClient(direction, cmd, taskId, random),
      _side(std::make_shared<FileSide>()),
      _inbox(std::make_shared<Inbox>()) {
    if (::fstat(fd, &_st) != 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     std::string("Failed to stat() on file: ") + errorText(errno));
        throw std::runtime_error("Failed to read metadata from file!");
    }
    Socket::makeNonblocking(fd);
    _side->announced = _side->left = uint64_t(_st.st_size);
}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random,
                                       UniqueFd&& fd, Directions direction)
    : FileTransferClient(direction, cmd, taskId, random, fd.get()) {
    _side->fd = std::move(fd);
}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random,
                                       UniqueFd&& fd, Place&& followed, const std::string& path,
                                       std::unique_ptr<UserSwitchLock>&& lock)
    : FileTransferClient(Download, cmd, taskId, random, fd.get()) {
    requireIdentity(lock);
    _path = path;
    _side->lock = std::move(lock);
    closeAtEof = false;
    _side->place = std::move(followed);
    _side->fd = std::move(fd);
}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random,
                                       UniqueFd&& fd, const std::string& path,
                                       std::unique_ptr<UserSwitchLock>&& lock)
    : FileTransferClient(cmd, taskId, random, std::move(fd), placeOf(path, lock.get()), path,
                         std::move(lock)) {}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random,
                                       UniqueFd&& fd, Place&& tmp, Place&& target,
                                       const std::string& destination, uint64_t expectedSize,
                                       std::unique_ptr<UserSwitchLock>&& lock,
                                       std::unique_ptr<UploadBudget::Ticket>&& ticket)
    : FileTransferClient(Upload, cmd, taskId, random, fd.get()) {
    requireIdentity(lock);
    _side->ticket = std::move(ticket);
    _path = destination;
    _expectedSize = expectedSize;
    _side->lock = std::move(lock);
    _side->place = std::move(target);
    // Last of what may throw: a transfer that ends up not owning the
    // temporary file must not remove it.
    _side->tmp = std::move(tmp);
    _side->fd = std::move(fd);
}

FileTransferClient::FileTransferClient(const std::string& cmd, uint32_t taskId, uint32_t random,
                                       UniqueFd&& fd, const std::string& tmpPath,
                                       const std::string& destination, uint64_t expectedSize,
                                       std::unique_ptr<UserSwitchLock>&& lock,
                                       std::unique_ptr<UploadBudget::Ticket>&& ticket)
    : FileTransferClient(cmd, taskId, random, std::move(fd), placeOf(tmpPath, lock.get()),
                         placeOf(destination, lock.get()), destination, expectedSize, std::move(lock),
                         std::move(ticket)) {}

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
    {
        // Outcomes still on their way go nowhere now.
        std::lock_guard<std::mutex> hold(_inbox->mutex);
        _inbox->wake = nullptr;
    }
    _wake.reset();
    _watcher.reset();
    _idleWatcher.reset();
    if (!_side) return;
    // The files are let go on the file thread (a close may wait on the
    // customer's file system too), counted for the owner until then.
    const std::string who = owner();
    try {
        FileWorker& thread = worker();
        lingerBegin(who);
        try {
            thread.post([side = std::move(_side), who] {
                side->release();
                lingerEnd(who);
            });
        } catch (...) {
            lingerEnd(who);
            throw;
        }
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     std::string("Transfer files let go on the loop thread: ") + e.what());
        if (_side) _side->release();
    }
}

FileWorker& FileTransferClient::worker() {
    if (!_worker) {
        const std::string& who = owner();
        _worker = FileWorker::forShare(who.empty() ? "transfer:" + std::to_string(++ownerlessShares) : who);
    }
    return *_worker;
}

void FileTransferClient::post(std::function<void(FileSide&, Outcome&)> job) {
    try {
        worker().post([side = _side, inbox = _inbox, job = std::move(job)] {
            Outcome outcome;
            job(*side, outcome);
            inbox->deliver(std::move(outcome));
        });
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     std::string("Failed to start the transfer's file work: ") + e.what());
        end(Failed, _direction == Upload ? "Failed to write to file" : "Failed to read from file");
    }
}

void FileTransferClient::requestRead(bool rotated) {
    if (_pending || state == Done || state == Failed) return;
    _pending = true;
    const bool bounded = closeAtEof && _direction == Download, atEof = closeAtEof;
    post(
        [rotated, bounded, atEof](FileSide& side, Outcome& out) { side.read(rotated, bounded, atEof, out); });
}

void FileTransferClient::requestLook() {
    if (_pending || state == Done || state == Failed) return;
    _pending = true;
    const bool atEof = closeAtEof;
    post([atEof](FileSide& side, Outcome& out) { side.look(false, atEof, out); });
}

void FileTransferClient::drain() {
    QV_ASSERT_LOOP_THREAD(loop());
    std::deque<Outcome> outcomes;
    {
        std::lock_guard<std::mutex> hold(_inbox->mutex);
        outcomes.swap(_inbox->outcomes);
    }
    for (Outcome& outcome : outcomes) handle(outcome);
}

void FileTransferClient::handle(Outcome& outcome) {
    _pending = false;
    if (state == Done || state == Failed) return;
    bool backlogged = false;
    for (auto& chunk : outcome.chunks) {
        ChunkQueue queue;
        queue.add(chunk.release());
        const int sent = _socket->send(queue);
        if (sent == Socket::SEND_CLOSED) return end(Failed, "Failed to write to socket");
        if (sent == Socket::SEND_BACKLOGGED) backlogged = true;
    }
    switch (outcome.kind) {
        case Outcome::More:
            // Past the backlog: reading goes on once the socket has drained.
            if (backlogged) {
                stopWatcher();
                _readOnDrain = true;
            } else {
                requestRead(false);
            }
            break;
        case Outcome::Wait:
            if (backlogged) {
                stopWatcher();
                _readOnDrain = true;
                break;
            }
            if (!_watcher) {
                const double every = pollInterval.load();
                _watcher = WatcherPtr<EventWatcherTimer>(loop()->watchTimer(
                    every,
                    [this](int) {
                        if (closeAtEof)
                            requestRead(false);
                        else
                            requestLook();
                    },
                    true));
            }
            startWatcher();
            break;
        case Outcome::Eof:
            if (_socket->buffEmpty())
                end(Done, "");
            else
                _eofReached = true;
            break;
        case Outcome::Failed:
            end(Failed, outcome.detail);
            break;
        case Outcome::Ended:
            stopWatcher();
            finish();
            break;
        case Outcome::Written:
            wantRead(true);
            break;
        case Outcome::Completed:
            sendStatus(_cmd + ".status", _taskId, true, _random, "", 200, json());
            state = Done;
            finish();
            break;
    }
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

int FileTransferClient::reserve(int fd, uint64_t from, uint64_t to) {
    if (to <= from) return 0;
    int r;
    do r = ::fallocate(fd, 0, off_t(from), off_t(to - from));
    while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
}

int FileTransferClient::prepareUpload(int fd, uint64_t size, const char*& call) {
    // Only a check, not a hold: what others write meanwhile is theirs.
    struct statvfs vfs {};
    call = "fallocate";
    if (::fstatvfs(fd, &vfs) != 0) return errno;
    if (vfs.f_frsize > 0 && size / vfs.f_frsize > uint64_t(vfs.f_bavail)) return ENOSPC;
    int r;
    call = "ftruncate";
    do r = ::ftruncate(fd, off_t(size));
    while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    call = "fallocate";
    const int err = reserve(fd, 0, std::min(size, RESERVE_WINDOW));
    return err == EOPNOTSUPP ? 0 : err;
}

void FileTransferClient::startIdleWatch() {
    const double idle = idleTimeout.load();
    const uint64_t least = leastBytes.load();
    _lastData = _windowStart = std::chrono::steady_clock::now();
    _windowReceived = _received;
    // Looked at four times per period: a stall ends within 1.25 of it.
    _idleWatcher = WatcherPtr<EventWatcherTimer>(_socket->getLoop().watchTimer(
        idle / 4,
        [this, idle, least](int) {
            if (state == Done || state == Failed || _completing) return _idleWatcher->stop();
            const auto now = std::chrono::steady_clock::now();
            const std::chrono::duration<double> quiet = now - _lastData;
            if (quiet.count() >= idle) {
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                             "No upload data for %.0f seconds (closing transfer connection)", idle);
            } else {
                const std::chrono::duration<double> window = now - _windowStart;
                if (window.count() < idle) return;
                const uint64_t got = _received - _windowReceived;
                if (got >= std::min(least, _expectedSize - _windowReceived)) {
                    _windowStart = now;
                    _windowReceived = _received;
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
    _wake = WatcherPtr<EventWatcherAsync>(loop()->watchAsync([this] { drain(); }));
    {
        std::lock_guard<std::mutex> hold(_inbox->mutex);
        _inbox->wake = _wake.get();
    }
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
        // The server closing early leaves a temporary file: it goes as the
        // customer on the file thread.
        _socket->setCloseCb([this] {
            // Every byte is there: the file is being put in place, and that
            // ends the transfer with its status.
            if (_completing) return;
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
    if (!on || state == Done || state == Failed) return;
    if (_eofReached) return end(Done, "");
    // Only where reading stopped for the backlog (or has not begun): at the
    // end of a followed file, the next read comes from a look at it, which
    // sees a file cut and written again past the read position.
    if (!_readOnDrain) return;
    _readOnDrain = false;
    requestRead(false);
}

void FileTransferClient::end(State newState, const std::string& detail) {
    state = newState;
    if (newState == Failed) {
        if (_direction == Upload && _side) {
            // The status goes once the temporary file is gone.
            const std::string reply = _cmd + ".status";
            const uint32_t task = _taskId, random = _random;
            try {
                worker().post([side = _side, reply, task, random, detail] {
                    side->removeTemporary();
                    sendStatus(reply, task, false, random, detail, 500, json());
                });
            } catch (const std::exception& e) {
                QV_LOG_NOPOS(Log::ERR, Log::Category::Default, e.what());
                sendStatus(reply, task, false, random, detail, 500, json());
            }
        } else {
            sendStatus(_cmd + ".status", _taskId, false, _random, detail, 500, json());
        }
    }
    finish();
}

void FileTransferClient::removeTemporary() {
    if (!_side) return;
    try {
        worker().post([side = _side] { side->removeTemporary(); });
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                     "Failed to remove incomplete temporary upload file: %s", e.what());
    }
}

void FileTransferClient::startWatcher() {
    if (_watcher) _watcher->start();
}

void FileTransferClient::stopWatcher() {
    if (_watcher) _watcher->stop();
}

size_t FileTransferClient::received(const uint8_t* data, size_t length, bool) {
    // Whatever the server sends on a download, or after an upload has ended,
    // is not file data.
    if (_direction != Upload || state == Done || state == Failed || _completing) return length;
    // One write at a time: the socket keeps the rest until it is asked again.
    if (_pending || length == 0) return 0;
    _lastData = std::chrono::steady_clock::now();
    if (uint64_t(length) > _expectedSize - _received) {
        // More than announced: what the panel meant to send is not known.
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     "Failed to write to the destination file (closing transfer connection): more than the "
                     "announced %llu bytes",
                     (unsigned long long)_expectedSize);
        wantRead(false);
        end(Failed, "Failed to write to file");
        return length;
    }
    _received += length;
    if (_received == _expectedSize) _completing = true;
    wantRead(false);
    _pending = true;
    const uint64_t expected = _expectedSize;
    post([bytes = std::vector<uint8_t>(data, data + length), expected](FileSide& side, Outcome& out) {
        side.write(bytes, expected, out);
    });
    return length;
}
