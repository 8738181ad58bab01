/*
 * Restores in two stages that are chained by callbacks. start() has the channel unpack the archive
 * into the resource's base directory; its report arrives in restoreFinished(), which on success
 * lets the resource process the data, and restoredProcessed() then ends the job. Each failure
 * after start() cleans up the resource before endWith() sends the status.
 */
#include "jobs/RestoreJob.h"

#include "RequestHelpers.h"
#include "Util/Log.h"
#include "channels/Channel.h"
#include "jobs/JobParts.h"
#include "resources/Resource.h"

namespace Jobs {

RestoreJob::RestoreJob(uint32_t taskId, const json& request) : Job(taskId, "restore") {
    requireJsonPointers(request, {json::json_pointer("/cacheBaseDir"), json::json_pointer("/storage"),
                                  json::json_pointer("/target"), json::json_pointer("/storage/type"),
                                  json::json_pointer("/target/type")});
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "[%lu] New RestoreJob registered with id: %lu", id, id);
    const json& storage = request["storage"];
    const json& target = request["target"];
    const std::string& cacheBaseDir = stringAt(request, "/cacheBaseDir");
    const std::string statusName = "backup." + kind;
    // The resource is built before the channel, so a request with both types unsupported fails
    // with the target's message.
    resource =
        makeResource(stringAt(target, "/type"), target, taskId, statusName, Resources::Resource::restore);
    channel = makeChannel(stringAt(storage, "/type"), cacheBaseDir, taskId, statusName,
                          [this](bool ok, std::optional<bool> channelPermanentError) {
                              restoreFinished(ok, channelPermanentError);
                          });
    channel->prepareRestore(storage);
}

RestoreJob::~RestoreJob() = default;

bool RestoreJob::start() {
    try {
        // Kept in the member, as a local string would be gone while the channel still refers to
        // it.
        basePath = resource->getBasePath();
        channel->startRestore(basePath, resource->getPaths());
        return true;
    } catch (const std::exception& e) {
        // Still empty when getBasePath() itself threw; cleanup is then skipped.
        if (!basePath.empty()) cleanupQuietly(*resource, id);
        detail = e.what();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] Error while starting the restoreJob: %s", id,
                     detail.c_str());
        // The outcome is set by hand because endWith() would call finish() and send a status on
        // top of the command handler's answer.
        success = false;
        finished = true;
        return false;
    }
}

void RestoreJob::restoreFinished(bool ok, std::optional<bool> /*channelPermanentError*/) {
    // lateReport() would not catch this one: between the channel's report and the resource's end
    // the job is not finished yet, and a second report would start process() twice.
    if (restoreReported) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Second report of the restore channel ignored",
                     id);
        return;
    }
    restoreReported = true;
    if (ok) {
        try {
            resource->process([this](bool processedOk, const std::list<std::string>& processedPaths) {
                restoredProcessed(processedOk, processedPaths);
            });
        } catch (const std::exception& e) {
            // Nobody else reports this: the channel has already reported.
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "[%lu] Error while processing the restored data: %s", id, e.what());
            // process() may run its callback before it returns, so the exception can come from a
            // job that restoredProcessed() has already ended; its outcome then stands.
            if (lateReport("restore source start")) return;
            cleanupQuietly(*resource, id);
            endWith(false, e.what());
        }
        return;
    }
    // Cleanup comes before endWith(), so the data is dealt with by the time the status goes out.
    cleanupQuietly(*resource, id);
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] %s", id, channel->getError().c_str());
    endWith(false, channel->getError());
}

void RestoreJob::restoredProcessed(bool ok, const std::list<std::string>& /*processedPaths*/) {
    if (lateReport("restore source")) return;
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "[%lu] Restore finished", id);
    cleanupQuietly(*resource, id);
    endWith(ok, ok ? std::string() : resource->getError());
}

json RestoreJob::getResult() {
    json result = Job::getResult();
    if (finished && success && restoreSize) result["restoreSize"] = *restoreSize;
    return result;
}

}  // namespace Jobs
