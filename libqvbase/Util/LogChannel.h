#pragma once

#include "Util/Log.h"

#include <cstdint>
#include <list>
#include <string>

// Abstract log output. Constructing a channel registers it with Log and
// destroying it unregisters it; its level and categories live in the
// registry. Create and destroy channels while no other thread logs.
class LogChannel {
public:
    LogChannel(Log::level_t level, const std::list<uint8_t>& categories);
    virtual ~LogChannel();
    LogChannel(const LogChannel&) = delete;
    LogChannel& operator=(const LogChannel&) = delete;

    virtual void setLevel(Log::level_t level);
    // Writes one message; called by Log::log only, with its mutex held.
    virtual void log(Log::level_t level, const char* file, unsigned line, const std::string& msg) = 0;
};
