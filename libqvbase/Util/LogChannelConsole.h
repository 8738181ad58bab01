#pragma once

#include "Util/LogChannel.h"

// Writes log lines to standard error (levels EMERG to ERR) or standard output
// (WARNING to DEBUG), coloured when the descriptors are terminals. Each line
// is written with one write after the C stream has been flushed.
class LogChannelConsole : public LogChannel {
public:
    LogChannelConsole(Log::level_t level, const std::list<uint8_t>& categories);

    void log(Log::level_t level, const char* file, unsigned line, const std::string& msg) override;
};
