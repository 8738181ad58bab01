#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

namespace Resources {

// The data side of a backup or restore job: where the channel works
// (getBasePath) and which paths it handles. process() reports once through
// its callback, inside the call or later from the loop; ok false comes with
// the reason in getError(). cleanup() removes what the resource made for the
// job. Loop thread (workerLoop) only.
class Resource {
public:
    enum directions : uint8_t { backup = 0, restore = 1 };
    using ProcessCb = std::function<void(bool ok, const std::list<std::string>& paths)>;

    virtual ~Resource() = default;
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;

    virtual const std::string& getBasePath() = 0;
    virtual void process(ProcessCb cb) = 0;
    virtual void cleanup() = 0;
    virtual const std::list<std::string>& getPaths() = 0;
    const std::string& getError() const { return error; }

protected:
    Resource(unsigned long jobId, std::string statusName, directions direction)
        : jobId(jobId), statusName(std::move(statusName)), direction(direction) {}

    unsigned long jobId;
    std::string statusName;
    directions direction;
    ProcessCb processCb;
    std::string error;
};

}  // namespace Resources
