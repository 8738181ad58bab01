#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

class QvcpRequest;
class QvcpRouter;

// Web and FTP account commands. Stateless; the handlers run queued, each on
// a job-queue worker thread with that worker's Lua state. Forbidden names
// (below) are refused before any Lua code runs, with "msg" "Not adding
// (updating, deleting) account '<name>' (forbidden action: <why>)" and a
// WARNING line of the same text.
class AccountHandler {
public:
    static void addRoutes(QvcpRouter& server);

    // Names no command may hand to Lua as an account: "root", "wheel"
    // (exact and case-sensitive), and what CustomerAccount refuses: "",
    // names that are not one plain path component (a "/", "." or "..", a
    // leading "-", blanks, control bytes, NUL), and existing accounts
    // outside the host's customer range or with uid 0.
    static bool forbiddenAccount(const std::string& name) { return !whyForbidden(name).empty(); }
    // Why name is forbidden ("" when it is not): "reserved name" or
    // CustomerAccount's reason.
    static std::string whyForbidden(const std::string& name);

    static void addAccount(QvcpRequest& request, nlohmann::json& data);
    static void updateAccount(QvcpRequest& request, nlohmann::json& data);
    static void deleteAccount(QvcpRequest& request, nlohmann::json& data);
    static void ftpAdd(QvcpRequest& request, nlohmann::json& data);
    static void ftpUpdate(QvcpRequest& request, nlohmann::json& data);
    static void ftpDelete(QvcpRequest& request, nlohmann::json& data);
};
