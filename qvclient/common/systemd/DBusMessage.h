#pragma once

#include "Util/Json.h"

#include <string>
#include <utility>

struct sd_bus_message;

namespace dBus {

// One D-Bus message as a handler sees it: a method reply, an error reply or a
// signal. It holds a reference of its own, so a handler may keep a copy.
//
// Threads: one thread at a time; in practice the loop thread of the bus that
// delivered it.
class Message {
public:
    // Takes a new reference on the message (null gives an empty message).
    explicit Message(sd_bus_message* message);
    Message(const Message& other);
    Message& operator=(const Message& other);
    ~Message();

    // True for an error reply; with a name, only for an error of that name.
    bool isMethodError(const char* name) const;
    // (error name, error message) of an error reply; both empty otherwise.
    std::pair<std::string, std::string> getError() const;
    // The arguments in order as a JSON array: variants become their values,
    // dictionaries objects (keys written as text), other arrays and structs
    // arrays, numbers and booleans themselves. Reads from the first argument
    // on every call. Raises std::runtime_error when the body cannot be read.
    json getDataJSON() const;
    // Object path, interface and member of a signal or call; null when the
    // message has none.
    const char* getPath() const;
    const char* getInterface() const;
    const char* getMember() const;

    sd_bus_message* raw() const { return _message; }

private:
    sd_bus_message* _message;
};

}  // namespace dBus
