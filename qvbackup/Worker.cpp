#include "Worker.h"

#include "Socket/ProtocolClient.h"
#include "Util/EventLoop.h"

std::unique_ptr<EventLoop> workerLoop;
std::unique_ptr<ProtocolClient> agentClient;
