#pragma once

#include "Util/EventWatcher.h"

#include <functional>
#include <memory>

struct ev_io;

// Readiness of a file descriptor. The callback gets the event mask that fired
// (EV_READ 1, EV_WRITE 2) or the mask given to feed().
//
// Threads: set() only queues the change for the loop's next iteration and may
// be called from any thread (then call EventLoop::wakeup()). start(), stop()
// and feed() may be called from any thread. Deleting it from another thread
// while a change is queued is safe: the destructor first takes it out of the
// loop's list and change queue, under the change mutex.
class EventWatcherIO : public EventWatcher {
public:
    ~EventWatcherIO() override;
    void start() override;
    void stop() override;
    // New event mask (descriptor kept), applied at the next iteration; the
    // watcher is started then, whatever the mask. An event fed before the
    // change is applied still runs, with its fed mask.
    void set(int events);
    // New descriptor and event mask, applied the same way.
    void set(int fd, int events);
    // Runs the callback with this mask in the next iteration (merged with an
    // event fed earlier and not yet run) and leaves the watcher started.
    void feed(int events);

private:
    friend class EventLoop;
    EventWatcherIO(EventLoop* loop, int fd, int events, std::function<void(int)> callback);
    // Loop thread, inside run(): stops, sets, starts.
    void apply(int fd, int events);
    static void callback(struct ev_loop* loop, struct ev_io* watcher, int events) noexcept;

    std::unique_ptr<struct ev_io> _watcher;
    std::function<void(int)> _callback;
};
