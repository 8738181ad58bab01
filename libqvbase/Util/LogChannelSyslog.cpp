/*
 * Ties the process's system log connection to the life of a channel: the constructor connects,
 * log() formats and submits, and the destructor disconnects.
 */
#include "Util/LogChannelSyslog.h"

#include "Util/LogOutput.h"

#include <syslog.h>

LogChannelSyslog::LogChannelSyslog(const std::string& ident, Log::level_t level,
                                   const std::list<uint8_t>& categories)
    : LogChannel(level, categories), _ident(ident) {
    openlog(_ident.c_str(), LOG_PID | LOG_NDELAY, LOG_SYSLOG);
}

LogChannelSyslog::~LogChannelSyslog() {
    closelog();
}

std::string LogChannelSyslog::compose(Log::level_t level, const char* file, unsigned line,
                                      const std::string& msg) {
    std::string out;
    out.reserve(msg.size() + 40);
    LogOutput::appendPosition(out, file, line);
    LogOutput::appendLevelMessage(out, level, msg);
    out += '\n';
    return out;
}

// level goes to syslog() unconverted as the priority, so the Log::level_t values have to agree
// with the syslog severities. It carries no facility, so the one given to openlog() applies.
void LogChannelSyslog::log(Log::level_t level, const char* file, unsigned line, const std::string& msg) {
    // Passed as data: a '%' in a message must reach the log unchanged.
    syslog(level, "%s", compose(level, file, line, msg).c_str());
}
