#include "Worker.h"

#include "Socket/ProtocolClient.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "jobs/JobManagement.h"

std::unique_ptr<EventLoop> workerLoop;
std::unique_ptr<ProtocolClient> agentClient;

// Defined after the loop and the agent link, in this one file, so that at
// process end the jobs still listed (and their tool processes and watchers)
// are destroyed while the loop still exists.
JobManagement::JobList JobManagement::activeJobs;
JobManagement::JobList JobManagement::finishedJobs;
WatcherPtr<EventWatcherAsync> JobManagement::cleanupWatcher;
