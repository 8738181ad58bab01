#pragma once

#include "Util/LogChannel.h"

#include <cstdint>
#include <list>
#include <string>

// The console for commands whose standard output is data (the dump): every
// log line, whatever its level, goes to standard error. Written by Log under
// its mutex; any thread.
class StderrLogChannel : public LogChannel {
public:
    StderrLogChannel(Log::level_t level, const std::list<uint8_t>& categories);

    void log(Log::level_t level, const char* file, unsigned line, const std::string& msg) override;
};
