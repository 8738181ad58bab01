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

// The name of a member of crontab, below any level of objects and arrays,
// whose text holds a blank or tab where cron splits its fields: every text
// in an object but that of a "command" (itself, or in an array under it),
// and every member's name. A text at the top (a raw line) is Lua's to
// split. "" when there is none.
std::string blankField(const json& crontab) {
    struct Place {
        const json* value;
        const std::string* member;  // the nearest member name above, null at the top
    };
    auto blank = [](const std::string& text) { return text.find_first_of(" \t") != std::string::npos; };
    std::vector<Place> todo{{&crontab, nullptr}};
    while (!todo.empty()) {
        const Place place = todo.back();
        todo.pop_back();
        const json& v = *place.value;
        if (v.is_string() && place.member && *place.member != "command" &&
            blank(v.get_ref<const std::string&>()))
            return *place.member;
        if (v.is_object())
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (blank(it.key())) return it.key();
                todo.push_back({&it.value(), &it.key()});
            }
        if (v.is_array())
            for (const auto& item : v) todo.push_back({&item, place.member});
    }
    return std::string();
}

// Why a request may not reach Lua, "" when it may: the account commands'
// names (Lua builds file names and command lines from it), no field that
// would start a line of its own in the crontab Lua writes, no mail address
// that a mailer would take as an option, and no blank that would shift a
// crontab field.
std::string cronRefusal(const std::string& account, const std::string& mailto, const json& crontab) {
    if (std::string why = AccountHandler::whyForbidden(account); !why.empty())
        return "forbidden action: " + why;
    if (StringUtil::hasNulOrLineBreak(mailto) || holdsLineBreak(crontab))
        return "a field holds a line break or NUL";
    if (!mailto.empty() && (mailto[0] == '-' || mailto.find_first_of(" \t") != std::string::npos))
        return "mailto starts with '-' or holds a blank";
    if (std::string field = blankField(crontab); !field.empty())
        return "crontab field '" + StringUtil::hexEscapeNonPrintable(field) + "' holds a blank";
    return std::string();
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
    if (const std::string why = cronRefusal(account, mailto, crontab); !why.empty()) {
        const std::string text =
            StringUtil::sprintf("Not updating cron jobs of account '%s' (%s)",
                                StringUtil::hexEscapeNonPrintable(account).c_str(), why.c_str());
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, text);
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
