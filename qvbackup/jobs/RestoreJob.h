#pragma once

#include "jobs/Job.h"

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace Channels {
class Channel;
}
namespace Resources {
class Resource;
}

namespace Jobs {

// "backup.restore": the channel ("storage") restores the archive into the
// resource's ("target") base directory, then the resource processes what
// was restored. Ends with "backup.restore.status"; a failed restore never
// reports "permanentError".
class RestoreJob : public Job {
public:
    // Throws as BackupJob's constructor does (prepareRestore in place of
    // prepareBackup); no job is left then.
    RestoreJob(uint32_t taskId, const json& request);
    ~RestoreJob() override;

    // False after a std::exception (job finished, failure in detail, finish()
    // not called: the command handler answers).
    bool start() override;
    json getResult() override;

    // The channel's report.
    void restoreFinished(bool ok, std::optional<bool> channelPermanentError);

private:
    void restoredProcessed(bool ok, const std::list<std::string>& processedPaths);

    std::unique_ptr<Resources::Resource> resource;
    std::unique_ptr<Channels::Channel> channel;
    // The channel holds a reference to it while it runs.
    std::string basePath;
    std::optional<uint64_t> restoreSize;
    bool restoreReported = false;
};

}  // namespace Jobs
