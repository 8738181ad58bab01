#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Channels::TarTransports {

// Where the tar channel's archive and file list go: the transport hands out
// the descriptors tar writes to (backup) or reads from (restore), makes the
// destination (mkdir), deletes a stored archive (startDelete) and removes
// what a failed run left (errorCleanup). Results come through the callbacks;
// a transport that fails on its own later calls the error callback. Loop
// thread (workerLoop) only.
class TarTransport {
public:
    enum directions : int32_t { backup = 0, restore = 1 };
    using ErrorCb = std::function<void(const std::string&)>;
    using ResultCb = std::function<void(bool success, std::optional<bool> permanentError)>;

    virtual ~TarTransport() = default;
    TarTransport(const TarTransport&) = delete;
    TarTransport& operator=(const TarTransport&) = delete;

    // Overrides call these first, so that the callbacks are stored before any
    // work begins.
    virtual void start(ResultCb started, ResultCb finished) {
        startedCb = std::move(started);
        finishedCb = std::move(finished);
    }
    virtual void stop() = 0;
    virtual void mkdir(ResultCb cb) { startedCb = std::move(cb); }
    virtual void startDelete(ResultCb cb) { startedCb = std::move(cb); }
    virtual int getArchiveFd() = 0;
    virtual int getFilelistFd() = 0;
    virtual void errorCleanup() = 0;
    virtual std::optional<uint64_t> getArchiveSize() = 0;
    virtual const std::string& getError() { return error; }

protected:
    TarTransport(unsigned long jobId, std::string statusName, directions direction, ErrorCb errorCb)
        : jobId(jobId),
          statusName(std::move(statusName)),
          direction(direction),
          errorCb(std::move(errorCb)) {}

    unsigned long jobId;
    std::string statusName;
    directions direction;
    ErrorCb errorCb;
    ResultCb startedCb;
    ResultCb finishedCb;
    std::string error;
};

}  // namespace Channels::TarTransports
