#pragma once

#include "Util/EventWatcher.h"

#include <functional>
#include <memory>

struct ev_signal;

// A signal, delivered on the loop thread. The callback gets the libev event
// mask (the EV_SIGNAL bit), NOT the signal number: bind the number into the
// callback when one callback serves several signals.
//
// The disposition in force before the loop's first watcher of a signal comes
// back when its last one is deleted.
//
// Threads: made and deleted on the loop thread only; start() and stop() may
// be called from any thread.
class EventWatcherSignal : public EventWatcher {
public:
    ~EventWatcherSignal() override;
    void start() override;
    void stop() override;

private:
    friend class EventLoop;
    EventWatcherSignal(EventLoop* loop, int signum, std::function<void(int)> callback);
    static void callback(struct ev_loop* loop, struct ev_signal* watcher, int events) noexcept;

    int _signum;
    std::unique_ptr<struct ev_signal> _watcher;
    std::function<void(int)> _callback;
};
