#include "jobs/JobManagement.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/LoopThread.h"
#include "Worker.h"

#include <algorithm>

namespace {

JobManagement::JobList::iterator findJob(JobManagement::JobList& list, const Jobs::Job* job) {
    return std::find_if(list.begin(), list.end(), [job](const auto& entry) { return entry.get() == job; });
}

}  // namespace

void JobManagement::init() {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    cleanupWatcher.reset();
    // Several triggers before one run give one run; the watcher stays.
    cleanupWatcher.reset(workerLoop->watchAsync([] {
        // Move the list out first: a destructor must not see half-destroyed
        // neighbours in the list it is being removed from.
        JobList done;
        done.swap(finishedJobs);
        done.clear();
    }));
}

void JobManagement::shutdown() {
    cleanupWatcher.reset();
}

void JobManagement::remove(Jobs::Job* job) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    auto it = findJob(activeJobs, job);
    if (it == activeJobs.end()) return;
    job->unrecord();
    activeJobs.erase(it);
}

bool JobManagement::retire(Jobs::Job* job) {
    QV_ASSERT_LOOP_THREAD(workerLoop.get());
    auto it = findJob(activeJobs, job);
    if (it == activeJobs.end()) return false;
    finishedJobs.splice(finishedJobs.end(), activeJobs, it);
    if (cleanupWatcher) cleanupWatcher->trigger();
    return true;
}
