#pragma once

#include "Socket/Qvcp/QvcpConnection.h"
#include "Util/Json.h"

#include <exception>
#include <functional>
#include <map>
#include <string>

class QvcpRequest;

namespace Qvcp {

// One command's handler record. Exactly one of the two handlers is set.
struct CmdHandler {
    QvcpConnection::BinaryHandler binaryHandler;
    QvcpConnection::JsonHandler jsonHandler;
    QvcpConnection::ErrorHandler errorHandler;
    bool queued = false;
};

}  // namespace Qvcp

// Maps command names (and authentication types) to handlers, run at once on
// the loop thread or handed to a job queue. Routed requests point into the
// router's records: the router must outlive them.
//
// Threads: register everything before the first request is routed; route()
// and routeAuth() run on the loop thread, execJobqueue() on worker threads,
// and the records are read-only meanwhile. Destroy the router on the thread
// that built it, after the connections and the job queue that could still
// hold its requests are gone.
class QvcpRouter {
public:
    typedef std::function<void(QvcpRequest&)> JobQueueFn;

    // Either function may be empty; without a job queue, queued commands run
    // directly.
    QvcpRouter(JobQueueFn jobQueue, QvcpConnection::ErrorHandler errorHandler);
    virtual ~QvcpRouter() = default;
    QvcpRouter(const QvcpRouter&) = delete;
    QvcpRouter& operator=(const QvcpRouter&) = delete;

    // A name registered before keeps its first handler.
    void addCmd(const std::string& name, bool queued, QvcpConnection::JsonHandler handler);
    void addCmd(const std::string& name, bool queued, QvcpConnection::BinaryHandler handler);
    void addAuthType(const std::string& type, bool queued, QvcpConnection::JsonHandler handler);

    // Throws std::runtime_error "Command not found: <cmd>" for unknown
    // commands (exact byte comparison).
    virtual void route(QvcpRequest& request);
    // Throws std::runtime_error "Handler for AuthType '<type>' not found".
    void routeAuth(const std::string& type, QvcpRequest& request);

    // Runs a queued request on the calling thread; one without a handler
    // record is logged and finished.
    static void execJobqueue(QvcpRequest& request);

private:
    void dispatch(const Qvcp::CmdHandler& handler, QvcpRequest& request);

    QvcpConnection::ErrorHandler _errorHandler;
    std::map<std::string, Qvcp::CmdHandler> _commands;
    std::map<std::string, Qvcp::CmdHandler> _authTypes;
    JobQueueFn _jobQueue;
};
