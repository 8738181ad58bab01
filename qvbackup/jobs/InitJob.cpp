/*
 * Runs a job that needs a channel but no resource. The constructor checks the request, builds the
 * channel and lets it prepare; start() sets it going, and the channel's callback ends the job
 * through endWith(). The kind string picks the operation in both places, and the two branches must
 * agree, as start() relies on what the constructor prepared.
 */
#include "jobs/InitJob.h"

#include "RequestHelpers.h"
#include "Util/Log.h"
#include "channels/Channel.h"
#include "jobs/JobParts.h"

namespace Jobs {

ChannelOnlyJob::ChannelOnlyJob(uint32_t taskId, const json& request, std::string kind, const char* className,
                               const char* finishedLine)
    : Job(taskId, std::move(kind)), finishedLine(finishedLine) {
    requireJsonPointers(request, {json::json_pointer("/cacheBaseDir"), json::json_pointer("/storage"),
                                  json::json_pointer("/storage/type")});
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "[%lu] New %s registered with id: %lu", id, className,
                 id);
    const std::string& type = stringAt(request, "/storage/type");
    const json& storage = request["storage"];
    const std::string& cacheBaseDir = stringAt(request, "/cacheBaseDir");
    // Capturing this holds as long as the channel can report: the job owns the channel, and
    // finish() retires the job without destroying it inside the callback.
    channel = makeChannel(type, cacheBaseDir, taskId, "backup." + this->kind,
                          [this](bool ok, std::optional<bool> channelPermanentError) {
                              channelFinished(ok, channelPermanentError);
                          });
    if (this->kind == "init")
        channel->prepareInit(storage);
    else
        channel->prepareDelete(storage);
}

ChannelOnlyJob::~ChannelOnlyJob() = default;

bool ChannelOnlyJob::start() {
    if (kind == "init")
        channel->startInit();
    else
        channel->startDelete();
    return true;
}

void ChannelOnlyJob::channelFinished(bool ok, std::optional<bool> channelPermanentError) {
    // Checked first, so that a second report cannot overwrite the recorded outcome.
    if (lateReport("channel")) return;
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, finishedLine, id);
    endWith(ok, ok ? std::string() : channel->getError(), channelPermanentError);
}

InitJob::InitJob(uint32_t taskId, const json& request)
    : ChannelOnlyJob(taskId, request, "init", "InitJob", "[%lu] Init finished") {}

}  // namespace Jobs
