#pragma once

#include "Util/JobQueueWorkerInvoker.h"
#include "Util/Json.h"

// The worker type of HTTP and websocket servers built on the library: runs
// queued HTTP, websocket and QVCP requests and database jobs. It holds no
// state; see WorkerBase for who makes and destroys it (its own thread).
class QvServerJobQueueWorker : public JobQueueWorker<QvServerJobQueueWorker> {
public:
    QvServerJobQueueWorker() = default;
    ~QvServerJobQueueWorker() override = default;

    // The calling thread's worker when it is one of this type, else null.
    static QvServerJobQueueWorker* current() noexcept;

    // A server has no JSON jobs.
    void handleJob(const json&) {}
    // QvcpRouter::execJobqueue.
    void handleJob(QvcpRequest* request);
    // HttpRouter::execJobqueue for an HttpRequest; other requests are left
    // alone.
    void handleJob(Request* request);
    // WebsocketConnection::runHandler: runs, answers and finishes it.
    void handleJob(WebsocketRequest* request);
    // Runs the function with a pooled connection, released afterwards. A
    // DB::DBException of either step is logged at EMERG with its nested
    // causes (or the thread's last recorded exception); others pass on.
    void handleJob(const Payload::DbFunction& function);
    void handleJob(const Payload::Function& function) { function(); }
};
