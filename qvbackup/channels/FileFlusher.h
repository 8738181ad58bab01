#pragma once

#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"

#include <cstdint>
#include <functional>
#include <memory>

class EventLoop;
class EventWatcherAsync;

namespace Channels {

// Hands a written file to its disk off the loop thread: starting the
// write-back of what was written (sync_file_range) and the flush at the end
// (fdatasync) may wait for the file system to allocate blocks, for tenths of
// a second each on a busy ext4, and the loop must answer other commands
// meanwhile. One thread of its own, started with the first request; requests
// that come while it is busy are merged into one range.
//
// Threads: the public methods are for the loop thread only. The worker
// thread touches nothing but the shared state below (its own duplicate of
// the file, the requests, the result) and, while the owner is alive, the
// wake-up of the loop. Ownership: the flusher belongs to its pump on the
// loop thread, which destroys it there at any time; the shared state is held
// by the flusher and the thread together and goes with the last of them, so
// destroying the flusher never waits for a flush (the thread ends after the
// call it is in, and reports nothing then).
class FileFlusher {
public:
    // What the thread calls: the write-back of a range, the final flush; 0
    // or -1 with errno. Tests replace them.
    struct Calls {
        std::function<int(int fd, uint64_t from, uint64_t length)> writeBack;
        std::function<int(int fd)> flush;
    };

    // file: duplicated. Throws std::runtime_error when it cannot be.
    FileFlusher(EventLoop& loop, int file, Calls calls = defaultCalls());
    ~FileFlusher();
    FileFlusher(const FileFlusher&) = delete;
    FileFlusher& operator=(const FileFlusher&) = delete;

    // Starts the write-back of [from, to); its failure shows in the flush.
    void writeBack(uint64_t from, uint64_t to);
    // After the pending write-back: the flush, then done(0 or the errno) on
    // the loop thread, unless the flusher is destroyed first. Once.
    void flush(std::function<void(int error)> done);

    static Calls defaultCalls();

private:
    struct Shared;
    // The thread's body.
    static void run(Shared& shared);
    void startThread();

    // The loop's wake-up for the flush's end.
    WatcherPtr<EventWatcherAsync> wake;
    std::shared_ptr<Shared> shared;
    std::function<void(int)> finished;
    bool threadStarted = false;
};

}  // namespace Channels
