#pragma once

#include "common/systemd/DBusBus.h"

#include <cstdint>
#include <memory>

namespace dBus {

// One method call: prepared, given its arguments, sent once; its reply (or
// error reply, including a time-out or a lost connection) goes to the reply
// handler later from the bus's loop.
//
// The object owns the pending call: destroying it (or assigning another call
// to it) drops the call and its handler never runs. Moving keeps the pending
// call alive in the new object. The reply handler may destroy the call object
// that it belongs to, as its last action, and may assign a new call to it.
//
// Threads: the bus's loop thread only (see Bus).
class MethodCall {
public:
    MethodCall() noexcept;
    // Prepares a call on the bus. Raises std::runtime_error when the message
    // cannot be built (an invalid name or path).
    MethodCall(Bus& bus, const char* destination, const char* path, const char* interface,
               const char* method);
    MethodCall(MethodCall&& other) noexcept;
    MethodCall& operator=(MethodCall&& other) noexcept;
    ~MethodCall();

    // Appends one argument of a basic type given by its signature ("s", "o",
    // "g"), as NUL-terminated text. Raises std::runtime_error on a bad value
    // or after the call was sent.
    void append(const char* signature, const char* value);
    // Sends the call. timeoutUsec 0 takes the bus default (25 s). Raises
    // std::runtime_error when it cannot be sent or was sent already.
    void call(Handler reply, uint64_t timeoutUsec = 0);
    // True from call() until the reply was handed over.
    bool pending() const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

}  // namespace dBus
