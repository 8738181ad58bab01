#pragma once

#include "Socket/Qvcp/QvcpRouter.h"

class QvcpRequest;

// The router of the local service socket: a service may only send commands
// below its own name ("cli.", "backup.", "policy."), and only once it has
// authenticated.
//
// Threads: as QvcpRouter. route() runs on the loop thread.
class QvcpServiceRouter : public QvcpRouter {
public:
    using QvcpRouter::QvcpRouter;

    // Throws std::runtime_error "No connection (invalid use?)" for a request
    // without a connection, "QVCP session not authenticated: <cmd>" for one
    // without a session and "QVCP command '<cmd>' not allowed for service
    // '<service>'" for a command outside the service's prefix; then routes
    // like QvcpRouter::route.
    void route(QvcpRequest& request) override;
};
