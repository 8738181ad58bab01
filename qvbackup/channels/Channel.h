#pragma once

#include "Util/Json.h"

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class EventLoop;
class RestorePlacing;
class RestoreStaging;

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

    // The end of a staged root restore (placeRestoredOffLoop): the move runs
    // off the loop thread, then(placed, why) follows on the loop thread,
    // guarded as the job's other callbacks (what it throws goes to failed).
    // The channel keeps the result and destroys it on the loop thread.
    std::unique_ptr<RestorePlacing> placeOffLoop(EventLoop& loop, std::unique_ptr<RestoreStaging>& staging,
                                                 std::function<void(const std::string&)> failed,
                                                 std::function<void(bool, const std::string&)> then) const;
    // placeOffLoop for a channel that reports once, through finish, and sets
    // reported then: finish(true, nullopt) after the move; after a failed
    // move or a throw, a failure that is not permanent with its reason in
    // error (a failed move's reason only while nothing was reported).
    std::unique_ptr<RestorePlacing> placeOffLoop(EventLoop& loop, std::unique_ptr<RestoreStaging>& staging,
                                                 const bool& reported, FinishedCb finish);
    // A failed restore's staged tree is emptied off the loop thread (it may
    // hold millions of entries) by a RestorePlacing kept in placing, and
    // only then report() follows on the loop thread, guarded as the job's
    // other callbacks: a worker that dies meanwhile leaves the job in its
    // record, for the next worker to report. Destroying placing leaves the
    // rest of the removal to its thread, and report() is not called. False
    // when there is nothing to wait for (no staging, or no thread could be
    // started and the tree went on the loop thread): the caller reports.
    bool removeOffLoop(EventLoop& loop, std::unique_ptr<RestoreStaging>& staging,
                       std::unique_ptr<RestorePlacing>& placing, std::function<void()> report) const;

    unsigned long jobId;
    std::string statusName;
    FinishedCb finishedCb;
    std::string error;
    std::string notStored;
};

}  // namespace Channels
