#pragma once

#include "Util/LogChannel.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Writes log lines to a file opened for appending (mode 0600); each line goes
// out with one write, so processes sharing the descriptor never interleave
// within a line. The file can be re-opened for rotation under the same
// descriptor number.
class LogChannelFile : public LogChannel {
public:
    // Throws std::runtime_error when the file cannot be opened; the channel
    // is then not registered.
    LogChannelFile(const std::string& path, Log::level_t level, const std::list<uint8_t>& categories);
    // A daemon's configured log file (all categories): a file that cannot be
    // opened is the configuration's fault, so a start that is retried fails
    // the same way. Throws ConfigError naming key.
    static std::unique_ptr<LogChannelFile> openConfigured(const std::string& key, const std::string& path,
                                                          Log::level_t level);
    ~LogChannelFile() override;

    void log(Log::level_t level, const char* file, unsigned line, const std::string& msg) override;

    // Re-opens the kept path (for rotation) onto the same descriptor and calls
    // the re-open callbacks with it. On failure logs the error, keeps writing
    // to the old file and returns false. Must not be called from inside a
    // channel's log; any thread may call it otherwise.
    bool reOpen();
    // Adds a callback called with the descriptor after each successful
    // re-open. Register them at start-up, before any re-open can happen.
    void reOpenCallback(std::function<void(int)> callback);

private:
    int _fd = -1;
    std::mutex _mutex;
    std::string _path;
    std::vector<std::function<void(int)>> _reOpenCallbacks;
};
