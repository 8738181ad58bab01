#pragma once

#include "Util/EventWatcher.h"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

struct ev_stat;

// Any change of a path's status data, its appearance and disappearance
// included. The callback gets the event mask, then the current status data,
// then the previous one.
//
// The watcher refers to the characters of the caller's path string; that
// string must outlive the watcher and stay unchanged.
//
// Threads: start(), stop() and set() may be called from any thread.
class EventWatcherStat : public EventWatcher {
public:
    ~EventWatcherStat() override;
    void start() override;
    void stop() override;
    // New path (referred to, as above) and polling interval (0: libev's
    // choice); starts the watcher.
    void set(const std::string& path, double interval);

private:
    friend class EventLoop;
    EventWatcherStat(EventLoop* loop, const std::string& path,
                     std::function<void(int, struct stat, struct stat)> callback, double interval);
    static void callback(struct ev_loop* loop, struct ev_stat* watcher, int events) noexcept;

    std::unique_ptr<struct ev_stat> _watcher;
    std::function<void(int, struct stat, struct stat)> _callback;
};
