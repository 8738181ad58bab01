#include "channels/ArchivePump.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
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

constexpr size_t blockSize = 64 * 1024;
// Written data is handed to the disk as it comes, so that the flush at the
// end waits for little.
constexpr uint64_t flushStep = 8 << 20;

}  // namespace

ArchivePump::ArchivePump(EventLoop& loop, int storageFd, Direction direction, std::string what,
                         FailedCb failed)
    : direction(direction), what(std::move(what)), failed(std::move(failed)), buffer(blockSize) {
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
    const bool ownReads = direction == Direction::intoFile;
    own = ownReads ? std::move(readEnd) : std::move(writeEnd);
    toolEnd = ownReads ? std::move(writeEnd) : std::move(readEnd);
    int flags = fcntl(own.get(), F_GETFL);
    if (flags < 0 || fcntl(own.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error(
            StringUtil::sprintf("Failed to set up the %s pipe: %s", this->what.c_str(), strerror(errno)));
    watcher.reset(loop.watchIO(own.get(), ownReads ? 1 : 2, [this](int events) { ready(events); }));
    watcher->stop();
}

ArchivePump::~ArchivePump() {
    watcher.reset();
}

void ArchivePump::start() {
    if (!stopped && watcher) watcher->start();
}

void ArchivePump::stop() {
    stopped = true;
    if (watcher) watcher->stop();
    own.reset();
    toolEnd.reset();
}

void ArchivePump::fail(const std::string& text) {
    if (failure.empty()) failure = text;
    stop();
    FailedCb cb = failed;
    cb(failure);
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
        moved += uint64_t(n);
    }
    if (moved - flushedUpTo >= flushStep) {
        // Only started here; a failure of it shows in the flush at the end.
        sync_file_range(file.get(), off64_t(flushedUpTo), off64_t(moved - flushedUpTo),
                        SYNC_FILE_RANGE_WRITE);
        flushedUpTo = moved;
    }
    return true;
}

void ArchivePump::ready(int events) {
    if (stopped || (events & 3) == 0) return;
    if (direction == Direction::intoFile)
        intoFileReady();
    else
        fromFileReady();
}

void ArchivePump::intoFileReady() {
    for (size_t budget = 0; budget < eventBudget;) {
        ssize_t n = read(own.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n < 0)
            return fail(StringUtil::sprintf("Failed to read the %s from the tool: %s", what.c_str(),
                                            strerror(errno)));
        if (n == 0) {
            // Every writer is gone; the tool's end finishes the file.
            watcher->stop();
            own.reset();
            return;
        }
        if (!writeFile(buffer.data(), size_t(n))) return fail(failure);
        budget += size_t(n);
    }
}

void ArchivePump::fromFileReady() {
    for (size_t budget = 0; budget < eventBudget;) {
        if (bufferStart == bufferEnd) {
            ssize_t n = read(file.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                return fail(StringUtil::sprintf("Failed to read the %s: %s", what.c_str(), strerror(errno)));
            if (n == 0) {
                // The tool sees the archive's end.
                watcher->stop();
                own.reset();
                return;
            }
            bufferStart = 0;
            bufferEnd = size_t(n);
        }
        ssize_t n = write(own.get(), buffer.data() + bufferStart, bufferEnd - bufferStart);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n < 0) {
            // The tool closed its input: its exit status tells whether it
            // had all it needed.
            watcher->stop();
            own.reset();
            return;
        }
        bufferStart += size_t(n);
        moved += uint64_t(n);
        budget += size_t(n);
    }
}

bool ArchivePump::toolEnded() {
    if (stopped) return failure.empty();
    if (direction == Direction::intoFile && own.valid()) {
        // All the tool wrote is in the pipe now; what a process that kept a
        // copy of the tool's end adds later is not taken.
        int left = 0;
        if (ioctl(own.get(), FIONREAD, &left) != 0) left = 0;
        while (left > 0) {
            ssize_t n = read(own.get(), buffer.data(), std::min(buffer.size(), size_t(left)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!writeFile(buffer.data(), size_t(n))) break;
            left -= int(n);
        }
    }
    // EINVAL: a file without a disk of its own to flush to.
    if (failure.empty() && direction == Direction::intoFile && fdatasync(file.get()) != 0 && errno != EINVAL)
        failure = StringUtil::sprintf("Failed to write the %s: %s", what.c_str(), strerror(errno));
    stop();
    return failure.empty();
}

}  // namespace Channels
