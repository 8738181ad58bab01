#include "client/commands/WebspaceHandler.h"

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Log.h"
#include "Util/Util.h"
#include "client/commands/LuaCommand.h"
#include "client/link/JsonInteger.h"
#include "client/reports/QuotaReport.h"
#include "client/transfer/WebspaceExecTransferClient.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using json = nlohmann::json;

void WebspaceHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.web.vhostConfig", true, QvcpConnection::JsonHandler(&WebspaceHandler::vhostConfig));
    server.addCmd("quota.request", true, QvcpConnection::JsonHandler(&WebspaceHandler::quotaRequest));
    server.addCmd("QV.web.disableVhostConfig", true,
                  QvcpConnection::JsonHandler(&WebspaceHandler::disableVhostConfig));
    server.addCmd("QV.webspace.exec", true, QvcpConnection::JsonHandler(&WebspaceHandler::webspaceExec));
}

void WebspaceHandler::vhostConfig(QvcpRequest& request, json& data) {
    QvLua& lua = workerLua();
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Got vHost config request...");
    json reply = json::object();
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
    json reply = json::object();
    callLuaCommand(reply, "QV.web.disableVhostConfig(" + name + ")", function, {json(data)});
}

void WebspaceHandler::quotaRequest(QvcpRequest&, json& data) {
    sendQuotaReport(collectQuotaReport(data));
}

namespace {

// The customer the command runs for: an account of this host, never root.
bool isExecAccount(const std::string& user) {
    try {
        return Util::getpwnam(user).first != 0;
    } catch (const std::exception&) {
        return false;
    }
}

void answerExecInternalError(QvcpRequest& request) {
    answerCommandStatus(request, commandFailure("Internal error", 500));
}

}  // namespace

void WebspaceHandler::webspaceExec(QvcpRequest& request, json& data) {
    if (!Util::jsonContainsAll(data, {"random", "cmd", "args", "cwd", "username", "rhost", "ruser"})) {
        QV_LOG(
            Log::ERR, Log::Category::Default,
            "Malformed exec request: check that random, cmd, args, cwd, username, rhost and ruser are set in "
            "payload json");
        answerExecInternalError(request);
        return;
    }
    const uint32_t random = jsonIntegerBits<uint32_t>(data["random"], "random");
    std::string cmd = data["cmd"].get<std::string>();
    std::vector<std::string> args = data["args"].get<std::vector<std::string>>();
    const std::string cwd = data["cwd"].get<std::string>();
    const std::string username = data["username"].get<std::string>();
    const std::string rhost = data["rhost"].get<std::string>();
    const std::string ruser = data["ruser"].get<std::string>();

    // qvexec switches to the account itself; root or an unknown name would
    // give the panel a shell it must not have.
    if (!isExecAccount(username)) {
        QV_LOG(Log::ERR, Log::Category::Default, "Refused exec request: '%s' is not a customer account",
               username.c_str());
        answerExecInternalError(request);
        return;
    }

    try {
        TransferClient::create<WebspaceExecTransferClient>(request.getCmd(), request.getTaskId(), random,
                                                           std::move(cmd), std::move(args), cwd, username,
                                                           rhost, ruser);
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, "Exception while starting webspace exec: %s", e.what());
        throw Qvcp::exception(Qvcp::STATUS_SERVICE_UNAVAILABLE,
                              std::string("Exception while starting webspace exec: ") + e.what());
    }
}
