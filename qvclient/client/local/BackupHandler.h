#pragma once

#include "Util/Json.h"

class QvcpRouter;
class QvcpRequest;

// The panel's commands for the backup daemon, relayed over the local
// service socket, its status packets relayed back, and "QV.backup.install".
//
// Threads: the relays are direct and run on the loop thread; install() is
// queued and runs on a job-queue thread with that thread's Lua state.
class BackupHandler {
public:
    BackupHandler() = delete;

    static void addRoutes(QvcpRouter& server);
    static void addRelayRoutes(QvcpRouter& service, QvcpRouter& server);

    // The packet, task id included, to the "backup" connection; throws
    // Qvcp::exception 503 when the daemon is not connected.
    static void forwardToService(QvcpRequest& request, json& data);
    // The daemon's packet, task id included, to the panel server (held while
    // the link is down). The daemon is answered "backup.refused" when the
    // link cannot hold it and "backup.relayed" when it took one with a task
    // id.
    static void forwardToServer(QvcpRequest& request, json& data);
    static void install(QvcpRequest& request, json& data);
};
