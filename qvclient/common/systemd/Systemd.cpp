/*
 * Drives systemd's manager over D-Bus: it requests unit jobs, queries a unit's state and reports
 * state changes of monitored units. Each request puts a record into pendingCalls that owns its
 * D-Bus call until the reply is handled; a status query reuses its record for two calls, GetUnit
 * and then ActiveState. Replies and signals arrive later from the bus's loop. When the connection
 * is lost, requests are refused until a delayed connect() succeeds. connectMutex guards the
 * connection and pendingMutex the records; where both are held, connectMutex is taken first.
 */
#include "common/systemd/Systemd.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherTimer.h"
#include "Util/Log.h"
#include "Util/StringUtil.h"
#include "common/systemd/DBusMessage.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
// Second argument of the four job methods: a conflicting job already queued is replaced instead of
// making the request fail.
constexpr const char* kJobMode = "replace";
constexpr double kFirstDelay = 0.5;
constexpr double kLongestDelay = 32.0;

// Indexed by the numeric status value in both directions, so the order has to match the enum from
// invalid to deactivating.
const char* const kStatusTexts[] = {"invalid", "active",     "reloading",   "inactive",
                                    "failed",  "activating", "deactivating"};

// A refused match is only logged; the connection stays in use without that signal.
int logInstallError(dBus::Message& reply) {
    if (reply.isMethodError(nullptr)) {
        auto error = reply.getError();
        QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "Signal match could not be installed: %s (%s)",
                     error.second.c_str(), error.first.c_str());
    }
    return 0;
}

}  // namespace

systemd::systemd(EventLoop* loop) : systemd(loop, Options{}) {}

systemd::systemd(EventLoop* loop, Options options) : loop(loop), options(std::move(options)) {
    reconnectDelay = kFirstDelay;
    // Does not raise when the bus is unreachable: the object then exists unconnected, and requests
    // raise until a retry succeeds.
    connect();
}

systemd::~systemd() {
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        // Destroying the records cancels their outstanding replies, whose handlers hold a raw
        // pointer to this object.
        pendingCalls.clear();
    }
    disconnectMatch = dBus::Match();
    propertiesMatch = dBus::Match();
    statusCallback = nullptr;
    monitoredUnits.clear();
    bus.reset();
    // Comes after the bus, so a timer armed while the bus goes down is dropped as well.
    reconnectTimer.reset();
}

void systemd::connect() {
    std::lock_guard<std::mutex> lock(connectMutex);
    connected = false;
    // The subscriptions belong to the old connection.
    disconnectMatch = dBus::Match();
    propertiesMatch = dBus::Match();
    bus.reset();
    try {
        bus = std::make_unique<dBus::Bus>(
            loop, [this](const std::string& message, bool fatal) { busError(message, fatal); },
            options.busAddress);
        propertiesMatch =
            bus->addMatchSignal(nullptr, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                logInstallError, [this](dBus::Message& m) { return propertiesChanged(m); });
        disconnectMatch =
            bus->addMatchSignal(nullptr, nullptr, "org.freedesktop.DBus.Local", "Disconnected",
                                logInstallError, [this](dBus::Message& m) { return disconnected(m); });
        // Reached only when both subscriptions were made without an exception; a failure in either
        // counts as a failed attempt and keeps the delay growing.
        reconnectDelay = kFirstDelay;
        failureLogged = false;
        QV_LOG_NOPOS(Log::INFO, Log::Category::Default, "Connected to dBus!");
        connected = true;
    } catch (const std::exception& e) {
        disconnectMatch = dBus::Match();
        propertiesMatch = dBus::Match();
        bus.reset();
        // A host without a system bus stays so: the first failure is news,
        // the retries are not.
        const bool repeated = failureLogged;
        failureLogged = true;
        QV_LOG_NOPOS(repeated ? Log::DEBUG : Log::ERR, Log::Category::Default,
                     "Failed to connect to dBus: %s.", e.what());
        QV_LOG_NOPOS(repeated ? Log::DEBUG : Log::INFO, Log::Category::Default, "retrying in %f seconds",
                     reconnectDelay);
        // Armed with the current delay before it is doubled, so successive failures wait 0.5, 1,
        // 2, 4, 8, 16, 32 and then 32 seconds each time. A success starts again at 0.5.
        armReconnectTimer();
        reconnectDelay = std::min(reconnectDelay * 2, kLongestDelay);
    }
}

