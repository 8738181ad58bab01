#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Lets one log line per key (a peer) through per interval, so a peer that
// repeats a fault cannot grow the log at its own pace. Keys are bounded:
// past maxKeys the oldest is forgotten, so a stream of new peers costs
// memory no more than one of them.
//
// Threads: every member may be called from any thread (one mutex); the
// owner destroys it once no thread calls it any more (the policy daemon's
// is a function-local static, destroyed at exit).
class LogRateLimit {
public:
    typedef std::function<std::chrono::steady_clock::time_point()> Clock;

    explicit LogRateLimit(double intervalSeconds = 10.0, size_t maxKeys = 1024);

    // True when a line for key may be written now; suppressed is then the
    // number of lines held back for it since the last one written.
    bool allow(const std::string& key, uint64_t& suppressed);
    // The same, with a cap over all keys (capTotal): heldOverall is then the
    // number of lines of any key that the cap held back since the last line
    // written.
    bool allow(const std::string& key, uint64_t& suppressed, uint64_t& heldOverall);
    // At most lines per interval over all keys, so many peers (one account
    // cycling through source addresses) cannot grow the log at their own
    // pace either; 0, the default, for no cap.
    void capTotal(size_t lines);
    // Tests replace the monotonic clock.
    void setClock(Clock clock);
    // Forgets every key.
    void clear();

private:
    struct Entry {
        std::chrono::steady_clock::time_point last;
        uint64_t suppressed = 0;
    };
    std::mutex _mutex;
    std::chrono::steady_clock::duration _interval;
    size_t _maxKeys;
    Clock _clock;
    std::map<std::string, Entry> _entries;
    size_t _totalCap = 0;
    std::chrono::steady_clock::time_point _totalStart;
    size_t _totalCount = 0;
    uint64_t _totalHeld = 0;
};
