#include "client/BasicHandler.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpError.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "Util/Configuration.h"
#include "Util/Daemon.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/link/ServerLink.h"
#include "client/transfer/TransferClient.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

// Text in which bytes that were not UTF-8 were replaced (or that holds the
// replacement character anyway) is never kept: the packet makes it anew
// each time, with its warning.
void answerSysinfo(QvcpRequest& request, const json& hostInfo, BasicHandler::SysinfoText* cache) {
    if (cache != nullptr && !cache->text.empty() && cache->info == hostInfo) {
        request.answer(QvcpPacket("SYSINFO", std::vector<uint8_t>(cache->text), 1));
        return;
    }
    QvcpPacket packet("SYSINFO", hostInfo, 1);
    if (cache != nullptr) {
        static const uint8_t replacement[] = {0xEF, 0xBF, 0xBD};
        const auto& text = packet.getData();
        cache->text.clear();
        if (std::search(text.begin(), text.end(), std::begin(replacement), std::end(replacement)) ==
            text.end()) {
            cache->text = text;
            cache->info = hostInfo;
        }
    }
    request.answer(packet);
}

}  // namespace

void BasicHandler::addRoutes(QvcpRouter& server, EventLoop& loop, TlsContext* ctx, json& hostInfo) {
    auto cache = std::make_shared<SysinfoText>();
    server.addCmd(
        "AUTH_OK", false,
        QvcpConnection::JsonHandler([&loop, ctx, &hostInfo, cache](QvcpRequest& request, json& data) {
            authOk(request, data, loop, ctx, hostInfo, cache.get());
        }));
}

void BasicHandler::authOk(QvcpRequest& request, json& data, EventLoop& loop, TlsContext* ctx, json& hostInfo,
                          SysinfoText* cache) {
    QV_LOG(Log::DEBUG, Log::Category::Default, "QVCP authentication successful");

    auto& serverConfig = ServerLink::serverConfig();
    std::optional<std::map<std::string, std::string>> config;
    if (data.is_object() && data.contains("serverConfig") && data["serverConfig"].is_object()) {
        // Converted before it replaces anything, so a bad value changes nothing.
        config = data["serverConfig"].get<std::map<std::string, std::string>>();
    }
    const auto& effective = config ? *config : serverConfig;

    std::optional<DataTarget> target;
    auto offset = effective.find("qvcp_data_port_offset");
    if (offset != effective.end()) {
        try {
            target = dataConnectionTarget((*cfg)["server"], offset->second, Daemon::parentPid());
        } catch (const std::exception& e) {
            // A value the panel sent: its packet is refused, which is no fault
            // of the agent's and nothing for every terminal (EMERG).
            const std::string shown = StringUtil::hexEscapeNonPrintable(offset->second.substr(0, 64));
            const std::string message = "Invalid qvcp_data_port_offset '" + shown + "': " + e.what() +
                                        " (command: " + request.getCmd() + ")";
            QV_LOG(Log::ERR, Log::Category::Default, message);
            request.answer(QvcpError(request, message));
            return;
        }
    }
    if (config) serverConfig = std::move(*config);
    if (target) {
        // Over a UNIX socket the data connection's server must be the same
        // user as the control link's.
        uid_t serverUid = target->tls ? uid_t(-1) : uid_t(request.getPeerUid());
        TransferClient::init(&loop, target->tls ? ctx : nullptr, target->address, serverUid);
    }

    hostInfo["terminal"] = (*cfg)["terminal"];
    answerSysinfo(request, hostInfo, cache);

    for (const std::string& name : ServerLink::connectedServices())
        request.answer(QvcpPacket("QV." + name + ".connected", 1));

    if (ProtocolClient* link = ServerLink::client()) link->setAuthenticated(true);
}
