#pragma once

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Util/Json.h"
#include "Util/Log.h"
#include "jobs/JobManagement.h"

#include <exception>
#include <memory>

// The command handlers of "backup.init", "backup.backup", "backup.delete"
// and "backup.restore". Each builds its job from the request (a constructor
// that throws leaves no job; the router answers with the error), lists it
// and starts it. A running job is answered with its record under the
// command + ".status"; a job that already ended inside start() is not
// answered (its final status is out); a job that could not start is logged,
// answered with its record and destroyed; one whose start() threw is
// destroyed and the exception goes on to the router.
//
// Loop thread (workerLoop) only.
namespace JobCommands {

// Answers the request with {"running": false, "success": false, "detail":
// the exception's text} after the router's EMERG line.
void answerFailure(QvcpRequest& request, const std::exception& e);

template <class JobT>
void runJob(QvcpRequest& request, const json& data) {
    const uint32_t id = request.getTaskId();
    auto owned = std::make_unique<JobT>(id, data);
    Jobs::Job* job = owned.get();
    JobManagement::activeJobs.push_back(std::move(owned));
    job->record();
    bool started = false;
    try {
        started = job->start();
    } catch (...) {
        JobManagement::remove(job);
        throw;
    }
    if (started) {
        if (job->isRunning()) request.answer(QvcpPacket(request, job->getResult(), ".status"));
        return;
    }
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Error starting %s job %lu: %s", job->getName().c_str(),
                 (unsigned long)id, job->getDetail().c_str());
    request.answer(QvcpPacket(request, job->getResult(), ".status"));
    JobManagement::remove(job);
}

// The JSON library's and QVCP's own exceptions go to the router, which
// answers them with its record; the error record of any other carries the
// exception's text alone as "detail".
template <class JobT>
void startJob(QvcpRequest& request, const json& data) {
    try {
        runJob<JobT>(request, data);
    } catch (const nlohmann::json::exception&) {
        throw;
    } catch (const Qvcp::exception&) {
        throw;
    } catch (const std::exception& e) {
        answerFailure(request, e);
    }
}

// The four handlers, registered as direct commands.
void startInitJob(QvcpRequest& request, json& data);
void startBackupJob(QvcpRequest& request, json& data);
void startDeleteJob(QvcpRequest& request, json& data);
void startRestoreJob(QvcpRequest& request, json& data);

}  // namespace JobCommands
