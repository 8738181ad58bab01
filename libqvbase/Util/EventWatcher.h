#pragma once

#include "Util/EventLoop.h"

#include <exception>
#include <mutex>

struct ev_loop;

// Base of the loop's watchers: one libev watcher each, started and stopped
// idempotently. Callbacks run on the loop thread with the loop mutex released,
// so they may create, start, stop and delete watchers, their own included (as
// their last action).
//
// Threads: start() and stop() may be called from any thread; a thread other
// than the loop thread calls EventLoop::wakeup() afterwards when the loop may
// be asleep.
//
// Destruction: the loop owns its watchers and deletes those left when it is
// destroyed or in EventLoop::hasForked(). An owner may delete one earlier
// (best through a WatcherPtr) from any thread, except from another thread
// while its callback runs; a callback may delete its own watcher as its last
// action. A deletion waits for the loop thread's current libev bookkeeping
// (the loop mutex) and its application of queued changes (the change mutex),
// and no callback of the watcher runs after it.
class EventWatcher {
public:
    EventWatcher(const EventWatcher&) = delete;
    EventWatcher& operator=(const EventWatcher&) = delete;

    virtual void start() = 0;
    virtual void stop() = 0;
    // Takes the watcher out of its loop's list; the derived destructor has
    // stopped the libev watcher already.
    virtual ~EventWatcher();

    EventLoop* getLoop() const { return _eventLoop; }

protected:
    explicit EventWatcher(EventLoop* loop);

    std::mutex& loopMutex() { return _eventLoop->loopMutex(); }

    // Idempotent start and stop of a libev watcher under the loop mutex and
    // the watcher's own mutex.
    template <class W>
    void startWatcher(W* w, void (*startFn)(struct ev_loop*, W*)) {
        std::lock_guard<std::mutex> lock(loopMutex());
        std::lock_guard<std::mutex> own(_mtx);
        if (!w->active) startFn(_loop, w);
    }
    template <class W>
    void stopWatcher(W* w, void (*stopFn)(struct ev_loop*, W*)) {
        std::lock_guard<std::mutex> lock(loopMutex());
        std::lock_guard<std::mutex> own(_mtx);
        if (w->active) stopFn(_loop, w);
    }

    // Runs a user callback from a libev callback: without the loop mutex, and
    // never letting an exception unwind through libev.
    template <class F>
    static void invoke(struct ev_loop* loop, F&& call) noexcept {
        EventLoop::releaseMtxCb(loop);
        try {
            call();
        } catch (...) {
            EventLoop::callbackFailed(std::current_exception());
        }
        EventLoop::acquireMtxCb(loop);
    }

    EventLoop* _eventLoop;
    struct ev_loop* _loop;
    std::mutex _mtx;
};
