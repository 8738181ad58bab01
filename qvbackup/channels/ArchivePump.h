#pragma once

#include "Util/UniqueFd.h"
#include "Util/WatcherPtr.h"
#include "channels/FileFlusher.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class EventLoop;
class EventWatcherIO;
class EventWatcherTimer;

namespace Channels {

// Moves a tool's stream between a pipe and a file of the storage, so that no
// process of the tool's user holds a descriptor of the storage: another
// process of that user could take one (pidfd_getfd) and rewrite the archive
// after the job's report. intoFile: what the tool writes into the pipe goes
// to the file; fromFile: the file is fed into the pipe the tool reads, whose
// write end closes at the file's end.
//
// The bytes go through the kernel (splice, a pipe enlarged to pipeSize where
// the kernel allows), not through this process; a file the kernel cannot
// splice (EINVAL) is read and written through a buffer instead. The loop
// never waits on the tool: the daemon's end of the pipe is non-blocking and
// each event moves a bounded amount. tar writes and reads 10 KiB at a time:
// an event that found only a little to move waits pauseSeconds before the
// next one, so that the pipe gathers more than one record per wake-up (the
// wake-ups, not the bytes, were most of the cost); one that found nothing
// waits for the pipe, and one that found much goes on at once.
//
// A failure (a failed or short write of the file, a read error) stops the
// pump and calls failed once with its text. A tool that stalls only leaves the pump waiting; its end
// (the time-out's kill included) comes through toolEnded(), which takes no
// more than what the pipe holds at that moment: a process of the tool's user
// that kept a copy of the tool's end can neither hold the job nor add to the
// file afterwards.
//
// Loop thread only. The owner destroys it there, not from within failed
// (stop() is fine there); a stopped pump never calls back.
class ArchivePump {
public:
    enum class Direction { intoFile, fromFile };
    using FailedCb = std::function<void(const std::string& text)>;

    // file: the storage's descriptor, duplicated (the caller keeps and
    // closes its own). what: the file's name in the texts ("archive").
    // Throws std::runtime_error when the pipe or the duplicate cannot be had.
    // flushCalls: how the file goes to its disk (FileFlusher), off the loop
    // thread.
    ArchivePump(EventLoop& loop, int file, Direction direction, std::string what, FailedCb failed,
                FileFlusher::Calls flushCalls = FileFlusher::defaultCalls());
    ~ArchivePump();
    ArchivePump(const ArchivePump&) = delete;
    ArchivePump& operator=(const ArchivePump&) = delete;

    // The tool's end of the pipe, once: the tool's stdin or stdout, or a
    // descriptor it reopens through /proc (give the pipe its user first).
    UniqueFd takeToolEnd() { return std::move(toolEnd); }
    // Starts moving data, once the tool runs.
    void start();
    // The tool has ended. intoFile: writes what the pipe holds now, then
    // flushes the file to its disk on the flusher's thread and calls done
    // on the loop thread; false with error() set when a write or the flush
    // failed. fromFile, or after a failure: done at once (within the call);
    // false only after a failure. The daemon's end is closed either way. No
    // call comes once the pump is destroyed.
    void toolEnded(std::function<void(bool ok)> done);
    // Stops without finishing (a failed run); idempotent.
    void stop();
    const std::string& error() const { return failure; }
    uint64_t bytes() const { return moved; }

    // Bytes moved per loop event at most, so that other jobs get their turn.
    static constexpr size_t eventBudget = 1 << 20;
    // The pipe's size asked for; the kernel's default stays when refused.
    static constexpr int pipeSize = 1 << 20;
    // The pause after an event that moved less than a quarter of the pipe.
    static constexpr double pauseSeconds = 0.001;

private:
    void ready(int events);
    // The bytes moved in this event.
    size_t intoFileReady();
    size_t fromFileReady();
    void resume();
    // Moves up to max bytes from the pipe into the file: > 0 moved, 0 every
    // writer is gone and the pipe is empty, -1 with errno EAGAIN (nothing to
    // move now) or with the failure set.
    ssize_t pipeToFile(size_t max);
    // The steps of pipeToFile: the pipe's pages into the stage (as
    // pipeToFile, counting what left the pipe); part of the stage into the
    // file (> 0, or -1 with the failure set); up to max bytes of a pipe
    // through the buffer (as pipeToFile).
    ssize_t pull(size_t max);
    ssize_t push();
    ssize_t copyThrough(int from, size_t max);
    // Moves up to max bytes of the file into the pipe: > 0 moved, 0 the
    // file's end, -1 with errno EAGAIN (the pipe is full), EPIPE (the tool
    // closed its end) or with the failure set.
    ssize_t fileToPipe(size_t max);
    // Writes all of data to the file; false with the failure set.
    bool writeFile(const char* data, size_t size);
    // Counts bytes that reached the file and starts their write-back.
    void wroteFile(size_t size);
    void fail(const std::string& text);

    Direction direction;
    std::string what;
    FailedCb failed;
    UniqueFd file;
    UniqueFd own;
    UniqueFd toolEnd;
    // intoFile: the daemon's own pipe between tar's and the file, and the
    // bytes in it.
    UniqueFd stageRead;
    UniqueFd stageWrite;
    size_t staged = 0;
    WatcherPtr<EventWatcherIO> watcher;
    WatcherPtr<EventWatcherTimer> pause;
    // The pipe's size as the kernel gave it.
    size_t capacity = 0;
    // The file takes splice until the kernel says it cannot (EINVAL).
    bool splices = true;
    // Only for a file that takes no splice.
    std::vector<char> buffer;
    size_t bufferStart = 0;
    size_t bufferEnd = 0;
    uint64_t moved = 0;
    uint64_t flushedUpTo = 0;
    // intoFile: the write-back and the final flush, off the loop thread.
    std::unique_ptr<FileFlusher> flusher;
    std::string failure;
    bool stopped = false;
};

}  // namespace Channels
