#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ConnectionManager;
class EventLoop;
class TimeoutManager;

// An event loop of its own on a thread of its own, for a local listener and
// its connections: root's and the service account's way in (the private
// socket) has one, and the local users' public socket another, so that
// neither what local users send nor the panel's link (the worker's main
// loop) delays a packet of the others.
//
// Threads and ownership:
// - start(), call(), stop() and the destructor belong to the owner's thread
//   (the worker's main thread); call() also from nowhere else.
// - The thread makes the loop (EventLoop::separate), the deadlines of its
//   sockets (a TimeoutManager bound to it, Socket::bindLoop) and the
//   ConnectionManager of its connections, runs the owner's set-up, then the
//   loop; once stop() asks, it runs the owner's tear-down and destroys, on
//   itself and in this order, the manager (deleting every connection left,
//   without disconnect handlers), the deadlines and the loop. stop() then
//   joins it.
// - Whatever the set-up made watch this loop (a listening socket) stays the
//   owner's object; its watchers go with the loop, and the owner destroys it
//   afterwards (a ListenSocket then finds no loop and only closes its
//   descriptors).
// - Other threads may use the loop's connections as connections allow
//   (send, finish, spooled callbacks) until stop(); the owner stops every
//   such thread first (the job queue), as for the main loop's manager.
class ServiceLoop {
public:
    typedef std::function<void(EventLoop&, ConnectionManager&)> SetUp;

    // name is for the log ("private socket", "local socket").
    explicit ServiceLoop(std::string name) : _name(std::move(name)) {}
    // stop(), if still running.
    ~ServiceLoop();
    ServiceLoop(const ServiceLoop&) = delete;
    ServiceLoop& operator=(const ServiceLoop&) = delete;

    // Starts the thread and runs setUp on it before the loop's first turn;
    // returns once it has. What setUp (or making the loop) throws is thrown
    // here, after the thread has taken down what it made and ended. Once.
    void start(SetUp setUp);
    // Runs fn on the loop thread and waits for it; what it throws is thrown
    // here. Only while running.
    void call(const std::function<void()>& fn);
    // Ends the thread as described above, tearDown (when given) first on it.
    // Returns once it is joined; a second call does nothing.
    void stop(std::function<void()> tearDown = nullptr);

    bool running() const { return _thread.joinable(); }

private:
    void serve(SetUp setUp);

    const std::string _name;
    std::thread _thread;
    // Made and destroyed on the thread; the owner reads them while running.
    std::unique_ptr<EventLoop> _loop;
    std::unique_ptr<TimeoutManager> _deadlines;
    std::unique_ptr<ConnectionManager> _manager;
    std::function<void()> _tearDown;
    std::atomic<bool> _stopping{false};
    // start()'s hand-shake with the thread.
    std::mutex _mutex;
    std::condition_variable _ready;
    bool _started = false;
    std::exception_ptr _startError;
};
