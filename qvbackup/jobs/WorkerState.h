#pragma once

#include "JobRecords.h"
#include "Util/WatcherPtr.h"
#include "jobs/JobManagement.h"

#include <memory>

class EventLoop;
class EventWatcherAsync;
class ProtocolClient;

// Everything the worker process keeps for its whole life, in one object so
// that the order of destruction is the reverse of the declarations below:
// the cleanup watcher first, then the jobs still listed (with their tool
// processes and watchers), then the agent link, and the loop last, when
// nothing is left on it.
//
// The program reaches the members through workerLoop and agentClient
// (Worker.h) and JobManagement's lists, which name them in workerState.
//
// Who destroys it: nobody explicitly. workerState is a static, destroyed by
// the thread that ends the process with exit(): in the worker, its one (the
// loop) thread after ClientChild::run has returned and the loop no longer
// runs; in a test, the main thread at its end. While the process lives, the
// members are the loop thread's only.
struct WorkerState {
    std::unique_ptr<EventLoop> loop;
    std::unique_ptr<ProtocolClient> agent;
    JobRecords records;
    JobManagement::JobList activeJobs;
    JobManagement::JobList finishedJobs;
    WatcherPtr<EventWatcherAsync> cleanupWatcher;

    WorkerState();
    ~WorkerState();
};

extern WorkerState workerState;
