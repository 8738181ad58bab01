#pragma once

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

// The cron command. Stateless; the handler runs queued, on a job-queue
// worker thread with that worker's Lua state.
class CronHandler {
public:
    static void addRoutes(QvcpRouter& server);

    // Checks "account", "suspended" and "mailto" in that order (a wrong one
    // leaves as the JSON library's error before any Lua call), then calls
    // QV.cron.update(account, mailto or nil, crontab, suspended) and replies
    // with "cronjobs", "account", "status" and "msg".
    static void update(QvcpRequest& request, nlohmann::json& data);
};
