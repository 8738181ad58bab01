#pragma once

#include "Util/EventWatcher.h"

#include <functional>
#include <memory>

struct ev_periodic;
class Date;

// Wall-clock timer: fires at offset plus a whole multiple of interval, or once
// at the absolute time offset (seconds since the epoch) when interval is 0; a
// time in the past fires at the next iteration. The callback gets the libev
// event mask.
//
// Threads: start(), stop() and set() may be called from any thread (then call
// EventLoop::wakeup()).
class EventWatcherPeriodic : public EventWatcher {
public:
    ~EventWatcherPeriodic() override;
    void start() override;
    void stop() override;
    // Replaces offset and interval and starts the watcher.
    void set(double offset, double interval);
    // Fires once at the given time.
    void set(const Date& at);

private:
    friend class EventLoop;
    EventWatcherPeriodic(EventLoop* loop, double offset, double interval, std::function<void(int)> callback);
    static void callback(struct ev_loop* loop, struct ev_periodic* watcher, int events) noexcept;

    std::unique_ptr<struct ev_periodic> _watcher;
    std::function<void(int)> _callback;
};
