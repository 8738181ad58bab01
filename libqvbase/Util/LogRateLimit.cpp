#include "Util/LogRateLimit.h"

#include <algorithm>

LogRateLimit::LogRateLimit(double intervalSeconds, size_t maxKeys)
    : _interval(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(intervalSeconds))),
      _maxKeys(std::max<size_t>(1, maxKeys)),
      _clock([] { return std::chrono::steady_clock::now(); }) {}

void LogRateLimit::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(_mutex);
    _clock = std::move(clock);
}

void LogRateLimit::clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _entries.clear();
}

bool LogRateLimit::allow(const std::string& key, uint64_t& suppressed) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto now = _clock();
    auto it = _entries.find(key);
    if (it != _entries.end()) {
        if (now - it->second.last < _interval) {
            ++it->second.suppressed;
            return false;
        }
        suppressed = it->second.suppressed;
        it->second = Entry{now, 0};
        return true;
    }
    if (_entries.size() >= _maxKeys) {
        // Forget the quietest key: its next line is simply let through.
        auto oldest = std::min_element(_entries.begin(), _entries.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        });
        _entries.erase(oldest);
    }
    _entries.emplace(key, Entry{now, 0});
    suppressed = 0;
    return true;
}
