#pragma once

#include "common/systemd/DBusBus.h"
#include "common/systemd/DBusMatch.h"

#include <systemd/sd-bus.h>

namespace dBus {

// What sd-bus points at while a subscription lasts; its address stays put
// when the Match moves. It holds a reference on the connection, so the
// connection outlives the slot whatever becomes of the Bus object.
struct Match::State {
    Bus* owner = nullptr;
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    Handler installed;
    Handler signal;
    ~State();

    // sd-bus callbacks; each runs a copy of its handler, since the handler
    // may end the subscription.
    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept;
    static int onInstalled(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept;
};

}  // namespace dBus
