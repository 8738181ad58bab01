#pragma once

#include "Util/Json.h"

class QvcpRequest;
class QvcpRouter;

// The process-list commands. Both are queued: they run on job-queue threads,
// several at a time, and answer on the request's connection. A list cut at
// ProcessList's bound has "truncated": true beside "data".
class ProcessListHandler {
public:
    // Registers "proclist.get", then "proclist.user.get".
    static void addRoutes(QvcpRouter& server);

    // {"success": true, "data": every process}.
    static void getAll(QvcpRequest& request, json& data);
    // {"success": true, "data": the processes of data's "username"}. Throws
    // Qvcp::exception 400 "username missing or not a string" and "user not
    // found" for a name no account has.
    static void getByUser(QvcpRequest& request, json& data);
};
