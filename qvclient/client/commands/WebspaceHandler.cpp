/*
 * Binds four panel commands to handlers that check the JSON payload and then pass the work on. The
 * two virtual host handlers call functions of the worker's Lua state, the quota handler collects a
 * report and sends it, and the exec handler starts a transfer client that carries the command's
 * output. They share no state of their own: what a handler needs comes from its request, its
 * payload and its thread's Lua state.
 */
#include "client/commands/WebspaceHandler.h"

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/Util.h"
#include "client/commands/CustomerAccount.h"
#include "client/commands/LuaCommand.h"
#include "client/link/CommandPayload.h"
#include "client/reports/QuotaReport.h"
#include "client/transfer/WebspaceExecTransferClient.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using json = nlohmann::json;

void WebspaceHandler::addRoutes(QvcpRouter& server) {
    // The true queues the command, which puts the handler on a worker thread, where workerLua()
    // has a state to give.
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
    // The index operator inserts a null for an absent member, so a payload without "server" gives
    // null both in the reply and in the copy handed to Lua. An absent "name" gets no further than
    // indexedString(), which throws before Lua is called.
    reply["name"] = data["name"];
    reply["server"] = data["server"];
    reply["updatestatus"] = data["updatestatus"];
    const std::string& name = indexedString(data, "name");
    QvLua::Ref function = QvLua::Ref(lua, "QV")["web"]["configureVHost"];
    callLuaCommand(reply, "QV.web.configureVHost(" + name + ")", function, {json(data)});
    sendCommandReply(request, reply);
}

void WebspaceHandler::disableVhostConfig(QvcpRequest&, json& data) {
    QvLua& lua = workerLua();
    QV_LOG_NOPOS(Log::DEBUG, Log::Category::Default, "Got vHost disable request...");
    const std::string& name = indexedString(data, "name");
    QvLua::Ref function = QvLua::Ref(lua, "QV")["web"]["disableVhostConfig"];
    // Local to this call: it is handed to callLuaCommand() and, unlike in vhostConfig(), not sent
    // afterwards.
    json reply = json::object();
    callLuaCommand(reply, "QV.web.disableVhostConfig(" + name + ")", function, {json(data)});
}

void WebspaceHandler::quotaRequest(QvcpRequest&, json& data) {
    sendQuotaReport(collectQuotaReport(data));
}

namespace {

// Both early exits of webspaceExec() end here, so the panel gets the same 500 for a malformed
// request as for a refused account.
void answerExecInternalError(QvcpRequest& request) {
    answerCommandStatus(request, commandFailure("Internal error", 500));
}

}  // namespace

void WebspaceHandler::webspaceExec(QvcpRequest& request, json& data) {
    // Must come before the indexed reads below, which would insert nulls for absent members and
    // fail with a type error instead of this reply. A string member of another type still throws
    // there.
    if (auto malformed =
            missingMembers(data, "exec", {"random", "cmd", "args", "cwd", "username", "rhost", "ruser"})) {
        QV_LOG(Log::ERR, Log::Category::Default, *malformed);
        answerExecInternalError(request);
        return;
    }
    const uint32_t random = jsonIntegerBits<uint32_t>(data["random"], "random");
    // Not const, like args, so that both can be moved into the transfer.
    std::string cmd = indexedMember<std::string>(data, "cmd");
    std::vector<std::string> args = indexedMember<std::vector<std::string>>(data, "args");
    const std::string cwd = indexedMember<std::string>(data, "cwd");
    const std::string username = indexedMember<std::string>(data, "username");
    const std::string rhost = indexedMember<std::string>(data, "rhost");
    const std::string ruser = indexedMember<std::string>(data, "ruser");

    // qvexec switches to the account itself; root, a system account (a
    // database server's own is its superuser through socket
    // authentication) or an unknown name would give the panel a shell it
    // must not have. The refusal's reason goes to the log.
    if (!CustomerAccount::refusal(username).empty()) {
        answerExecInternalError(request);
        return;
    }

    try {
        // The command name, task id and random number go along to the transfer; on success nothing
        // is answered here.
        TransferClient::create<WebspaceExecTransferClient>(request.getCmd(), request.getTaskId(), random,
                                                           std::move(cmd), std::move(args), cwd, username,
                                                           rhost, ruser);
    } catch (const std::exception& e) {
        QV_LOG(Log::ERR, Log::Category::Default, "Exception while starting webspace exec: %s", e.what());
        throw Qvcp::exception(Qvcp::STATUS_SERVICE_UNAVAILABLE,
                              std::string("Exception while starting webspace exec: ") + e.what());
    }
}
