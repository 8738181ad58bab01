#pragma once

#include "Util/LogChannel.h"

#include <string>

// Sends log messages to the system log (facility LOG_SYSLOG, with the
// process id). The system log connection is process-wide: destroying any
// syslog channel closes it.
class LogChannelSyslog : public LogChannel {
public:
    LogChannelSyslog(const std::string& ident, Log::level_t level, const std::list<uint8_t>& categories);
    ~LogChannelSyslog() override;

    void log(Log::level_t level, const char* file, unsigned line, const std::string& msg) override;

protected:
    // The text handed to the system log for one message.
    static std::string compose(Log::level_t level, const char* file, unsigned line, const std::string& msg);

private:
    // The system log keeps a pointer to the ident's characters, so the
    // channel owns them.
    const std::string _ident;
};
