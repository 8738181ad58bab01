/*
 * Ties a watcher to its loop and unlists it on destruction.
 */
#include "Util/EventWatcher.h"

EventWatcher::EventWatcher(EventLoop* loop) : _eventLoop(loop), _loop(loop->_loop) {}

EventWatcher::~EventWatcher() {
    _eventLoop->remove(this);
}
