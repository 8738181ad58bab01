#pragma once

#include "Util/Json.h"

#include <algorithm>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace Channels {

// The storage side of a job. The job constructs the channel, calls one
// prepare operation from its own constructor (a throw refuses the request),
// later one start operation. A start that throws has started nothing and
// reports nothing; otherwise finishedCb(ok, permanentError) comes once, when
// the work has ended, with the reason in getError() after a failure.
// Destroying the channel stops what it still runs, and no report follows.
// Loop thread only.
class Channel {
public:
    using FinishedCb = std::function<void(bool ok, std::optional<bool> permanentError)>;

    virtual ~Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    virtual void prepareInit(const json& storage) = 0;
    virtual void startInit() = 0;
    virtual void prepareBackup(const json& storage) = 0;
    virtual void startBackup(const std::string& basePath, const std::list<std::string>& paths) = 0;
    virtual void prepareRestore(const json& storage) = 0;
    virtual void startRestore(const std::string& basePath, const std::list<std::string>& paths) = 0;
    virtual void prepareDelete(const json& storage) = 0;
    virtual void startDelete() = 0;
    virtual const std::string& getArchiveName() = 0;
    virtual const std::string& getError() { return error; }
    // What a successful backup left out, one file a line with the reason
    // (a file another account holds under a lease, or her sparse file),
    // sorted; empty when nothing.
    const std::string& getNotStored() const { return notStored; }
    virtual std::optional<unsigned long> getArchiveSize() = 0;
    virtual std::optional<unsigned long> getDataSize() = 0;

protected:
    Channel(unsigned long jobId, std::string statusName, FinishedCb finishedCb)
        : jobId(jobId), statusName(std::move(statusName)), finishedCb(std::move(finishedCb)) {}

    // Adds lines to notStored; all its lines stay sorted.
    void addNotStored(std::vector<std::string> lines) {
        for (size_t at = 0, end; !notStored.empty() && at <= notStored.size(); at = end + 1) {
            end = std::min(notStored.find('\n', at), notStored.size());
            lines.push_back(notStored.substr(at, end - at));
        }
        std::sort(lines.begin(), lines.end());
        notStored.clear();
        for (const std::string& line : lines) notStored += (notStored.empty() ? "" : "\n") + line;
    }

    unsigned long jobId;
    std::string statusName;
    FinishedCb finishedCb;
    std::string error;
    std::string notStored;
};

}  // namespace Channels
