#include "common/systemd/DBusMethodCall.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace dBus {

// What sd-bus points at while the call is pending; its address stays put when
// the MethodCall moves. It holds a reference on the connection, so the
// connection outlives the slot whatever becomes of the Bus object.
struct MethodCall::State {
    Bus* owner = nullptr;
    sd_bus* bus = nullptr;
    sd_bus_message* message = nullptr;
    sd_bus_slot* slot = nullptr;
    Handler reply;
    bool replied = false;

    ~State() {
        // Dropping the slot cancels a reply still outstanding.
        sd_bus_slot_unref(slot);
        sd_bus_message_unref(message);
        sd_bus_unref(bus);
    }

    static int onReply(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
        auto* state = static_cast<State*>(userdata);
        Bus* owner = state->owner;
        state->replied = true;
        // The handler may destroy the call, and this state with it: it runs
        // from the stack.
        Handler handler = std::move(state->reply);
        return owner->dispatch(handler, message);
    }
};

namespace {

[[noreturn]] void fail(const char* what, int r) {
    throw std::runtime_error(std::string(what) + ": " + strerror(-r));
}

}  // namespace

MethodCall::MethodCall() noexcept = default;

MethodCall::MethodCall(Bus& bus, const char* destination, const char* path, const char* interface,
                       const char* method)
    : _state(std::make_unique<State>()) {
    _state->owner = &bus;
    _state->bus = sd_bus_ref(bus.raw());
    int r = sd_bus_message_new_method_call(bus.raw(), &_state->message, destination, path, interface, method);
    if (r < 0) fail("Failed to create D-Bus method call", r);
}

MethodCall::MethodCall(MethodCall&& other) noexcept = default;
MethodCall& MethodCall::operator=(MethodCall&& other) noexcept = default;
MethodCall::~MethodCall() = default;

void MethodCall::append(const char* signature, const char* value) {
    if (!_state || _state->slot) throw std::runtime_error("D-Bus call cannot take arguments any more");
    if (signature == nullptr || strlen(signature) != 1)
        throw std::runtime_error("D-Bus argument needs a basic type signature");
    int r = sd_bus_message_append_basic(_state->message, signature[0], value);
    if (r < 0) fail("Failed to append D-Bus argument", r);
}

void MethodCall::call(Handler reply, uint64_t timeoutUsec) {
    if (!_state || _state->slot) throw std::runtime_error("D-Bus call sent twice");
    _state->reply = std::move(reply);
    int r = sd_bus_call_async(_state->bus, &_state->slot, _state->message, &State::onReply, _state.get(),
                              timeoutUsec);
    if (r < 0) {
        _state->reply = nullptr;
        fail("Failed to send D-Bus call", r);
    }
    _state->owner->update();
}

bool MethodCall::pending() const {
    return _state && _state->slot && !_state->replied;
}

}  // namespace dBus
