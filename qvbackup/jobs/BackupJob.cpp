/*
 * Runs one backup as two steps joined by callbacks: a resource prepares the source, then a channel
 * stores the paths it reports. start() gives the resource a callback to sourceProcessed(), which
 * starts the channel, whose end arrives in backupFinished(). In these callbacks the resource is
 * cleaned up before endWith() is called. The debug log gets the request through maskedRequest(),
 * which replaces the credentials.
 */
#include "jobs/BackupJob.h"

#include "Options.h"
#include "RequestHelpers.h"
#include "Util/Log.h"
#include "channels/Channel.h"
#include "jobs/JobParts.h"
#include "resources/Resource.h"

namespace {

const char* const redacted = "~~REDACTED~~";

// A null entry becomes an object holding just the mask. A plain value is replaced whole, since a
// bare string could itself be the password.
void maskPassword(json& entry) {
    if (entry.is_object() || entry.is_null())
        entry["password"] = redacted;
    else
        entry = redacted;
}

}  // namespace

namespace Jobs {

json maskedRequest(const json& request) {
    json copy = request;
    if (!copy.is_object()) return copy;
    // operator[] on the copy adds a missing key as null, so the masked text can show a storage,
    // target or databases that the request never had.
    json& storage = copy["storage"];
    if (storage.is_object() || storage.is_null()) {
        storage["auth"] = redacted;
        storage["password"] = redacted;
    } else {
        storage = redacted;
    }
    json& target = copy["target"];
    if (!target.is_object() && !target.is_null()) {
        target = redacted;
        return copy;
    }
    json& databases = target["databases"];
    if (databases.is_object() || databases.is_array()) {
        // The loop visits an object's values, not the object itself: for {"name": "a", "password":
        // "x"} both values are replaced, while for {"db1": {"password": "x"}} just the password
        // inside db1 is.
        for (json& entry : databases) maskPassword(entry);
    } else if (!databases.is_null()) {
        maskPassword(databases);
    }
    return copy;
}

BackupJob::BackupJob(uint32_t taskId, const json& request) : Job(taskId, "backup") {
    // Must come first: reading a missing key of a const json with operator[], as done below for
    // storage and target, is undefined behaviour.
    requireJsonPointers(request, {json::json_pointer("/cacheBaseDir"), json::json_pointer("/storage"),
                                  json::json_pointer("/target"), json::json_pointer("/storage/type"),
                                  json::json_pointer("/target/type")});
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "[%lu] New BackupJob registered with id: %lu", id, id);
    // By default dump() throws on invalid UTF-8; the replace handler keeps a badly encoded request
    // from failing the constructor just because debug logging is on.
    if (Options::debug()) {
        // Compact: a log message is one line.
        std::string text = maskedRequest(request).dump(-1, ' ', false, json::error_handler_t::replace);
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] config: %s", id, text.c_str());
    }
    const json& storage = request["storage"];
    const json& target = request["target"];
    const std::string& cacheBaseDir = stringAt(request, "/cacheBaseDir");
    const std::string statusName = "backup." + kind;
    resource =
        makeResource(stringAt(target, "/type"), target, taskId, statusName, Resources::Resource::backup);
    // The callback holds a bare this, so it may be called only while the job exists.
    channel = makeChannel(stringAt(storage, "/type"), cacheBaseDir, taskId, statusName,
                          [this](bool ok, std::optional<bool> channelPermanentError) {
                              backupFinished(ok, channelPermanentError);
                          });
    channel->prepareBackup(storage);
}

BackupJob::~BackupJob() = default;

bool BackupJob::start() {
    try {
        basePath = resource->getBasePath();
        resource->process([this](bool ok, const std::list<std::string>& processedPaths) {
            sourceProcessed(ok, processedPaths);
        });
        return true;
    } catch (const std::exception& e) {
        // An empty basePath means getBasePath() has not delivered one, and then no cleanup is
        // done.
        if (!basePath.empty()) cleanupQuietly(*resource, id);
        detail = e.what();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "[%lu] Error while starting the backupJob: %s", id,
                     detail.c_str());
        success = false;
        finished = true;
        return false;
    }
}

void BackupJob::sourceProcessed(bool ok, const std::list<std::string>& processedPaths) {
    if (sourceReported) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Second report of the backup source ignored",
                     id);
        return;
    }
    sourceReported = true;
    if (ok) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Processing of Backup Source finished", id);
        paths = processedPaths;
        try {
            channel->startBackup(basePath, paths);
        } catch (const std::exception& e) {
            // Nobody else reports this: the source has already reported.
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "[%lu] Error while starting the backup channel: %s", id, e.what());
            if (lateReport("backup channel start")) return;
            cleanupQuietly(*resource, id);
            endWith(false, e.what());
        }
        return;
    }
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Processing of Backup Source failed", id);
    cleanupQuietly(*resource, id);
    endWith(false, resource->getError());
}

void BackupJob::backupFinished(bool ok, std::optional<bool> channelPermanentError) {
    if (lateReport("backup channel")) return;
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "[%lu] Backup finished", id);
    cleanupQuietly(*resource, id);
    // What was not stored is passed on whether or not the backup succeeded; the channel's error is
    // read only when ok is false.
    endWith(ok, ok ? std::string() : channel->getError(), channelPermanentError, channel->getNotStored());
}

json BackupJob::getResult() {
    json result = Job::getResult();
    result["name"] = channel->getArchiveName();
    // Sizes are given only for a finished, successful job, and each only where the channel has
    // one; the name is set regardless.
    if (finished && success) {
        if (auto size = channel->getArchiveSize()) result["archiveSize"] = uint64_t(*size);
        if (auto size = channel->getDataSize()) result["dataSize"] = uint64_t(*size);
    }
    return result;
}

}  // namespace Jobs
