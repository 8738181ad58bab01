#include "channels/ArchivePump.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "Util/EventWatcherTimer.h"
#include "Util/StringUtil.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Channels {

namespace {

// The buffer of a file that takes no splice.
constexpr size_t blockSize = 64 * 1024;
// Written data is handed to the disk as it comes, so that the flush at the
// end waits for little.
constexpr uint64_t flushStep = 8 << 20;
// Splices into the file in pieces: whole pipes at once cost more CPU.
constexpr size_t spliceStep = 256 * 1024;

}  // namespace

ArchivePump::ArchivePump(EventLoop& loop, int storageFd, Direction direction, std::string what,
                         FailedCb failed, FileFlusher::Calls flushCalls)
    : direction(direction), what(std::move(what)), failed(std::move(failed)) {
    file = UniqueFd(fcntl(storageFd, F_DUPFD_CLOEXEC, 3));
    if (!file.valid())
        throw std::runtime_error(StringUtil::sprintf("Failed to duplicate the %s's descriptor: %s",
                                                     this->what.c_str(), strerror(errno)));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to create the %s pipe: %s", this->what.c_str(), strerror(errno)));
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    // Fewer wake-ups per byte; a refusal (a lowered limit) keeps the
    // default size, which only costs more events.
    fcntl(fds[1], F_SETPIPE_SZ, pipeSize);
    const int size = fcntl(fds[1], F_GETPIPE_SZ);
    capacity = size > 0 ? size_t(size) : 65536;
    const bool ownReads = direction == Direction::intoFile;
    if (ownReads) {
        // The bytes rest in a pipe of the daemon's own while the file takes
        // them: a splice into a file holds its pipe meanwhile, and holding
        // tar's would keep tar from writing on.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error(
                StringUtil::sprintf("Failed to create the %s pipe: %s", this->what.c_str(), strerror(errno)));
        stageRead = UniqueFd(fds[0]);
        stageWrite = UniqueFd(fds[1]);
        fcntl(stageWrite.get(), F_SETPIPE_SZ, pipeSize);
    }
    if (ownReads) flusher = std::make_unique<FileFlusher>(loop, file.get(), std::move(flushCalls));
    own = ownReads ? std::move(readEnd) : std::move(writeEnd);
    toolEnd = ownReads ? std::move(writeEnd) : std::move(readEnd);
    int flags = fcntl(own.get(), F_GETFL);
    if (flags < 0 || fcntl(own.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to set up the %s pipe: %s", this->what.c_str(), strerror(errno)));
    watcher.reset(loop.watchIO(own.get(), ownReads ? 1 : 2, [this](int events) { ready(events); }));
    watcher->stop();
    pause.reset(loop.watchTimer(
        pauseSeconds, [this](int) { resume(); }, false, false));
}

ArchivePump::~ArchivePump() {
    pause.reset();
    watcher.reset();
    flusher.reset();
}

void ArchivePump::start() {
    if (!stopped && watcher) watcher->start();
}

void ArchivePump::stop() {
    stopped = true;
    if (watcher) watcher->stop();
    if (pause) pause->stop();
    own.reset();
    toolEnd.reset();
    stageRead.reset();
    stageWrite.reset();
}

void ArchivePump::fail(const std::string& text) {
    if (failure.empty()) failure = text;
    stop();
    FailedCb cb = failed;
    cb(failure);
}

void ArchivePump::wroteFile(size_t size) {
    moved += uint64_t(size);
    if (moved - flushedUpTo >= flushStep && flusher) {
        // Only started here; a failure of it shows in the flush at the end.
        flusher->writeBack(flushedUpTo, moved);
        flushedUpTo = moved;
    }
}

bool ArchivePump::writeFile(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(file.get(), data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing gives no reason of its own.
            const int err = n < 0 ? errno : ENOSPC;
            failure = StringUtil::sprintf("Failed to write the %s: %s", what.c_str(), strerror(err));
            return false;
        }
        data += n;
        size -= size_t(n);
        wroteFile(size_t(n));
    }
    return true;
}

ssize_t ArchivePump::pipeToFile(size_t max) {
    if (staged > 0) return push();
    if (!splices) return copyThrough(own.get(), max);
    const ssize_t n = pull(max);
    return n <= 0 ? n : push();
}

