/*
 * Decides under one mutex whether a line may be written and counts those that may not. A request
 * passes two gates in turn: the interval of its own key, then the optional cap over all keys. The
 * counts of held lines are handed out and reset with the next line let through, so the caller can
 * report them there.
 */
#include "Util/LogRateLimit.h"

#include <algorithm>

// At least one key is kept, so the eviction in allow() never searches an empty map.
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
    _totalCount = 0;
    _totalHeld = 0;
    _totalStart = {};
}

void LogRateLimit::capTotal(size_t lines) {
    std::lock_guard<std::mutex> lock(_mutex);
    _totalCap = lines;
}

bool LogRateLimit::allow(const std::string& key, uint64_t& suppressed) {
    uint64_t heldOverall = 0;
    return allow(key, suppressed, heldOverall);
}

bool LogRateLimit::allow(const std::string& key, uint64_t& suppressed, uint64_t& heldOverall) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto now = _clock();
    auto it = _entries.find(key);
    // A held line does not move last, so the interval runs from the last written line. With 10 s,
    // lines at 0, 4 and 9 s give true, false, false, and one at 10 s passes with suppressed = 2.
    if (it != _entries.end() && now - it->second.last < _interval) {
        ++it->second.suppressed;
        return false;
    }
    if (_totalCap > 0) {
        if (_totalCount == 0 || now - _totalStart >= _interval) {
            _totalStart = now;
            _totalCount = 0;
        }
        // With a cap of 2, the third line within the interval stops here, whatever its key.
        if (_totalCount >= _totalCap) {
            // The key's own entry stays: its next line is its first.
            ++_totalHeld;
            return false;
        }
        ++_totalCount;
    }
    heldOverall = _totalHeld;
    _totalHeld = 0;
    if (it != _entries.end()) {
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
