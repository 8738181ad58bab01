#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

class Connection;
class EventLoop;
class EventWatcherAsync;

// Owns the connections of one event loop and deletes them on the loop thread
// after they mark themselves finished; also runs functions handed over from
// other threads on the loop thread.
//
// Threads: addConnection, markConnectionCleanup, spoolAsyncCallback and
// openConnections may be called from any thread; the handlers and the
// destructor run on the loop thread. A connection's destructor must not call
// addConnection or markConnectionCleanup of its own manager, and a spooled
// function must not spool another on the same manager.
class ConnectionManager {
public:
    explicit ConnectionManager(EventLoop* loop);
    // Discards unrun callbacks and deletes every connection, marked or not.
    // Loop thread, once no other thread uses the manager.
    virtual ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Takes ownership of a newly constructed connection of this manager.
    // Register it before the loop can deliver its first event.
    void addConnection(Connection* connection);
    // Schedules deletion on the loop thread; unknown or already marked
    // connections are ignored.
    void markConnectionCleanup(Connection& connection);
    // Deletes the marked connections, in marking order. Loop thread.
    virtual void cleanupHandler();
    // Runs fn on the loop thread, in spooling order. fn must not throw.
    void spoolAsyncCallback(std::function<void()> fn);
    void callbackHandler();
    // Registered, unmarked connections (an estimate while others change it).
    size_t openConnections() const;

private:
    EventWatcherAsync* _cleanupWatcher;
    std::mutex _connectionMutex;
    std::list<Connection*> _open;
    std::list<Connection*> _cleanup;
    std::atomic<size_t> _openCount{0};
    EventWatcherAsync* _callbackWatcher;
    std::mutex _callbackMutex;
    std::list<std::function<void()>> _callbacks;
};
