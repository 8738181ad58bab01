/*
 * Watches one path's status data through libev and passes the current and previous values to the
 * stored callback, reaching the object through the watcher's data pointer.
 */
#include "Util/EventWatcherStat.h"

#include <ev.h>

EventWatcherStat::EventWatcherStat(EventLoop* loop, const std::string& path,
                                   std::function<void(int, struct stat, struct stat)> callback,
                                   double interval)
    : EventWatcher(loop), _watcher(std::make_unique<ev_stat>()), _callback(std::move(callback)) {
    ev_stat_init(_watcher.get(), EventWatcherStat::callback, path.c_str(), interval);
    _watcher->data = this;
}

EventWatcherStat::~EventWatcherStat() {
    std::lock_guard<std::mutex> lock(loopMutex());
    ev_stat_stop(_loop, _watcher.get());
}

void EventWatcherStat::start() {
    startWatcher(_watcher.get(), ev_stat_start);
}

void EventWatcherStat::stop() {
    stopWatcher(_watcher.get(), ev_stat_stop);
}

void EventWatcherStat::set(const std::string& path, double interval) {
    std::lock_guard<std::mutex> lock(loopMutex());
    std::lock_guard<std::mutex> own(_mtx);
    if (ev_is_active(_watcher.get())) ev_stat_stop(_loop, _watcher.get());
    // libev keeps this pointer instead of copying the text, and its settings may change only while
    // the watcher is inactive, hence the stop above.
    ev_stat_set(_watcher.get(), path.c_str(), interval);
    ev_stat_start(_loop, _watcher.get());
}

void EventWatcherStat::callback(struct ev_loop* loop, ev_stat* watcher, int events) noexcept {
    auto* self = static_cast<EventWatcherStat*>(watcher->data);
    // The lambda refers to these two stack copies, so it is valid only until this function
    // returns. For a path that does not exist libev reports st_nlink as 0.
    struct stat current = watcher->attr;
    struct stat previous = watcher->prev;
    invoke(loop, [self, events, &current, &previous] { self->_callback(events, current, previous); });
}
