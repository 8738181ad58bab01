#pragma once

#include "Util/Json.h"

#include <cstdint>

class QvcpRequest;
class QvcpRouter;
class QVPolicyD;

// The agent's limit commands "policy.set", "policy.get" and "policy.remove",
// each answered with "<command>.status" on the connection it came on.
//
// Threads: the worker's loop thread (registered to run at once), so they
// never overlap a policy check or the clean-up.
class PolicyCommands {
public:
    // Registers the three handlers (and "auth_ok", which needs nothing).
    // With daemon, a packet the agent refuses back is kept and sent again
    // (QVPolicyD::reportRefused), at once after the next "auth_ok".
    static void addRoutes(QvcpRouter& router, QVPolicyD* daemon = nullptr);

    // Read errors of the request (missing members, wrong types, a payload
    // that is no object) and a missing pool leave the handler for the QVCP
    // layer's error reply; a failing store operation is answered with
    // "success": false and its text as "detail".
    // daemon: its local_submit_map follows the change (none in tests).
    static void handlePolicySet(QvcpRequest& request, json& data, QVPolicyD* daemon = nullptr);
    static void handlePolicyGet(QvcpRequest& request, json& data);
    static void handlePolicyRemove(QvcpRequest& request, json& data, QVPolicyD* daemon = nullptr);

    // A member as signed 32-bit: integers as they are, fractions truncated
    // toward zero, booleans as 1 and 0. Other types throw the JSON library's
    // type error; values outside the range throw Qvcp::exception 400.
    static int32_t toInt32(const json& value, const char* name);
};
