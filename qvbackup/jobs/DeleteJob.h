#pragma once

#include "jobs/InitJob.h"

namespace Jobs {

// "backup.delete": the twin of InitJob, with the channel's prepareDelete and
// startDelete.
class DeleteJob : public ChannelOnlyJob {
public:
    DeleteJob(uint32_t taskId, const json& request);
};

}  // namespace Jobs
