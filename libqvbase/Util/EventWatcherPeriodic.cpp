/*
 * Wraps a libev periodic watcher whose data pointer leads the static callback back to this object
 * and on to the stored std::function, with the loop mutex held wherever the watcher is stopped or
 * reprogrammed directly.
 */
#include "Util/EventWatcherPeriodic.h"

#include "Util/Date.h"

#include <ev.h>

EventWatcherPeriodic::EventWatcherPeriodic(EventLoop* loop, double offset, double interval,
                                           std::function<void(int)> callback)
    : EventWatcher(loop), _watcher(std::make_unique<ev_periodic>()), _callback(std::move(callback)) {
    // With offset 0 and interval 3600 this fires on each full hour of epoch time.
    ev_periodic_init(_watcher.get(), EventWatcherPeriodic::callback, offset, interval, nullptr);
    _watcher->data = this;
}

EventWatcherPeriodic::~EventWatcherPeriodic() {
    // Also when inactive: a fired one-shot may still be pending.
    std::lock_guard<std::mutex> lock(loopMutex());
    ev_periodic_stop(_loop, _watcher.get());
}

void EventWatcherPeriodic::start() {
    startWatcher(_watcher.get(), ev_periodic_start);
}

void EventWatcherPeriodic::stop() {
    stopWatcher(_watcher.get(), ev_periodic_stop);
}

void EventWatcherPeriodic::set(double offset, double interval) {
    std::lock_guard<std::mutex> lock(loopMutex());
    std::lock_guard<std::mutex> own(_mtx);
    // libev forbids changing the settings of an active watcher, so it is stopped first. The loop
    // mutex is taken before the watcher's own.
    if (ev_is_active(_watcher.get())) ev_periodic_stop(_loop, _watcher.get());
    ev_periodic_set(_watcher.get(), offset, interval, nullptr);
    ev_periodic_start(_loop, _watcher.get());
}

void EventWatcherPeriodic::set(const Date& at) {
    set(double(at.toEpoch()), 0.);
}

void EventWatcherPeriodic::callback(struct ev_loop* loop, ev_periodic* watcher, int events) noexcept {
    auto* self = static_cast<EventWatcherPeriodic*>(watcher->data);
    invoke(loop, [self, events] { self->_callback(events); });
}
