#include "client/commands/DkimHandler.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/commands/LuaCommand.h"
#include "client/link/CommandPayload.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

void DkimHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.dkim.update", true, QvcpConnection::JsonHandler(&DkimHandler::update));
}

void DkimHandler::update(QvcpRequest&, json& data) {
    QvLua& lua = workerLua();
    // A payload that is not an object removes the (empty) domain.
    bool add = optionalMember<bool>(data, "dkim", false);
    std::string domain;
    // A domain that is no string is left empty rather than refused.
    if (data.is_object() && data.contains("domain") && data["domain"].is_string())
        domain = indexedString(data, "domain");
    json reply = json::object();
    if (add) {
        // Keys are passed with their full length, line breaks and NULs included.
        const std::string& key = requiredString(data, "key");
        const std::string& selector = requiredString(data, "selector");
        callLuaCommand(reply, "QV.dkim.addDomain(" + domain + ")", QvLua::Ref(lua, "QV")["dkim"]["addDomain"],
                       {domain, key, selector});
    } else {
        callLuaCommand(reply, "QV.dkim.deleteDomain(" + domain + ")",
                       QvLua::Ref(lua, "QV")["dkim"]["deleteDomain"], {domain});
    }
}
