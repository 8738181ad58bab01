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
        if (stats.notAdded) {
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "%s holds %zu accounts -> %llu mails of new names not counted",
                         Log::value(stats.path).c_str(), stats.accounts.size(),
                         (unsigned long long)stats.notAdded);
            stats.notAdded = 0;
        }
        Logparse::writeStatsFile(stats);
        Logparse::discardStaleSessions(*source);
    }
}
