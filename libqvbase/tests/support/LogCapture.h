#pragma once

#include "Util/Log.h"
#include "Util/LogChannel.h"

#include <string>
#include <vector>

namespace qvtest {

// Collects every message as "LEVEL message" while it exists.
class LogCapture : public LogChannel {
public:
    LogCapture() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t level, const char*, unsigned, const std::string& msg) override {
        got.push_back(std::string(Log::levelName(level)) + " " + msg);
    }
    bool contains(const std::string& line) const {
        for (auto& g : got)
            if (g == line) return true;
        return false;
    }
    std::vector<std::string> got;
};

}  // namespace qvtest
