#pragma once

#include <cstdint>
#include <functional>
#include <string>

class QvcpConnection;

// The service map of the local socket: the one connection that serves
// "backup" or "policy" ("cli" is never entered). A newer connection of a
// service replaces the older one.
//
// Threads: any. The map has its own lock and every callback runs under it;
// a connection leaves the map before it is deleted, so the connection a
// callback is handed stays valid while it runs.
class ServiceRegistry {
public:
    ServiceRegistry() = delete;

    // Names connection (with its serial) as service's. When another
    // connection was named, replaced gets it and its serial first.
    static void enter(const std::string& service, QvcpConnection* connection, uint64_t serial,
                      const std::function<void(QvcpConnection*, uint64_t)>& replaced);
    // Removes service's entry if it still names connection.
    static void leave(const std::string& service, QvcpConnection* connection);

    // The connection named for service, or null. The pointer may only be
    // used on the loop thread, which deletes connections.
    static QvcpConnection* registered(const std::string& service);
    // Calls fn with the service's connection or null; true when there was one.
    static bool withRegistered(const std::string& service, const std::function<void(QvcpConnection*)>& fn);
    // When the map still names connection: removes the entry and calls fn
    // with its service, so no newer connection can register in between.
    // True when it did.
    static bool releaseIfCurrent(QvcpConnection* connection,
                                 const std::function<void(const std::string&)>& fn);
};
