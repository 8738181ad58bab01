#pragma once

#include "Util/EventWatcher.h"

#include <functional>
#include <memory>

struct ev_timer;

// Fires once, `after` seconds after it was started; it stays allocated (and
// owned by the loop) until deleted. The callback gets the libev event mask.
//
// Threads: start() and stop() may be called from any thread.
class EventWatcherOneShotTimer : public EventWatcher {
public:
    ~EventWatcherOneShotTimer() override;
    void start() override;
    void stop() override;

private:
    friend class EventLoop;
    EventWatcherOneShotTimer(EventLoop* loop, double after, std::function<void(int)> callback);
    static void callback(struct ev_loop* loop, struct ev_timer* watcher, int events) noexcept;

    std::unique_ptr<struct ev_timer> _watcher;
    std::function<void(int)> _callback;
};
