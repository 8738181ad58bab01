#pragma once

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

// SMTP server commands. Stateless; the handlers run queued, each on a
// job-queue worker thread with that worker's Lua state.
class SmtpServerHandler {
public:
    static void addRoutes(QvcpRouter& server);

    static void configure(QvcpRequest& request, nlohmann::json& data);
    // These two send nothing; the outcome is only logged.
    static void updateSSL(QvcpRequest& request, nlohmann::json& data);
    static void fixAliases(QvcpRequest& request, nlohmann::json& data);
};
