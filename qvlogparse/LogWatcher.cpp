/*
 * Hands each line to every source of the watcher and does the periodic work on them. The sources
 * hold separate rules, totals and sessions, so a line may count in several of them. A tick turns
 * the counters of dropped or uncounted names into warnings, clears them, then writes the
 * statistics and discards stale sessions.
 */
#include "LogWatcher.h"

#include "Util/Log.h"

#include <algorithm>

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
        // The two pools have separate limits and counters, so each gets its own warnings.
        for (bool own : {true, false}) {
            Logparse::Pool& pool = own ? stats.own : stats.outside;
            const char* what = own ? "accounts of this host" : "names from outside";
            if (pool.dropped) {
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "%s holds %zu %s (%zu bytes) -> %llu names counted least dropped for new ones, "
                             "their counts kept in the total of dropped names",
                             Log::value(stats.path).c_str(), pool.names, what, pool.bytes,
                             (unsigned long long)pool.dropped);
                // Cleared once reported, so the next warning covers only what was dropped after
                // this one.
                pool.dropped = 0;
            }
            if (pool.notAdded) {
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                             "%s: %llu mails of %s longer than all the room for them not counted",
                             Log::value(stats.path).c_str(), (unsigned long long)pool.notAdded, what);
                pool.notAdded = 0;
            }
        }
        if (stats.own.crowdedOut) {
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "%s: %llu mails of local users' new sender names not counted: the host's mailboxes "
                         "and logins hold all the room",
                         Log::value(stats.path).c_str(), (unsigned long long)stats.own.crowdedOut);
            stats.own.crowdedOut = 0;
        }
        // One line however many shares: the one whose senders gave way most.
        if (!stats.droppedByUid.empty()) {
            auto most = std::max_element(stats.droppedByUid.begin(), stats.droppedByUid.end(),
                                         [](const auto& x, const auto& y) { return x.second < y.second; });
            // The share may be gone by now although its drops are still listed; the warning then
            // shows 0 names and 0 bytes held.
            auto share = stats.uids.find(most->first);
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "%s: %s's sender names gave way most: %llu dropped, %zu held (%zu bytes)",
                         Log::value(stats.path).c_str(), Logparse::shareName(stats, most->first).c_str(),
                         (unsigned long long)most->second,
                         share == stats.uids.end() ? size_t(0) : share->second.names,
                         share == stats.uids.end() ? size_t(0) : share->second.bytes);
            std::map<Logparse::ShareId, uint64_t> dropped;
            // Swapping empties the counters for the next tick and leaves a local copy to walk
            // through, which loginShareDone() cannot alter through stats. It runs after the
            // warning, as shareName() may still need the login.
            dropped.swap(stats.droppedByUid);
            // Logins whose shares emptied were kept for this line.
            for (const auto& entry : dropped) Logparse::loginShareDone(stats, entry.first);
        }
        // Done on every tick, whether or not there was something to warn about.
        Logparse::writeStatsFile(stats);
        Logparse::discardStaleSessions(*source);
    }
}
