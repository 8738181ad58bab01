/*
 * Passes on child exits that the loop's reaper hands to report(). Reports wait in a queue under
 * the loop mutex, and each libev event delivers one of them to the user callback. start() and
 * stop() also tell the reaper whether this watcher takes part.
 */
#include "Util/EventWatcherChild.h"

#include <ev.h>

EventWatcherChild::EventWatcherChild(EventLoop* loop, int pid, std::function<void(int, int)> callback)
    : EventWatcher(loop), _watcher(std::make_unique<ev_child>()), _callback(std::move(callback)) {
    ev_child_init(_watcher.get(), EventWatcherChild::callback, pid, 0);
    _watcher->data = this;
}

EventWatcherChild::~EventWatcherChild() {
    std::lock_guard<std::mutex> lock(loopMutex());
    ev_child_stop(_loop, _watcher.get());
    EventLoop::trackReapWatcher(this, false);
}

void EventWatcherChild::start() {
    std::lock_guard<std::mutex> lock(loopMutex());
    std::lock_guard<std::mutex> own(_mtx);
    if (ev_is_active(_watcher.get())) return;
    ev_child_start(_loop, _watcher.get());
    EventLoop::trackReapWatcher(this, true);
    // The loop reaps only registered children.
    if (_watcher->pid != 0) EventLoop::registerChild(_watcher->pid);
}

void EventWatcherChild::stop() {
    std::lock_guard<std::mutex> lock(loopMutex());
    std::lock_guard<std::mutex> own(_mtx);
    if (!ev_is_active(_watcher.get())) return;
    ev_child_stop(_loop, _watcher.get());
    EventLoop::trackReapWatcher(this, false);
    // Otherwise a restarted watcher would deliver these old exits first.
    _reports.clear();
}

void EventWatcherChild::report(int pid, int status) {
    if (_watcher->pid != 0 && _watcher->pid != pid) return;
    _reports.emplace_back(pid, status);
    // Feeding a watcher that is already pending adds no second event, so callback() has to feed
    // again for the rest.
    ev_feed_event(_loop, _watcher.get(), EV_CHILD);
}

void EventWatcherChild::callback(struct ev_loop* loop, ev_child* watcher, int) noexcept {
    // Runs under the loop mutex until invoke(); one report per call, so that
    // the callback may still delete its own watcher as its last action.
    auto* self = static_cast<EventWatcherChild*>(watcher->data);
    if (self->_reports.empty()) return;
    auto [pid, status] = self->_reports.front();
    self->_reports.pop_front();
    // Done before invoke(), since the callback may delete self. With reports for pids 10 and 11
    // queued, the first call feeds again and delivers 10, the next delivers 11.
    if (!self->_reports.empty()) ev_feed_event(loop, watcher, EV_CHILD);
    watcher->rpid = pid;
    watcher->rstatus = status;
    invoke(loop, [self, pid = pid, status = status] { self->_callback(pid, status); });
}
