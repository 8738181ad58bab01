/*
 * Opens web terminals and passes window size changes on to them. start checks the request and the
 * configured "terminal" rule, then creates a WebTerminalTransferClient under the request's task id
 * and random number. resize finds that client again by the same pair, so it works only while the
 * client is among the active transfers. start refuses by throwing a Qvcp::exception with a status,
 * while a resize that finds no terminal is just logged.
 */
#include "client/commands/WebTermHandler.h"

#include "Socket/Qvcp/Qvcp.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Configuration.h"
#include "Util/JsonInteger.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/Util.h"
#include "client/commands/CustomerAccount.h"
#include "client/link/CommandPayload.h"
#include "client/transfer/WebTerminalTransferClient.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// Under "users" the terminal runs for a customer account, never for root
// under any name, a system account or a name the system does not know.
bool isCustomerAccount(const std::string& user) {
    return CustomerAccount::judge(user) == CustomerAccount::Kind::Customer;
}

// Rule "root" admits root alone, "users" customer accounts but not root, and "all" both root and
// other names. Any other value of the setting, an empty one included, refuses everyone.
bool terminalAllowed(const std::string& user) {
    // Tested before the rule is read, since "all" looks at nothing else in the name.
    if (StringUtil::hasNulOrLineBreak(user)) return false;
    const std::string& rule = (*cfg)["terminal"];
    if (user == "root") return rule == "root" || rule == "all";
    if (rule == "all") return true;
    return rule == "users" && isCustomerAccount(user);
}

}  // namespace

void WebTermHandler::addRoutes(QvcpRouter& server, EventLoop&) {
    server.addCmd("webterm.start", false, QvcpConnection::JsonHandler(&WebTermHandler::start));
    server.addCmd("webterm.resize", false, QvcpConnection::JsonHandler(&WebTermHandler::resize));
}

void WebTermHandler::start(QvcpRequest& request, json& data) {
    // Taken before the members are read, so the check below judges the request as it arrived.
    const bool isObject = data.is_object();
    // A request that does not mention readOnly gets a terminal without input; writing has to be
    // asked for with false.
    const bool readOnly = optionalMember<bool>(data, "readOnly", true);
    const std::string user = optionalMember<std::string>(data, "user", "");
    const std::string group = optionalMember<std::string>(data, "group", "");

    // Its own presence check: either of two member sets, refused with one 400 text.
    if (!isObject || !(data.contains("action") || (data.contains("command") && data.contains("arg"))) ||
        !data.contains("random") || !data.contains("remoteIp"))
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST,
                              "Missing one of action / command+arg, random, remoteIp within request");
    // The command+arg form passes the presence check above but ends here: only the action "shell"
    // goes on. Testing contains first keeps the indexing from inserting a null action.
    if (!data.contains("action") || data["action"] != "shell")
        throw Qvcp::exception(Qvcp::STATUS_SERVICE_UNAVAILABLE, "Command not supported");
    if (!terminalAllowed(user))
        throw Qvcp::exception(Qvcp::STATUS_BAD_REQUEST, "Terminal not allowed by server configuration");
    // Converted outside the try block, so a bad number is not reported as a failed connection.
    const uint32_t random = jsonIntegerBits<uint32_t>(data["random"], "random");

    // Any std::exception from reading remoteIp or creating the client gives the same answer,
    // without its own text.
    try {
        const std::string remoteIp = indexedMember<std::string>(data, "remoteIp");
        TransferClient::create<WebTerminalTransferClient>(request.getCmd(), request.getTaskId(), random,
                                                          readOnly, user, group, remoteIp,
                                                          std::string("shell"), std::string());
    } catch (const std::exception&) {
        throw Qvcp::exception(Qvcp::STATUS_SERVICE_UNAVAILABLE, "Failed to connect to server.");
    }
}

void WebTermHandler::resize(QvcpRequest& request, json& data) {
    const uint32_t random = jsonIntegerBits<uint32_t>(data["random"], "random");
    const uint32_t taskId = request.getTaskId();
    // Both numbers must match: with terminals (task 7, random 11) and (task 7, random 12), a
    // resize for 7 and 12 reaches only the second.
    TransferClient* found = TransferClient::findActive(
        [&](const TransferClient& t) { return t.getTaskId() == taskId && t.getRandom() == random; });
    if (!found) {
        QV_LOG(Log::ERR, Log::Category::Default, "Can't find terminal connection for resize event!");
        return;
    }
    // The search covers the base class, so the match may be another kind of transfer; the cast
    // then yields null.
    auto* terminal = dynamic_cast<WebTerminalTransferClient*>(found);
    if (!terminal) {
        QV_LOG(Log::ERR, Log::Category::Default, "wrong type of transfer connection for resize event!");
        return;
    }
    const auto cols = jsonIntegerBits<uint16_t>(data["cols"], "cols");
    const auto lines = jsonIntegerBits<uint16_t>(data["lines"], "lines");
    terminal->resize(cols, lines);
}
