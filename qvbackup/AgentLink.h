#pragma once

#include "Socket/ProtocolClient.h"

#include <cstddef>
#include <cstdint>

class EventLoop;
class QvcpRouter;

// The worker's QVCP link to the agent's local socket: reconnects for ever
// (1, 2, 4 ... 32 s apart), says "auth" {"service": "backup"} on every
// connection and hands every packet to the router. The agent's commands are
// obeyed, so a connection is kept only when the socket's peer runs as root;
// any other peer is logged at ERR, dropped and tried again later.
//
// Threads: the worker's loop thread; it lives until the worker process ends.
class AgentLink : public ProtocolClient {
public:
    // Largest command or data part the agent may send.
    static constexpr size_t MAX_PACKET = 16 * 1024 * 1024;

    // The router must outlive every packet the link delivers.
    AgentLink(EventLoop& loop, QvcpRouter& router);

    void connected(Socket&& socket) override;
};
