#pragma once

#include <atomic>
#include <cstdint>

class TimeoutManager;

// Mixed into objects that need a deadline from a class-wide TimeoutManager.
// The owner writes the deadline and calls the manager's add() or remove(); an
// owner calls remove() with itself before it is destroyed.
class TimeoutInterface {
public:
    // Called on the event-loop thread once the deadline has passed, after the
    // object was taken out of the manager's list. It may destroy the object.
    virtual void timeoutHandler() = 0;
    virtual ~TimeoutInterface() = default;

    int64_t getDeadline() const { return _deadline.load(std::memory_order_relaxed); }

protected:
    // Absolute wall-clock time in whole seconds; 0 means none. Atomic because
    // owners may move it on one thread while the manager sorts on another.
    std::atomic<int64_t> _deadline{0};

    friend class TimeoutManager;
};
