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
        for (bool own : {true, false}) {
            Logparse::Pool& pool = own ? stats.own : stats.outside;
            const char* what = own ? "accounts of this host" : "names from outside";
            if (pool.dropped) {
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "%s holds %zu %s (%zu bytes) -> %llu names counted least dropped for new ones, "
                             "their counts kept in the total of dropped names",
                             Log::value(stats.path).c_str(), pool.names, what, pool.bytes,
                             (unsigned long long)pool.dropped);
                pool.dropped = 0;
            }
            if (pool.notAdded) {
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "%s: %llu mails of %s longer than all the room for them not counted",
                             Log::value(stats.path).c_str(), (unsigned long long)pool.notAdded, what);
                pool.notAdded = 0;
            }
        }
        Logparse::writeStatsFile(stats);
        Logparse::discardStaleSessions(*source);
    }
}
