#include "client/link/CommandReply.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "client/link/ServerLink.h"

#include <stdexcept>

json commandFailure(const std::string& detail, std::optional<int> httpStatus) {
    json failure{{"success", false}, {"detail", detail}};
    if (httpStatus) failure["httpStatus"] = *httpStatus;
    return failure;
}

void sendCommandReply(const QvcpRequest& request, const json& reply) {
    ProtocolClient* link = ServerLink::client();
    if (!link) throw std::runtime_error("No server link for the reply of " + request.getCmd());
    if (link->send(QvcpPacket(request, reply, ".status"), true) == ProtocolClient::REFUSED)
        throw std::runtime_error("The reply of " + request.getCmd() +
                                 " was refused: too much is held for the server link");
}

void answerCommandStatus(QvcpRequest& request, const json& reply) {
    request.answer(QvcpPacket(request, reply, ".status"));
}
