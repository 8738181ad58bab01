#pragma once

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

// Web server commands. Stateless; the handlers run queued, each on a
// job-queue worker thread with that worker's Lua state.
class WebServerHandler {
public:
    static void addRoutes(QvcpRouter& server);

    static void configure(QvcpRequest& request, nlohmann::json& data);
    static void deleteTls(QvcpRequest& request, nlohmann::json& data);
    static void updatePasswd(QvcpRequest& request, nlohmann::json& data);
    static void addValidation(QvcpRequest& request, nlohmann::json& data);
    static void delValidation(QvcpRequest& request, nlohmann::json& data);
    static void updateSysconfig(QvcpRequest& request, nlohmann::json& data);
};
