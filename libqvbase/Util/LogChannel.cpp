/*
 * Keeps the registry entry in step with the object, whose address serves as the key.
 */
#include "Util/LogChannel.h"

LogChannel::LogChannel(Log::level_t level, const std::list<uint8_t>& categories) {
    Log::registerChannel(this, level, categories);
}

LogChannel::~LogChannel() {
    Log::unregisterChannel(this);
}

void LogChannel::setLevel(Log::level_t level) {
    Log::updateChannel(this, level);
}
