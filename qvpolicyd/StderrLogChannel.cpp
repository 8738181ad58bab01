/*
 * Puts each log line together in one string, then hands it to the descriptor directly, past stdio.
 */
#include "StderrLogChannel.h"

#include "Util/LogOutput.h"

#include <unistd.h>

#include <cstdio>

StderrLogChannel::StderrLogChannel(Log::level_t level, const std::list<uint8_t>& categories)
    : LogChannel(level, categories) {}

void StderrLogChannel::log(Log::level_t level, const char* file, unsigned line, const std::string& msg) {
    std::string out;
    out.reserve(msg.size() + 100);
    LogOutput::appendPrefix(out);
    LogOutput::appendPosition(out, file, line);
    LogOutput::appendLevelMessage(out, level, msg);
    out += '\n';
    // Text still buffered in stdio would otherwise come out after this line.
    fflush(stderr);
    LogOutput::writeAll(STDERR_FILENO, out.data(), out.size());
}
