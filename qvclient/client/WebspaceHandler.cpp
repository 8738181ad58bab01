/*
 * Passes virtual host commands to functions of the Lua table QV.web and answers quota requests
 * with a collected report. The vhost handlers take the function from the worker's Lua state and
 * call it with the request's data as its one argument.
 */
#include "client/WebspaceHandler.h"

#include "client/LuaCommand.h"
#include "client/QuotaReport.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Log.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

void WebspaceHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.web.vhostConfig", true, QvcpConnection::JsonHandler(&WebspaceHandler::vhostConfig));
    server.addCmd("quota.request", true, QvcpConnection::JsonHandler(&WebspaceHandler::quotaRequest));
    server.addCmd("QV.web.disableVhostConfig", true,
                  QvcpConnection::JsonHandler(&WebspaceHandler::disableVhostConfig));
}

void WebspaceHandler::vhostConfig(QvcpRequest& request, json& data) {
    QvLua& lua = workerLua();
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Got vHost config request...");
    json reply = json::object();
    // On a json object operator[] adds a missing member as null, so the reply then carries null
    // under that key. A missing name still ends the command: get_ref() throws on null, before Lua
    // is called.
    reply["name"] = data["name"];
    reply["server"] = data["server"];
    reply["updatestatus"] = data["updatestatus"];
    const std::string& name = data["name"].get_ref<const std::string&>();
    QvLua::Ref function = QvLua::Ref(lua, "QV")["web"]["configureVHost"];
    callLuaCommand(reply, "QV.web.configureVHost(" + name + ")", function, {json(data)});
    sendCommandReply(request, reply);
}

void WebspaceHandler::disableVhostConfig(QvcpRequest&, json& data) {
    QvLua& lua = workerLua();
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Got vHost disable request...");
    const std::string& name = data["name"].get_ref<const std::string&>();
    QvLua::Ref function = QvLua::Ref(lua, "QV")["web"]["disableVhostConfig"];
    // Only a place for callLuaCommand() to put its result; it is not sent.
    json reply = json::object();
    callLuaCommand(reply, "QV.web.disableVhostConfig(" + name + ")", function, {json(data)});
}

void WebspaceHandler::quotaRequest(QvcpRequest&, json& data) {
    sendQuotaReport(collectQuotaReport(data));
}
