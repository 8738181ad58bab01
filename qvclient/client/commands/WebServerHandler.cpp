/*
 * Answers the QV.web commands by running the Lua function of the same name from the worker's
 * QV.web table. A handler fetches the function with webFunction, starts a reply object, usually
 * with some request members echoed in it, and passes both to callLuaCommand. sendCommandReply then
 * answers the request, except in updatePasswd, which sends nothing. No handler keeps anything in
 * C++ between calls.
 */
#include "client/commands/WebServerHandler.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/commands/LuaCommand.h"
#include "client/link/CommandPayload.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {
// Fetched afresh on each call: a Ref belongs to the Lua state it was taken from, and each worker
// has its own, so a Ref kept in a static would reach into another worker's state.
QvLua::Ref webFunction(const char* name) {
    return QvLua::Ref(workerLua(), "QV")["web"][name];
}

}  // namespace

void WebServerHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.web.configure", true, QvcpConnection::JsonHandler(&WebServerHandler::configure));
    server.addCmd("QV.web.deleteTls", true, QvcpConnection::JsonHandler(&WebServerHandler::deleteTls));
    server.addCmd("QV.web.updatePasswd", true, QvcpConnection::JsonHandler(&WebServerHandler::updatePasswd));
    server.addCmd("QV.web.addValidation", true,
                  QvcpConnection::JsonHandler(&WebServerHandler::addValidation));
    server.addCmd("QV.web.delValidation", true,
                  QvcpConnection::JsonHandler(&WebServerHandler::delValidation));
    server.addCmd("QV.web.updateSysconfig", true,
                  QvcpConnection::JsonHandler(&WebServerHandler::updateSysconfig));
}

void WebServerHandler::configure(QvcpRequest& request, json& data) {
    QvLua::Ref function = webFunction("configure");
    json reply = json::object();
    // Indexing inserts a missing member as null, in data too. A request {"revision": 7} thus
    // echoes "server": null, and the copy of data made for Lua below holds that null as well.
    reply["server"] = data["server"];
    bool ok = callLuaCommand(reply, "QV.web.configure()", function, {json(data)});
    if (ok) {
        // Looked up without inserting: the reply never carries a null revision.
        auto it = data.find("revision");
        // Added only after a successful call, so a reply without a revision can mean a failed call
        // or a request that had none.
        if (it != data.end()) reply["revision"] = *it;
    }
    sendCommandReply(request, reply);
}

void WebServerHandler::deleteTls(QvcpRequest& request, json& data) {
    QvLua::Ref function = webFunction("deleteTls");
    json reply = json::object();
    reply["id"] = data["id"];
    copyPresentMember(reply, data, "account");
    const std::string& filename = requiredString(data, "filename");
    // Lua gets the filename alone; id and account serve only the reply, which is sent whatever the
    // call returns.
    callLuaCommand(reply, "QV.web.deleteTls(" + filename + ")", function, {filename});
    sendCommandReply(request, reply);
}

// The request is left unnamed because no answer is sent: what callLuaCommand puts into reply is
// dropped on return.
void WebServerHandler::updatePasswd(QvcpRequest&, json& data) {
    QvLua::Ref function = webFunction("updatePasswd");
    json reply = json::object();
    callLuaCommand(reply, "QV.web.updatePasswd()", function, {json(data)});
}

void WebServerHandler::addValidation(QvcpRequest& request, json& data) {
    QvLua::Ref function = webFunction("addValidation");
    const std::string& domain = requiredString(data, "domain");
    const std::string& path = requiredString(data, "path");
    const std::string& filename = requiredString(data, "filename");
    const std::string& content = requiredString(data, "content");
    json reply = json::object();
    reply["domain"] = domain;
    reply["path"] = path;
    reply["filename"] = filename;
    // The arguments are positional, so their order must match the Lua function's parameters. The
    // content goes to Lua but is not echoed.
    callLuaCommand(reply, "QV.web.addValidation(" + domain + ")", function,
                   {domain, path, filename, content});
    sendCommandReply(request, reply);
}

void WebServerHandler::delValidation(QvcpRequest& request, json& data) {
    QvLua::Ref function = webFunction("delValidation");
    const std::string& domain = requiredString(data, "domain");
    const std::string& path = requiredString(data, "path");
    const std::string& filename = requiredString(data, "filename");
    json reply = json::object();
    reply["domain"] = domain;
    reply["path"] = path;
    reply["filename"] = filename;
    callLuaCommand(reply, "QV.web.delValidation(" + domain + ")", function, {domain, path, filename});
    sendCommandReply(request, reply);
}

void WebServerHandler::updateSysconfig(QvcpRequest& request, json& data) {
    QvLua::Ref function = webFunction("updateSysconfig");
    json reply = json::object();
    // As in configure, a missing cfgversion becomes null both in the reply and in the data handed
    // to Lua.
    reply["cfgversion"] = data["cfgversion"];
    callLuaCommand(reply, "QV.web.updateSysconfig()", function, {json(data)});
    sendCommandReply(request, reply);
}
