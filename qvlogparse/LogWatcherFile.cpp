/*
 * Follows a log file by its path and passes its complete lines to processLine(). onStatChange()
 * works out whether the file grew, was replaced, removed or rewritten, and readLines() does the
 * reading: first the replaced files still in their grace period, then the current one. Reading
 * goes in portions, with a zero-delay timer to carry on, so the event loop gets its turn in
 * between. Each File has its own buffer, which keeps an unfinished line until the rest of it
 * arrives.
 */
#include "LogWatcherFile.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherStat.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

LogWatcherFile::LogWatcherFile(EventLoop& loop, const LPConfiguration::Logfile& block, json savedStatus,
                               double rotationGrace)
    : LogWatcher(block),
      _path(block.name),
      _loop(loop),
      _savedStatus(std::move(savedStatus)),
      _rotationGrace(rotationGrace) {}

LogWatcherFile::~LogWatcherFile() {
    // The timers and the stat watcher go first, since their callbacks use this object.
    _continue.reset();
    _graceTimer.reset();
    _statWatcher.reset();
    if (_file.fd >= 0) close(_file.fd);
    for (auto& old : _draining)
        if (old.fd >= 0) close(old.fd);
}

void LogWatcherFile::start() {
    if (!_statWatcher)
        _statWatcher.reset(_loop.watchStat(
            _path,
            [this](int, struct stat current, struct stat previous) { onStatChange(current, previous); }, 0));
    // The stat watcher is already in place, so a file missing now is picked up by onStatChange()
    // when it appears.
    if (access(_path.c_str(), F_OK) == 0) {
        openFile(true);
        readLines(true);
    }
}

// The saved status is consulted whatever the parameter says. useSavedStatus decides only where to
// begin without one: at the end if true, so that old lines are not counted, or at offset 0 if
// false.
void LogWatcherFile::openFile(bool useSavedStatus) {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Opening Logfile!");
    _closeAtEnd = _openOnData = false;
    if (_file.fd >= 0) closeFile();
    // closeFile() leaves these as they were, and nothing of an earlier file may be joined to the
    // new one's first line or compared with its bytes.
    _file.buffered = 0;
    _file.discarding = false;
    _file.tailLength = 0;

    errno = 0;
    // Non-blocking from the start: opening a FIFO for reading would wait for
    // a writer, with the whole daemon.
    _file.fd = open(_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (_file.fd < 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to open logfile '%s': %s", _path.c_str(),
                     strerror(errno));
        closeFile();
        return;
    }
    struct stat st;
    if (fstat(_file.fd, &st) != 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to stat logfile '%s': %s", _path.c_str(),
                     strerror(errno));
        closeFile();
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        // Retried at every change of the path; reported once per file.
        if (st.st_dev != _refusedDev || st.st_ino != _refusedIno)
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Refusing logfile '%s': not a regular file",
                         _path.c_str());
        _refusedDev = st.st_dev;
        _refusedIno = st.st_ino;
        closeFile();
        return;
    }
    _refusedDev = 0;
    _refusedIno = 0;
    _file.inode = st.st_ino;

    // Used up by the first open that gets this far. An open that failed or was refused above
    // leaves it for the next attempt.
    json saved = std::move(_savedStatus);
    _savedStatus = nullptr;
    if (saved.is_object() && saved.contains("inode") && saved["inode"].is_number_unsigned() &&
        saved.contains("readpos") && saved["readpos"].is_number_integer()) {
        // The new descriptor stands at 0, so a file with another inode is read from its first
        // line.
        if (saved["inode"].get<uint64_t>() != _file.inode) return;  // rotated while we were stopped
        int64_t pos = saved["readpos"].get<int64_t>();
        if (pos > st.st_size) {
            QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                         "Logfile '%s' was truncated (readpos %ld > size %ld) -> reading from beginning",
                         _path.c_str(), long(pos), long(st.st_size));
            pos = 0;
        }
        if (pos < 0) pos = 0;
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Seeking to old readpos: %ld", long(pos));
        if (lseek(_file.fd, pos, SEEK_SET) < 0) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "Failed to seek to requested logfile position in logfile '%s': %s", _path.c_str(),
                         strerror(errno));
            closeFile();
            return;
        }
        // Gives rewritten() the bytes before the position to compare, though they were read in an
        // earlier run.
        loadTail(_file, pos);
        return;
    }
    if (useSavedStatus) {
        off_t end = lseek(_file.fd, 0, SEEK_END);
        if (end < 0) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "Failed to seek to end of logfile in logfile '%s': %s", _path.c_str(),
                         strerror(errno));
            closeFile();
            return;
        }
        loadTail(_file, end);
    }
}

void LogWatcherFile::closeFile(File& file) {
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "closing Logfile!");
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    file.inode = UINT64_MAX;
}

