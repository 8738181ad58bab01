/*
 * Answers the panel's requests about systemd units and pushes their state changes. Handlers check
 * the payload, complete the unit name and start a call on the systemd client; the answer is then
 * sent from a callback that may run after the handler has returned. Such callbacks therefore hold
 * copies of the command name and task id, never the request. Monitoring uses one shared callback,
 * onStatusChange, for the first state and for later changes. The journal request is the exception:
 * it reads and replies before it returns.
 */
#include "client/commands/ServiceHandler.h"

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpError.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/DateTimeZone.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"
#include "Util/StringUtil.h"
#include "client/link/CommandPayload.h"
#include "client/link/CommandReply.h"
#include "client/link/ServerLink.h"
#include "common/systemd/Journald.h"

#include <cstdint>
#include <exception>
#include <list>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {

const char* const MALFORMED_SERVICE =
    "Malformed payload: not an object or entry 'service' missing or not a string.";
const char* const MALFORMED_CONTROL =
    "Malformed payload: not an object or entry 'service' and/or 'action' missing or not a string.";
const char* const MALFORMED_SERVICES =
    "Malformed payload: not an object or entry 'services' missing or not an array.";
const char* const MALFORMED_LOG =
    "Malformed payload: not an object or entry 'service' and/or 'lines' missing or not a string/number.";
// The whole read runs on the loop thread and is kept in memory: bounded.
constexpr uint64_t MAX_LOG_LINES = 10000;
// Repeats the number in MAX_LOG_LINES, so the two must change together.
const char* const TOO_MANY_LINES = "Too many lines requested: at most 10000.";

// The unit commands check their payload themselves and answer with the
// "Malformed payload" texts above, not with the JSON library's errors.
bool hasString(const json& data, const char* member) {
    // find() changes nothing and gives end() for a missing member, where indexing a const object
    // without the member would be undefined.
    auto found = data.find(member);
    return found != data.end() && found->is_string();
}

// An answer sent after the request may be gone: "<command>.status" with its
// task id, version 1, queued on the server link. Runs from the bus's
// callbacks too, where nothing may escape.
void sendUnitAnswer(const std::string& command, uint32_t taskId, const json& data) noexcept {
    // Building the packet is inside the try as well, since an exception leaving a noexcept
    // function ends the process. "systemd.unit.control" is answered as
    // "systemd.unit.control.status".
    try {
        QvcpPacket packet(command + ".status", data, 1);
        packet.setTaskId(taskId);
        ServerLink::send(packet);
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to send %s.status: %s", command.c_str(),
                     e.what());
    }
}

// The monitored list's entries as completed unit names; entries that are
// not strings are skipped. Null when the request is malformed (answered).
bool unitListOf(QvcpRequest& request, const json& data, std::list<std::string>& units) {
    if (!data.is_object() || !data.contains("services") || !data["services"].is_array()) {
        // Answered here instead of thrown, so a caller that gets false has nothing left to do but
        // return.
        request.answer(QvcpError(request, MALFORMED_SERVICES));
        return false;
    }
    // ["nginx", 5, "dbus.socket"] yields nginx.service and dbus.socket. Order and duplicates are
    // kept, and an empty array is a valid request.
    for (const json& entry : data["services"])
        if (entry.is_string()) units.push_back(ServiceHandler::completeUnitName(entry.get<std::string>()));
    return true;
}

}  // namespace

void ServiceHandler::addRoutes(QvcpRouter& server, systemd& client) {
    // Adapts a handler that needs the client to the router's two-argument form. The client is
    // captured by reference, so it has to live as long as the routes can be called.
    auto withClient = [&client](void (*handler)(systemd&, QvcpRequest&, json&)) {
        return QvcpConnection::JsonHandler(
            [&client, handler](QvcpRequest& request, json& data) { handler(client, request, data); });
    };
    server.addCmd("systemd.unit.status.monitor", false, withClient(&ServiceHandler::serviceMonitorRequest));
    server.addCmd("systemd.unit.status.unmonitor", false,
                  withClient(&ServiceHandler::serviceUnmonitorRequest));
    server.addCmd("systemd.unit.status.request", false, withClient(&ServiceHandler::serviceStatusRequest));
    client.setStatusCallback(&ServiceHandler::onStatusChange);
    server.addCmd("systemd.unit.log.get", false, withClient(&ServiceHandler::serviceLogRequest));
    server.addCmd("systemd.unit.control", false, withClient(&ServiceHandler::serviceControlRequest));
}

