#include "client/local/PolicyHandler.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/link/CommandPayload.h"
#include "client/link/CommandReply.h"
#include "client/link/ServerLink.h"
#include "client/local/RelayReceipt.h"
#include "client/local/ServiceSocket.h"

#include <exception>

namespace {

const char* const POLICY_RELAYS[] = {"set", "get", "remove"};

// A fresh packet of version 1 and task id 0; without data it stays without.
QvcpPacket relayed(const std::string& cmd, const json& data) {
    if (data.is_null()) return QvcpPacket(cmd, 1);
    return QvcpPacket(cmd, data, 1);
}

}  // namespace

void PolicyHandler::addRelayRoutes(QvcpRouter& service, QvcpRouter& server) {
    for (const char* name : POLICY_RELAYS) {
        const std::string cmd = std::string("policy.") + name;
        server.addCmd(cmd, false, QvcpConnection::JsonHandler(&PolicyHandler::forwardToService));
        service.addCmd(cmd + ".status", false, QvcpConnection::JsonHandler(&PolicyHandler::forwardToServer));
    }
    service.addCmd("policy.status", false, QvcpConnection::JsonHandler(&PolicyHandler::forwardToServer));
}

void PolicyHandler::forwardToService(QvcpRequest& request, json& data) {
    try {
        // qvpolicyd keeps no jobs: its answers carry task id 0.
        ServiceSocket::sendToService("policy", relayed(request.getCmd(), data));
    } catch (const std::exception& e) {
        const json mail = optionalMember<json>(data, "mail", json());
        json failure = commandFailure(e.what());
        failure["mail"] = mail;
        ServerLink::send(QvcpPacket(request, failure, ".status"));
    }
}

void PolicyHandler::forwardToServer(QvcpRequest& request, json& data) {
    // Its reports carry no task id: only a refusal is told back.
    RelayReceipt::relayToServer(request, relayed(request.getCmd(), data), "policy", false);
}
