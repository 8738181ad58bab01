/*
 * Holds the steps the job kinds share: turning the request's type names into channel and resource
 * objects, cleaning up at a job's end, and reading strings from the request. The two factories
 * hand ownership to the caller and throw for a name they do not know, so a job never gets a null
 * pointer from them.
 */
#include "jobs/JobParts.h"

#include "Util/Log.h"
#include "channels/Borg.h"
#include "channels/Restic.h"
#include "channels/Tar.h"
#include "resources/Files.h"
#include "resources/MySQLDump.h"

#include <stdexcept>

namespace Jobs {

std::unique_ptr<Channels::Channel> makeChannel(const std::string& type, const std::string& cacheBaseDir,
                                               uint32_t taskId, const std::string& statusName,
                                               Channels::Channel::FinishedCb finishedCb) {
    // The match is exact: "borg" is taken, "Borg" falls through to the throw at the end.
    if (type == "borg")
        return std::make_unique<Channels::Borg>(cacheBaseDir, taskId, statusName, std::move(finishedCb));
    if (type == "restic")
        return std::make_unique<Channels::Restic>(taskId, statusName, std::move(finishedCb));
    if (type == "tar") return std::make_unique<Channels::Tar>(taskId, statusName, std::move(finishedCb));
    throw std::runtime_error("Unsupported storage.type received!");
}

std::unique_ptr<Resources::Resource> makeResource(const std::string& type, const json& target,
                                                  uint32_t taskId, const std::string& statusName,
                                                  Resources::Resource::directions direction) {
    if (type == "files") return std::make_unique<Resources::Files>(target, taskId, statusName, direction);
    if (type == "mysql") return std::make_unique<Resources::MySQLDump>(target, taskId, statusName, direction);
    throw std::runtime_error("Unsupported target.type received!");
}

void cleanupQuietly(Resources::Resource& resource, uint64_t jobId) {
    // Callers go on to endWith() after this, and an exception passing through here would keep them
    // from reporting the job.
    try {
        resource.cleanup();
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "[%lu] Cleanup of the job's data failed: %s",
                     jobId, e.what());
    }
}

const std::string& stringAt(const json& data, const char* pointer) {
    // The reference points into data and is good as long as data lives and is not changed. A
    // missing member makes at() throw.
    return data.at(json::json_pointer(pointer)).get_ref<const std::string&>();
}

}  // namespace Jobs
