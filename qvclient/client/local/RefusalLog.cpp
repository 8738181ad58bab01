/*
 * Turns the rate limiter's decision and its two counts of held-back refusals into lines ready for
 * logging.
 */
#include "client/local/RefusalLog.h"

RefusalLog::RefusalLog(std::chrono::seconds interval, Clock clock, size_t linesPerInterval)
    : _limit(std::chrono::duration<double>(interval).count(), MAX_KINDS) {
    _limit.setClock(std::move(clock));
    _limit.capTotal(linesPerInterval);
}

std::vector<std::string> RefusalLog::admit(const std::string& kind, const std::string& line) {
    uint64_t skipped = 0, heldOverall = 0;
    // An empty result means log nothing now; otherwise the counts precede the line, which is last.
    if (!_limit.allow(kind, skipped, heldOverall)) return {};
    std::vector<std::string> out;
    if (heldOverall > 0)
        out.push_back(std::to_string(heldOverall) + " more refusals of all local users were not logged");
    if (skipped > 0)
        out.push_back(std::to_string(skipped) + " more like refusals were not logged (" + kind + ")");
    out.push_back(line);
    return out;
}

void RefusalLog::setClock(Clock clock) {
    _limit.setClock(std::move(clock));
    // Times taken from the old clock cannot be compared with the new one's.
    _limit.clear();
}
