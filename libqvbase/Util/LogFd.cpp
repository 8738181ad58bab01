/*
 * Owns the descriptor of one log file and leaves opening, error text and rotation to LogOutput.
 */
#include "Util/LogFd.h"

#include "Util/LogOutput.h"

#include <unistd.h>
#include <cerrno>
#include <stdexcept>

LogFd::LogFd(const std::string& path) : _path(path) {
    _fd = LogOutput::openFile(_path, 0644);
    if (_fd < 0) throw std::runtime_error(LogOutput::openError(_path, errno));
}

LogFd::~LogFd() {
    if (_fd >= 0) close(_fd);
    _fd = -1;
    _reOpenCallbacks.clear();
}

bool LogFd::reopen() {
    // _fd is passed by value: the file is exchanged underneath it, so writers that hold the number
    // need no update.
    return LogOutput::reopenOnto(_fd, _path, "Closing log file (" + _path + ") for rotation",
                                 "Opened new log file (" + _path + ") after rotation", _reOpenCallbacks);
}

void LogFd::reOpenCallback(std::function<void(int)> callback) {
    _reOpenCallbacks.push_back(std::move(callback));
}
