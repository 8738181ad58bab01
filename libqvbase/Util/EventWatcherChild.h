#pragma once

#include "Util/EventWatcher.h"

#include <deque>
#include <functional>
#include <memory>
#include <utility>

struct ev_child;

// Exit of a child process (pid 0: any child) that the loop reaped. The
// callback gets the pid and its wait status. Stopped and continued children
// are not reported, nor children registered with EventLoop::registerIgnorePid.
// Starting a watcher for one pid registers that child with the loop
// (EventLoop::registerChild); one for any pid hears the children the loop
// reaped, those nobody registered after EventLoop::kStrayGrace.
//
// Threads: start() and stop() may be called from any thread.
class EventWatcherChild : public EventWatcher {
public:
    ~EventWatcherChild() override;
    void start() override;
    void stop() override;

private:
    friend class EventLoop;
    EventWatcherChild(EventLoop* loop, int pid, std::function<void(int, int)> callback);
    static void callback(struct ev_loop* loop, struct ev_child* watcher, int events) noexcept;
    // Loop thread, under the loop mutex: queues the callback when pid matches.
    void report(int pid, int status);

    std::unique_ptr<struct ev_child> _watcher;
    std::function<void(int, int)> _callback;
    // (pid, status) reported but not yet delivered; guarded by the loop mutex.
    std::deque<std::pair<int, int>> _reports;
};
