#pragma once

#include "Util/WatcherPtr.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>

class EventLoop;
class EventWatcherIO;
class EventWatcherTimer;
struct sd_bus;
struct sd_bus_message;

namespace dBus {

class Match;
class MethodCall;
class Message;

// A reply or signal handler; its return value goes back to sd-bus (0: handled
// normally).
using Handler = std::function<int(Message&)>;

// One client connection to a message bus, served by an EventLoop: an I/O
// watcher on the bus socket for the events sd-bus asks for and a timer for
// its next time-out. Replies and signals are handed to their handlers from
// the loop, never from within the call that sent the request.
//
// A handler's exception does not unwind through sd-bus: the first one is kept
// and rethrown from the loop callback that was processing the bus, so it
// leaves EventLoop::run() like any other callback failure.
//
// Threads: loop thread only, construction and destruction included (or, once
// the loop has stopped, the thread that ran it). sd-bus connections are not
// thread-safe, and MethodCall and Match objects made on this bus follow the
// same rule.
//
// Destruction: closes the connection without waiting for unsent data. Calls
// and matches may outlive their bus: their handlers simply never run again.
// A bus must not be destroyed from within one of its own handlers except as
// that handler's last action.
class Bus {
public:
    // (message, fatal): fatal is true when the connection is no longer usable.
    using ErrorCallback = std::function<void(const std::string& message, bool fatal)>;

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured) or,
    // when address is not empty, to the bus at that D-Bus address
    // ("unix:path=/run/..."). Raises std::runtime_error naming the reason when
    // the connection cannot be made. Authentication finishes later on the
    // loop; a failure there, or a lost connection, reaches onError.
    Bus(EventLoop* loop, ErrorCallback onError, const std::string& address = "");
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Subscribes to signals; null sender or path match any. `installed` gets
    // the bus's answer to the subscription request, `signal` every matching
    // signal. The subscription lasts while the returned Match lives. Raises
    // std::runtime_error when the request cannot be made.
    Match addMatchSignal(const char* sender, const char* path, const char* interface, const char* member,
                         Handler installed, Handler signal);
    // Sends org.freedesktop.DBus.Properties.Get and returns the pending call;
    // the reply holds the value as a variant. Raises like MethodCall::call.
    MethodCall getProperty(const char* destination, const char* path, const char* interface,
                           const char* property, Handler reply);

    // For MethodCall and Match.
    sd_bus* raw() const { return _bus; }
    // Runs a handler for an sd-bus callback: never throws; keeps the first
    // exception for the loop.
    int dispatch(const Handler& handler, sd_bus_message* message) noexcept;
    // Brings the watchers up to date after a message was queued.
    void update();

private:
    // Loop callbacks: processes everything sd-bus has, then rethrows a kept
    // handler exception.
    void process();

    EventLoop* _loop;
    ErrorCallback _onError;
    sd_bus* _bus = nullptr;
    WatcherPtr<EventWatcherIO> _io;
    WatcherPtr<EventWatcherTimer> _timer;
    std::exception_ptr _failure;
    // Expires when the bus is destroyed, so process() can tell that a handler
    // destroyed it.
    std::shared_ptr<int> _alive;
    bool _closed = false;
    // The events the I/O watcher waits for (it starts with reading).
    int _ioMask = 1;
};

}  // namespace dBus
