#pragma once

#include "common/process/Process.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace qvbackup {

// A Process whose events go to function objects, and whose output its owner
// reads piecewise (readStdout/readStderr) instead of having it collected, so
// that a large output can be streamed with flow control (watchStdout).
//
// The exit callback runs once, after the child has ended and both streams
// were read to their end (a read that returned 0), whichever came last; an
// owner that never reads a stream to its end never sees it. A stream without
// a callback is collected as in Process.
//
// Threads: as Process. The callbacks run on the loop thread; readStdout,
// readStderr, watchStdout and watchStderr are called there too (from the
// callbacks or the owner's own loop-thread events). Set the callbacks before
// startWatchers(). Whatever a callback captures must outlive the process or be
// detached first; a callback must not destroy the process.
class Process : public ::Process {
public:
    using ExitCallback = std::function<void(int exitCode, int signal)>;
    using TimeoutCallback = std::function<void()>;
    using StreamCallback = std::function<void(Process&)>;

    explicit Process(EventLoop& loop);
    ~Process() override;

    void setExitCallback(ExitCallback callback);
    void setTimeoutCallback(TimeoutCallback callback);
    void setStdoutCallback(StreamCallback callback);
    void setStderrCallback(StreamCallback callback);

    // One read(2) into buf; its result unchanged (bytes, 0 at the end,
    // negative with errno, EAGAIN when the pipe is empty for now). The end
    // marks the stream done and stops its watcher.
    ssize_t readStdout(void* buf, size_t size);
    ssize_t readStderr(void* buf, size_t size);
    // Starts (true) or stops (false) reading; nothing when the stream has no
    // watcher (preset, unread, or closed).
    void watchStdout(bool on);
    void watchStderr(bool on);

protected:
    void timeoutHandler() override;
    void stdoutReadable(int events) override;
    void stderrReadable(int events) override;
    void childExited(int pid, int status) override;

private:
    ExitCallback _exitCallback;
    TimeoutCallback _timeoutCallback;
    StreamCallback _stdoutCallback;
    StreamCallback _stderrCallback;
};

}  // namespace qvbackup
