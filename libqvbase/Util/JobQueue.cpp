#include "Util/JobQueue.h"

#include <cstdio>
#include <cstdlib>

namespace {
// One per thread and process-wide, so every module that includes the queue
// sees the same worker.
thread_local std::unique_ptr<WorkerBase> currentWorker;
}  // namespace

WorkerBase* WorkerBase::current() noexcept {
    return currentWorker.get();
}

void WorkerBase::setCurrent(std::unique_ptr<WorkerBase> worker) noexcept {
    currentWorker = std::move(worker);
}

std::unique_ptr<WorkerBase> WorkerBase::takeCurrent() noexcept {
    return std::move(currentWorker);
}

void JobQueueDetail::missingWorker() noexcept {
    std::fputs("JobQueue: Assertion `call JobQueue::run() and supply a factory function!' failed.\n", stderr);
    std::abort();
}
