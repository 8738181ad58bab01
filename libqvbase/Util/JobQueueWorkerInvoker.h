#pragma once

#include "Util/Json.h"

#include <functional>
#include <memory>
#include <typeinfo>

class QvcpRequest;
class Request;
class WebsocketRequest;
namespace DB {
class Connection;
}

namespace Payload {
// The two job kinds without a queued form: a worker runs them when a job
// calls invokeJobQueueWorker with one directly.
using DbFunction = std::function<void(DB::Connection&)>;
using Function = std::function<void()>;
}  // namespace Payload

// Root of the job-queue worker types. A worker type derives from
// JobQueueWorker<Self>, which hands its handlers to this base; jobs reach a
// worker only when its exact dynamic type is the type that supplied them, so
// a class derived from a worker type gets nothing.
//
// Threads and lifetime: a worker is the current worker of one thread at a
// time. The queue's factory makes it on the worker thread that first uses
// it; when that thread ends the queue may keep it and hand it to a thread it
// starts later (the hand-over goes through the queue's thread lock). Only
// the thread it is current on touches it; it is destroyed by the thread that
// holds it when that thread ends while the queue stops, or by the queue's
// stop() once every thread has been joined.
class WorkerBase {
public:
    virtual ~WorkerBase() = default;
    WorkerBase(const WorkerBase&) = delete;
    WorkerBase& operator=(const WorkerBase&) = delete;

    struct Handlers {
        void (*json)(WorkerBase&, const ::json&);
        void (*qvcp)(WorkerBase&, QvcpRequest*);
        void (*request)(WorkerBase&, Request*);
        void (*websocket)(WorkerBase&, WebsocketRequest*);
        void (*db)(WorkerBase&, const Payload::DbFunction&);
        void (*function)(WorkerBase&, const Payload::Function&);
        const std::type_info& type;
    };

    // The calling thread's current worker; null on a thread that is not a
    // job-queue worker thread (or whose factory failed).
    static WorkerBase* current() noexcept;
    // Replaces the calling thread's current worker (destroying the previous
    // one). The queue's worker threads call it; the worker then lives until
    // the thread ends.
    static void setCurrent(std::unique_ptr<WorkerBase> worker) noexcept;
    // Takes the calling thread's current worker away (null when it has
    // none), so that an ending thread can hand it on.
    static std::unique_ptr<WorkerBase> takeCurrent() noexcept;

    // The handlers for this worker, or null when the worker's dynamic type is
    // not the type that supplied them.
    const Handlers* handlers() const noexcept {
        return typeid(*this) == _handlers->type ? _handlers : nullptr;
    }

protected:
    explicit WorkerBase(const Handlers* handlers) noexcept : _handlers(handlers) {}

private:
    const Handlers* _handlers;
};

// Base of a concrete worker type. Self declares one handleJob overload per
// kind: const json&, QvcpRequest*, Request*, WebsocketRequest*,
// const Payload::DbFunction& and const Payload::Function&.
template <class Self>
class JobQueueWorker : public WorkerBase {
protected:
    JobQueueWorker() noexcept : WorkerBase(&_jobHandlers) {}

private:
    static void onJson(WorkerBase& w, const ::json& v) { static_cast<Self&>(w).handleJob(v); }
    static void onQvcp(WorkerBase& w, QvcpRequest* v) { static_cast<Self&>(w).handleJob(v); }
    static void onRequest(WorkerBase& w, Request* v) { static_cast<Self&>(w).handleJob(v); }
    static void onWebsocket(WorkerBase& w, WebsocketRequest* v) { static_cast<Self&>(w).handleJob(v); }
    static void onDb(WorkerBase& w, const Payload::DbFunction& v) { static_cast<Self&>(w).handleJob(v); }
    static void onFunction(WorkerBase& w, const Payload::Function& v) { static_cast<Self&>(w).handleJob(v); }

    static inline const Handlers _jobHandlers{&onJson, &onQvcp,     &onRequest,  &onWebsocket,
                                              &onDb,   &onFunction, typeid(Self)};
};

namespace JobQueueDetail {
// A job ran on a thread without a worker: the queue was used before run()
// supplied a factory. Aborts in every build.
[[noreturn]] void missingWorker() noexcept;

inline const WorkerBase::Handlers* handlersOf(WorkerBase* worker) {
    if (worker == nullptr) missingWorker();
    return worker->handlers();
}
}  // namespace JobQueueDetail

// Hands one job to the worker's handler for its kind; a worker of a type that
// did not supply handlers is given nothing. A null worker aborts with
// "call JobQueue::run() and supply a factory function!". Runs on the worker's
// own thread; what the handler throws passes on.
inline void invokeJobQueueWorker(WorkerBase* worker, const json& value) {
    if (auto* h = JobQueueDetail::handlersOf(worker)) h->json(*worker, value);
}
inline void invokeJobQueueWorker(WorkerBase* worker, QvcpRequest* value) {
    if (auto* h = JobQueueDetail::handlersOf(worker)) h->qvcp(*worker, value);
}
inline void invokeJobQueueWorker(WorkerBase* worker, Request* value) {
    if (auto* h = JobQueueDetail::handlersOf(worker)) h->request(*worker, value);
}
inline void invokeJobQueueWorker(WorkerBase* worker, WebsocketRequest* value) {
    if (auto* h = JobQueueDetail::handlersOf(worker)) h->websocket(*worker, value);
}
inline void invokeJobQueueWorker(WorkerBase* worker, const Payload::DbFunction& value) {
    if (auto* h = JobQueueDetail::handlersOf(worker)) h->db(*worker, value);
}
inline void invokeJobQueueWorker(WorkerBase* worker, const Payload::Function& value) {
    if (auto* h = JobQueueDetail::handlersOf(worker)) h->function(*worker, value);
}
