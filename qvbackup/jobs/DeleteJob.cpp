/*
 * Passes the kind "delete" to the shared base, whose branches on it then pick the channel's delete
 * operations.
 */
#include "jobs/DeleteJob.h"

namespace Jobs {

DeleteJob::DeleteJob(uint32_t taskId, const json& request)
    : ChannelOnlyJob(taskId, request, "delete", "DeleteJob", "[%lu] Delete finished") {}

}  // namespace Jobs
