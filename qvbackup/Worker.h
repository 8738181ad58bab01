#pragma once

#include <memory>

class EventLoop;
class JobRecords;
class ProtocolClient;

// The worker process's one event loop and its link to the agent. The agent
// session sets both when the worker starts (replacing destroys the previous
// one); jobs, channels and sources create their processes and watchers on
// workerLoop, and reports go out through agentClient. Loop thread only.
//
// Both name members of the worker's one WorkerState (jobs/WorkerState.h),
// which also holds the job lists, so that what lives on the loop is
// destroyed before the loop.
extern std::unique_ptr<EventLoop>& workerLoop;
extern std::unique_ptr<ProtocolClient>& agentClient;
// The running jobs on disk, for the worker after this one (JobRecords.h):
// jobs add and remove themselves, the local tar transport its outputs.
extern JobRecords& jobRecords;
