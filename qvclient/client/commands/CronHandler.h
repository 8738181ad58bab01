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
    // with "cronjobs", "account", "status" and "msg". Refused before Lua
    // (status false, msg "Not updating cron jobs of account '<name>' (<why>)",
    // a WARNING line): a name AccountHandler forbids; a line break or NUL in
    // any field; a mailto starting with "-" or holding a blank; a blank or
    // tab in a member name of the crontab or in any text in it but a
    // "command".
    static void update(QvcpRequest& request, nlohmann::json& data);
};
