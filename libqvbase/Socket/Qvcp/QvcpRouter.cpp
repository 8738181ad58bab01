/*
 * Finds the handler record for a request by command name or authentication type, then runs it at
 * once or passes the request to the job queue. Both lookups end in dispatch(), which notes the
 * record in the request, so execJobqueue() can later run it on a worker thread without a second
 * lookup.
 */
#include "Socket/Qvcp/QvcpRouter.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Util/Log.h"

#include <stdexcept>

QvcpRouter::QvcpRouter(JobQueueFn jobQueue, QvcpConnection::ErrorHandler errorHandler)
    : _errorHandler(std::move(errorHandler)), _jobQueue(std::move(jobQueue)) {}

void QvcpRouter::addCmd(const std::string& name, bool queued, QvcpConnection::JsonHandler handler) {
    // The record gets its own copy of _errorHandler, so the member stays usable for the next
    // registration.
    _commands.emplace(name, Qvcp::CmdHandler{nullptr, std::move(handler), _errorHandler, queued});
}

void QvcpRouter::addCmd(const std::string& name, bool queued, QvcpConnection::BinaryHandler handler) {
    _commands.emplace(name, Qvcp::CmdHandler{std::move(handler), nullptr, _errorHandler, queued});
}

void QvcpRouter::addAuthType(const std::string& type, bool queued, QvcpConnection::JsonHandler handler) {
    _authTypes.emplace(type, Qvcp::CmdHandler{nullptr, std::move(handler), _errorHandler, queued});
}

void QvcpRouter::route(QvcpRequest& request) {
    auto it = _commands.find(request.getCmd());
    if (it == _commands.end()) throw std::runtime_error("Command not found: " + request.getCmd());
    dispatch(it->second, request);
}

void QvcpRouter::routeAuth(const std::string& type, QvcpRequest& request) {
    auto it = _authTypes.find(type);
    if (it == _authTypes.end()) throw std::runtime_error("Handler for AuthType '" + type + "' not found");
    dispatch(it->second, request);
}

void QvcpRouter::dispatch(const Qvcp::CmdHandler& handler, QvcpRequest& request) {
    // Must come before the hand-over: a worker may read the pointer in execJobqueue() as soon as
    // the queue has the request. Map entries keep their address when others are added.
    request.setHandler(&handler);
    if (handler.queued && _jobQueue) {
        _jobQueue(request);
        return;
    }
    QvcpConnection::runHandler(request, handler.binaryHandler, handler.jsonHandler, handler.errorHandler);
}

void QvcpRouter::execJobqueue(QvcpRequest& request) {
    if (const Qvcp::CmdHandler* handler = request.getHandler()) {
        QvcpConnection::runHandler(request, handler->binaryHandler, handler->jsonHandler,
                                   handler->errorHandler);
        return;
    }
    QV_LOG(Log::EMERG, Log::Category::Default, "did not find a handler -> ignoring request.");
    // finish() is called on the connection, so a request without one can only be reported by
    // throwing.
    QvcpConnection* connection = request.getQvcpConnection();
    if (!connection) throw std::runtime_error("No connection (invalid use?)");
    connection->finish(request);
}
