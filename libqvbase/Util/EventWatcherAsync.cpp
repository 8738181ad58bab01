/*
 * Runs a callback on the loop thread after any thread calls trigger(). The libev watcher's data
 * pointer leads the static callback back to its object.
 */
#include "Util/EventWatcherAsync.h"

#include <ev.h>

EventWatcherAsync::EventWatcherAsync(EventLoop* loop, std::function<void()> callback, bool deleteAfterCall)
    : EventWatcher(loop),
      _deleteAfterCall(deleteAfterCall),
      _watcher(std::make_unique<ev_async>()),
      _callback(std::move(callback)) {
    ev_async_init(_watcher.get(), EventWatcherAsync::callback);
    _watcher->data = this;
}

EventWatcherAsync::~EventWatcherAsync() {
    std::lock_guard<std::mutex> lock(loopMutex());
    // Also when inactive: stopping drops a pending event that would otherwise reach the deleted
    // object.
    ev_async_stop(_loop, _watcher.get());
}

void EventWatcherAsync::start() {
    startWatcher(_watcher.get(), ev_async_start);
}

void EventWatcherAsync::stop() {
    stopWatcher(_watcher.get(), ev_async_stop);
}

void EventWatcherAsync::trigger() {
    std::lock_guard<std::mutex> lock(loopMutex());
    ev_async_send(_loop, _watcher.get());
}

void EventWatcherAsync::callback(struct ev_loop* loop, ev_async* watcher, int) noexcept {
    auto* self = static_cast<EventWatcherAsync*>(watcher->data);
    invoke(loop, [self] {
        // Copied first: the callback may delete its own watcher, after which self is invalid.
        bool deleteAfterCall = self->_deleteAfterCall;
        self->_callback();
        if (deleteAfterCall) delete self;
    });
}
