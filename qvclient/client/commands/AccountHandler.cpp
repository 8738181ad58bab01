#include "client/commands/AccountHandler.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/commands/CustomerAccount.h"
#include "client/commands/LuaCommand.h"
#include "client/link/CommandPayload.h"

#include <lua.hpp>
#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// Starts the reply with "name" and reads the name; a missing or non-string
// name throws before anything else happens. Refuses a forbidden name with
// `refusal` (a format taking the name) and answers; returns false then.
bool acceptAccount(QvcpRequest& request, json& data, json& reply, const char* refusal, std::string& name) {
    reply = json::object();
    reply["name"] = data["name"];
    name = indexedString(data, "name");
    const std::string why = AccountHandler::whyForbidden(name);
    if (why.empty()) return true;
    std::string text =
        StringUtil::sprintf(refusal, StringUtil::hexEscapeNonPrintable(name).c_str(), why.c_str());
    QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, text);
    reply["status"] = false;
    reply["msg"] = text;
    sendCommandReply(request, reply);
    return false;
}

// The commands that hand the name and the whole request to Lua.
void webAccountCommand(QvcpRequest& request, json& data, const char* function, const char* refusal) {
    QvLua& lua = workerLua();
    json reply;
    std::string name;
    if (!acceptAccount(request, data, reply, refusal, name)) return;
    QvLua::Ref ref = QvLua::Ref(lua, "QV")["web"][function];
    callLuaCommand(reply, std::string("QV.web.") + function + "(" + name + ")", ref,
                   {json(name), json(data)});
    sendCommandReply(request, reply);
}

void ftpAccountCommand(QvcpRequest& request, json& data, const char* function, const char* refusal) {
    QvLua& lua = workerLua();
    json reply;
    std::string name;
    if (!acceptAccount(request, data, reply, refusal, name)) return;
    QvLua::Ref ref = QvLua::Ref(lua, "QV")["ftp"][function];
    callLuaCommand(reply, std::string("QV.ftp.") + function + "(" + name + ")", ref, {json(data)});
    sendCommandReply(request, reply);
}

const char* const refuseAdding = "Not adding account '%s' (forbidden action: %s)";
const char* const refuseUpdating = "Not updating account '%s' (forbidden action: %s)";
const char* const refuseDeleting = "Not deleting account '%s' (forbidden action: %s)";

}  // namespace

// A name holding NUL ("root\0") would pass the comparison and reach Lua
// whole; the scripts build paths and command lines from the name, and an
// existing account is looked up, so root by another name or a system
// account never reaches them.
std::string AccountHandler::whyForbidden(const std::string& name) {
    if (name == "root" || name == "wheel") return "reserved name";
    return CustomerAccount::reason(name, false);
}

void AccountHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.ftp.add", true, QvcpConnection::JsonHandler(&AccountHandler::ftpAdd));
    server.addCmd("QV.ftp.update", true, QvcpConnection::JsonHandler(&AccountHandler::ftpUpdate));
    server.addCmd("QV.ftp.del", true, QvcpConnection::JsonHandler(&AccountHandler::ftpDelete));
    server.addCmd("QV.web.addAccount", true, QvcpConnection::JsonHandler(&AccountHandler::addAccount));
    server.addCmd("QV.web.updateAccount", true, QvcpConnection::JsonHandler(&AccountHandler::updateAccount));
    server.addCmd("QV.web.deleteAccount", true, QvcpConnection::JsonHandler(&AccountHandler::deleteAccount));
}

void AccountHandler::addAccount(QvcpRequest& request, json& data) {
    QvLua& lua = workerLua();
    json reply;
    std::string name;
    if (!acceptAccount(request, data, reply, refuseAdding, name)) return;
    QvLua::Ref ref = QvLua::Ref(lua, "QV")["web"]["addAccount"];
    // Absent members reach Lua as nil, so the function always gets five.
    LuaArgs args{json(name), json(data["quota"]), json(data["shell"]), json(data["password"]),
                 json(data["lac"])};
    json results;
    if (callLuaCommand(reply, "QV.web.addAccount(" + name + ")", ref, args, &results) && results.size() > 1 &&
        results[1].is_string())
        reply["home"] = results[1];
    sendCommandReply(request, reply);
}

void AccountHandler::updateAccount(QvcpRequest& request, json& data) {
    webAccountCommand(request, data, "updateAccount", refuseUpdating);
}

void AccountHandler::deleteAccount(QvcpRequest& request, json& data) {
    webAccountCommand(request, data, "deleteAccount", refuseDeleting);
}

void AccountHandler::ftpAdd(QvcpRequest& request, json& data) {
    ftpAccountCommand(request, data, "add", refuseAdding);
}

void AccountHandler::ftpUpdate(QvcpRequest& request, json& data) {
    ftpAccountCommand(request, data, "update", refuseUpdating);
}

void AccountHandler::ftpDelete(QvcpRequest& request, json& data) {
    ftpAccountCommand(request, data, "del", refuseDeleting);
}
