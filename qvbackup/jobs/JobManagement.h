#pragma once

#include "Util/WatcherPtr.h"
#include "jobs/Job.h"

#include <list>
#include <memory>

class EventWatcherAsync;

// The registry of the worker's jobs. It owns every job from registration to
// destruction, and destroys a finished job on a later loop turn, never inside
// the callback that finished it.
//
// How the worker uses it:
//   JobManagement::init();                     once, after the agent link is set up
//   command handler (per "backup.<kind>"):
//     auto job = std::make_unique<Jobs::BackupJob>(taskId, data);   // may throw: no job
//     Jobs::Job* j = job.get();
//     JobManagement::activeJobs.push_back(std::move(job));
//     start() true:  answer with j->getResult() when j->isRunning()
//     start() false or throws: answer, then JobManagement::remove(j)
//   "auth_ok": JobManagement::getJobs() for "backup.status"
//   graceful stop: loop until !JobManagement::hasActiveJobs()
//   JobManagement::shutdown();                 when the worker's run ends
// Jobs still listed when the process ends are destroyed with the lists, before
// workerLoop and agentClient (all are members of WorkerState, the lists
// declared after them).
//
// Loop thread (workerLoop) only; nothing here takes a lock.
class JobManagement {
public:
    using JobList = std::list<std::unique_ptr<Jobs::Job>>;

    // Makes the cleanup watcher on workerLoop (an earlier one is destroyed).
    static void init();
    // Destroys the cleanup watcher; finished jobs not yet destroyed stay
    // listed until the process ends.
    static void shutdown();
    // True while a registered job has not finished.
    static bool hasActiveJobs() { return !activeJobs.empty(); }
    // The active jobs in order of registration.
    static JobList& getJobs() { return activeJobs; }
    // Takes a job whose start failed or threw off the active list and out of
    // the job records, and destroys it at once. Unknown pointers are ignored.
    static void remove(Jobs::Job* job);

    // Called by Jobs::Job::finish: moves the job to finishedJobs and wakes the
    // cleanup; false (nothing moved) when it is not active.
    static bool retire(Jobs::Job* job);

    // Members of workerState (jobs/WorkerState.h).
    static JobList& activeJobs;
    static JobList& finishedJobs;
    static WatcherPtr<EventWatcherAsync>& cleanupWatcher;
};
