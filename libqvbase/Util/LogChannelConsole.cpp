/*
 * Assembles a complete line in memory, with prefix, optional position, level and message, and
 * passes it to LogOutput in a single call. The severity picks the descriptor.
 */
#include "Util/LogChannelConsole.h"

#include "Util/LogOutput.h"

#include <unistd.h>
#include <cstdio>

LogChannelConsole::LogChannelConsole(Log::level_t level, const std::list<uint8_t>& categories)
    : LogChannel(level, categories) {}

void LogChannelConsole::log(Log::level_t level, const char* file, unsigned line, const std::string& msg) {
    const bool severe = level <= Log::ERR;
    const bool outTty = isatty(STDOUT_FILENO);
    const bool errTty = isatty(STDERR_FILENO);

    std::string out;
    out.reserve(msg.size() + 100);
    LogOutput::appendPrefix(out);
    if (file) {
        if (outTty) out += "\033[35m";
        LogOutput::appendPosition(out, file, line);
        if (outTty) out += "\033[0m";
    }
    if (errTty) {
        if (severe)
            out += "\033[31m";
        else if (level == Log::WARNING)
            out += "\033[33m";
    }
    LogOutput::appendLevelMessage(out, level, msg);
    // This condition covers both coloured cases above, ERR and more severe as well as WARNING. A
    // colour added for another level needs its reset here too, or it would run on into later
    // output.
    if (errTty && level <= Log::WARNING) out += "\033[0m";
    out += '\n';

    // Whatever the program already put into the C stream goes first.
    FILE* stream = severe ? stderr : stdout;
    fflush(stream);
    LogOutput::writeAll(severe ? STDERR_FILENO : STDOUT_FILENO, out.data(), out.size());
}
