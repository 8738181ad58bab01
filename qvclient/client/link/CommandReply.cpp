#include "client/link/CommandReply.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "client/link/ServerLink.h"

#include <stdexcept>

namespace {

// The panel link closes once more than 256 MiB wait for the panel: one
// reply must never get near it, or every command in flight would lose its
// answer with it. A reply above this is replaced by a failure of its own
// command (several threads may answer at once).
constexpr size_t kMaxReplyBytes = size_t(32) << 20;

void boundReply(QvcpPacket& packet, const QvcpPacket& request) {
    if (packet.getData().size() <= kMaxReplyBytes) return;
    QV_LOG(Log::WARNING, Log::Category::Default, "The reply of %s (%zu bytes) is too large; refused",
           StringUtil::hexEscapeNonPrintable(request.getCmd()).c_str(), packet.getData().size());
    packet.setData(commandFailure("Reply too large", 500));
}

}  // namespace

json commandFailure(const std::string& detail, std::optional<int> httpStatus) {
    json failure{{"success", false}, {"detail", detail}};
    if (httpStatus) failure["httpStatus"] = *httpStatus;
    return failure;
}

void sendCommandReply(const QvcpRequest& request, const json& reply) {
    ProtocolClient* link = ServerLink::client();
    if (!link) throw std::runtime_error("No server link for the reply of " + request.getCmd());
    QvcpPacket packet(request, reply, ".status");
    boundReply(packet, request);
    ServerLink::awaitRoom(request, packet.getData().size());
    if (link->send(packet, true) == ProtocolClient::REFUSED)
        throw std::runtime_error("The reply of " + request.getCmd() +
                                 " was refused: too much is held for the server link");
    ServerLink::replied(request, packet.getData().size());
}

void answerCommandStatus(QvcpRequest& request, const json& reply) {
    QvcpPacket packet(request, reply, ".status");
    boundReply(packet, request);
    ServerLink::awaitRoom(request, packet.getData().size());
    request.answer(packet);
    ServerLink::replied(request, packet.getData().size());
}
