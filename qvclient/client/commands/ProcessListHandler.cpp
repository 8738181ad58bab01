#include "client/commands/ProcessListHandler.h"

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/link/CommandPayload.h"
#include "client/link/CommandReply.h"
#include "client/reports/ProcessList.h"

#include <stdexcept>
#include <string>
#include <utility>

void ProcessListHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("proclist.get", true, QvcpConnection::JsonHandler(&ProcessListHandler::getAll));
    server.addCmd("proclist.user.get", true, QvcpConnection::JsonHandler(&ProcessListHandler::getByUser));
}

namespace {

// A list cut at its bound says so beside it, so the panel can tell a partial
// list from a whole one.
json listReply(json list, bool truncated) {
    json reply{{"success", true}, {"data", std::move(list)}};
    if (truncated) reply["truncated"] = true;
    return reply;
}

}  // namespace

void ProcessListHandler::getAll(QvcpRequest& request, json&) {
    bool truncated = false;
    json list = ProcessList::getAll(&truncated);
    answerCommandStatus(request, listReply(std::move(list), truncated));
}

void ProcessListHandler::getByUser(QvcpRequest& request, json& data) {
    // Checked here, not by the JSON library: the panel gets this 400 text.
    if (!data.is_object() || !data.contains("username") || !data["username"].is_string())
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "username missing or not a string");
    const std::string name = indexedMember<std::string>(data, "username");
    bool truncated = false;
    json list;
    try {
        list = ProcessList::getByUser(name, &truncated);
    } catch (const std::runtime_error& e) {
        // A name no account has is the panel's to hear about, not a fault of
        // the agent's.
        if (std::string(e.what()) != "user not found") throw;
        return answerCommandStatus(request, commandFailure("user not found", 404));
    }
    answerCommandStatus(request, listReply(std::move(list), truncated));
}
