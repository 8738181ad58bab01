#pragma once

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

// "QV.dns.configure": hands the name-server configuration to the Lua function
// QV.dns.configure. Stateless; runs queued on a job-queue worker thread with
// that worker's Lua state.
class DnsServerHandler {
public:
    static void addRoutes(QvcpRouter& server);

    static void configure(QvcpRequest& request, nlohmann::json& data);
};
