#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

class QvcpRequest;
class QvcpRouter;

// The panel's file manager: listing, permission changes, log-file lists,
// directories, removal, moves and copies in a customer's tree, and the
// transfers that hand an open file to a FileTransferClient.
//
// Every path of a request is joined to its "basePath", resolved, and
// refused unless it lies inside the resolved base path by whole components.
// The file work is done with the customer's effective ids (a UserSwitchLock
// held only around those steps); a "username" that resolves to uid 0 is
// refused with 403 "Access denied", so no command works as root.
//
// Stateless; the handlers run queued on job-queue worker threads, several at
// a time, and answer "<command>.status" on the request's own connection with
// {"success": true[, "data"]} or {"success": false, "detail", "httpStatus"
// [, "random"]}; a started transfer answers by itself. Malformed members, an
// unknown user and an entry record that cannot be built end the command
// through the router's error reply.
class FileHandler {
public:
    static void addRoutes(QvcpRouter& server);

    // The entry record of path (followed with stat): "mode" ("%04o" of the
    // permission bits), "name", "user", "group", "size", "mtime" (UTC,
    // RFC 3339), "type" ("dir" or "file"). Throws "stat() failed: <error>",
    // "user not found", "group not found".
    static nlohmann::json statToJson(const std::string& path);
    // Answers {"success": false, "detail", "httpStatus"}, with "random" when
    // it is not 0.
    static void replyError(QvcpRequest& request, const std::string& detail, int httpStatus,
                           uint32_t random = 0);

    static void get(QvcpRequest& request, nlohmann::json& data);
    static void changePermissions(QvcpRequest& request, nlohmann::json& data);
    static void listLogfiles(QvcpRequest& request, nlohmann::json& data);
    static void makeDirectory(QvcpRequest& request, nlohmann::json& data);
    static void remove(QvcpRequest& request, nlohmann::json& data);
    static void move(QvcpRequest& request, nlohmann::json& data);
    static void copy(QvcpRequest& request, nlohmann::json& data);

    static void download(QvcpRequest& request, nlohmann::json& data);
    static void stream(QvcpRequest& request, nlohmann::json& data);
    static void upload(QvcpRequest& request, nlohmann::json& data);
};
