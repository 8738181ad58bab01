#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "Util/EventLoop.h"
#include "Util/EventWatcher.h"

// Sole owner of one watcher that an EventLoop factory returned. The factories
// keep returning plain pointers; wrap the result at once:
//
//     WatcherPtr<EventWatcherTimer> timer(loop.watchTimer(1.0, cb));
//
// Contract:
// - Move-only. reset() (and the destructor, and assigning nullptr) deletes the
//   watcher, which stops it and takes it out of its loop. reset() is
//   idempotent: a second call, or a call on an empty pointer, does nothing.
// - The watcher may already be gone without this owner's doing: the loop
//   deletes every watcher when it is destroyed and in EventLoop::hasForked(),
//   and after a fork() the child must not touch the parent's loop through its
//   watchers. In each of these cases the pointer turns empty by itself:
//   get() returns null, bool is false, and reset() only forgets the address.
//   So an owner may outlive its loop, or survive into a forked child, and
//   simply be destroyed there.
// - Threads: the owner object itself is not synchronised; one thread at a
//   time uses it. reset() follows the rules for deleting a watcher: any
//   thread, except from another thread while the watcher's callback runs (or,
//   for an I/O watcher, never concurrently with that callback); a callback may
//   reset the owner of its own watcher as its last action. Never reset it
//   concurrently with the destruction or hasForked() of its loop.
// - Do not hold an EventWatcherAsync made with deleteAfterCall: it deletes
//   itself after its callback, and the owner cannot know.
template <class W>
class WatcherPtr {
public:
    WatcherPtr() noexcept = default;
    WatcherPtr(std::nullptr_t) noexcept {}
    // Takes ownership of a watcher a factory has just returned (or null).
    explicit WatcherPtr(W* watcher) { adopt(watcher); }
    ~WatcherPtr() { reset(); }

    WatcherPtr(const WatcherPtr&) = delete;
    WatcherPtr& operator=(const WatcherPtr&) = delete;
    WatcherPtr(WatcherPtr&& other) noexcept
        : _watcher(std::exchange(other._watcher, nullptr)),
          _epoch(std::move(other._epoch)),
          _forkGeneration(other._forkGeneration) {}
    WatcherPtr& operator=(WatcherPtr&& other) noexcept {
        if (this != &other) {
            reset();
            _watcher = std::exchange(other._watcher, nullptr);
            _epoch = std::move(other._epoch);
            _forkGeneration = other._forkGeneration;
        }
        return *this;
    }
    WatcherPtr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    // Deletes the watcher when it still exists in this process; see above.
    void reset() noexcept {
        W* watcher = std::exchange(_watcher, nullptr);
        bool live = watcher != nullptr && ownedHere();
        _epoch.reset();
        if (live) delete watcher;
    }
    // Replaces the watcher (the old one is deleted first).
    void reset(W* watcher) {
        reset();
        adopt(watcher);
    }

    // The watcher, or null when there is none or its loop has deleted it.
    W* get() const noexcept { return _watcher != nullptr && ownedHere() ? _watcher : nullptr; }
    W* operator->() const noexcept { return get(); }
    W& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return get() != nullptr; }

private:
    void adopt(W* watcher) {
        if (watcher == nullptr) return;
        _forkGeneration = EventLoop::forkGeneration();
        _epoch = watcher->getLoop()->watcherEpoch();
        _watcher = watcher;
    }
    bool ownedHere() const noexcept {
        return _forkGeneration == EventLoop::forkGeneration() && !_epoch.expired();
    }

    W* _watcher = nullptr;
    std::weak_ptr<const void> _epoch;
    unsigned long _forkGeneration = 0;
};