ssize_t ArchivePump::pull(size_t max) {
    for (;;) {
        // Moves the pipe's pages, copies nothing.
        ssize_t n =
            splice(own.get(), nullptr, stageWrite.get(), nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n >= 0) {
            staged = size_t(n);
            return n;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return -1;
        if (errno == EINVAL) {
            splices = false;
            buffer.resize(blockSize);
            return copyThrough(own.get(), max);
        }
        failure =
            StringUtil::sprintf("Failed to read the %s from the tool: %s", what.c_str(), strerror(errno));
        errno = 0;
        return -1;
    }
}

ssize_t ArchivePump::push() {
    for (;;) {
        if (splices) {
            ssize_t n = splice(stageRead.get(), nullptr, file.get(), nullptr, std::min(staged, spliceStep),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                staged -= size_t(n);
                wroteFile(size_t(n));
                return n;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EINVAL) {
                // A file system or file that takes no splice: nothing moved.
                splices = false;
                buffer.resize(blockSize);
                continue;
            }
            // A file that took nothing gives no reason of its own.
            failure = StringUtil::sprintf("Failed to write the %s: %s", what.c_str(),
                                          strerror(n < 0 ? errno : ENOSPC));
            errno = 0;
            return -1;
        }
        const ssize_t n = copyThrough(stageRead.get(), staged);
        if (n > 0) {
            staged -= size_t(n);
            return n;
        }
        if (n == 0 || errno == EAGAIN) {
            // The stage holds what it was given; missing bytes are lost ones.
            failure =
                StringUtil::sprintf("Failed to read the %s from the tool: %s", what.c_str(), strerror(EIO));
            errno = 0;
        }
        return -1;
    }
}

ssize_t ArchivePump::copyThrough(int from, size_t max) {
    for (;;) {
        ssize_t n = read(from, buffer.data(), std::min(buffer.size(), max));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return -1;
        if (n < 0) {
            failure =
                StringUtil::sprintf("Failed to read the %s from the tool: %s", what.c_str(), strerror(errno));
            errno = 0;
            return -1;
        }
        if (n == 0) return 0;
        if (!writeFile(buffer.data(), size_t(n))) {
            errno = 0;
            return -1;
        }
        return n;
    }
}

ssize_t ArchivePump::fileToPipe(size_t max) {
    for (;;) {
        if (splices) {
            ssize_t n =
                splice(file.get(), nullptr, own.get(), nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n >= 0) {
                moved += uint64_t(n);
                return n;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EPIPE) return -1;
            if (errno == EINVAL) {
                splices = false;
                buffer.resize(blockSize);
                continue;
            }
            failure = StringUtil::sprintf("Failed to read the %s: %s", what.c_str(), strerror(errno));
            errno = 0;
            return -1;
        }
        if (bufferStart == bufferEnd) {
            ssize_t n = read(file.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = StringUtil::sprintf("Failed to read the %s: %s", what.c_str(), strerror(errno));
                errno = 0;
                return -1;
            }
            if (n == 0) return 0;
            bufferStart = 0;
            bufferEnd = size_t(n);
        }
        ssize_t n = write(own.get(), buffer.data() + bufferStart, std::min(bufferEnd - bufferStart, max));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Any failure to write the pipe is the tool's side.
            if (errno != EAGAIN) errno = EPIPE;
            return -1;
        }
        bufferStart += size_t(n);
        moved += uint64_t(n);
        return n;
    }
}

void ArchivePump::ready(int events) {
    if (stopped || (events & 3) == 0) return;
    const size_t n = direction == Direction::intoFile ? intoFileReady() : fromFileReady();
    if (stopped || !own.valid()) return;
    if (n > 0 && n < capacity / 4) {
        watcher->stop();
        pause->set(pauseSeconds);
    }
}

void ArchivePump::resume() {
    if (stopped || !own.valid()) return;
    watcher->start();
    ready(3);
}

size_t ArchivePump::intoFileReady() {
    size_t budget = 0;
    while (budget < eventBudget) {
        ssize_t n = pipeToFile(eventBudget - budget);
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0) {
            fail(failure);
            break;
        }
        if (n == 0) {
            // Every writer is gone; the tool's end finishes the file.
            watcher->stop();
            own.reset();
            break;
        }
        budget += size_t(n);
    }
    return budget;
}

size_t ArchivePump::fromFileReady() {
    size_t budget = 0;
    while (budget < eventBudget) {
        ssize_t n = fileToPipe(eventBudget - budget);
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0 && errno != EPIPE) {
            fail(failure);
            break;
        }
        if (n <= 0) {
            // The archive's end, or the tool closed its input: its exit
            // status tells whether it had all it needed.
            watcher->stop();
            own.reset();
            break;
        }
        budget += size_t(n);
    }
    return budget;
}

void ArchivePump::toolEnded(std::function<void(bool ok)> done) {
    if (stopped) return done(failure.empty());
    if (direction == Direction::intoFile && own.valid()) {
        // All the tool wrote is in the pipe now; what a process that kept a
        // copy of the tool's end adds later is not taken.
        int held = 0;
        if (ioctl(own.get(), FIONREAD, &held) != 0) held = 0;
        // What rests in the stage came before.
        size_t left = size_t(std::max(held, 0));
        while (failure.empty()) {
            ssize_t n;
            if (staged > 0) {
                n = push();
            } else if (left == 0) {
                break;
            } else {
                n = splices ? pull(left) : copyThrough(own.get(), left);
                if (n > 0) left -= size_t(n);
            }
            if (n <= 0) break;
        }
    }
    stop();
    if (!failure.empty() || direction != Direction::intoFile) return done(failure.empty());
    flusher->flush([this, done = std::move(done)](int error) {
        // EINVAL: a file without a disk of its own to flush to.
        if (error != 0 && error != EINVAL)
            failure = StringUtil::sprintf("Failed to write the %s: %s", what.c_str(), strerror(error));
        done(failure.empty());
    });
}

}  // namespace Channels
