#pragma once

#include "Util/Json.h"

class QvcpRouter;
class QvcpRequest;

// The panel's commands for the mail policy daemon, relayed over the local
// service socket with task id 0, and the daemon's status packets relayed
// back. Threads: direct commands, loop thread.
class PolicyHandler {
public:
    PolicyHandler() = delete;

    static void addRelayRoutes(QvcpRouter& service, QvcpRouter& server);

    // To the "policy" connection; when that fails the server gets
    // "<cmd>.status" with the request's task id, "success" false, "detail"
    // and "mail".
    static void forwardToService(QvcpRequest& request, json& data);
    static void forwardToServer(QvcpRequest& request, json& data);
};
