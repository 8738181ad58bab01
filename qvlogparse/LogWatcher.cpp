#include "LogWatcher.h"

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
        Logparse::writeStatsFile(source->statistics);
        Logparse::discardStaleSessions(*source);
    }
}
