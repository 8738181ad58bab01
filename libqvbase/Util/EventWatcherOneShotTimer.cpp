/*
 * Calls back once on the loop thread after a delay, through a libev timer that does not repeat.
 */
#include "Util/EventWatcherOneShotTimer.h"

#include <ev.h>

EventWatcherOneShotTimer::EventWatcherOneShotTimer(EventLoop* loop, double after,
                                                   std::function<void(int)> callback)
    : EventWatcher(loop), _watcher(std::make_unique<ev_timer>()), _callback(std::move(callback)) {
    // Repeat 0 makes libev stop the timer itself when it expires.
    ev_timer_init(_watcher.get(), EventWatcherOneShotTimer::callback, after, 0.);
    _watcher->data = this;
}

EventWatcherOneShotTimer::~EventWatcherOneShotTimer() {
    // Also when inactive: a fired timer may still be pending.
    std::lock_guard<std::mutex> lock(loopMutex());
    ev_timer_stop(_loop, _watcher.get());
}

void EventWatcherOneShotTimer::start() {
    startWatcher(_watcher.get(), ev_timer_start);
}

void EventWatcherOneShotTimer::stop() {
    // libev keeps the remaining time: a 5 second timer stopped after 2 seconds fires about 3
    // seconds after the next start().
    stopWatcher(_watcher.get(), ev_timer_stop);
}

void EventWatcherOneShotTimer::callback(struct ev_loop* loop, ev_timer* watcher, int events) noexcept {
    auto* self = static_cast<EventWatcherOneShotTimer*>(watcher->data);
    invoke(loop, [self, events] { self->_callback(events); });
}
