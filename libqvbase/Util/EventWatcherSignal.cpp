/*
 * Delivers a signal through a libev watcher, pairing a per-signal allocation on the loop with the
 * object's lifetime, and registering an active SIGCHLD watcher with the loop's reaper as well.
 */
#include "Util/EventWatcherSignal.h"

#include <ev.h>

#include <csignal>

EventWatcherSignal::EventWatcherSignal(EventLoop* loop, int signum, std::function<void(int)> callback)
    : EventWatcher(loop),
      _signum(signum),
      _watcher(std::make_unique<ev_signal>()),
      _callback(std::move(callback)) {
    // Before libev installs its handler, so the prior disposition is saved.
    loop->allocateSignalWatcher(signum);
    ev_signal_init(_watcher.get(), EventWatcherSignal::callback, signum);
    _watcher->data = this;
}

EventWatcherSignal::~EventWatcherSignal() {
    std::lock_guard<std::mutex> lock(loopMutex());
    ev_signal_stop(_loop, _watcher.get());
    if (_signum == SIGCHLD) EventLoop::trackReapWatcher(this, false);
    // Comes after the stop, so libev has let go of the signal before the loop may restore the
    // earlier disposition.
    _eventLoop->freeSignalWatcher(_signum);
}

void EventWatcherSignal::start() {
    std::lock_guard<std::mutex> lock(loopMutex());
    std::lock_guard<std::mutex> own(_mtx);
    // A second start() ends here, so the SIGCHLD tracking below changes only together with the
    // watcher's active state; stop() mirrors this.
    if (ev_is_active(_watcher.get())) return;
    ev_signal_start(_loop, _watcher.get());
    // SIGCHLD reaches libev only through the loop's reaper.
    if (_signum == SIGCHLD) EventLoop::trackReapWatcher(this, true);
}

void EventWatcherSignal::stop() {
    std::lock_guard<std::mutex> lock(loopMutex());
    std::lock_guard<std::mutex> own(_mtx);
    if (!ev_is_active(_watcher.get())) return;
    ev_signal_stop(_loop, _watcher.get());
    if (_signum == SIGCHLD) EventLoop::trackReapWatcher(this, false);
}

void EventWatcherSignal::callback(struct ev_loop* loop, ev_signal* watcher, int events) noexcept {
    auto* self = static_cast<EventWatcherSignal*>(watcher->data);
    invoke(loop, [self, events] { self->_callback(events); });
}
