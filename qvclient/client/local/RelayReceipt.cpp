/*
 * Hands a daemon's packet to the server link, then answers the original request with a small JSON
 * receipt where one is due; the link's verdict picks the receipt's name and the return value.
 */
#include "client/local/RelayReceipt.h"

#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Util/Json.h"
#include "client/link/ServerLink.h"

namespace RelayReceipt {

bool relayToServer(QvcpRequest& request, const QvcpPacket& packet, const std::string& service,
                   bool receipts) {
    const bool taken = ServerLink::send(packet);
    // A refusal never returns here, so it is answered even under task id 0.
    if (taken && (!receipts || request.getTaskId() == 0)) return true;
    json data{{"cmd", request.getCmd()}};
    if (!taken) data["detail"] = "The agent holds no more packets for the panel server; send it again later";
    // A daemon that keeps no copy of what it sent learns what to send again.
    if (!taken && !receipts) {
        const auto& bytes = packet.getData();
        // Without exceptions, data that is no JSON comes back discarded and the refusal omits it.
        json sent = json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (!sent.is_discarded()) data["data"] = std::move(sent);
    }
    QvcpPacket receipt(service + (taken ? ".relayed" : ".refused"), data, 1);
    receipt.setTaskId(request.getTaskId());
    request.answer(receipt);
    return taken;
}

}  // namespace RelayReceipt
