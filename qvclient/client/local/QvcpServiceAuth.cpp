#include "client/local/QvcpServiceAuth.h"

#include "Socket/ProtocolClient.h"
#include "Socket/Qvcp/QvcpPacket.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "Util/Configuration.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "Util/Util.h"
#include "client/link/CommandPayload.h"
#include "client/link/ServerLink.h"
#include "client/local/ServiceRegistry.h"
#include "client/local/ServiceSocket.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

uint64_t serialOf(QvcpConnection* connection) {
    auto* local = dynamic_cast<ServiceConnection*>(connection);
    return local ? local->serial() : 0;
}

}  // namespace

std::string QvcpServiceAuth::productUserName() {
    if (cfg) {
        const std::string& configured = (*cfg)["user"];
        if (!configured.empty()) return configured;
    }
    return "quelvane";
}

QvcpSession::QvcpSession(QvcpConnection* connection, std::string service, bool registerService)
    : _connection(connection), _service(std::move(service)), _registered(registerService) {
    if (!_registered) return;
    // Sessions are made on a job-queue thread; the socket of the connection
    // replaced belongs to the loop thread.
    auto replaced = [this](QvcpConnection* older, uint64_t serial) {
        QV_LOG(Log::INFO, Log::Category::Default, "Removing existing QvcpService connection '%s'",
               _service.c_str());
        ServiceSocket::shutdownLater(older, serial);
    };
    ServiceRegistry::enter(_service, connection, serialOf(connection), replaced);
}

QvcpSession::~QvcpSession() {
    if (_registered) ServiceRegistry::leave(_service, _connection);
}

QvcpConnection* QvcpSession::registered(const std::string& service) {
    return ServiceRegistry::registered(service);
}

QvcpServiceAuth::Verdict QvcpServiceAuth::check(const std::string& service, uid_t peerUid, uid_t productUid) {
    if (service == "cli") return Verdict::ACCEPT;
    if (service == "backup") return peerUid == 0 ? Verdict::ACCEPT : Verdict::NEEDS_ROOT;
    if (service == "policy") return peerUid == productUid ? Verdict::ACCEPT : Verdict::NEEDS_PRODUCT_USER;
    return Verdict::UNKNOWN;
}

bool QvcpServiceAuth::authHandler(QvcpRequest& request, json& data) {
    QvcpConnection* connection = request.getQvcpConnection();
    // The connection's count of waiting authentication requests drops as
    // soon as this one is handled, whatever the outcome; a connection whose
    // authentication was refused or failed is closed.
    struct Guard {
        ServiceConnection* local;
        bool accepted = false;
        ~Guard() {
            if (!local) return;
            local->pendingAuth.fetch_sub(1);
            if (!accepted) ServiceSocket::shutdownLater(local, local->serial());
            local->authAnswered(accepted);
        }
    } guard{dynamic_cast<ServiceConnection*>(connection)};
    try {
        guard.accepted = authenticate(request, data, guard.local);
    } catch (const std::exception& e) {
        // The peer's own fault (an ill-typed member) or a lookup that failed:
        // one line through the refusal log, no trace, and the connection
        // closes.
        const uint32_t uid = guard.local ? guard.local->uid() : request.getPeerUid();
        const int pid = guard.local ? guard.local->getPeerPid() : request.getPeerPid();
        ServiceSocket::logRefusal(
            "bad authentication", uid,
            StringUtil::sprintf("QvcpServiceAuth failed: %s (uid=%u, pid=%d)",
                                ServiceSocket::shownCommand(e.what()).c_str(), uid, pid));
    }
    return guard.accepted;
}

bool QvcpServiceAuth::authenticate(QvcpRequest& request, json& data, ServiceConnection* local) {
    QvcpConnection* connection = request.getQvcpConnection();
    // A local connection's credentials were read at accept: the peer may
    // have closed since.
    const int pid = local ? local->getPeerPid() : request.getPeerPid();
    const uint32_t uid = local ? local->uid() : request.getPeerUid();
    QV_LOG(Log::DEBUG, Log::Category::Default, "QvcpServiceAuth::authHandler! pid=%u, uid=%u", unsigned(pid),
           uid);
    if (!data.is_object() || !data.contains("service")) {
        ServiceSocket::logRefusal(
            "no service name", uid,
            StringUtil::sprintf("QvcpServiceAuth failed: no service name (uid=%u, pid=%u)", uid,
                                unsigned(pid)));
        return false;
    }
    if (!local) throw std::runtime_error("No connection (invalid use?)");
    const std::string service = indexedMember<std::string>(data, "service");

    // The name is the peer's text: short and printable in the log.
    const std::string shown =
        StringUtil::hexEscapeNonPrintable(service.substr(0, 64)) + (service.size() > 64 ? "..." : "");

    uid_t productUid = uid_t(-1);
    const std::string productUser = productUserName();
    if (service == "policy") productUid = Util::getpwnam(productUser).first;
    switch (check(service, uid, productUid)) {
        case Verdict::ACCEPT:
            break;
        case Verdict::NEEDS_ROOT:
            ServiceSocket::logRefusal(
                "needs root", uid,
                StringUtil::sprintf(
                    "QvcpServiceAuth failed: service '%s' needs to run as root user (uid=%u, pid=%u)",
                    shown.c_str(), uid, unsigned(pid)));
            return false;
        case Verdict::NEEDS_PRODUCT_USER:
            ServiceSocket::logRefusal(
                "needs product user", uid,
                StringUtil::sprintf(
                    "QvcpServiceAuth failed: service '%s' needs to run as user '%s' (uid=%u, pid=%u)",
                    shown.c_str(), productUser.c_str(), uid, unsigned(pid)));
            return false;
        case Verdict::UNKNOWN:
            ServiceSocket::logRefusal(
                "unknown service", uid,
                StringUtil::sprintf(
                    "QvcpServiceAuth failed: unknown/unsupported service '%s' (uid=%u, pid=%u)",
                    shown.c_str(), uid, unsigned(pid)));
            return false;
    }

    // The reserve let this connection in for the policy daemon only; as
    // anything else the account is an ordinary user already at its share.
    if (local->reserved() && service != "policy") {
        ServiceSocket::logRefusal(
            "reserve for policy", uid,
            StringUtil::sprintf("QvcpServiceAuth failed: service '%s' on a connection admitted for the "
                                "policy service only (uid=%u, pid=%u)",
                                shown.c_str(), uid, unsigned(pid)));
        return false;
    }
    const bool tracked = service != "cli";
    std::unique_lock<std::mutex> sessionLock(local->sessionMutex);
    // The session exists before the connection counts as authenticated, so
    // the loop thread never routes a packet of it without one.
    if (!connection->session) {
        connection->session = std::make_unique<QvcpSession>(connection, service, tracked);
        ServiceSocket::setService(*connection, service);
        // Before the connection counts as authenticated: no packet of it may
        // be read against the larger bound.
        if (service == "cli")
            local->packetBound = ServiceSocket::limits().cliMaxPacketSize;
        else
            local->setDaemon();
    }
    connection->setAuthenticated(true);
    local->authenticated = true;
    auto* session = dynamic_cast<QvcpSession*>(connection->session.get());
    if (!session || session->service() != service) return false;
    sessionLock.unlock();

    request.answer(QvcpPacket("auth_ok", 1));

    if (tracked) {
        std::string name = service;
        setServiceConnected(name, true);
        if (ProtocolClient* link = ServerLink::client())
            link->send(QvcpPacket("QV." + service + ".connected", 1), true);
    }
    return true;
}
