#pragma once

#include "Util/EventWatcher.h"

#include <functional>
#include <memory>

struct ev_async;

// Hands work to the loop thread: trigger() from anywhere, the callback runs on
// the loop thread. Several triggers before the loop gets to it give one call.
// With deleteAfterCall the watcher deletes itself after its first callback
// returned normally.
//
// Threads: trigger(), start() and stop() may be called from any thread.
class EventWatcherAsync : public EventWatcher {
public:
    ~EventWatcherAsync() override;
    void start() override;
    void stop() override;
    void trigger();

private:
    friend class EventLoop;
    EventWatcherAsync(EventLoop* loop, std::function<void()> callback, bool deleteAfterCall);
    static void callback(struct ev_loop* loop, struct ev_async* watcher, int events) noexcept;

    bool _deleteAfterCall;
    std::unique_ptr<struct ev_async> _watcher;
    std::function<void()> _callback;
};
