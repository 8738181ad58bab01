/*
 * Runs a stored callback after a relative delay through a libev timer, whose data pointer leads
 * the static callback back to the object.
 */
#include "Util/EventWatcherTimer.h"

#include <ev.h>

EventWatcherTimer::EventWatcherTimer(EventLoop* loop, double after, std::function<void(int)> callback,
                                     bool repeat)
    : EventWatcher(loop), _watcher(std::make_unique<ev_timer>()), _callback(std::move(callback)) {
    // With after 5, repeat true fires at 5, 10, 15 seconds and so on, while false passes a repeat
    // of 0 and fires once.
    ev_timer_init(_watcher.get(), EventWatcherTimer::callback, after, repeat ? after : 0.);
    _watcher->data = this;
}

EventWatcherTimer::~EventWatcherTimer() {
    // Also when inactive: a fired timer may still be pending.
    std::lock_guard<std::mutex> lock(loopMutex());
    ev_timer_stop(_loop, _watcher.get());
}

void EventWatcherTimer::start() {
    startWatcher(_watcher.get(), ev_timer_start);
}

void EventWatcherTimer::stop() {
    stopWatcher(_watcher.get(), ev_timer_stop);
}

void EventWatcherTimer::set(double after) {
    std::lock_guard<std::mutex> lock(loopMutex());
    std::lock_guard<std::mutex> own(_mtx);
    if (ev_is_active(_watcher.get())) ev_timer_stop(_loop, _watcher.get());
    // The repeat of 0 turns a repeating timer into a one-shot. The stop above is needed because
    // libev forbids setting an active timer.
    ev_timer_set(_watcher.get(), after, 0.);
    ev_timer_start(_loop, _watcher.get());
}

void EventWatcherTimer::callback(struct ev_loop* loop, ev_timer* watcher, int events) noexcept {
    auto* self = static_cast<EventWatcherTimer*>(watcher->data);
    invoke(loop, [self, events] { self->_callback(events); });
}
