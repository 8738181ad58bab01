/*
 * Drives an sd-bus connection from an EventLoop. The I/O watcher and the timer both lead to
 * process(), which lets sd-bus work until nothing is left; update() then sets the watchers to what
 * sd-bus waits for next. Handlers run through dispatch(), which keeps an exception in _failure
 * until process() is out of the C library and can rethrow it. Code that queues a message calls
 * update() afterwards, or the loop may not learn that there is something to write.
 */
#include "common/systemd/DBusBus.h"

#include "Util/EventLoop.h"
#include "Util/EventWatcherIO.h"
#include "Util/EventWatcherTimer.h"
#include "common/systemd/DBusMatch.h"
#include "common/systemd/DBusMatchState.h"
#include "common/systemd/DBusMessage.h"
#include "common/systemd/DBusMethodCall.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace dBus {

namespace {

// The loop's I/O event bits.
constexpr int kLoopRead = 1;
constexpr int kLoopWrite = 2;

// The clock and unit of sd_bus_get_timeout's deadline, so that update() can subtract one from the
// other.
uint64_t monotonicUsec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

}  // namespace

Bus::Bus(EventLoop* loop, ErrorCallback onError, const std::string& address)
    : _loop(loop), _onError(std::move(onError)), _alive(std::make_shared<int>(0)) {
    int r;
    if (address.empty()) {
        r = sd_bus_open_system(&_bus);
    } else {
        r = sd_bus_new(&_bus);
        if (r >= 0) r = sd_bus_set_address(_bus, address.c_str());
        // Makes sd-bus greet the other end as a message bus; otherwise it would be treated as a
        // direct peer.
        if (r >= 0) r = sd_bus_set_bus_client(_bus, 1);
        if (r >= 0) r = sd_bus_start(_bus);
    }
    if (r < 0) {
        // The destructor does not run when the constructor throws, so the connection is released
        // here; null is accepted if none was made.
        _bus = sd_bus_close_unref(_bus);
        throw std::runtime_error(std::string(strerror(-r)) + " (" +
                                 (address.empty() ? std::string("system bus") : address) + ")");
    }
    _io.reset(_loop->watchIO(sd_bus_get_fd(_bus), kLoopRead, [this](int) { process(); }));
    _timer.reset(_loop->watchTimer(
        0, [this](int) { process(); }, false, false));
    update();
}

Bus::~Bus() {
    // The watchers go first, since they watch the connection's descriptor and call into this
    // object.
    _io.reset();
    _timer.reset();
    // Unsent messages are dropped: nothing here waits for a peer.
    sd_bus_close_unref(_bus);
}

Match Bus::addMatchSignal(const char* sender, const char* path, const char* interface, const char* member,
                          Handler installed, Handler signal) {
    auto state = std::make_unique<Match::State>();
    state->owner = this;
    state->bus = sd_bus_ref(_bus);
    state->installed = std::move(installed);
    state->signal = std::move(signal);
    int r = sd_bus_match_signal_async(_bus, &state->slot, sender, path, interface, member,
                                      &Match::State::onSignal, &Match::State::onInstalled, state.get());
    // The throw destroys state, which gives back its reference on the connection; its slot is
    // still null then.
    if (r < 0) throw std::runtime_error(std::string("Failed to add signal match: ") + strerror(-r));
    update();
    return Match(std::move(state));
}

MethodCall Bus::getProperty(const char* destination, const char* path, const char* interface,
                            const char* property, Handler reply) {
    MethodCall call(*this, destination, path, "org.freedesktop.DBus.Properties", "Get");
    call.append("s", interface);
    call.append("s", property);
    call.call(std::move(reply));
    return call;
}

int Bus::dispatch(const Handler& handler, sd_bus_message* message) noexcept {
    try {
        if (!handler) return 0;
        Message m(message);
        return handler(m);
    } catch (...) {
        if (!_failure) _failure = std::current_exception();
        // Zero lets sd-bus go on as if the message had been handled.
        return 0;
    }
}

void Bus::update() {
    if (_closed) return;
    int events = sd_bus_get_events(_bus);
    if (events < 0) {
        _io->stop();
        _timer->stop();
        return;
    }
    int mask = ((events & POLLIN) ? kLoopRead : 0) | ((events & POLLOUT) ? kLoopWrite : 0);
    // An unchanged mask leaves the watcher alone.
    if (mask != _ioMask) {
        _ioMask = mask;
        if (mask != 0)
            _io->set(mask);
        else
            _io->stop();
    }
    uint64_t until = 0;
    if (sd_bus_get_timeout(_bus, &until) < 0 || until == UINT64_MAX) {
        _timer->stop();
        return;
    }
    uint64_t now = monotonicUsec();
    // The deadline is absolute: 5250000 at a now of 5000000 gives 0.25 seconds, and one already
    // past gives 0, so the timer fires at once instead of the unsigned difference wrapping round.
    _timer->set(until > now ? double(until - now) / 1e6 : 0.0);
}

void Bus::process() {
    // A local copy, because no member may be touched once a handler has destroyed the bus.
    std::weak_ptr<int> alive = _alive;
    for (;;) {
        int r = sd_bus_process(_bus, nullptr);
        if (alive.expired()) return;  // a handler destroyed the bus
        if (_failure) {
            // The exception skips the update at the end, so the watchers are set here for a loop
            // that is run again.
            update();
            std::rethrow_exception(std::exchange(_failure, nullptr));
        }
        if (r == 0) break;
        if (r > 0) continue;
        // From here on update() returns at once, so a message queued later cannot start the
        // watchers again.
        _closed = true;
        _io->stop();
        _timer->stop();
        // A closed connection answers ECONNRESET once sd-bus has failed the
        // pending calls and delivered its "Disconnected" signal; anything
        // else is a failure nobody has been told of yet.
        if (r != -ECONNRESET && r != -ENOTCONN && _onError) _onError(strerror(-r), true);
        return;
    }
    update();
}

}  // namespace dBus
