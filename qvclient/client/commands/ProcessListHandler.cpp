#include "client/commands/ProcessListHandler.h"

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/link/CommandPayload.h"
#include "client/link/CommandReply.h"
#include "client/reports/ProcessList.h"

void ProcessListHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("proclist.get", true, QvcpConnection::JsonHandler(&ProcessListHandler::getAll));
    server.addCmd("proclist.user.get", true, QvcpConnection::JsonHandler(&ProcessListHandler::getByUser));
}

void ProcessListHandler::getAll(QvcpRequest& request, json&) {
    answerCommandStatus(request, json{{"success", true}, {"data", ProcessList::getAll()}});
}

void ProcessListHandler::getByUser(QvcpRequest& request, json& data) {
    // Checked here, not by the JSON library: the panel gets this 400 text.
    if (!data.is_object() || !data.contains("username") || !data["username"].is_string())
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "username missing or not a string");
    const std::string name = indexedMember<std::string>(data, "username");
    answerCommandStatus(request, json{{"success", true}, {"data", ProcessList::getByUser(name)}});
}
