#pragma once

#include "Util/JobQueueWorkerInvoker.h"
#include "Util/Json.h"

#include <memory>

class QvLua;

// The agent's job-queue worker: one Lua state with the main script loaded,
// used by the jobs of its thread only. Queued QVCP commands reach their
// handlers through it, and the one-second Lua time-out timer's "execLua" jobs
// call a Lua function in it.
//
// Threads and lifetime: made by the queue's factory on the worker thread it
// serves and kept as that thread's current worker. When the thread ends the
// queue keeps it, Lua state and all, for the next thread it starts; it is
// destroyed (closing its Lua state) when the queue stops. One thread at a
// time touches it; current() and lua() are for code running as a queued job.
class QvClientJobQueueWorker : public JobQueueWorker<QvClientJobQueueWorker> {
public:
    // Loads library_path + "/lua/quelvane.lua" into a new state; the
    // configuration's and QvLua's exceptions pass on.
    QvClientJobQueueWorker();
    ~QvClientJobQueueWorker() override;

    // The calling thread's worker, null on a thread that is not a job-queue
    // thread. No type check: only code running as a job of the agent's queue
    // may call it.
    static QvClientJobQueueWorker* current() noexcept;
    QvLua* lua() const noexcept { return _lua.get(); }

    // Runs an "execLua" job: calls the Lua function named by "function" (a
    // global, then keys, separated by dots) without arguments. Malformed and
    // unknown jobs and Lua errors are logged; a job without a function name
    // throws std::runtime_error "function name missing for execLua".
    void handleJson(const json& job);
    // QvcpRouter::execJobqueue: runs, answers and finishes the request.
    static void execJobqueue(QvcpRequest* request);

    void handleJob(const json& job) { handleJson(job); }
    void handleJob(QvcpRequest* request) { execJobqueue(request); }
    // The agent has no HTTP, websocket or database jobs.
    void handleJob(Request*) {}
    void handleJob(WebsocketRequest*) {}
    void handleJob(const Payload::DbFunction&) {}
    void handleJob(const Payload::Function& function) { function(); }

private:
    std::unique_ptr<QvLua> _lua;
};

// The Lua state of the calling job-queue worker; std::logic_error off a
// worker thread.
QvLua& workerLua();
