/*
 * Passes the panel's SMTP server commands to the Lua table QV.smtp, on the Lua state of the worker
 * that runs the job. Only configure sends a reply; updateSSL and fixAliases leave their outcome in
 * the log.
 */
#include "client/commands/SmtpServerHandler.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/commands/LuaCommand.h"
#include "client/link/CommandPayload.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

void SmtpServerHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.smtp.configure", true, QvcpConnection::JsonHandler(&SmtpServerHandler::configure));
    server.addCmd("QV.smtp.updateSSL", true, QvcpConnection::JsonHandler(&SmtpServerHandler::updateSSL));
    server.addCmd("QV.smtp.fixAliases", true, QvcpConnection::JsonHandler(&SmtpServerHandler::fixAliases));
}

void SmtpServerHandler::configure(QvcpRequest& request, json& data) {
    QvLua& lua = workerLua();
    json reply = json::object();
    // Set before the call so that a failure reply names the server too. A missing "server" becomes
    // null, in the payload passed to Lua as well.
    reply["server"] = data["server"];
    // The panel learns which revision of its settings is live, so only after
    // success.
    if (callLuaCommand(reply, "QV.smtp.configure()", QvLua::Ref(lua, "QV")["smtp"]["configure"],
                       {json(data)}))
        copyPresentMember(reply, data, "revision");
    sendCommandReply(request, reply);
}

void SmtpServerHandler::updateSSL(QvcpRequest&, json& data) {
    QvLua& lua = workerLua();
    // Only receives the status and message; it is dropped on return.
    json reply = json::object();
    callLuaCommand(reply, "QV.smtp.updateSSL()", QvLua::Ref(lua, "QV")["smtp"]["updateSSL"], {json(data)});
}

void SmtpServerHandler::fixAliases(QvcpRequest&, json& data) {
    QvLua& lua = workerLua();
    json reply = json::object();
    // The Lua function is looked up anew on each call, in this worker's own state.
    callLuaCommand(reply, "QV.smtp.fixAliases()", QvLua::Ref(lua, "QV")["smtp"]["fixAliases"], {json(data)});
}
