/*
 * Keeps a process-wide map from service name to its current connection, guarded by one mutex.
 * Entries are matched by connection address, so a connection that was replaced cannot remove its
 * successor. The serial is only stored, to be passed on when an entry is replaced.
 */
#include "client/local/ServiceRegistry.h"

#include <map>
#include <mutex>

namespace {

struct ServiceEntry {
    QvcpConnection* connection;
    uint64_t serial;
};

// Not recursive: a callback run under it must not call back into the registry.
std::mutex serviceMapMutex;
std::map<std::string, ServiceEntry> serviceMap;

}  // namespace

void ServiceRegistry::enter(const std::string& service, QvcpConnection* connection, uint64_t serial,
                            const std::function<void(QvcpConnection*, uint64_t)>& replaced) {
    std::lock_guard<std::mutex> lock(serviceMapMutex);
    auto it = serviceMap.find(service);
    // The same connection entering again only refreshes its serial; replaced is not called.
    if (it != serviceMap.end() && it->second.connection != connection)
        replaced(it->second.connection, it->second.serial);
    serviceMap[service] = ServiceEntry{connection, serial};
}

void ServiceRegistry::leave(const std::string& service, QvcpConnection* connection) {
    std::lock_guard<std::mutex> lock(serviceMapMutex);
    auto it = serviceMap.find(service);
    // If A was replaced by B, a late leave() from A finds B here and changes nothing.
    if (it != serviceMap.end() && it->second.connection == connection) serviceMap.erase(it);
}

QvcpConnection* ServiceRegistry::registered(const std::string& service) {
    std::lock_guard<std::mutex> lock(serviceMapMutex);
    auto it = serviceMap.find(service);
    return it == serviceMap.end() ? nullptr : it->second.connection;
}

bool ServiceRegistry::withRegistered(const std::string& service,
                                     const std::function<void(QvcpConnection*)>& fn) {
    std::lock_guard<std::mutex> lock(serviceMapMutex);
    auto it = serviceMap.find(service);
    // fn runs even without an entry, so it must handle null.
    fn(it == serviceMap.end() ? nullptr : it->second.connection);
    return it != serviceMap.end();
}

bool ServiceRegistry::releaseIfCurrent(QvcpConnection* connection,
                                       const std::function<void(const std::string&)>& fn) {
    std::lock_guard<std::mutex> lock(serviceMapMutex);
    for (auto it = serviceMap.begin(); it != serviceMap.end(); ++it) {
        // The map is keyed by service, so finding a connection takes a walk.
        if (it->second.connection != connection) continue;
        // The entry goes first: fn gets a copy of its service.
        const std::string service = it->first;
        serviceMap.erase(it);
        fn(service);
        return true;
    }
    return false;
}
