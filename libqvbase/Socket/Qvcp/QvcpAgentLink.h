#pragma once

#include "Socket/ProtocolClient.h"
#include "Util/Json.h"

#include <cstddef>
#include <cstdint>
#include <string>

class EventLoop;
class QvcpRouter;

// A companion daemon's QVCP link to the agent's local socket: reconnects for
// ever (1, 2, 4 ... 32 s apart), says "auth" {"service": <service>} on every
// connection and hands every packet to the router. Until the agent answers
// "auth_ok" nothing but "auth" goes out: the packets sent meanwhile are held
// and follow the answer (before the router sees it). The agent's commands are
// obeyed, so a connection is kept only when the socket's peer runs as root;
// any other peer is logged at ERR, dropped and tried again later. An owner
// that logs the link's comings and goings sets its own connect callback and
// sends the "auth" itself.
//
// Threads: the worker's loop thread; destroyed there before the loop.
class QvcpAgentLink : public ProtocolClient {
public:
    // The router must outlive every packet the link delivers; maxPacket
    // bounds a command or data part the agent may send.
    QvcpAgentLink(EventLoop& loop, QvcpRouter& router, std::string service, size_t maxPacket);

    // A packet of version 1 with data, only onto the authenticated link:
    // true once it is queued there. Otherwise nothing is sent or held, and
    // false (logged at DEBUG): a report whose delivery marks it done stays
    // undone until an agent has taken it.
    bool sendQvcp(const std::string& cmd, const json& data);
    // "auth" past the gate, on the current connection only.
    void sendAuth();

    void connected(Socket&& socket) override;

    // The uid the agent must run as (root); tests change it.
    void setAgentUid(uint32_t uid) { _agentUid = uid; }

private:
    std::string _service;
    uint32_t _agentUid = 0;
};
