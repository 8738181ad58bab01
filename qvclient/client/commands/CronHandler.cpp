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
#include <vector>

using json = nlohmann::json;

namespace {

// Whether any text in value, a member's name or a string, holds a line
// break or NUL; walked without recursion, so nesting costs no stack.
bool holdsLineBreak(const json& value) {
    std::vector<const json*> todo{&value};
    while (!todo.empty()) {
        const json* v = todo.back();
        todo.pop_back();
        if (v->is_string() && StringUtil::hasNulOrLineBreak(v->get_ref<const std::string&>())) return true;
        if (v->is_object())
            for (const auto& [key, member] : v->items()) {
                if (StringUtil::hasNulOrLineBreak(key)) return true;
                todo.push_back(&member);
            }
        if (v->is_array())
            for (const auto& item : *v) todo.push_back(&item);
    }
    return false;
}

}  // namespace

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
    // The account commands' names (Lua builds file names from it), and no
    // field that would start a line of its own in the crontab Lua writes.
    const bool forbidden = AccountHandler::forbiddenAccount(account);
    if (forbidden || StringUtil::hasNulOrLineBreak(mailto) || holdsLineBreak(crontab)) {
        const std::string text = StringUtil::sprintf(
            forbidden ? "Not updating cron jobs of account '%s' (forbidden action)"
                      : "Not updating cron jobs of account '%s' (a field holds a line break or NUL)",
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
