#pragma once

#include "LPConfiguration.h"
#include "Logparse.h"
#include "Util/Json.h"

#include <memory>
#include <vector>

// The source of lines for one configured name (a file path or a journal
// unit). It owns the sources (rules, totals, sessions) of every block that
// names it and hands each line to all of them in configuration order.
//
// Threads: loop thread only, like the rest of the program. Destroyed by
// Logparse on the loop thread, before the loop.
class LogWatcher {
public:
    // Bytes of lines a watcher reads in one callback; the rest waits for the
    // next loop iteration, so that a backlog never holds up signals and ticks.
    static constexpr size_t readBudget = 64 * 1024;

    explicit LogWatcher(const LPConfiguration::Logfile& block);
    virtual ~LogWatcher();
    LogWatcher(const LogWatcher&) = delete;
    LogWatcher& operator=(const LogWatcher&) = delete;

    // Position to save in the status file; null while there is none.
    virtual json saveStatus() = 0;
    // Begins watching and reads what is due.
    virtual void start() = 0;

    // One line, without its line feed.
    void processLine(const char* data, size_t length);
    void addLogfile(const LPConfiguration::Logfile& block);
    // Writes each source's statistics and drops its stale sessions.
    void tick();

    const std::vector<std::unique_ptr<Logparse::Source>>& sources() const { return _sources; }

protected:
    std::vector<std::unique_ptr<Logparse::Source>> _sources;
};
