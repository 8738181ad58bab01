#pragma once

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

// The DKIM command. Stateless; the handler runs queued on a job-queue worker
// thread with that worker's Lua state and sends nothing of its own.
class DkimHandler {
public:
    static void addRoutes(QvcpRouter& server);

    static void update(QvcpRequest& request, nlohmann::json& data);
};
