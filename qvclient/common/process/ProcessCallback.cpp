/*
 * Routes a child's events to function objects and falls back to the base class's collecting for a
 * stream that has none. A stream callback pulls its own data through readStdout() or readStderr(),
 * which record end of file in the base. The override then asks completionCheck() whether the run
 * is over, which can lead to childExited() and the exit callback.
 */
#include "common/process/ProcessCallback.h"

#include <utility>

namespace qvbackup {

Process::Process(EventLoop& loop) : ::Process(loop) {}

Process::~Process() {
    // Callbacks go first, in reverse order, while the base still holds the
    // child and its pipes.
    _stderrCallback = nullptr;
    _stdoutCallback = nullptr;
    _timeoutCallback = nullptr;
    _exitCallback = nullptr;
}

void Process::setExitCallback(ExitCallback callback) {
    _exitCallback = std::move(callback);
}

void Process::setTimeoutCallback(TimeoutCallback callback) {
    _timeoutCallback = std::move(callback);
}

void Process::setStdoutCallback(StreamCallback callback) {
    _stdoutCallback = std::move(callback);
}

void Process::setStderrCallback(StreamCallback callback) {
    _stderrCallback = std::move(callback);
}

ssize_t Process::readStdout(void* buf, size_t size) {
    return readStream(Stream::Stdout, buf, size);
}

ssize_t Process::readStderr(void* buf, size_t size) {
    return readStream(Stream::Stderr, buf, size);
}

void Process::watchStdout(bool on) {
    watchStream(Stream::Stdout, on);
}

void Process::watchStderr(bool on) {
    watchStream(Stream::Stderr, on);
}

void Process::timeoutHandler() {
    ::Process::timeoutHandler();
    // The base ran first, so the callback already finds timedOut() true.
    if (_timeoutCallback) _timeoutCallback();
}

void Process::stdoutReadable(int events) {
    if (!_stdoutCallback) return ::Process::stdoutReadable(events);
    _stdoutCallback(*this);
    // The callback may just have read the last end of file; this object must still exist here.
    completionCheck();
}

void Process::stderrReadable(int events) {
    if (!_stderrCallback) return ::Process::stderrReadable(events);
    _stderrCallback(*this);
    completionCheck();
}

void Process::childExited(int pid, int status) {
    ::Process::childExited(pid, status);
    // Valid only now: the base call has decoded status into both values.
    if (_exitCallback) _exitCallback(exitCode(), signal());
}

}  // namespace qvbackup
