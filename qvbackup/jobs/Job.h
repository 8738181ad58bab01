#pragma once

#include "Util/Json.h"

#include <cstdint>
#include <optional>
#include <string>

class QvcpPacket;

namespace Jobs {

// One backup command: its id is the QVCP task id of the command that created
// it. start() only sets work going; the job ends later in a callback of its
// channel or resource, which sets the outcome and calls finish(). Each job
// sends exactly one "backup.<kind>.status" of its own; reports that arrive
// after it has ended are logged at DEBUG and ignored.
//
// Owned by JobManagement. Loop thread (workerLoop) only.
class Job {
public:
    static constexpr size_t maxDetail = 64 * 1024;

    Job(uint32_t taskId, std::string kind);
    virtual ~Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // True when the work has been set going (the job may even have ended
    // already); false when it could not start, with finished true, success
    // false and the reason in detail. A job kind may also throw, which leaves
    // the job unfinished; the command handler then drops it.
    virtual bool start() = 0;
    // {"running"} always; "success" once finished; "detail" when not empty
    // (cut to maxDetail bytes at a line's end, with "... N more lines");
    // "permanentError" when set. Job kinds add their members.
    virtual json getResult();
    virtual const std::string& getDetail() { return detail; }
    // "init", "backup", "delete" or "restore".
    virtual const std::string& getName() { return kind; }
    virtual bool isRunning() { return !finished; }

    uint64_t getId() const { return id; }

    // The end-of-job report: sends "backup.<kind>.status" with getResult()
    // under the job's id through agentClient (queued while the link is down)
    // and hands the job to JobManagement for destruction on a later loop turn.
    // A second call sends nothing. Catches nothing.
    void finish();

    // A final status through agentClient: SENT once it went onto the
    // authenticated link; HELD for the link until the agent's next
    // "auth_ok" (its job stays recorded as owed, JobRecords::statusOwed);
    // DROPPED past the link's held bound (its job stays recorded for the
    // next worker). A sent or held status is kept in jobRecords until the
    // agent confirms that the panel's link took it, and sent again when the
    // agent refuses it (JobRecords::statusSent).
    enum class Delivery { SENT, HELD, DROPPED };
    static Delivery sendFinalStatus(const QvcpPacket& packet);

    // Lists the running job in jobRecords, so that the worker after this one
    // ends it should this one die; unrecord() (also done by finish()) takes
    // it off. Each at most once.
    void record();
    void unrecord();
    // Ends a running job as failed with text, its partial outputs removed,
    // and reports it (finish()); nothing for a job that has ended.
    void abort(const std::string& text);

protected:
    // True (after a DEBUG line) when the job has ended and a report of its
    // channel or resource comes too late to count.
    bool lateReport(const char* what);
    // Records the outcome (detail "OK", or the failure's text and, when
    // given, whether it is permanent) and reports it with finish().
    // note: after "OK", on lines of its own (what a backup left out).
    void endWith(bool ok, const std::string& failure, std::optional<bool> failurePermanent = std::nullopt,
                 const std::string& note = {});

    uint64_t id;
    bool success = false;
    bool finished = false;
    std::optional<bool> permanentError;
    std::string detail;
    std::string kind;

private:
    bool statusSent = false;
    bool recorded = false;
};

}  // namespace Jobs