// Must not take connectMutex: connect() calls this while holding it, and a std::mutex cannot be
// locked twice by one thread.
void systemd::armReconnectTimer() {
    // The hook replaces the timer completely; it receives the delay, and nothing here calls
    // connect() afterwards.
    if (options.armReconnect) {
        options.armReconnect(reconnectDelay);
        return;
    }
    // The watcher is created once and then re-armed. A connect() that fails inside the timer's
    // callback comes back here, and replacing the watcher would destroy the lambda that is still
    // running.
    if (!reconnectTimer) {
        reconnectTimer.reset(loop->watchTimer(
            reconnectDelay,
            [this](int) {
                reconnectTimer->stop();
                connect();
            },
            false, true));
    } else {
        reconnectTimer->set(reconnectDelay);
    }
}

void systemd::busError(const std::string& message, bool fatal) {
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, message);
    if (!fatal) return;
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "unrecoverable dBus error -> trying reconnect");
    // Only marks the connection as unusable. The bus that is reporting the error is still running
    // this callback, so connect() replaces it later, from the timer.
    connected = false;
    armReconnectTimer();
}

int systemd::disconnected(dBus::Message&) {
    QV_LOG_NOPOS(Log::ERR, Log::Category::Default, "dBus disconnected -> trying reconnect");
    connected = false;
    armReconnectTimer();
    return 0;
}

// The records live in a list, so the address a reply handler keeps stays valid while other records
// come and go.
std::list<systemd::multistepCall>::iterator systemd::addRecord() {
    std::lock_guard<std::mutex> lock(pendingMutex);
    pendingCalls.emplace_back();
    return std::prev(pendingCalls.end());
}

void systemd::removeRecord(multistepCall* record) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    // A record that is gone already (the client was torn down) is ignored.
    auto it = std::find_if(pendingCalls.begin(), pendingCalls.end(),
                           [record](const multistepCall& c) { return &c == record; });
    if (it != pendingCalls.end()) pendingCalls.erase(it);
}

size_t systemd::pendingCount() {
    std::lock_guard<std::mutex> lock(pendingMutex);
    return pendingCalls.size();
}

void systemd::startUnit(const std::string& unit, SuccessCallback onSuccess, ErrorCallback onError) {
    callMethodCheckErrorIgnoreAnswer("StartUnit", unit, std::move(onSuccess), std::move(onError));
}

void systemd::stopUnit(const std::string& unit, SuccessCallback onSuccess, ErrorCallback onError) {
    callMethodCheckErrorIgnoreAnswer("StopUnit", unit, std::move(onSuccess), std::move(onError));
}

void systemd::restartUnit(const std::string& unit, SuccessCallback onSuccess, ErrorCallback onError) {
    callMethodCheckErrorIgnoreAnswer("RestartUnit", unit, std::move(onSuccess), std::move(onError));
}

void systemd::reloadUnit(const std::string& unit, SuccessCallback onSuccess, ErrorCallback onError) {
    callMethodCheckErrorIgnoreAnswer("ReloadUnit", unit, std::move(onSuccess), std::move(onError));
}