// "nginx" becomes "nginx.service" and "dbus.socket" stays as it is. Any other suffix counts as
// part of the name: "backup.timer" becomes "backup.timer.service".
std::string ServiceHandler::completeUnitName(const std::string& name) {
    if (StringUtil::endsWith(name, ".service") || StringUtil::endsWith(name, ".socket") ||
        StringUtil::endsWith(name, ".slice"))
        return name;
    return name + ".service";
}

std::string ServiceHandler::completeJournalUnitName(const std::string& name) {
    return StringUtil::endsWith(name, ".service") ? name : name + ".service";
}

void ServiceHandler::serviceStatusRequest(systemd& client, QvcpRequest& request, json& data) {
    QV_ASSERT_LOOP_THREAD(client.eventLoop());
    if (!data.is_object() || !hasString(data, "service"))
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, MALFORMED_SERVICE);
    // Copied out now because the callback below may run when the request no longer exists.
    const uint32_t taskId = request.getTaskId();
    const std::string command = request.getCmd();
    const std::string unit = completeUnitName(indexedMember<std::string>(data, "service"));
    try {
        client.getUnitStatus(unit, [taskId, command](const std::string& name, systemd::status state) {
            sendUnitAnswer(
                command, taskId,
                {{"success", true}, {"data", {{"name", name}, {"status", systemd::statusText(state)}}}});
        });
    } catch (const std::exception& e) {
        // Covers a call that fails at once, for example because the client is not connected.
        sendUnitAnswer(command, taskId,
                       {{"success", false}, {"data", {{"name", unit}}}, {"detail", e.what()}});
    }
}

void ServiceHandler::serviceControlRequest(systemd& client, QvcpRequest& request, json& data) {
    QV_ASSERT_LOOP_THREAD(client.eventLoop());
    if (!data.is_object() || !hasString(data, "service") || !hasString(data, "action"))
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, MALFORMED_CONTROL);
    const std::string name = indexedMember<std::string>(data, "service");
    const std::string unit = completeUnitName(name);
    const std::string action = indexedMember<std::string>(data, "action");
    const std::string command = request.getCmd();
    const uint32_t taskId = request.getTaskId();
    // Echoes the name as the panel sent it, not the completed one, so "nginx" comes back as
    // "nginx" in success and failure alike.
    const json answerData{{"name", name}, {"action", action}};

    systemd::SuccessCallback onSuccess = [command, taskId, answerData] {
        sendUnitAnswer(command, taskId, {{"success", true}, {"data", answerData}});
    };
    // Of the error pair only the second string is used, both for the log and as the panel's
    // "detail".
    systemd::ErrorCallback onError = [command, taskId, answerData, name, action](
                                         const std::string&,
                                         const std::pair<std::string, std::string>& error) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                     ("Failed to " + action + " service unit " + name + ": " + error.second).c_str());
        sendUnitAnswer(command, taskId, {{"success", false}, {"data", answerData}, {"detail", error.second}});
    };

    try {
        // Only one branch runs, so each callback is moved from at most once.
        if (action == "start")
            client.startUnit(unit, std::move(onSuccess), std::move(onError));
        else if (action == "stop")
            client.stopUnit(unit, std::move(onSuccess), std::move(onError));
        else if (action == "restart")
            client.restartUnit(unit, std::move(onSuccess), std::move(onError));
        else if (action == "reload")
            client.reloadUnit(unit, std::move(onSuccess), std::move(onError));
        else
            throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "Invalid action");
    } catch (const Qvcp::exception&) {
        // Listed first so that "Invalid action" leaves as a bad request and is not turned into a
        // failed unit answer by the handler below.
        throw;
    } catch (const std::runtime_error& e) {
        sendUnitAnswer(command, taskId, {{"success", false}, {"data", answerData}, {"detail", e.what()}});
    }
}

