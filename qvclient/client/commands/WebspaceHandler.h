#pragma once

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

// Virtual host commands. Stateless; the handlers run queued, each on a
// job-queue worker thread with that worker's Lua state.
class WebspaceHandler {
public:
    // Registers "QV.web.vhostConfig" first and "QV.web.disableVhostConfig"
    // third; the second and fourth slots belong to the disk quota and data
    // connection commands.
    static void addRoutes(QvcpRouter& server);

    static void vhostConfig(QvcpRequest& request, nlohmann::json& data);
    static void disableVhostConfig(QvcpRequest& request, nlohmann::json& data);
    // Answers with a "quota.report" packet (no task id), not sent when empty.
    static void quotaRequest(QvcpRequest& request, nlohmann::json& data);
    // Runs a customer's command and streams its output on a data connection.
    // A request that lacks a member, or names no customer account, gets the
    // "Internal error" status reply; a failed start is a Qvcp::exception 503.
    static void webspaceExec(QvcpRequest& request, nlohmann::json& data);
};
