#pragma once

#include <memory>

class EventLoop;
class ProtocolClient;

// The worker process's one event loop and its link to the agent. The agent
// session sets both when the worker starts (replacing destroys the previous
// one); jobs, channels and sources create their processes and watchers on
// workerLoop, and reports go out through agentClient. Loop thread only.
extern std::unique_ptr<EventLoop> workerLoop;
extern std::unique_ptr<ProtocolClient> agentClient;
