/*
 * Ties the four backup commands to their job classes through startJob(), and turns an exception
 * that startJob() does not pass on to the router into a log line and a failed ".status" answer.
 */
#include "JobCommands.h"

#include "jobs/BackupJob.h"
#include "jobs/DeleteJob.h"
#include "jobs/InitJob.h"
#include "jobs/RestoreJob.h"

#include <string>

namespace JobCommands {

void answerFailure(QvcpRequest& request, const std::exception& e) {
    std::string where = "command: " + request.getCmd();
    // Task id 0 is left out: "command: backup.init" alone, but "command: backup.init, taskId: 7"
    // for task 7.
    if (request.getTaskId() != 0) where += ", taskId: " + std::to_string(request.getTaskId());
    QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, "Uncaught exception: %s (%s)", e.what(), where.c_str());
    request.answer(
        QvcpPacket(request, json{{"running", false}, {"success", false}, {"detail", e.what()}}, ".status"));
}

void startInitJob(QvcpRequest& request, json& data) {
    startJob<Jobs::InitJob>(request, data);
}

void startBackupJob(QvcpRequest& request, json& data) {
    startJob<Jobs::BackupJob>(request, data);
}

void startDeleteJob(QvcpRequest& request, json& data) {
    startJob<Jobs::DeleteJob>(request, data);
}

void startRestoreJob(QvcpRequest& request, json& data) {
    startJob<Jobs::RestoreJob>(request, data);
}

}  // namespace JobCommands
