#pragma once

#include "Util/EventWatcher.h"

#include <functional>
#include <memory>

struct ev_timer;

// Relative timer on libev's monotonic clock, optionally repeating every
// `after` seconds. The callback gets the libev event mask.
//
// Threads: start(), stop() and set() may be called from any thread (then call
// EventLoop::wakeup() so the loop recomputes its sleep).
class EventWatcherTimer : public EventWatcher {
public:
    ~EventWatcherTimer() override;
    void start() override;
    void stop() override;
    // Re-arms as a one-shot timer due `after` seconds from now and starts it,
    // also when it was never started or was repeating.
    void set(double after);

private:
    friend class EventLoop;
    EventWatcherTimer(EventLoop* loop, double after, std::function<void(int)> callback, bool repeat);
    static void callback(struct ev_loop* loop, struct ev_timer* watcher, int events) noexcept;

    std::unique_ptr<struct ev_timer> _watcher;
    std::function<void(int)> _callback;
};
