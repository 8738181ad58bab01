#pragma once

#include "Util/Json.h"
#include "common/systemd/Systemd.h"

#include <string>

class QvcpRequest;
class QvcpRouter;

// The panel's commands on systemd units: state, control, monitoring of state
// changes and the newest journal lines. All run direct, on the loop thread;
// answers that depend on the manager come later from the bus and go out, like
// the pushes and every other answer but the malformed monitor requests',
// queued on the server link. Unit names reach the manager only as D-Bus
// arguments.
//
// Threads: the loop thread only, like the client; the handlers assert it in
// debug builds. The handlers hold no state;
// pending answers live in the client's pending calls (dropped, unanswered,
// when the client goes).
class ServiceHandler {
public:
    // Registers, in this order: "systemd.unit.status.monitor",
    // "systemd.unit.status.unmonitor", "systemd.unit.status.request", the
    // client's status callback, "systemd.unit.log.get",
    // "systemd.unit.control". The client must outlive the router's use.
    static void addRoutes(QvcpRouter& server, systemd& client);

    // Malformed requests throw Qvcp::exception 400 with the command's
    // "Malformed payload" text; an unknown action "Invalid action". A client
    // that is not connected is answered with its error as "detail".
    static void serviceStatusRequest(systemd& client, QvcpRequest& request, json& data);
    static void serviceControlRequest(systemd& client, QvcpRequest& request, json& data);
    // Malformed requests are answered on the request's connection.
    static void serviceMonitorRequest(systemd& client, QvcpRequest& request, json& data);
    static void serviceUnmonitorRequest(systemd& client, QvcpRequest& request, json& data);
    // Reads the journal on the loop thread (it blocks for the read); journal
    // and time-zone errors leave the handler. Bytes of a message that are not
    // UTF-8 are sent as U+FFFD.
    static void serviceLogRequest(systemd& client, QvcpRequest& request, json& data);

    // Pushes "systemd.unit.status.change" {"name" without ".service",
    // "status"}. Never throws.
    static void onStatusChange(const std::string& unit, systemd::status state);

    // ".service" appended unless the name ends in ".service", ".socket" or
    // ".slice".
    static std::string completeUnitName(const std::string& name);
    // ".service" appended unless the name ends in ".service".
    static std::string completeJournalUnitName(const std::string& name);
};
