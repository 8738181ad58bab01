#include "LogWatcher.h"

#include "Util/Log.h"

LogWatcher::LogWatcher(const LPConfiguration::Logfile& block) {
    addLogfile(block);
}

LogWatcher::~LogWatcher() = default;

void LogWatcher::processLine(const char* data, size_t length) {
    for (auto& source : _sources) Logparse::applyRules(*source, data, length);
}

void LogWatcher::addLogfile(const LPConfiguration::Logfile& block) {
    _sources.push_back(std::make_unique<Logparse::Source>(block));
}

void LogWatcher::tick() {
    for (auto& source : _sources) {
        Logparse::Statistics& stats = source->statistics;
        if (stats.own.notAdded) {
            QV_LOG_NOPOS(
                Log::WARNING, Log::Category::Default,
                "%s holds %zu accounts of this host (%zu bytes) -> %llu mails of new names not counted",
                Log::value(stats.path).c_str(), stats.own.names, stats.own.bytes,
                (unsigned long long)stats.own.notAdded);
            stats.own.notAdded = 0;
        }
        if (stats.outside.notAdded) {
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "%s holds %zu names from outside (%zu bytes) -> %llu mails of new outside names not "
                         "counted",
                         Log::value(stats.path).c_str(), stats.outside.names, stats.outside.bytes,
                         (unsigned long long)stats.outside.notAdded);
            stats.outside.notAdded = 0;
        }
        Logparse::writeStatsFile(stats);
        Logparse::discardStaleSessions(*source);
    }
}
