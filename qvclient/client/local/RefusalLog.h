#pragma once

#include "Util/LogRateLimit.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// Keeps a flood of like refusals from flooding the log: the first line of a
// kind is logged, repeats are only counted until the interval has passed, and
// the count goes out with the next line of that kind after it. Over all kinds
// (many local users at once) at most linesPerInterval lines go out per
// interval; the count of what that held back goes out with the next line.
//
// Threads: admit() may be called from any thread.
class RefusalLog {
public:
    typedef LogRateLimit::Clock Clock;

    static constexpr size_t LINES_PER_INTERVAL = 20;

    // linesPerInterval 0: no cap over all kinds.
    explicit RefusalLog(std::chrono::seconds interval, Clock clock = &std::chrono::steady_clock::now,
                        size_t linesPerInterval = LINES_PER_INTERVAL);

    // The lines to log for one refusal of this kind: none, or the line,
    // after lines with the number of refusals left out before it (of this
    // kind, and of all kinds by the cap).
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
