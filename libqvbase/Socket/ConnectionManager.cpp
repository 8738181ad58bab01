#include "Socket/ConnectionManager.h"

#include "Socket/Connection.h"
#include "Util/EventLoop.h"
#include "Util/EventWatcherAsync.h"
#include "Util/Log.h"
#include "Util/LoopThread.h"

#include <algorithm>
#include <exception>

ConnectionManager::ConnectionManager(EventLoop* loop)
    : _loop(loop),
      _cleanupWatcher(loop->watchAsync([this] { cleanupHandler(); }, false)),
      _callbackWatcher(loop->watchAsync([this] { callbackHandler(); }, false)),
      _post(std::make_shared<ConnectionPost>()) {
    _post->_manager = this;
}

ConnectionManager::~ConnectionManager() {
    QV_ASSERT_LOOP_THREAD(_cleanupWatcher ? _loop : nullptr);
    {
        // First: nothing is posted here any more.
        std::lock_guard<std::mutex> lock(_post->_mutex);
        _post->_manager = nullptr;
    }
    _callbacks.clear();
    _callbackWatcher.reset();
    for (Connection* c : _cleanup) delete c;
    _cleanup.clear();
    _openById.clear();
    for (Connection* c : _open) delete c;
    _open.clear();
    // Last: deleted connections may still mark themselves.
    _cleanupWatcher.reset();
}

void ConnectionManager::addConnection(Connection* connection) {
    std::lock_guard<std::mutex> lock(_connectionMutex);
    _open.push_back(connection);
    _openById[connection->id()] = connection;
    _openCount = _open.size();
}

void ConnectionManager::markConnectionCleanup(Connection& connection) {
    std::lock_guard<std::mutex> lock(_connectionMutex);
    auto it = std::find(_open.begin(), _open.end(), &connection);
    if (it == _open.end()) return;
    _cleanup.splice(_cleanup.end(), _open, it);
    _openById.erase(connection.id());
    _openCount = _open.size();
    if (EventWatcherAsync* w = _cleanupWatcher.get()) w->trigger();
}

void ConnectionManager::cleanupHandler() {
    QV_ASSERT_LOOP_THREAD(_loop);
    // Deleted outside the lock: a destructor may register or mark connections
    // of this manager, and workers marking others need not wait for it.
    std::list<Connection*> marked;
    {
        std::lock_guard<std::mutex> lock(_connectionMutex);
        marked.swap(_cleanup);
    }
    for (Connection* c : marked) delete c;
}

void ConnectionManager::spoolAsyncCallback(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    _callbacks.push_back(std::move(fn));
    if (EventWatcherAsync* w = _callbackWatcher.get()) w->trigger();
}

void ConnectionManager::callbackHandler() {
    QV_ASSERT_LOOP_THREAD(_loop);
    // The batch leaves the list before it runs: a function that throws cannot
    // make the others run twice, and one that spools more starts a new batch.
    std::list<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(_callbackMutex);
        batch.swap(_callbacks);
    }
    for (auto& fn : batch) {
        try {
            fn();
        } catch (const std::exception& e) {
            QV_LOG(Log::ERR, Log::Category::Socket, "Exception during async callback: %s", e.what());
        } catch (...) {
            QV_LOG(Log::ERR, Log::Category::Socket, "Exception during async callback");
        }
    }
}

size_t ConnectionManager::openConnections() const {
    return _openCount.load();
}

Connection* ConnectionManager::findOpen(uint64_t id) {
    QV_ASSERT_LOOP_THREAD(_loop);
    std::lock_guard<std::mutex> lock(_connectionMutex);
    auto it = _openById.find(id);
    return it == _openById.end() ? nullptr : it->second;
}

bool ConnectionPost::post(uint64_t id, std::function<void(Connection&)> fn) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_manager) return false;
    ConnectionManager* manager = _manager;
    // The function runs on the loop thread, or never (the manager discards
    // what it has not run when it goes).
    manager->spoolAsyncCallback([manager, id, fn = std::move(fn)] {
        if (Connection* connection = manager->findOpen(id)) fn(*connection);
    });
    return true;
}