// Reports a failure to send by exception, without running a callback, and a refusal by systemd
// through onError. onSuccess means that systemd accepted the job, not that the unit has reached
// its new state.
void systemd::callMethodCheckErrorIgnoreAnswer(const char* method, const std::string& unit,
                                               SuccessCallback onSuccess, ErrorCallback onError) {
    // Held until the call is sent, so connect() cannot replace the bus in between.
    std::lock_guard<std::mutex> lock(connectMutex);
    if (!connected || !bus) throw std::runtime_error("dBus not connected!");
    multistepCall* record = &*addRecord();
    record->unit = unit;
    try {
        record->call = dBus::MethodCall(*bus, kDestination, kManagerPath, kManagerInterface, method);
        record->call.append("s", unit.c_str());
        record->call.append("s", kJobMode);
        record->call.call([this, record, onSuccess, onError](dBus::Message& reply) {
            // The record goes whatever the callbacks do.
            struct Remove {
                // Runs after the callbacks, which keeps record->unit valid while onError uses it,
                // and also when a callback throws.
                systemd* self;
                multistepCall* record;
                ~Remove() { self->removeRecord(record); }
            } remove{this, record};
            if (reply.isMethodError(nullptr)) {
                if (onError) onError(record->unit, reply.getError());
            } else if (onSuccess) {
                onSuccess();
            }
            return 0;
        });
    } catch (...) {
        // No reply will come to remove the record, so it has to go here.
        removeRecord(record);
        throw;
    }
}

// The callback later receives the state, or invalid when either of the two calls fails; only a
// failure to send the first call raises.
void systemd::getUnitStatus(const std::string& unit, StatusCallback callback) {
    std::lock_guard<std::mutex> lock(connectMutex);
    if (!connected || !bus) throw std::runtime_error("dBus not connected!");
    multistepCall* record = &*addRecord();
    record->unit = unit;
    record->callback = std::move(callback);
    try {
        record->call = dBus::MethodCall(*bus, kDestination, kManagerPath, kManagerInterface, "GetUnit");
        record->call.append("s", unit.c_str());
        record->call.call([this, record](dBus::Message& reply) { return getUnitReply(record, reply); });
    } catch (...) {
        removeRecord(record);
        throw;
    }
}

// Second step of getUnitStatus: takes the unit's object path from the reply and asks that object
// for ActiveState. An error reply, a lost connection or an unusable answer ends the query with
// invalid.
int systemd::getUnitReply(multistepCall* record, dBus::Message& reply) {
    {
        std::lock_guard<std::mutex> lock(connectMutex);
        if (!connected || !bus) {
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default,
                         "dBus not connected. unable to load unit status");
        } else if (!reply.isMethodError(nullptr)) {
            try {
                json data = reply.getDataJSON();
                if (!data.is_array() || data.empty() || !data[0].is_string())
                    throw std::runtime_error("GetUnit answered without a unit path");
                std::string path = data[0].get<std::string>();
                // Replaces the call whose reply this is; its handler runs from
                // the stack, so that is allowed.
                record->call = bus->getProperty(
                    kDestination, path.c_str(), kUnitInterface, "ActiveState",
                    [this, record](dBus::Message& m) { return activeStateReply(record, m); });
                // The query goes on in activeStateReply, so the record must stay and the callback
                // must not run yet.
                return 0;
            } catch (const std::exception& e) {
                QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Error while dBus operation: %s",
                             e.what());
            }
        }
    }
    // The callback runs without the connect mutex, so it may ask again.
    finishStatus(record, invalid);
    return 0;
}

int systemd::activeStateReply(multistepCall* record, dBus::Message& reply) {
    status state = invalid;
    if (!reply.isMethodError(nullptr)) {
        try {
            json data = reply.getDataJSON();
            // The property arrives as a variant, which getDataJSON unwraps, so a good reply looks
            // like ["active"].
            if (!data.is_array() || data.empty() || !data[0].is_string())
                throw std::runtime_error("ActiveState is not a string");
            state = parseStatus(data[0].get<std::string>());
        } catch (const std::exception& e) {
            QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Error while dBus operation: %s", e.what());
        }
    }
    finishStatus(record, state);
    return 0;
}

