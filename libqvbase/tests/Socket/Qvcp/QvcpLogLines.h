#pragma once

#include "Util/LogChannel.h"

#include <mutex>
#include <string>
#include <vector>

namespace qvcptest {

// Records every log line (level, source position and text) while it exists;
// any thread.
class LogLines : public LogChannel {
public:
    struct Line {
        Log::level_t level;
        std::string msg;
        // Copied: the caller's pointer need not outlive the call. Empty and 0
        // for a line without position.
        std::string file;
        unsigned line = 0;
    };

    explicit LogLines(Log::level_t level = Log::DEBUG, const std::list<uint8_t>& categories = {})
        : LogChannel(level, categories) {}

    void log(Log::level_t level, const char* file, unsigned line, const std::string& msg) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back({level, msg, file ? file : "", line});
    }
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    // Lines whose text contains needle.
    std::vector<Line> matching(const std::string& needle) const {
        std::vector<Line> out;
        for (auto& l : lines())
            if (l.msg.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    std::string all() const {
        std::string s;
        for (auto& l : lines()) s += l.msg + "\n";
        return s;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.clear();
    }

private:
    mutable std::mutex _mutex;
    std::vector<Line> _lines;
};

}  // namespace qvcptest
