#include "client/local/RefusalLog.h"

#include <algorithm>

RefusalLog::RefusalLog(std::chrono::seconds interval, Clock clock)
    : _interval(interval), _clock(std::move(clock)) {}

std::vector<std::string> RefusalLog::admit(const std::string& kind, const std::string& line) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto now = _clock();
    auto it = _kinds.find(kind);
    if (it != _kinds.end() && now - it->second.since < _interval) {
        ++it->second.skipped;
        return {};
    }
    std::vector<std::string> out;
    if (it != _kinds.end() && it->second.skipped > 0)
        out.push_back(std::to_string(it->second.skipped) + " more like refusals were not logged (" + kind +
                      ")");
    if (it == _kinds.end() && _kinds.size() >= MAX_KINDS) {
        // Distinct kinds come from distinct local users: forgetting the
        // oldest only costs a repeated first line.
        auto oldest = std::min_element(_kinds.begin(), _kinds.end(), [](const auto& a, const auto& b) {
            return a.second.since < b.second.since;
        });
        _kinds.erase(oldest);
    }
    _kinds[kind] = Entry{now, 0};
    out.push_back(line);
    return out;
}
