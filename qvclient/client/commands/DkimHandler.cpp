#include "client/commands/DkimHandler.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/commands/LuaCommand.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

void DkimHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.dkim.update", true, QvcpConnection::JsonHandler(&DkimHandler::update));
}

void DkimHandler::update(QvcpRequest&, json& data) {
    QvLua& lua = workerLua();
    // A payload that is not an object removes the (empty) domain.
    bool add = data.is_object() && data.contains("dkim") ? data["dkim"].get<bool>() : false;
    std::string domain;
    if (data.is_object() && data.contains("domain") && data["domain"].is_string())
        domain = data["domain"].get_ref<const std::string&>();
    json reply = json::object();
    if (add) {
        // Keys are passed with their full length, line breaks and NULs included.
        const std::string& key = data.at("key").get_ref<const std::string&>();
        const std::string& selector = data.at("selector").get_ref<const std::string&>();
        callLuaCommand(reply, "QV.dkim.addDomain(" + domain + ")", QvLua::Ref(lua, "QV")["dkim"]["addDomain"],
                       {domain, key, selector});
    } else {
        callLuaCommand(reply, "QV.dkim.deleteDomain(" + domain + ")",
                       QvLua::Ref(lua, "QV")["dkim"]["deleteDomain"], {domain});
    }
}
