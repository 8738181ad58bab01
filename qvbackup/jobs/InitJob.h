#pragma once

#include "jobs/Job.h"

#include <memory>
#include <optional>
#include <string>

namespace Channels {
class Channel;
}

namespace Jobs {

// "backup.init" and "backup.delete": a channel ("storage") alone prepares a
// storage place or removes an archive. "target" is not looked at.
class ChannelOnlyJob : public Job {
public:
    ~ChannelOnlyJob() override;

    // Calls the channel's start operation and returns true; what it throws
    // passes to the command handler, the job left unfinished.
    bool start() override;

protected:
    // Throws for a bad request ("Invalid JSON missing: ...", "Unsupported
    // storage.type received!", the JSON library's type error 303) and
    // whatever the channel or its prepare operation throw.
    ChannelOnlyJob(uint32_t taskId, const json& request, std::string kind, const char* className,
                   const char* finishedLine);

private:
    void channelFinished(bool ok, std::optional<bool> channelPermanentError);

    std::unique_ptr<Channels::Channel> channel;
    const char* finishedLine;
};

class InitJob : public ChannelOnlyJob {
public:
    InitJob(uint32_t taskId, const json& request);
};

}  // namespace Jobs
