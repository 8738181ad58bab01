#pragma once

#include "LogWatcher.h"
#include "Util/WatcherPtr.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sd_journal;
class EventLoop;
class EventWatcherIO;
class EventWatcherTimer;
class JournalLibrary;

// Reads the journal entries of one systemd unit and hands each MESSAGE on as
// one line. Only entries the unit wrote itself, or that the service manager
// (pid 1) wrote about it, are read: any local user can log an entry that
// merely names the unit. Of those only entries whose writer (journald's
// _UID) is root or postfix's account count: a command postfix runs for a
// user logs inside the unit too. The saved status is the cursor of the last
// entry; without one, a first start begins at the journal's position at
// that moment, so every entry written after it is read.
//
// Threads: loop thread only; destroy it there, before the loop.
class LogWatcherJournald : public LogWatcher {
public:
    // Throws std::runtime_error when the library, the journal, its filter or
    // its descriptor cannot be had.
    LogWatcherJournald(EventLoop& loop, const LPConfiguration::Logfile& block, const json& savedStatus);
    ~LogWatcherJournald() override;

    json saveStatus() override;
    void start() override;
    // True while entries already there wait for the next loop iteration.
    bool backlog() const { return _backlog; }

private:
    static constexpr size_t entryCost = 64;

    void seekToStatus(const json& saved);
    void readEntries();
    void processEvents();
    void updateJournalWatcherEvts();
    void addMatch(const std::string& match);
    // The unit's filter: its own entries, or pid 1's about it.
    void addMatches();
    // Whether the current entry was written by root or postfix's account.
    bool trustedWriter();
    // The current entry's field value (cut to a tag's bound), empty when it
    // has none.
    std::string field(const char* name);
    std::string syslogTag();

    std::string _unit;
    EventLoop& _loop;
    std::shared_ptr<const JournalLibrary> _lib;
    sd_journal* _journal = nullptr;
    int _fd = -1;
    int _events = 0;
    std::string _cursor;
    WatcherPtr<EventWatcherIO> _io;
    WatcherPtr<EventWatcherTimer> _timer;
    WatcherPtr<EventWatcherTimer> _continue;
    bool _backlog = false;
    // The account postfix's daemons run as.
    static constexpr const char* postfixAccount = "postfix";
    std::optional<uint32_t> _postfixUid;
    // Realtime of a first start that found no entry of the unit, else 0.
    uint64_t _startUsec = 0;
};
