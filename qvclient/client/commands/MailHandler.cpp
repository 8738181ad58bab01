/*
 * Carries out the panel's mailbox commands by calling functions in the Lua tables QV.smtp and
 * QV.popimap, and gathers the mail quota report. The mailbox handlers choose the members echoed in
 * the reply and leave the rest to mailboxCommand, which calls one or both sides and sends a single
 * reply. The request payload itself is what the Lua functions receive, with "server" added.
 * updateDomain sends no reply, and mailQuotaRequest sends a packet of its own over the server
 * link.
 */
#include "client/commands/MailHandler.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/commands/LuaCommand.h"
#include "client/link/CommandPayload.h"
#include "client/link/ServerLink.h"
#include "client/reports/Maildirsize.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

using json = nlohmann::json;

namespace {

// The SMTP side first; the POP/IMAP side only once the SMTP side succeeded,
// so a mailbox never exists for POP/IMAP alone. `withNil` puts a nil ahead
// of the payload (the mailbox functions take it as their second argument).
void mailboxCommand(QvcpRequest& request, json& data, json&& reply, const char* function, bool withNil) {
    QvLua& lua = workerLua();
    const std::string& name = indexedString(data, "name");
    const std::string& domain = indexedString(data, "domain");
    const std::string address = "(" + name + "@" + domain + ")";
    // Runs once per side: it sets "server" in the shared payload and then copies it, so the copy
    // must come after the assignment for each function to see its own program.
    auto args = [&](const char* server) {
        // The functions learn from "server" which program they configure.
        data["server"] = server;
        return withNil ? LuaArgs{nullptr, json(data)} : LuaArgs{json(data)};
    };
    if (callLuaCommand(reply, std::string("QV.smtp.") + function + address,
                       QvLua::Ref(lua, "QV")["smtp"][function], args("postfix")))
        callLuaCommand(reply, std::string("QV.popimap.") + function + address,
                       QvLua::Ref(lua, "QV")["popimap"][function], args("dovecot"));
    // Reached after a Lua error too, which is already in the reply as a false status. A result
    // that breaks the convention throws before this line.
    sendCommandReply(request, reply);
}

json nameAndDomain(json& data) {
    // Indexing a mutable JSON object adds a missing member as null, to the payload as well as to
    // the reply.
    json reply = json::object();
    reply["name"] = data["name"];
    reply["domain"] = data["domain"];
    return reply;
}

}  // namespace

void MailHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.mail.add", true, QvcpConnection::JsonHandler(&MailHandler::addMailbox));
    server.addCmd("QV.mail.edit", true, QvcpConnection::JsonHandler(&MailHandler::editMailbox));
    server.addCmd("QV.mail.delete", true, QvcpConnection::JsonHandler(&MailHandler::deleteMailbox));
    server.addCmd("QV.mail.editlock", true, QvcpConnection::JsonHandler(&MailHandler::editlock));
    server.addCmd("QV.mail.updateDomain", true, QvcpConnection::JsonHandler(&MailHandler::updateDomain));
    server.addCmd("mailquota.request", true, QvcpConnection::JsonHandler(&MailHandler::mailQuotaRequest));
}

void MailHandler::addMailbox(QvcpRequest& request, json& data) {
    mailboxCommand(request, data, nameAndDomain(data), "addMailbox", true);
}

void MailHandler::editMailbox(QvcpRequest& request, json& data) {
    mailboxCommand(request, data, nameAndDomain(data), "editMailbox", true);
}

void MailHandler::deleteMailbox(QvcpRequest& request, json& data) {
    mailboxCommand(request, data, nameAndDomain(data), "deleteMailbox", true);
}

void MailHandler::editlock(QvcpRequest& request, json& data) {
    json reply = json::object();
    // The reply names the subscription instead of the mailbox; mailboxCommand still reads "name"
    // and "domain" for the log text.
    reply["subscription"] = data["subscription"];
    mailboxCommand(request, data, std::move(reply), "editlock", false);
}

void MailHandler::updateDomain(QvcpRequest&, json& data) {
    QvLua& lua = workerLua();
    data["server"] = "postfix";
    // Needed only as the place callLuaCommand writes its result to; it is dropped on return.
    json reply = json::object();
    callLuaCommand(reply, "QV.mail.updateDomain()", QvLua::Ref(lua, "QV")["smtp"]["updateDomain"],
                   {json(data)});
}

void MailHandler::mailQuotaRequest(QvcpRequest&, json& data) {
    json report = collectMailQuota(data, "/var/mail");
    if (report.empty()) return;
    ProtocolClient* link = ServerLink::client();
    if (!link) throw std::runtime_error("No server link for mailquota.report");
    // A report of the agent's own, not a reply: no task id.
    link->send(QvcpPacket("mailquota.report", report, 1), true);
}
