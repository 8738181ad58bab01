/*
 * Passes the panel's POP/IMAP server commands to the Lua table QV.popimap, on the Lua state of the
 * worker that runs the job. configure answers the panel, while updateSSL leaves its outcome in the
 * log.
 */
#include "client/commands/PopImapServerHandler.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/commands/LuaCommand.h"
#include "client/link/CommandPayload.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

void PopImapServerHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.popimap.configure", true,
                  QvcpConnection::JsonHandler(&PopImapServerHandler::configure));
    server.addCmd("QV.popimap.updateSSL", true,
                  QvcpConnection::JsonHandler(&PopImapServerHandler::updateSSL));
}

void PopImapServerHandler::configure(QvcpRequest& request, json& data) {
    QvLua& lua = workerLua();
    json reply = json::object();
    reply["server"] = data["server"];
    // The panel learns which revision of its settings is live, so only after
    // success.
    if (callLuaCommand(reply, "QV.popimap.configure()", QvLua::Ref(lua, "QV")["popimap"]["configure"],
                       {json(data)}))
        copyPresentMember(reply, data, "revision");
    // Sent after a failure as well, then with a false status and without the revision. A result
    // that is not a boolean throws before this.
    sendCommandReply(request, reply);
}

void PopImapServerHandler::updateSSL(QvcpRequest&, json& data) {
    QvLua& lua = workerLua();
    // Only receives what callLuaCommand writes; nothing sends it.
    json reply = json::object();
    callLuaCommand(reply, "QV.popimap.updateSSL()", QvLua::Ref(lua, "QV")["popimap"]["updateSSL"],
                   {json(data)});
}
