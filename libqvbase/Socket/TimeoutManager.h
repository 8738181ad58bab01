#pragma once

#include "Util/EventWatcherTimer.h"
#include "Util/WatcherPtr.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class EventLoop;
class TimeoutInterface;

// Whole-second deadlines for many objects over one loop timer that always
// fires at the earliest deadline. Each owning class keeps one static manager.
//
// Threads: add(), remove(), size() and isBound() may be called from any
// thread; release(), the timer's handler and the init() that binds belong to
// the loop's thread (debug builds abort on another; a later init() changes
// nothing from any thread). Expired objects' timeoutHandler()
// runs on the loop thread, never with the manager's mutex held, so handlers
// may add and remove (themselves or others) freely. The managers are static:
// destroyed at exit, when their timer is gone with its loop or is deleted on
// the exiting thread.
class TimeoutManager {
public:
    TimeoutManager() = default;
    TimeoutManager(const TimeoutManager&) = delete;
    TimeoutManager& operator=(const TimeoutManager&) = delete;

    // Binds to loop by creating the timer; a second call does nothing.
    void init(EventLoop& loop);
    // (Re)schedules t at the deadline it holds now; a deadline of 0 only takes
    // it out. A deadline on a manager without init() throws std::logic_error
    // "No event loop for <Class> deadlines: <Class>::init(loop) must be called
    // at start-up" (<Class> is t's class) and changes nothing.
    void add(TimeoutInterface* t);
    // Takes t out (if listed) and re-arms or stops the timer. Never throws for
    // a missing init(): destructors call it.
    void remove(TimeoutInterface* t);
    // The timer's callback.
    void timerHandler(int events);

    // Deletes the timer and forgets the loop and every listed object, so that
    // init() binds again. Call on the loop thread before that loop is
    // destroyed, when a process runs more than one loop in turn (tests).
    void release();

    // Number of listed objects. Any thread.
    size_t size() const;
    // True once init() made the timer (and until release()). Any thread.
    bool isBound() const;
    // Throws the std::logic_error of add() for an owner of class `owner`.
    [[noreturn]] static void unboundError(const std::string& owner);

    // The clock of every deadline: time() unless a test replaced it.
    static int64_t now();
    // Replaces the clock process-wide (nullptr restores time()). Set it
    // while no deadline is in use.
    static void setClock(int64_t (*clock)());

private:
    // Caller holds _mutex.
    void rearm();

    mutable std::mutex _mutex;
    std::vector<TimeoutInterface*> _list;
    WatcherPtr<EventWatcherTimer> _timer;
};
