#pragma once

#include "Util/WatcherPtr.h"
#include "common/systemd/DBusBus.h"
#include "common/systemd/DBusMatch.h"
#include "common/systemd/DBusMethodCall.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class EventLoop;
class EventWatcherTimer;

namespace dBus {
class Message;
}

// The agent's client of the systemd manager on D-Bus: starts, stops,
// restarts and reloads units, asks for a unit's active state and hands every
// active-state change of the monitored units to one status callback. It keeps
// its bus connection by itself: a failed attempt, a fatal bus error and the
// bus's "Disconnected" signal each lead to a new attempt after a delay of
// 0.5 s that doubles after every failed attempt up to 32 s, and returns to
// 0.5 s after a success.
//
// Threads: everything runs on the loop thread: construction, the calls, the
// callbacks (they run later from the loop, never from within the call that
// asked) and the reconnect timer. The mutexes only keep a connection attempt
// and the setting-up of a call from interleaving; they are not recursive, so
// a callback must not expect to run inside the call that caused it. No
// method may be called from another thread.
//
// Destruction: by the worker on the loop thread, after the loop has stopped
// running (or between iterations), never from within one of the client's own
// callbacks. Pending calls are dropped without their
// callbacks, and the reconnect timer is deleted with the client, so it can
// never fire into a destroyed client.
class systemd {
public:
    enum status : int {
        invalid = 0,  // also: unknown, or could not be read
        active = 1,
        reloading = 2,
        inactive = 3,
        failed = 4,
        activating = 5,
        deactivating = 6,
    };

    using StatusCallback = std::function<void(const std::string& unit, status state)>;
    using SuccessCallback = std::function<void()>;
    // (unit, (error name, error message))
    using ErrorCallback =
        std::function<void(const std::string& unit, const std::pair<std::string, std::string>&)>;

    // One call in progress; the record owns the call object until its last
    // reply has been handled.
    struct multistepCall {
        StatusCallback callback;  // status queries only
        std::string unit;
        dBus::MethodCall call;
    };

    struct Options {
        // Empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured).
        std::string busAddress;
        // When set, arming the reconnect timer calls this with the delay
        // instead, and the caller runs connect() itself (tests).
        std::function<void(double delay)> armReconnect;
    };

    // Makes the first connection attempt; a failure does not fail the
    // construction, it arms the reconnect timer.
    explicit systemd(EventLoop* loop);
    systemd(EventLoop* loop, Options options);
    ~systemd();
    systemd(const systemd&) = delete;
    systemd& operator=(const systemd&) = delete;

    // Unit operations with job mode "replace": exactly one of the callbacks
    // runs later, unless no reply ever arrives. Raise std::runtime_error
    // "dBus not connected!" while disconnected.
    void startUnit(const std::string& unit, SuccessCallback onSuccess, ErrorCallback onError);
    void stopUnit(const std::string& unit, SuccessCallback onSuccess, ErrorCallback onError);
    void restartUnit(const std::string& unit, SuccessCallback onSuccess, ErrorCallback onError);
    void reloadUnit(const std::string& unit, SuccessCallback onSuccess, ErrorCallback onError);
    void callMethodCheckErrorIgnoreAnswer(const char* method, const std::string& unit,
                                          SuccessCallback onSuccess, ErrorCallback onError);

    // The unit's ActiveState; the callback runs once, later, with `invalid`
    // for every failure (unknown unit, lost bus, odd reply). Raises
    // std::runtime_error "dBus not connected!" while disconnected.
    void getUnitStatus(const std::string& unit, StatusCallback callback);

    // Appends in order, duplicates kept.
    void monitorUnits(std::list<std::string>&& units);
    void monitorUnits(std::string&& unit);
    // Removes every entry equal to one of the names.
    void unmonitorUnits(const std::list<std::string>& units);
    void setStatusCallback(StatusCallback callback);

    bool isConnected() const { return connected.load(); }
    // The loop the client runs on, whose thread alone may use it.
    EventLoop* eventLoop() const { return loop; }
    size_t pendingCount();
    const std::list<std::string>& monitored() const { return monitoredUnits; }

    // A connection attempt: replaces the bus and both subscriptions; on
    // failure logs, arms the reconnect timer and doubles the delay.
    void connect();
    // The bus's error callback: logs; a fatal error drops the connection and
    // arms the reconnect timer with the current delay.
    void busError(const std::string& message, bool fatal);

    static const char* statusText(status state);
    static status parseStatus(const std::string& text);
    static std::string escapeUnitPath(std::string unit);
    static std::string unescapeUnitPath(std::string element);

private:
    int disconnected(dBus::Message& message);
    int propertiesChanged(dBus::Message& message);
    int getUnitReply(multistepCall* record, dBus::Message& reply);
    int activeStateReply(multistepCall* record, dBus::Message& reply);
    // Runs the record's callback (when set) and removes the record.
    void finishStatus(multistepCall* record, status state);
    std::list<multistepCall>::iterator addRecord();
    void removeRecord(multistepCall* record);
    void armReconnectTimer();

    std::mutex connectMutex;
    std::unique_ptr<dBus::Bus> bus;
    std::atomic<bool> connected{false};
    EventLoop* loop;
    std::list<std::string> monitoredUnits;
    StatusCallback statusCallback;
    dBus::Match propertiesMatch;
    dBus::Match disconnectMatch;
    WatcherPtr<EventWatcherTimer> reconnectTimer;
    double reconnectDelay = 0.5;
    // A failed connect was logged at ERR since the last success: the next
    // ones go to DEBUG.
    bool failureLogged = false;
    std::list<multistepCall> pendingCalls;
    std::mutex pendingMutex;
    Options options;
};
