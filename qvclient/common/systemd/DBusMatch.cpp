/*
 * Ties a subscription to an sd-bus slot: both callbacks get the State as their userdata and run
 * its handlers through the owning Bus's dispatch().
 */
#include "common/systemd/DBusMatch.h"

#include "common/systemd/DBusMatchState.h"

#include <systemd/sd-bus.h>

#include <utility>

namespace dBus {

Match::State::~State() {
    // The slot goes first, so no callback can reach this State afterwards; both calls accept null.
    sd_bus_slot_unref(slot);
    sd_bus_unref(bus);
}

int Match::State::onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
    auto* state = static_cast<State*>(userdata);
    Handler handler = state->signal;
    return state->owner->dispatch(handler, message);
}

int Match::State::onInstalled(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
    auto* state = static_cast<State*>(userdata);
    Handler handler = state->installed;
    return state->owner->dispatch(handler, message);
}

// Defaulted here, where State is complete, as unique_ptr needs to destroy it.
Match::Match() noexcept = default;
Match::Match(std::unique_ptr<State> state) noexcept : _state(std::move(state)) {}
Match::Match(Match&& other) noexcept = default;
Match& Match::operator=(Match&& other) noexcept = default;
Match::~Match() = default;

}  // namespace dBus