// Uses pread(), so the read position stays where it is. A short or failed read leaves the tail
// empty, and rewritten() then has the size alone to go by.
void LogWatcherFile::loadTail(File& file, off_t pos) {
    size_t length = size_t(std::min<off_t>(pos, off_t(tailSize)));
    file.tailLength = 0;
    if (length && pread(file.fd, file.tail, length, pos - off_t(length)) == ssize_t(length))
        file.tailLength = length;
}

// Keeps the last tailSize bytes read, across calls. Were tailSize 8, a tail of "abcdef" followed
// by "XYZ" would keep 5 old bytes and become "bcdefXYZ".
void LogWatcherFile::rememberTail(File& file, const char* data, size_t length) {
    if (length >= tailSize) {
        memcpy(file.tail, data + length - tailSize, tailSize);
        file.tailLength = tailSize;
        return;
    }
    size_t keep = std::min(file.tailLength, tailSize - length);
    memmove(file.tail, file.tail + file.tailLength - keep, keep);
    memcpy(file.tail + keep, data, length);
    file.tailLength = keep + length;
}

// Returns MORE when the budget is used up, END at the present end of the file, and FAILED after an
// error, with the file closed. The last read may go past the budget by less than bufferSize.
LogWatcherFile::Read LogWatcherFile::readSome(File& file) {
    for (size_t done = 0; done < readBudget;) {
        // There is always room left, because a full buffer is emptied at the end of the loop. A
        // read of 0 bytes would look like the end of the file.
        ssize_t n = read(file.fd, file.buffer + file.buffered, bufferSize - file.buffered);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            file.buffered = 0;
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Error while reading from logfile '%s': %s",
                         _path.c_str(), strerror(error));
            closeFile(file);
            return Read::FAILED;
        }
        if (n == 0) return Read::END;
        done += size_t(n);
        // Has to happen before the memmove() below shifts the buffer.
        rememberTail(file, file.buffer + file.buffered, size_t(n));
        size_t start = file.buffered;
        file.buffered += size_t(n);
        size_t begin = 0;
        // The rest of an overlong line is thrown away up to and including its line feed; normal
        // reading resumes right behind it.
        if (file.discarding) {
            auto* lf = static_cast<char*>(memchr(file.buffer + start, '\n', file.buffered - start));
            if (!lf) {
                file.buffered = 0;
                continue;
            }
            begin = size_t(lf - file.buffer) + 1;
            file.discarding = false;
        }
        // Complete lines go out straight from the buffer.
        for (;;) {
            auto* lf = static_cast<char*>(memchr(file.buffer + begin, '\n', file.buffered - begin));
            if (!lf) break;
            size_t end = size_t(lf - file.buffer);
            processLine(file.buffer + begin, end - begin);
            begin = end + 1;
        }
        // Moves the unfinished line to the front for the next read to extend. From "a\nbc\nde" the
        // lines "a" and "bc" went out, begin is 5, and the 2 bytes "de" stay.
        file.buffered -= begin;
        if (begin && file.buffered) memmove(file.buffer, file.buffer + begin, file.buffered);
        // A full buffer without a line feed can never complete its line, so the longest line
        // passed on has bufferSize - 1 bytes. The warning comes once per line, as the discarding
        // branch does not get here.
        if (file.buffered >= bufferSize) {
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "Ignoring line exceeding %d bytes in logfile '%s'", int(bufferSize), _path.c_str());
            file.buffered = 0;
            file.discarding = true;
        }
    }
    return Read::MORE;
}

void LogWatcherFile::readLater() {
    _backlog = true;
    if (_continue) {
        _continue->set(0);
        return;
    }
    _continue.reset(_loop.watchTimer(
        0,
        [this](int) {
            // Cleared before reading, because readLines() may call readLater() and set it again.
            _backlog = false;
            readLines(false);
        },
        false, true));
}

void LogWatcherFile::readLines(bool openIfClosed) {
    // What the logger wrote to a rotated file came before the new file's lines.
    if (drainOld()) {
        readLater();
        return;
    }
    if (_file.fd < 0) {
        // A closed file is opened only on the caller's request or when onStatChange() noted that a
        // new one appeared.
        if (!_openOnData && !openIfClosed) return;
        openFile(false);
        if (_file.fd < 0) return;
    }
    switch (readSome(_file)) {
        case Read::MORE:
            readLater();
            break;
        case Read::END:
            if (_closeAtEnd) {
                _file.buffered = 0;
                closeFile();
            }
            break;
        case Read::FAILED:
            break;
    }
}

// Hands the descriptor over together with the unfinished line and the tail, so reading goes on
// exactly where it stopped. Resetting _file leaves a single owner to close the descriptor.
void LogWatcherFile::startDraining() {
    _file.closeAfter = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(_rotationGrace));
    _draining.push_back(_file);
    _file = File{};
}

