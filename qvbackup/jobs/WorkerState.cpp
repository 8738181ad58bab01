#include "jobs/WorkerState.h"

#include "Socket/ProtocolClient.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Worker.h"

WorkerState::WorkerState() = default;
WorkerState::~WorkerState() = default;

WorkerState workerState;

// References to members of a static object are bound before any code runs,
// so they are usable whatever the order of the program's static objects.
std::unique_ptr<EventLoop>& workerLoop = workerState.loop;
std::unique_ptr<ProtocolClient>& agentClient = workerState.agent;
JobRecords& jobRecords = workerState.records;
JobManagement::JobList& JobManagement::activeJobs = workerState.activeJobs;
JobManagement::JobList& JobManagement::finishedJobs = workerState.finishedJobs;
WatcherPtr<EventWatcherAsync>& JobManagement::cleanupWatcher = workerState.cleanupWatcher;
