/*
 * Checks a command's prefix against the service named in the connection's session before handing
 * the request to the base router.
 */
#include "client/local/QvcpServiceRouter.h"

#include "Socket/Qvcp/QvcpConnection.h"
#include "Socket/Qvcp/QvcpRequest.h"
#include "client/local/QvcpServiceAuth.h"

#include <stdexcept>

void QvcpServiceRouter::route(QvcpRequest& request) {
    QvcpConnection* connection = request.getQvcpConnection();
    if (!connection) throw std::runtime_error("No connection (invalid use?)");
    auto* session = dynamic_cast<QvcpSession*>(connection->session.get());
    const std::string& cmd = request.getCmd();
    if (!session) throw std::runtime_error("QVCP session not authenticated: " + cmd);
    const std::string& service = session->service();
    // The size test comes first so that the index stays inside cmd. For service "cli", "cli.x"
    // passes, while "cli" and "client.x" throw.
    if (service.empty() || cmd.size() <= service.size() || cmd.compare(0, service.size(), service) != 0 ||
        cmd[service.size()] != '.')
        throw std::runtime_error("QVCP command '" + cmd + "' not allowed for service '" + service + "'");
    QvcpRouter::route(request);
}
