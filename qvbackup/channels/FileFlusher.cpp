/*
 * Moves sync_file_range and fdatasync for one file onto a detached thread and reports the flush's
 * result on the event loop. writeBack() and flush() record a wish in the shared state under its
 * mutex and wake run(), which makes the calls with the mutex released and takes a waiting
 * write-back before the flush. The result returns through the async watcher, whose handler calls
 * the stored callback. The thread ends after the flush, so nothing can be requested after it.
 */
#include "channels/FileFlusher.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/StringUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Channels {

struct FileFlusher::Shared {
    std::mutex mutex;
    std::condition_variable wanted;
    UniqueFd file;
    Calls calls;
    // The write-back still to start.
    uint64_t from = 0;
    uint64_t to = 0;
    bool writeBackWanted = false;
    bool flushWanted = false;
    bool flushDone = false;
    int flushError = 0;
    // Set by the owner's destructor: the thread reports nothing more.
    bool ownerGone = false;
    // The loop's wake-up; touched by the thread under the mutex while the
    // owner is alive.
    EventWatcherAsync* wake = nullptr;
};

void FileFlusher::run(Shared& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.wanted.wait(lock,
                      [&] { return s.ownerGone || s.writeBackWanted || (s.flushWanted && !s.flushDone); });
        if (s.ownerGone) return;
        if (s.writeBackWanted) {
            const uint64_t from = s.from;
            const uint64_t to = s.to;
            // Cleared before the call, so a range that arrives during it is recorded afresh and
            // not lost.
            s.writeBackWanted = false;
            lock.unlock();
            s.calls.writeBack(s.file.get(), from, to - from);
            lock.lock();
            continue;
        }
        lock.unlock();
        // errno is saved at once, before taking the lock again could change it.
        const int error = s.calls.flush(s.file.get()) == 0 ? 0 : errno;
        lock.lock();
        s.flushDone = true;
        s.flushError = error;
        // Triggered under the mutex, under which the destructor clears the pointer, so the watcher
        // cannot vanish in between.
        if (!s.ownerGone && s.wake) s.wake->trigger();
        return;
    }
}

FileFlusher::Calls FileFlusher::defaultCalls() {
    return {[](int fd, uint64_t from, uint64_t length) {
                return sync_file_range(fd, off64_t(from), off64_t(length), SYNC_FILE_RANGE_WRITE);
            },
            [](int fd) { return fdatasync(fd); }};
}

FileFlusher::FileFlusher(EventLoop& loop, int file, Calls calls) : shared(std::make_shared<Shared>()) {
    // Numbers from 3 up keep the copy off the standard streams; it stays open when the caller
    // closes its own.
    shared->file = UniqueFd(fcntl(file, F_DUPFD_CLOEXEC, 3));
    if (!shared->file.valid())
        throw std::runtime_error(
            StringUtil::sprintf("Failed to duplicate a descriptor: %s", strerror(errno)));
    shared->calls = std::move(calls);
    wake.reset(loop.watchAsync([this] {
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (!shared->flushDone) return;
            error = shared->flushError;
        }
        // Moved out first, since the callback may destroy this flusher and the member with it.
        std::function<void(int)> done = std::move(finished);
        finished = nullptr;
        if (done) done(error);
    }));
    shared->wake = wake.get();
}

FileFlusher::~FileFlusher() {
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->ownerGone = true;
        shared->wake = nullptr;
    }
    shared->wanted.notify_all();
    // The thread no longer touches it.
    wake.reset();
}

void FileFlusher::startThread() {
    if (threadStarted) return;
    threadStarted = true;
    // Detached: it holds the shared state, so the owner need not wait for a
    // flush that is under way.
    std::thread([state = shared] { run(*state); }).detach();
}

void FileFlusher::writeBack(uint64_t from, uint64_t to) {
    if (to <= from) return;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->flushWanted) return;
        // Ranges must come in ascending order: [0, 4096) still waiting, then [4096, 8192), become
        // [0, 8192).
        if (!shared->writeBackWanted) shared->from = from;
        shared->to = to;
        shared->writeBackWanted = true;
    }
    startThread();
    shared->wanted.notify_one();
}

void FileFlusher::flush(std::function<void(int error)> done) {
    finished = std::move(done);
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->flushWanted = true;
    }
    startThread();
    // A notification sent before the thread waits is not lost, because wait() tests the wishes
    // first.
    shared->wanted.notify_one();
}

}  // namespace Channels