void ServiceHandler::serviceMonitorRequest(systemd& client, QvcpRequest& request, json& data) {
    QV_ASSERT_LOOP_THREAD(client.eventLoop());
    std::list<std::string> units;
    if (!unitListOf(request, data, units)) return;
    for (const std::string& unit : units) {
        try {
            // Pushes the present state through the same callback as later changes, so the panel
            // need not wait for the first change.
            client.getUnitStatus(unit, &ServiceHandler::onStatusChange);
        } catch (const std::exception& e) {
            // One unit's failure is only logged; the loop goes on, and the unit is still handed to
            // monitorUnits below.
            QV_LOG_NOPOS(Log::ERR, Log::Category::Default,
                         "Failed to get initial service state for service '%s': %s", unit.c_str(), e.what());
        }
    }
    // Moved only after the loop, which still reads the list. A valid request gets no reply of its
    // own, just the pushes.
    client.monitorUnits(std::move(units));
}

void ServiceHandler::serviceUnmonitorRequest(systemd& client, QvcpRequest& request, json& data) {
    QV_ASSERT_LOOP_THREAD(client.eventLoop());
    std::list<std::string> units;
    if (!unitListOf(request, data, units)) return;
    client.unmonitorUnits(units);
}

void ServiceHandler::serviceLogRequest(systemd& client, QvcpRequest& request, json& data) {
    QV_ASSERT_LOOP_THREAD(client.eventLoop());
    // The type test refuses -5, 10.0 and "10". It comes after contains() because indexing a
    // mutable object would insert the missing member.
    if (!data.is_object() || !hasString(data, "service") || !data.contains("lines") ||
        !data["lines"].is_number_unsigned())
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, MALFORMED_LOG);
    const std::string unit = completeJournalUnitName(indexedMember<std::string>(data, "service"));
    const uint64_t count = indexedMember<uint64_t>(data, "lines");
    // Checked before the journal is opened: 10000 lines pass, 10001 are refused.
    if (count > MAX_LOG_LINES) throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, TOO_MANY_LINES);
    // A zone name the tables lack is the panel's mistake, answered like any
    // other bad request, not an internal failure.
    std::optional<DateTimeZone> zone;
    // A missing "timezone", or one that is not a string, is no error: the lines are then read with
    // UTC.
    if (hasString(data, "timezone")) {
        const std::string name = indexedMember<std::string>(data, "timezone");
        try {
            zone.emplace(name);
        } catch (const std::out_of_range&) {
            throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "Unknown time zone: " + name);
        }
    }
    std::list<std::string> lines = readUnitJournal(unit, count, zone ? *zone : DateTimeZone::utcTz);
    // One message that is not UTF-8 must not cost the whole answer.
    const json raw(lines);
    // A plain dump throws on invalid UTF-8. Dumping with replacement and parsing the text back
    // gives an array whose strings can all be serialized in the reply.
    const json clean = json::parse(raw.dump(-1, ' ', false, json::error_handler_t::replace));
    sendCommandReply(request, {{"success", true}, {"data", clean}});
}

void ServiceHandler::onStatusChange(const std::string& unit, systemd::status state) {
    std::string name = unit;
    // ".service" has 8 characters: "nginx.service" (13) is cut to "nginx" (5), while "dbus.socket"
    // keeps its suffix.
    if (StringUtil::endsWith(name, ".service")) name.resize(name.size() - 8);
    // Runs as a callback of the client, so a failed send is logged here and goes no further.
    try {
        ServerLink::send(QvcpPacket("systemd.unit.status.change",
                                    json{{"name", name}, {"status", systemd::statusText(state)}}, 1));
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Failed to send systemd.unit.status.change: %s",
                     e.what());
    }
}