// Returns true if an old file has more to read at once; the caller then leaves the current file
// alone. Files at their end stay listed until their deadline, in case the logger still writes to
// them.
bool LogWatcherFile::drainOld() {
    for (auto it = _draining.begin(); it != _draining.end();) {
        Read r = readSome(*it);
        if (r == Read::MORE) return true;
        if (r == Read::END && Clock::now() < it->closeAfter) {
            ++it;
            continue;
        }
        // Read to its end after its grace (or failed): an unfinished last
        // line is dropped with it.
        if (it->fd >= 0) closeFile(*it);
        it = _draining.erase(it);
    }
    armGraceTimer();
    return false;
}

// Set to the earliest deadline, so that an old file is read a last time and closed even if the
// path shows no further change.
void LogWatcherFile::armGraceTimer() {
    if (_draining.empty()) {
        if (_graceTimer) _graceTimer->stop();
        return;
    }
    auto first = _draining.front().closeAfter;
    for (const auto& old : _draining) first = std::min(first, old.closeAfter);
    // A deadline already passed, say by 0.2 seconds, gives 0.001 instead of a negative delay.
    double left = std::max(0.001, std::chrono::duration<double>(first - Clock::now()).count());
    if (_graceTimer)
        _graceTimer->set(left);
    else
        _graceTimer.reset(_loop.watchTimer(
            left, [this](int) { readLines(false); }, false, true));
}

// Two tests: a position beyond the size, or changed bytes just before the position. At position
// 5000, a file cut to 0 and refilled to 7000 passes the first, but the second finds other bytes
// there. A failed read counts as unchanged, a short one as changed.
bool LogWatcherFile::rewritten(off_t size) {
    off_t pos = lseek(_file.fd, 0, SEEK_CUR);
    if (pos < 0) return false;
    if (pos > size) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                     "Logfile '%s' was truncated (readpos %ld > size %ld) -> reading from beginning",
                     _path.c_str(), long(pos), long(size));
        return true;
    }
    if (_file.tailLength == 0) return false;
    char now[tailSize];
    ssize_t n = pread(_file.fd, now, _file.tailLength, pos - off_t(_file.tailLength));
    if (n < 0 || (n == ssize_t(_file.tailLength) && memcmp(now, _file.tail, size_t(n)) == 0)) return false;
    QV_LOG_NOPOS(
        Log::DEBUG, Log::Category::Default,
        "Logfile '%s' was truncated and refilled (the bytes before readpos %ld changed) -> reading from "
        "beginning",
        _path.c_str(), long(pos));
    return true;
}

void LogWatcherFile::onStatChange(const struct stat& current, const struct stat& previous) {
    // A link count of 0 stands for a path that does not exist.
    bool exists = current.st_nlink != 0;
    bool existed = previous.st_nlink != 0;
    if (_file.fd < 0) {
        if (existed && !exists) {
            _closeAtEnd = true;
            readLines(false);
        } else if (!existed && exists) {
            _openOnData = true;
            // An empty new file stays closed; _openOnData has it opened once its size changes.
            if (current.st_size == 0) return;
            // Opens at 0, or at the saved position if it names this inode.
            readLines(true);
        } else if (current.st_size != previous.st_size) {
            readLines(exists);
        } else if (!_draining.empty()) {
            readLines(false);
        }
        return;
    }

    if (exists && uint64_t(current.st_ino) != _file.inode) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Logfile '%s' was replaced (inode %lu -> %lu)",
                     _path.c_str(), (unsigned long)_file.inode, (unsigned long)current.st_ino);
        // The old file is read on for the grace period, before the new one.
        startDraining();
        // readLines() may return before it opens the new file if the old one has a backlog. The
        // timer then calls readLines(false), which opens it only because of this flag.
        _openOnData = true;
        readLines(true);
        return;
    }
    if (exists && !existed) {
        _openOnData = true;
        if (current.st_size == 0) return;
        readLines(true);
        return;
    }
    if (!exists && existed) {
        startDraining();
        readLines(false);
        return;
    }
    // Not by size alone: a copy-and-truncate rotation may have refilled the
    // file to or past the old position before this change was seen.
    if (exists && rewritten(current.st_size)) {
        // The unfinished line and the tail belong to the old contents and must not be mixed with
        // the new.
        _file.buffered = 0;
        _file.discarding = false;
        _file.tailLength = 0;
        if (lseek(_file.fd, 0, SEEK_SET) < 0) {
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to seek to beginning of logfile '%s': %s",
                         _path.c_str(), strerror(errno));
            closeFile();
        }
    }
    // Plain growth ends up here too; a change without new data just reads to the end again.
    readLines(exists);
}

json LogWatcherFile::saveStatus() {
    if (_file.fd < 0) return nullptr;
    off_t pos = lseek(_file.fd, 0, SEEK_CUR);
    if (pos < 0) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to get read position of logfile '%s': %s",
                     _path.c_str(), strerror(errno));
        return nullptr;
    }
    // The unfinished line is not counted as read: at offset 1000 with 40 bytes buffered, 960 is
    // saved, and the next start reads that line whole.
    return json{{"inode", _file.inode}, {"readpos", int64_t(pos) - int64_t(_file.buffered)}};
}
