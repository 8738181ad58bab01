#pragma once

#include "jobs/Job.h"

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

// "backup.backup": the resource ("target") makes its data ready, then the
// channel ("storage") archives the paths it names. Ends with
// "backup.backup.status" carrying "name" and, after success, the sizes the
// channel knows.
class BackupJob : public Job {
public:
    // Throws for a bad request ("Invalid JSON missing: ...", "Unsupported
    // target.type received!", "Unsupported storage.type received!", the JSON
    // library's type error 303) and whatever the resource, the channel or its
    // prepareBackup throw; no job is left then. In debug mode the request is
    // logged with its secrets masked.
    BackupJob(uint32_t taskId, const json& request);
    ~BackupJob() override;

    // False after a std::exception (job finished, failure in detail, finish()
    // not called: the command handler answers).
    bool start() override;
    json getResult() override;

private:
    void sourceProcessed(bool ok, const std::list<std::string>& processedPaths);
    void backupFinished(bool ok, std::optional<bool> channelPermanentError);

    std::unique_ptr<Resources::Resource> resource;
    std::unique_ptr<Channels::Channel> channel;
    // The channel holds references to these two while it runs.
    std::string basePath;
    std::list<std::string> paths;
    bool sourceReported = false;
};

// The request as the debug log shows it: "storage"/"auth" and
// "storage"/"password" and each "password" below "target"/"databases"
// replaced by "~~REDACTED~~" (added when absent); an entry of "databases"
// that is no object becomes "~~REDACTED~~" itself. Never throws a type error.
json maskedRequest(const json& request);

}  // namespace Jobs
