#include "client/local/BackupHandler.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"
#include "client/link/CommandPayload.h"
#include "client/link/CommandReply.h"
#include "client/link/ServerLink.h"
#include "client/local/RelayReceipt.h"
#include "client/local/ServiceSocket.h"
#include "common/lua/QvClientJobQueueWorker.h"
#include "common/lua/QvLua.h"

#include <stdexcept>
#include <vector>

namespace {

// The relayed commands, in registration order.
const char* const BACKUP_RELAYS[] = {"init",   "check", "list",   "backup", "restore",
                                     "delete", "purge", "cancel", "remove"};

// Command, task id and version of the packet as they came; a packet without
// data stays without (not "null").
void copyInto(QvcpPacket& copy, const json& data) {
    if (data.is_null()) copy.setData(std::vector<uint8_t>());
}

}  // namespace

void BackupHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.backup.install", true, QvcpConnection::JsonHandler(&BackupHandler::install));
}

void BackupHandler::addRelayRoutes(QvcpRouter& service, QvcpRouter& server) {
    service.addCmd("backup.status", false, QvcpConnection::JsonHandler(&BackupHandler::forwardToServer));
    for (const char* name : BACKUP_RELAYS) {
        const std::string cmd = std::string("backup.") + name;
        server.addCmd(cmd, false, QvcpConnection::JsonHandler(&BackupHandler::forwardToService));
        service.addCmd(cmd + ".status", false, QvcpConnection::JsonHandler(&BackupHandler::forwardToServer));
    }
}

void BackupHandler::forwardToService(QvcpRequest& request, json& data) {
    // The task id becomes qvbackup's job id.
    QvcpPacket copy(request, data, "");
    copyInto(copy, data);
    ServiceSocket::sendToService("backup", copy);
}

void BackupHandler::forwardToServer(QvcpRequest& request, json& data) {
    QvcpPacket copy(request, data, "");
    copyInto(copy, data);
    // qvbackup keeps a job's final status until it is told the link took it.
    RelayReceipt::relayToServer(request, copy, "backup", true);
}

void BackupHandler::install(QvcpRequest& request, json& data) {
    QvLua& lua = workerLua();
    json reply = json::object();
    const bool ok =
        callLuaHandler(reply, "QV.backup.install()", QvLua::Ref(lua, "QV")["backup"]["install"], json(data));
    if (ok) copyPresentMember(reply, data, "revision");
    sendCommandReply(request, reply);
}
