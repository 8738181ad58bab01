#pragma once

#include "Util/LogRateLimit.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// Keeps a flood of like refusals from flooding the log: the first line of a
// kind is logged, repeats are only counted until the interval has passed, and
// the count goes out with the next line of that kind after it.
//
// Threads: admit() may be called from any thread.
class RefusalLog {
public:
    typedef LogRateLimit::Clock Clock;

    explicit RefusalLog(std::chrono::seconds interval, Clock clock = &std::chrono::steady_clock::now);

    // The lines to log for one refusal of this kind: none, or the line,
    // after a line with the number of refusals left out before it.
    std::vector<std::string> admit(const std::string& kind, const std::string& line);
    // Tests replace the clock; what was counted is forgotten.
    void setClock(Clock clock);

private:
    // Kinds remembered at once; past it the oldest are forgotten. Distinct
    // kinds come from distinct local users: forgetting one only costs a
    // repeated first line.
    static constexpr size_t MAX_KINDS = 256;

    LogRateLimit _limit;
};
