#pragma once

#include "Socket/Qvcp/QvcpConnection.h"
#include "Util/Json.h"

#include <sys/types.h>

#include <string>

class QvcpRequest;
class ServiceConnection;

// The session of an authenticated local connection: the service it named.
// "backup" and "policy" are entered in the service map (ServiceRegistry: one
// connection per service; a newer one replaces the older, whose shutdown is
// handed to the loop thread); "cli" never is.
//
// Threads and ownership: created by the "service" authentication handler on
// a job-queue thread and owned by its connection, which deletes it with
// itself on the loop thread.
class QvcpSession : public QvcpConnection::Session {
public:
    QvcpSession(QvcpConnection* connection, std::string service, bool registerService);
    ~QvcpSession() override;

    QvcpConnection* connection() const { return _connection; }
    const std::string& service() const { return _service; }

    // The connection the service map names for service, or null. The
    // pointer may only be used on the loop thread, which deletes connections.
    static QvcpConnection* registered(const std::string& service);

private:
    QvcpConnection* _connection;
    std::string _service;
    bool _registered;
};

// The authentication type "service" of the local socket.
class QvcpServiceAuth {
public:
    QvcpServiceAuth() = delete;

    enum class Verdict { ACCEPT, NEEDS_ROOT, NEEDS_PRODUCT_USER, UNKNOWN };

    // Whether a peer running as peerUid may act as service; productUid is the
    // id of the product's system user. "cli": anyone; "backup": root only;
    // "policy": the product's user only.
    static Verdict check(const std::string& service, uid_t peerUid, uid_t productUid);

    // The product's system user (setting "user", "quelvane" by default), the
    // only user "policy" accepts.
    static std::string productUserName();

    // Handler of the authentication type "service", registered as queued:
    // runs on a job-queue thread. True when the connection was authenticated;
    // a refused peer gets no answer and its connection is closed, with one
    // INFO line (repeats of a kind by one user within 10 s are only counted),
    // also when the request is ill-typed or a lookup fails: it never throws.
    static bool authHandler(QvcpRequest& request, json& data);

private:
    static bool authenticate(QvcpRequest& request, json& data, ServiceConnection* local);
};
