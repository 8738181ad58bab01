#pragma once

#include "Util/ManagedChild.h"

#include <string>

class EventLoop;

// The worker process: one event loop (workerLoop) with the agent link
// (agentClient) and the jobs. Serves "backup.init", "backup.backup",
// "backup.delete" and "backup.restore"; after every "auth_ok" it reports the
// running jobs in "backup.status". SIGINT stops it once no job is left
// (commands are still taken meanwhile), SIGTERM at once.
//
// Threads: run() is the worker's whole life on its one thread.
class ClientChild : public ManagedChild {
public:
    // address: "socket:" and the agent's socket path.
    explicit ClientChild(std::string address);

    void run() override;

private:
    // The loop's shared services (curl, sockets, QVCP) and the supervisor's
    // descriptor updates, all on loop.
    void startServices(EventLoop& loop);

    std::string _address;
};
