#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Keeps a flood of like refusals from flooding the log: the first line of a
// kind is logged, repeats are only counted until the interval has passed, and
// the count goes out with the next line of that kind after it.
//
// Threads: admit() may be called from any thread.
class RefusalLog {
public:
    typedef std::function<std::chrono::steady_clock::time_point()> Clock;

    explicit RefusalLog(std::chrono::seconds interval, Clock clock = &std::chrono::steady_clock::now);

    // The lines to log for one refusal of this kind: none, or the line,
    // after a line with the number of refusals left out before it.
    std::vector<std::string> admit(const std::string& kind, const std::string& line);

private:
    struct Entry {
        std::chrono::steady_clock::time_point since;
        unsigned long skipped = 0;
    };
    // Kinds remembered at once; past it the oldest are forgotten.
    static constexpr size_t MAX_KINDS = 256;

    const std::chrono::seconds _interval;
    const Clock _clock;
    std::mutex _mutex;
    std::map<std::string, Entry> _kinds;
};
