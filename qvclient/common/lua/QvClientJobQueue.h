#pragma once

#include "Util/JobQueue.h"
#include "common/lua/QvClientJobQueueWorker.h"

// The agent's job queue (3 threads at start, at most 3 idle, at most 10).
// Ownership and threads as JobQueue: the worker process deletes it on its
// main thread after its loop has ended and before the connection managers
// whose requests it may still run.
class QvClientJobQueue : public JobQueue<QvClientJobQueueWorker> {
public:
    using JobQueue<QvClientJobQueueWorker>::JobQueue;
    ~QvClientJobQueue() override;
};
