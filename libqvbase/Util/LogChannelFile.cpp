/*
 * Appends each message as one line to a file that can be exchanged while the program runs. _mutex
 * serialises the writes in log(), and the descriptor is opened once in the constructor.
 */
#include "Util/LogChannelFile.h"

#include "Util/ConfigCheck.h"
#include "Util/LogOutput.h"

#include <unistd.h>
#include <cerrno>
#include <stdexcept>

LogChannelFile::LogChannelFile(const std::string& path, Log::level_t level,
                               const std::list<uint8_t>& categories)
    : LogChannel(level, categories), _path(path) {
    // The base class has already registered the channel at this point. When the constructor
    // throws, the base destructor still runs and removes the entry.
    _fd = LogOutput::openFile(_path, 0600);
    if (_fd < 0) throw std::runtime_error(LogOutput::openError(_path, errno));
}

LogChannelFile::~LogChannelFile() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_fd >= 0) close(_fd);
    _fd = -1;
    _reOpenCallbacks.clear();
}

void LogChannelFile::log(Log::level_t level, const char* file, unsigned line, const std::string& msg) {
    std::lock_guard<std::mutex> lock(_mutex);
    std::string out;
    out.reserve(msg.size() + 80);
    LogOutput::appendPrefix(out);
    LogOutput::appendPosition(out, file, line);
    LogOutput::appendLevelMessage(out, level, msg);
    out += '\n';
    // Logging must never raise: a line that cannot be written is dropped.
    LogOutput::writeAll(_fd, out.data(), out.size());
}

bool LogChannelFile::reOpen() {
    // _mutex is not taken here: a message logged through Log during this call can arrive in log()
    // on the same thread, which would then lock it twice.
    return LogOutput::reopenOnto(_fd, _path, "Closing log file for rotation",
                                 "Opened new log file after rotation", _reOpenCallbacks);
}

void LogChannelFile::reOpenCallback(std::function<void(int)> callback) {
    _reOpenCallbacks.push_back(std::move(callback));
}

std::unique_ptr<LogChannelFile> LogChannelFile::openConfigured(const std::string& key,
                                                               const std::string& path, Log::level_t level) {
    try {
        // The empty list admits all categories. Only std::runtime_error is turned into
        // ConfigError; other exceptions, such as running out of memory, pass through unchanged.
        return std::make_unique<LogChannelFile>(path, level, std::list<uint8_t>{});
    } catch (const std::runtime_error& e) {
        throw ConfigError(key, path, e.what());
    }
}
