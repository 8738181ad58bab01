/*
 * Forwards FTP commands to functions in the ftp part of a Lua state's QV table; configure sends
 * the collected outcome back, while updateSSL sends nothing itself.
 */
#include "client/commands/FtpServerHandler.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/commands/LuaCommand.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

void FtpServerHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.ftp.configure", true, QvcpConnection::JsonHandler(&FtpServerHandler::configure));
    server.addCmd("QV.ftp.updateSSL", true, QvcpConnection::JsonHandler(&FtpServerHandler::updateSSL));
}

void FtpServerHandler::configure(QvcpRequest& request, json& data) {
    QvLua& lua = workerLua();
    json reply = json::object();
    // On an object without "server", operator[] inserts null, so both the reply and the data
    // handed to Lua carry an explicit null.
    reply["server"] = data["server"];
    callLuaCommand(reply, "QV.ftp.configure()", QvLua::Ref(lua, "QV")["ftp"]["configure"], {json(data)});
    sendCommandReply(request, reply);
}

void FtpServerHandler::updateSSL(QvcpRequest&, json& data) {
    QvLua& lua = workerLua();
    json reply = json::object();
    callLuaCommand(reply, "QV.ftp.updateSSL()", QvLua::Ref(lua, "QV")["ftp"]["updateSSL"], {json(data)});
}
