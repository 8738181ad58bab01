#include "jobs/Job.h"

#include "JobRecords.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Socket.h"
#include "ToolOutput.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Worker.h"
#include "jobs/JobManagement.h"

namespace Jobs {

Job::Job(uint32_t taskId, std::string kind) : id(taskId), kind(std::move(kind)) {}

json Job::getResult() {
    json result = json::object();
    if (finished) result["success"] = success;
    result["running"] = !finished;
    // The whole record must fit a packet the agent takes.
    if (!detail.empty()) result["detail"] = capLines(detail, maxDetail);
    if (permanentError) result["permanentError"] = *permanentError;
    return result;
}

bool Job::lateReport(const char* what) {
    if (!finished) return false;
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "[%lu] Report after the job's end ignored: %s", id,
                 what);
    return true;
}

void Job::endWith(bool ok, const std::string& failure, std::optional<bool> failurePermanent,
                  const std::string& note) {
    success = ok;
    finished = true;
    if (ok) {
        detail = note.empty() ? "OK" : "OK\n" + note;
    } else {
        detail = failure;
        if (failurePermanent) permanentError = failurePermanent;
    }
    finish();
}

void Job::finish() {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    if (statusSent) {
        QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default,
                     "[%lu] Job already reported its end, no second status", id);
        return;
    }
    statusSent = true;
    QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Job finished %lu", id);
    const json result = getResult();
    QvcpPacket packet("backup." + getName() + ".status", result, 1);
    packet.setTaskId(uint32_t(id));
    // The record goes once the status is out: a worker that dies before
    // leaves the job for the next one to report.
    const Delivery delivery = agentClient ? sendFinalStatus(packet) : Delivery::SENT;
    // Not out yet: the next worker sends this very status, not a guess.
    if (delivery != Delivery::SENT && recorded) jobRecords.keepStatus(id, getName(), result);
    if (delivery == Delivery::HELD && recorded) {
        recorded = false;
        jobRecords.statusOwed(id, getName());
    }
    if (delivery != Delivery::DROPPED) unrecord();
    JobManagement::retire(this);
}

Job::Delivery Job::sendFinalStatus(const QvcpPacket& packet) {
    // Kept until the agent says its link to the panel took it.
    if (agentClient->sendIfAuthenticated(packet) != Socket::SEND_CLOSED) {
        jobRecords.statusSent(packet, false);
        return Delivery::SENT;
    }
    // Held packets go out right behind the next "auth_ok", which then
    // settles the owed records.
    if (agentClient->send(packet, true) != ProtocolClient::REFUSED) {
        jobRecords.statusSent(packet, true);
        return Delivery::HELD;
    }
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                 "[%u] Final status not held for the agent's link; the next worker reports the job",
                 packet.getTaskId());
    return Delivery::DROPPED;
}

void Job::record() {
    if (recorded) return;
    recorded = true;
    jobRecords.add(id, getName());
}

void Job::unrecord() {
    if (!recorded) return;
    recorded = false;
    jobRecords.remove(id, getName());
}

void Job::abort(const std::string& text) {
    if (finished) return;
    jobRecords.removeOutputs(id);
    endWith(false, text);
}

}  // namespace Jobs
