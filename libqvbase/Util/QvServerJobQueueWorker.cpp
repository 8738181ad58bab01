/*
 * Queued jobs are handed to the code that runs them, with one handleJob() overload for each kind
 * of job. Requests go straight on to their router or handler, while database jobs first get a
 * connection and have their database errors logged here.
 */
#include "Util/QvServerJobQueueWorker.h"

#include "DB/Connection.h"
#include "DB/DBException.h"
#include "DB/DbPool.h"
#include "Http/HttpRequest.h"
#include "Http/HttpRouter.h"
#include "Http/WebsocketConnection.h"
#include "Http/WebsocketRequest.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/ExceptionTracer.h"
#include "Util/Log.h"

#include <typeinfo>

QvServerJobQueueWorker* QvServerJobQueueWorker::current() noexcept {
    WorkerBase* worker = WorkerBase::current();
    // The exact type is compared, so a worker of a derived class also gives null.
    if (worker == nullptr || typeid(*worker) != typeid(QvServerJobQueueWorker)) return nullptr;
    return static_cast<QvServerJobQueueWorker*>(worker);
}

void QvServerJobQueueWorker::handleJob(QvcpRequest* request) {
    QvcpRouter::execJobqueue(*request);
}

void QvServerJobQueueWorker::handleJob(Request* request) {
    if (auto* http = dynamic_cast<HttpRequest*>(request)) HttpRouter::execJobqueue(*http);
}

void QvServerJobQueueWorker::handleJob(WebsocketRequest* request) {
    WebsocketConnection::runHandler(request);
}

void QvServerJobQueueWorker::handleJob(const Payload::DbFunction& function) {
    try {
        // Declared inside the try block, so an exception destroys the connection before the
        // handler below starts logging.
        DB::Connection connection = DbPool::getConnection();
        function(connection);
    } catch (const DB::DBException& e) {
        QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, "Database exception while processing job: %s",
                     e.what());
        if (!ExceptionTracer::logNested(e)) {
            const std::string& last = ExceptionTracer::getLastExceptionMsg();
            if (!last.empty()) QV_LOG_NOPOS(Log::EMERG, Log::Category::Default, last);
        }
    }
}
