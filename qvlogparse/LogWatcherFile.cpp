#include "LogWatcherFile.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherStat.h"
#include "Util/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#define LP_LOG(level, ...) QV_LOG_NOPOS(level, Log::Category::Default, __VA_ARGS__)

LogWatcherFile::LogWatcherFile(EventLoop& loop, const LPConfiguration::Logfile& block, json savedStatus)
    : LogWatcher(block), _path(block.name), _loop(loop), _savedStatus(std::move(savedStatus)) {}

LogWatcherFile::~LogWatcherFile() {
    _statWatcher.reset();
    if (_fd >= 0) close(_fd);
}

void LogWatcherFile::start() {
    if (!_statWatcher)
        _statWatcher.reset(_loop.watchStat(
            _path,
            [this](int, struct stat current, struct stat previous) { onStatChange(current, previous); }, 0));
    if (access(_path.c_str(), F_OK) == 0) {
        openFile(true);
        readLines(true);
    }
}

void LogWatcherFile::openFile(bool useSavedStatus) {
    LP_LOG(Log::DEBUG, "Opening Logfile!");
    _closeAtEnd = _openOnData = _discarding = false;
    _buffered = 0;
    if (_fd >= 0) closeFile();

    errno = 0;
    _fd = open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0) {
        LP_LOG(Log::ERR, "Failed to open logfile '%s': %s", _path.c_str(), strerror(errno));
        closeFile();
        return;
    }
    int flags = fcntl(_fd, F_GETFL);
    if (flags < 0 || fcntl(_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        LP_LOG(Log::ERR, "Failed to make logfile nonbocking '%s': %s", _path.c_str(), strerror(errno));
        closeFile();
        return;
    }
    struct stat st;
    if (fstat(_fd, &st) != 0) {
        LP_LOG(Log::ERR, "Failed to stat logfile '%s': %s", _path.c_str(), strerror(errno));
        closeFile();
        return;
    }
    _inode = st.st_ino;

    json saved = std::move(_savedStatus);
    _savedStatus = nullptr;
    if (saved.is_object() && saved.contains("inode") && saved["inode"].is_number_unsigned() &&
        saved.contains("readpos") && saved["readpos"].is_number_integer()) {
        if (saved["inode"].get<uint64_t>() != _inode) return;  // rotated while we were stopped
        int64_t pos = saved["readpos"].get<int64_t>();
        if (pos > st.st_size) {
            LP_LOG(Log::DEBUG,
                   "Logfile '%s' was truncated (readpos %ld > size %ld) -> reading from beginning",
                   _path.c_str(), long(pos), long(st.st_size));
            pos = 0;
        }
        if (pos < 0) pos = 0;
        LP_LOG(Log::DEBUG, "Seeking to old readpos: %ld", long(pos));
        if (lseek(_fd, pos, SEEK_SET) < 0) {
            LP_LOG(Log::ERR, "Failed to seek to requested logfile position in logfile '%s': %s",
                   _path.c_str(), strerror(errno));
            closeFile();
        }
        return;
    }
    if (useSavedStatus && lseek(_fd, 0, SEEK_END) < 0) {
        LP_LOG(Log::ERR, "Failed to seek to end of logfile in logfile '%s': %s", _path.c_str(),
               strerror(errno));
        closeFile();
    }
}

void LogWatcherFile::closeFile() {
    LP_LOG(Log::DEBUG, "closing Logfile!");
    if (_fd >= 0) close(_fd);
    _fd = -1;
    _inode = UINT64_MAX;
}

void LogWatcherFile::readLines(bool openIfClosed) {
    if (_fd < 0) {
        if (!_openOnData && !openIfClosed) return;
        openFile(false);
        if (_fd < 0) return;
    }
    for (;;) {
        ssize_t n = read(_fd, _buffer + _buffered, bufferSize - _buffered);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            _buffered = 0;
            LP_LOG(Log::ERR, "Error while reading from logfile '%s': %s", _path.c_str(), strerror(errno));
            closeFile();
            return;
        }
        if (n == 0) {
            if (_closeAtEnd) {
                _buffered = 0;
                closeFile();
            }
            return;
        }
        size_t start = _buffered;
        _buffered += size_t(n);
        size_t begin = 0;
        if (_discarding) {
            auto* lf = static_cast<char*>(memchr(_buffer + start, '\n', _buffered - start));
            if (!lf) {
                _buffered = 0;
                continue;
            }
            begin = size_t(lf - _buffer) + 1;
            _discarding = false;
        }
        // Complete lines go out straight from the buffer.
        for (;;) {
            auto* lf = static_cast<char*>(memchr(_buffer + begin, '\n', _buffered - begin));
            if (!lf) break;
            size_t end = size_t(lf - _buffer);
            processLine(_buffer + begin, end - begin);
            begin = end + 1;
        }
        _buffered -= begin;
        if (begin && _buffered) memmove(_buffer, _buffer + begin, _buffered);
        if (_buffered >= bufferSize) {
            LP_LOG(Log::WARNING, "Ignoring line exceeding %d bytes in logfile '%s'", int(bufferSize),
                   _path.c_str());
            _buffered = 0;
            _discarding = true;
        }
    }
}

void LogWatcherFile::onStatChange(const struct stat& current, const struct stat& previous) {
    bool exists = current.st_nlink != 0;
    bool existed = previous.st_nlink != 0;
    if (_fd < 0) {
        if (existed && !exists) {
            _closeAtEnd = true;
            readLines(false);
        } else if (!existed && exists) {
            _openOnData = true;
            if (current.st_size == 0) return;
            // Opens at 0, or at the saved position if it names this inode.
            readLines(true);
        } else if (current.st_size != previous.st_size) {
            readLines(exists);
        }
        return;
    }

    if (exists && uint64_t(current.st_ino) != _inode) {
        LP_LOG(Log::DEBUG, "Logfile '%s' was replaced (inode %lu -> %lu)", _path.c_str(),
               (unsigned long)_inode, (unsigned long)current.st_ino);
        _closeAtEnd = true;
        readLines(false);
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
        _closeAtEnd = true;
        readLines(false);
        return;
    }
    if (current.st_size == previous.st_size) return;
    off_t pos = lseek(_fd, 0, SEEK_CUR);
    if (pos >= 0 && pos > current.st_size) {
        LP_LOG(Log::DEBUG, "Logfile '%s' was truncated (readpos %ld > size %ld) -> reading from beginning",
               _path.c_str(), long(pos), long(current.st_size));
        _buffered = 0;
        _discarding = false;
        if (lseek(_fd, 0, SEEK_SET) < 0) {
            LP_LOG(Log::ERR, "Failed to seek to beginning of logfile '%s': %s", _path.c_str(),
                   strerror(errno));
            closeFile();
        }
    }
    readLines(exists);
}

json LogWatcherFile::saveStatus() {
    if (_fd < 0) return nullptr;
    off_t pos = lseek(_fd, 0, SEEK_CUR);
    if (pos < 0) {
        LP_LOG(Log::ERR, "Failed to get read position of logfile '%s': %s", _path.c_str(), strerror(errno));
        return nullptr;
    }
    return json{{"inode", _inode}, {"readpos", int64_t(pos) - int64_t(_buffered)}};
}
