#include "client/commands/CronHandler.h"

#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/commands/AccountHandler.h"
#include "client/commands/LuaCommand.h"
#include "client/link/CommandPayload.h"

#include <nlohmann/json.hpp>

#include <string>

using json = nlohmann::json;

void CronHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.cron.update", true, QvcpConnection::JsonHandler(&CronHandler::update));
}

void CronHandler::update(QvcpRequest& request, json& data) {
    QvLua& lua = workerLua();
    // A missing member reads as null and fails get_ref() like a member of
    // another type (so does a payload that is neither object nor null); the
    // checks run in this order so the error names the first wrong member.
    const std::string account = indexedString(data, "account");
    json crontab = data["crontab"];
    const bool suspended = data["suspended"].get_ref<const bool&>();
    std::string mailto;
    if (data.contains("mailto")) mailto = indexedString(data, "mailto");

    json reply = {{"cronjobs", crontab}, {"account", account}};
    // The account commands' names, and no path: Lua builds file names from it.
    if (AccountHandler::forbiddenAccount(account) || account.find('/') != std::string::npos ||
        account == "." || account == "..") {
        const std::string text =
            StringUtil::sprintf("Not updating cron jobs of account '%s' (forbidden action)",
                                StringUtil::hexEscapeNonPrintable(account).c_str());
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, text);
        reply["status"] = false;
        reply["msg"] = text;
        sendCommandReply(request, reply);
        return;
    }
    // An empty address is no address: Lua gets nil.
    LuaArg mail = mailto.empty() ? LuaArg(nullptr) : LuaArg(mailto);
    callLuaCommand(reply, "QV.cron.update(" + account + ")", QvLua::Ref(lua, "QV")["cron"]["update"],
                   {account, mail, crontab, suspended});
    sendCommandReply(request, reply);
}
