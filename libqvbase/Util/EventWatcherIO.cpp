#include "Util/EventWatcherIO.h"

#include "Util/LoopThread.h"

#include <ev.h>

EventWatcherIO::EventWatcherIO(EventLoop* loop, int fd, int events, std::function<void(int)> callback)
    : EventWatcher(loop), _watcher(std::make_unique<ev_io>()), _callback(std::move(callback)) {
    ev_io_init(_watcher.get(), EventWatcherIO::callback, fd, events);
    _watcher->data = this;
}

EventWatcherIO::~EventWatcherIO() {
    // Out of the list and the change queue first, under the change mutex: the
    // loop thread applies queued changes under that mutex, so once this
    // returns it never reaches this half-destroyed object (another thread may
    // be deleting it, as the curl socket callback does).
    _eventLoop->remove(this);
    // Also when inactive: stopping drops an event still pending for it.
    std::lock_guard<std::mutex> lock(loopMutex());
    ev_io_stop(_loop, _watcher.get());
}

void EventWatcherIO::start() {
    startWatcher(_watcher.get(), ev_io_start);
}

void EventWatcherIO::stop() {
    stopWatcher(_watcher.get(), ev_io_stop);
}

void EventWatcherIO::set(int events) {
    _eventLoop->queueIoChange(this, -1, events);
}

void EventWatcherIO::set(int fd, int events) {
    _eventLoop->queueIoChange(this, fd, events);
}

void EventWatcherIO::feed(int events) {
    std::lock_guard<std::mutex> lock(loopMutex());
    std::lock_guard<std::mutex> own(_mtx);
    // No stop here: stopping clears an event fed earlier and not yet run, and
    // libev merges the masks of a watcher that is already pending.
    ev_feed_event(_loop, _watcher.get(), events);
    if (!ev_is_active(_watcher.get())) ev_io_start(_loop, _watcher.get());
}

void EventWatcherIO::apply(int fd, int events) {
    QV_ASSERT_LOOP_THREAD(_eventLoop);
    // One critical section: a feed() from another thread must neither start
    // the watcher between the stop and the set, nor be dropped by the stop
    // (libev clears pending events on stop); a pending event is fed again.
    std::lock_guard<std::mutex> lock(loopMutex());
    std::lock_guard<std::mutex> own(_mtx);
    int pending = ev_clear_pending(_loop, _watcher.get());
    if (ev_is_active(_watcher.get())) ev_io_stop(_loop, _watcher.get());
    ev_io_set(_watcher.get(), fd == -1 ? _watcher->fd : fd, events);
    ev_io_start(_loop, _watcher.get());
    if (pending) ev_feed_event(_loop, _watcher.get(), pending);
}

void EventWatcherIO::callback(struct ev_loop* loop, ev_io* watcher, int events) noexcept {
    auto* self = static_cast<EventWatcherIO*>(watcher->data);
    invoke(loop, [self, events] { self->_callback(events); });
}
