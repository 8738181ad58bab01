#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Util/WatcherPtr.h"

class Connection;
class EventLoop;
class EventWatcherAsync;
class ConnectionManager;

// How another thread reaches a connection of one manager: by its id
// (Connection::id(), never reused), never by a pointer. What is posted runs
// on the manager's loop thread, in posting order, with the connection if it
// is still open there (registered and not yet marked for clean-up), and is
// dropped otherwise, or when the manager has gone by then.
//
// Threads: any. Owned jointly (shared_ptr) by the manager and whoever keeps
// it; it may outlive the manager, which detaches it first when it goes.
class ConnectionPost {
public:
    // False (fn dropped) once the manager has gone.
    bool post(uint64_t id, std::function<void(Connection&)> fn);

private:
    friend class ConnectionManager;
    std::mutex _mutex;
    ConnectionManager* _manager = nullptr;
};

// Owns the connections of one event loop and deletes them on the loop thread
// after they mark themselves finished; also runs functions handed over from
// other threads on the loop thread.
//
// Threads: construction, addConnection, markConnectionCleanup,
// spoolAsyncCallback and openConnections may be called from any thread; the
// handlers and the destructor belong to the loop thread (debug builds abort
// on another). The owner destroys the manager on the loop thread once no other
// thread can call it any more. Connections are deleted and spooled functions
// run with no lock of the manager held, so both may call any of its methods.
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
    // Deletes the connections marked so far, in marking order. Loop thread.
    virtual void cleanupHandler();
    // Runs fn on the loop thread, in spooling order. An exception from fn is
    // logged and does not stop the functions spooled after it; an empty fn
    // logs a bad_function_call.
    void spoolAsyncCallback(std::function<void()> fn);
    void callbackHandler();
    // Registered, unmarked connections (an estimate while others change it).
    size_t openConnections() const;
    // The open connection of id, or null. Loop thread: a connection found
    // there stays until the caller returns (only this thread deletes).
    Connection* findOpen(uint64_t id);
    // This manager's post office for other threads (see ConnectionPost).
    const std::shared_ptr<ConnectionPost>& post() const { return _post; }

private:
    EventLoop* _loop;
    WatcherPtr<EventWatcherAsync> _cleanupWatcher;
    std::mutex _connectionMutex;
    std::list<Connection*> _open;
    std::unordered_map<uint64_t, Connection*> _openById;
    std::list<Connection*> _cleanup;
    std::atomic<size_t> _openCount{0};
    WatcherPtr<EventWatcherAsync> _callbackWatcher;
    std::mutex _callbackMutex;
    std::list<std::function<void()>> _callbacks;
    std::shared_ptr<ConnectionPost> _post;
};