void systemd::finishStatus(multistepCall* record, status state) {
    // Both are moved out because removeRecord frees the record, and the callback still needs them.
    StatusCallback callback = std::move(record->callback);
    std::string unit = std::move(record->unit);
    // Removed first, so a failing callback leaves no record behind.
    removeRecord(record);
    if (callback) callback(unit, state);
}

int systemd::propertiesChanged(dBus::Message& message) {
    const char* path = message.getPath();
    if (path == nullptr) return 0;
    std::string element(path);
    // Keeps the last path element: "/org/freedesktop/systemd1/unit/ssh_2eservice" becomes
    // "ssh_2eservice", then "ssh.service" after unescaping.
    element.erase(0, element.rfind('/') + 1);
    std::string unit = unescapeUnitPath(std::move(element));
    // Checked before the body is decoded, so signals from other objects cost no JSON conversion.
    if (std::find(monitoredUnits.begin(), monitoredUnits.end(), unit) == monitoredUnits.end()) return 0;
    try {
        json data = message.getDataJSON();
        // The body is the interface name, the changed properties and the invalidated names. Index
        // 1 holds the changed values; a signal without ActiveState there is ignored.
        if (data.is_array() && data.size() > 1 && data[1].is_object() && data[1].contains("ActiveState")) {
            const json& value = data[1]["ActiveState"];
            if (!value.is_string()) throw std::runtime_error("ActiveState is not a string");
            if (statusCallback) statusCallback(unit, parseStatus(value.get<std::string>()));
        }
    } catch (const std::exception& e) {
        QV_LOG_NOPOS(Log::WARNING, Log::Category::Default, "Error while dBus property Changed event: %s",
                     e.what());
    }
    return 0;
}

void systemd::monitorUnits(std::list<std::string>&& units) {
    // Moves the nodes over and leaves the caller's list empty. Duplicates are kept, but a signal
    // is still reported once.
    monitoredUnits.splice(monitoredUnits.end(), units);
}

void systemd::monitorUnits(std::string&& unit) {
    monitoredUnits.push_back(std::move(unit));
}

void systemd::unmonitorUnits(const std::list<std::string>& units) {
    // Drops every equal entry, so one call undoes repeated monitoring of the same unit.
    for (const auto& unit : units) monitoredUnits.remove(unit);
}

void systemd::setStatusCallback(StatusCallback callback) {
    // Serves signals of monitored units only; getUnitStatus uses the callback it was given. An
    // empty function turns the notices off.
    statusCallback = std::move(callback);
}

const char* systemd::statusText(status state) {
    int value = static_cast<int>(state);
    // Keeps a value cast from outside the enum from indexing past the table.
    if (value < 0 || value > deactivating) return "~unknown~";
    return kStatusTexts[value];
}

systemd::status systemd::parseStatus(const std::string& text) {
    for (int value = invalid; value <= deactivating; ++value)
        if (text == kStatusTexts[value]) return static_cast<status>(value);
    // A state name missing from the table, such as "maintenance", is reported as invalid.
    return invalid;
}

std::string systemd::escapeUnitPath(std::string unit) {
    StringUtil::replaceAll("_", "_5f", unit);
    StringUtil::replaceAll("@", "_40", unit);
    StringUtil::replaceAll(".", "_2e", unit);
    StringUtil::replaceAll("-", "_2d", unit);
    StringUtil::replaceAll("\\", "_5c", unit);
    return unit;
}

std::string systemd::unescapeUnitPath(std::string element) {
    StringUtil::replaceAll("_40", "@", element);
    StringUtil::replaceAll("_2e", ".", element);
    StringUtil::replaceAll("_5f", "_", element);
    StringUtil::replaceAll("_2d", "-", element);
    StringUtil::replaceAll("_5c", "\\", element);
    return element;
}
