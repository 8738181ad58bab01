#pragma once

#include "Util/WatcherPtr.h"

#include <functional>
#include <memory>

class EventLoop;
class EventWatcherAsync;

// One piece of a job's work on a thread of its own, so that the worker's
// only loop answers other jobs meanwhile: work() runs on the new thread,
// then done() follows on the loop thread, once, unless the OffLoopRun is
// destroyed first; done may destroy the OffLoopRun. What work wrote is
// visible to done. last(), when given, runs on the thread as its final
// step, after the hand-over (tests watch the thread leave with it).
//
// Threads: construction and destruction on the loop thread. The thread
// touches nothing but work, last and the shared hand-over state (and, while
// the owner is alive, the loop's wake-up); whatever work reaches it holds
// itself (a copy, a shared_ptr), never the owner. Ownership: the OffLoopRun
// belongs to the object that made it on the loop thread, which destroys it
// there at any time (a cancelled job, a worker shutting down); destroying
// it never waits for work under way: the detached thread ends after work,
// drops its part of the shared state and wakes nobody. work and last go
// with the shared state's last holder: the thread, or the loop thread when
// the owner is destroyed after the thread has left. The loop outlives the
// OffLoopRun (a worker ends its jobs, and so their channels, before its
// loop goes), so the wake-up the thread triggers is alive whenever it is set.
class OffLoopRun {
public:
    // Throws std::system_error when no thread can be started (nothing of
    // work has run then).
    OffLoopRun(EventLoop& loop, std::function<void()> work, std::function<void()> done,
               std::function<void()> last = nullptr);
    ~OffLoopRun();
    OffLoopRun(const OffLoopRun&) = delete;
    OffLoopRun& operator=(const OffLoopRun&) = delete;

private:
    struct Shared;

    WatcherPtr<EventWatcherAsync> wake;
    std::shared_ptr<Shared> shared;
    std::function<void()> done;
};
