#pragma once

#include "Socket/ProtocolClient.h"
#include "Util/Json.h"

#include <cstdint>
#include <string>

class EventLoop;
class QvcpRouter;

// The worker's QVCP link to the agent's local socket: reconnects for ever
// with delays doubling up to 32 s, says "auth" {"service": "policy"} on every
// connection, and routes the agent's commands to router. Every command on
// the link is obeyed, so a connection is used only when the socket's peer
// runs as root; any other peer is logged, dropped and retried.
//
// Threads: the worker's single loop thread; destroyed there before the loop.
class AgentLink : public ProtocolClient {
public:
    // Largest command or data part the agent may send.
    static constexpr size_t MAX_PACKET = 65536;

    AgentLink(EventLoop& loop, QvcpRouter& router);

    // A packet of version 1 with data, held while the link is down. False
    // (logged at DEBUG) only when the link reports its socket closed.
    bool sendQvcp(const std::string& cmd, const json& data);

    void connected(Socket&& socket) override;

    // The uid the agent must run as (root); tests change it.
    void setAgentUid(uint32_t uid) { _agentUid = uid; }

private:
    uint32_t _agentUid = 0;
};
