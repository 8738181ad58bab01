#include "Socket/ConnectionManager.h"

#include "Socket/Connection.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"

#include <algorithm>

ConnectionManager::ConnectionManager(EventLoop* loop)
    : _cleanupWatcher(loop->watchAsync([this] { cleanupHandler(); }, false)),
      _callbackWatcher(loop->watchAsync([this] { callbackHandler(); }, false)) {}

ConnectionManager::~ConnectionManager() {
    _callbacks.clear();
    delete _callbackWatcher;
    for (Connection* c : _cleanup) delete c;
    _cleanup.clear();
    for (Connection* c : _open) delete c;
    _open.clear();
    delete _cleanupWatcher;
}

void ConnectionManager::addConnection(Connection* connection) {
    std::lock_guard<std::mutex> lock(_connectionMutex);
    _open.push_back(connection);
    _openCount = _open.size();
}

void ConnectionManager::markConnectionCleanup(Connection& connection) {
    std::lock_guard<std::mutex> lock(_connectionMutex);
    auto it = std::find(_open.begin(), _open.end(), &connection);
    if (it == _open.end()) return;
    _cleanup.splice(_cleanup.end(), _open, it);
    _openCount = _open.size();
    _cleanupWatcher->trigger();
}

void ConnectionManager::cleanupHandler() {
    std::lock_guard<std::mutex> lock(_connectionMutex);
    for (Connection* c : _cleanup) delete c;
    _cleanup.clear();
}

void ConnectionManager::spoolAsyncCallback(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    _callbacks.push_back(std::move(fn));
    _callbackWatcher->trigger();
}

void ConnectionManager::callbackHandler() {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    for (auto& fn : _callbacks) fn();
    _callbacks.clear();
}

size_t ConnectionManager::openConnections() const {
    return _openCount.load();
}
