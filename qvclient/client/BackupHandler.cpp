/*
 * Passes backup messages between the server link and the local backup service, and runs the
 * install command in Lua. A command from the server goes on to the service; its answer returns
 * under the same name with ".status" added. Both directions keep the request's header, which lets
 * the server match an answer to its job.
 */
#include "client/BackupHandler.h"

#include "client/ClientChild.h"
#include "client/ServerLink.h"
#include "common/QvClientJobQueueWorker.h"
#include "common/QvLua.h"
#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Socket/Qvcp/QvcpRouter.h"

#include <stdexcept>

namespace {

// The relayed commands, in registration order.
const char* const BACKUP_RELAYS[] = {"init",  "check", "list",   "backup", "restore",
                                     "delete", "purge", "cancel", "remove"};

// Without a server link the packet is dropped; nothing is queued here for later.
void sendToServer(const QvcpPacket& packet) {
    if (ProtocolClient* link = ServerLink::client()) link->send(packet, true);
}

}  // namespace

void BackupHandler::addRoutes(QvcpRouter& server) {
    server.addCmd("QV.backup.install", true, QvcpConnection::JsonHandler(&BackupHandler::install));
}

void BackupHandler::addRelayRoutes(QvcpRouter& service, QvcpRouter& server) {
    service.addCmd("backup.status", false, QvcpConnection::JsonHandler(&BackupHandler::forwardToServer));
    // For "init" the server side gets backup.init and the service side backup.init.status, so each
    // new name brings its way back.
    for (const char* name : BACKUP_RELAYS) {
        const std::string cmd = std::string("backup.") + name;
        server.addCmd(cmd, false, QvcpConnection::JsonHandler(&BackupHandler::forwardToService));
        service.addCmd(cmd + ".status", false, QvcpConnection::JsonHandler(&BackupHandler::forwardToServer));
    }
}

void BackupHandler::forwardToService(QvcpRequest& request, json& data) {
    // Command, task id (qvbackup's job id) and version stay as they came.
    ClientChild::sendToService("backup", QvcpPacket(request, data, ""));
}

void BackupHandler::forwardToServer(QvcpRequest& request, json& data) {
    sendToServer(QvcpPacket(request, data, ""));
}

void BackupHandler::install(QvcpRequest& request, json& data) {
    QvClientJobQueueWorker* worker = QvClientJobQueueWorker::current();
    // Install needs the Lua state of a job queue worker, so it cannot run on a thread without one.
    if (!worker || !worker->lua()) throw std::runtime_error("No Lua state on this thread");
    QvLua& lua = *worker->lua();
    json reply = json::object();
    const bool ok = callLuaHandler(reply, "QV.backup.install()", QvLua::Ref(lua, "QV")["backup"]["install"], json(data));
    // The revision is returned only after a successful install.
    if (ok && data.is_object() && data.contains("revision")) reply["revision"] = data["revision"];
    sendToServer(QvcpPacket(request, reply, ".status"));
}
