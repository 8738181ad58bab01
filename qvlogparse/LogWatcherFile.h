#pragma once

#include "LogWatcher.h"
#include "Util/WatcherPtr.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <string>

class EventLoop;
class EventWatcherStat;
class EventWatcherTimer;

// Follows one log file across rotations (rename and create, copy and
// truncate, delete and recreate) and hands on its complete lines. Its saved
// status is the inode and the position of the first byte not yet handed on.
//
// - A file renamed or deleted away stays open for the rotation grace period:
//   the logger writes to it until it reopens its log, and those lines are
//   read before any line of the new file.
// - A file rewritten in place is told from one that merely grew by the bytes
//   just before the read position, not by its size: a copy-and-truncate
//   rotation may refill it past that position before we look.
// - At most readBudget bytes are read per callback; the rest follows in the
//   next loop iteration, so a backlog never holds up signals and ticks.
// - Only regular files are read (a FIFO or a device would block or never end).
//
// Threads: loop thread only; destroy it there, before the loop (the watchers
// it owns are deleted with it).
class LogWatcherFile : public LogWatcher {
public:
    static constexpr size_t bufferSize = 4096;

    // rotationGrace: seconds a renamed or deleted file is still read.
    LogWatcherFile(EventLoop& loop, const LPConfiguration::Logfile& block, json savedStatus,
                   double rotationGrace = LPConfiguration::defaultRotationGrace);
    ~LogWatcherFile() override;

    json saveStatus() override;
    void start() override;

    // The stat watcher's callback; public so tests can replay changes.
    void onStatChange(const struct stat& current, const struct stat& previous);
    // True while bytes already read are waiting for the next loop iteration.
    bool backlog() const { return _backlog; }

private:
    static constexpr size_t tailSize = 64;
    using Clock = std::chrono::steady_clock;

    // One open file: the start of an unfinished line and the last bytes
    // read, which must still be there unless the file was rewritten.
    struct File {
        int fd = -1;
        uint64_t inode = UINT64_MAX;
        char buffer[bufferSize];
        size_t buffered = 0;
        bool discarding = false;
        char tail[tailSize];
        size_t tailLength = 0;
        Clock::time_point closeAfter;  // for a file being drained
    };
    enum class Read { END, MORE, FAILED };

    void openFile(bool useSavedStatus);
    void readLines(bool openIfClosed);
    void closeFile(File& file);
    void closeFile() { closeFile(_file); }
    // Reads up to readBudget bytes and hands on the complete lines.
    Read readSome(File& file);
    void loadTail(File& file, off_t pos);
    void rememberTail(File& file, const char* data, size_t length);
    // The bytes before the read position are gone or others: rewritten.
    bool rewritten(off_t size);
    void startDraining();
    // Reads the files rotated away, oldest first, and closes those whose
    // grace is over once read to their end. True while one has more to read.
    bool drainOld();
    void armGraceTimer();
    void readLater();

    std::string _path;  // the stat watcher refers to it: declared before it
    EventLoop& _loop;
    json _savedStatus;
    double _rotationGrace;
    File _file;
    std::list<File> _draining;
    bool _closeAtEnd = false;
    bool _openOnData = false;
    bool _backlog = false;
    // The non-regular file refused last, so that it is reported once.
    dev_t _refusedDev = 0;
    ino_t _refusedIno = 0;
    WatcherPtr<EventWatcherStat> _statWatcher;
    WatcherPtr<EventWatcherTimer> _graceTimer;
    WatcherPtr<EventWatcherTimer> _continue;
};
