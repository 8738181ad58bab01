#pragma once

#include "Util/Log.h"
#include "Util/LogChannel.h"

#include <string>
#include <vector>

namespace qvtest {

// Collects every message as "LEVEL message" while it exists, and beside it
// the source position as "file:line" ("" for a line without position).
class LogCapture : public LogChannel {
public:
    LogCapture() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t level, const char* file, unsigned line, const std::string& msg) override {
        got.push_back(std::string(Log::levelName(level)) + " " + msg);
        where.push_back(file ? std::string(file) + ":" + std::to_string(line) : std::string());
    }
    bool contains(const std::string& line) const {
        for (auto& g : got)
            if (g == line) return true;
        return false;
    }
    std::vector<std::string> got;
    std::vector<std::string> where;
};

}  // namespace qvtest
