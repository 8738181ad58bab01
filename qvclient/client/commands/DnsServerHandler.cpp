#include "client/commands/DnsServerHandler.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/commands/LuaCommand.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

void DnsServerHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.dns.configure", true, QvcpConnection::JsonHandler(&DnsServerHandler::configure));
}

void DnsServerHandler::configure(QvcpRequest& request, json& data) {
    QvLua::Ref function = QvLua::Ref(workerLua(), "QV")["dns"]["configure"];
    json reply = json::object();
    reply["server"] = data["server"];
    bool ok = callLuaCommand(reply, "QV.dns.configure()", function, {json(data)});
    if (ok && data.is_object()) {
        // Looked up without inserting: neither member appears as null.
        if (auto it = data.find("revision"); it != data.end()) reply["revision"] = *it;
        // The panel reads it as "the policy was applied", whatever it asked.
        if (data.contains("enableDnssecPolicy")) reply["enableDnssecPolicy"] = true;
    }
    sendCommandReply(request, reply);
}
