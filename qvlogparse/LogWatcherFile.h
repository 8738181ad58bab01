#pragma once

#include "LogWatcher.h"
#include "Util/WatcherPtr.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

class EventLoop;
class EventWatcherStat;

// Follows one log file across rotations (rename and create, copy and
// truncate, delete and recreate) and hands on its complete lines. Its saved
// status is the inode and the position of the first byte not yet handed on.
//
// Threads: loop thread only; destroy it there, before the loop (the stat
// watcher it owns is deleted with it).
class LogWatcherFile : public LogWatcher {
public:
    static constexpr size_t bufferSize = 4096;

    LogWatcherFile(EventLoop& loop, const LPConfiguration::Logfile& block, json savedStatus);
    ~LogWatcherFile() override;

    json saveStatus() override;
    void start() override;

    // The stat watcher's callback; public so tests can replay changes.
    void onStatChange(const struct stat& current, const struct stat& previous);

private:
    void openFile(bool useSavedStatus);
    void readLines(bool openIfClosed);
    void closeFile();

    std::string _path;  // the stat watcher refers to it: declared before it
    EventLoop& _loop;
    json _savedStatus;
    int _fd = -1;
    uint64_t _inode = UINT64_MAX;
    char _buffer[bufferSize];
    size_t _buffered = 0;
    bool _closeAtEnd = false;
    bool _openOnData = false;
    bool _discarding = false;
    WatcherPtr<EventWatcherStat> _statWatcher;
};
