/*
 * Holds a counted reference to an sd-bus message and turns its body into JSON. getDataJSON()
 * rewinds the message, then readSequence() and readValue() call each other for nested containers
 * and end in readBasic() for single values. They all move the message's one read position, so a
 * container that was entered must be read to its end and left before reading goes on. A failed
 * read throws through checkRead().
 */
#include "common/systemd/DBusMessage.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <stdexcept>

namespace dBus {

namespace {

// sd-bus reports failure as a negative errno; zero passes, since a peek uses it for the end of a
// container.
void checkRead(int r) {
    if (r < 0) throw std::runtime_error(std::string("Failed to read D-Bus message: ") + strerror(-r));
}

json readValue(sd_bus_message* m, char type, const char* contents);

// Reads the values of the container entered last until its end.
json readSequence(sd_bus_message* m) {
    json out = json::array();
    for (;;) {
        char type;
        const char* contents;
        int r = sd_bus_message_peek_type(m, &type, &contents);
        checkRead(r);
        // At the top level this is the end of the body, so an empty body gives [] and not null.
        if (r == 0) return out;
        out.push_back(readValue(m, type, contents));
    }
}

json readBasic(sd_bus_message* m, char type) {
    // sd-bus writes a value of the type's own size here. A boolean is written as an int, so b must
    // not be a bool.
    union {
        uint8_t y;
        int b;
        int16_t n;
        uint16_t q;
        int32_t i;
        uint32_t u;
        int64_t x;
        uint64_t t;
        double d;
        const char* s;
    } v;
    checkRead(sd_bus_message_read_basic(m, type, &v));
    switch (type) {
        case SD_BUS_TYPE_BYTE:
            return v.y;
        case SD_BUS_TYPE_BOOLEAN:
            return v.b != 0;
        case SD_BUS_TYPE_INT16:
            return v.n;
        case SD_BUS_TYPE_UINT16:
            return v.q;
        case SD_BUS_TYPE_INT32:
            return v.i;
        case SD_BUS_TYPE_UNIX_FD:
            // Only the descriptor's number: the message still owns it and closes it when its last
            // reference goes.
            return v.i;
        case SD_BUS_TYPE_UINT32:
            return v.u;
        case SD_BUS_TYPE_INT64:
            return v.x;
        case SD_BUS_TYPE_UINT64:
            return v.t;
        case SD_BUS_TYPE_DOUBLE:
            return v.d;
        case SD_BUS_TYPE_STRING:
        case SD_BUS_TYPE_OBJECT_PATH:
        case SD_BUS_TYPE_SIGNATURE:
            // Copied, as v.s points into the message.
            return std::string(v.s);
        default:
            throw std::runtime_error(std::string("Unsupported D-Bus type ") + type);
    }
}

// Dictionary keys may be any basic type, but JSON needs text: the number 5 becomes "5". A string
// is taken as it is, because dump() would put quotes round it.
std::string keyText(const json& key) {
    return key.is_string() ? key.get<std::string>() : key.dump();
}

json readValue(sd_bus_message* m, char type, const char* contents) {
    switch (type) {
        case SD_BUS_TYPE_VARIANT: {
            checkRead(sd_bus_message_enter_container(m, type, contents));
            char inner;
            const char* innerContents;
            int r = sd_bus_message_peek_type(m, &inner, &innerContents);
            checkRead(r);
            if (r == 0) throw std::runtime_error("Empty D-Bus variant");
            // The variant leaves no trace in the result: one holding 5 reads as 5.
            json value = readValue(m, inner, innerContents);
            checkRead(sd_bus_message_exit_container(m));
            return value;
        }
        case SD_BUS_TYPE_ARRAY: {
            checkRead(sd_bus_message_enter_container(m, type, contents));
            json value;
            // Decided by the signature, not by the elements, so an empty a{sv} gives {} and an
            // empty as gives [].
            if (contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN) {
                value = json::object();
                // Each entry reads as [key, value]; of two entries with the same key, the later
                // one stays.
                for (json& entry : readSequence(m)) value[keyText(entry[0])] = std::move(entry[1]);
            } else {
                value = readSequence(m);
            }
            checkRead(sd_bus_message_exit_container(m));
            return value;
        }
        case SD_BUS_TYPE_STRUCT:
        case SD_BUS_TYPE_DICT_ENTRY: {
            checkRead(sd_bus_message_enter_container(m, type, contents));
            // A struct becomes an array of its fields in order, so (si) may read as ["a", 1].
            json value = readSequence(m);
            checkRead(sd_bus_message_exit_container(m));
            return value;
        }
        default:
            return readBasic(m, type);
    }
}

}  // namespace

Message::Message(sd_bus_message* message) : _message(sd_bus_message_ref(message)) {}

// Copies share one message and so its read position, which is why getDataJSON() rewinds before it
// reads.
Message::Message(const Message& other) : _message(sd_bus_message_ref(other._message)) {}

Message& Message::operator=(const Message& other) {
    if (this != &other) {
        sd_bus_message* old = _message;
        // The new reference is taken before the old one is dropped, as both may be to the same
        // message.
        _message = sd_bus_message_ref(other._message);
        sd_bus_message_unref(old);
    }
    return *this;
}

Message::~Message() {
    sd_bus_message_unref(_message);
}

bool Message::isMethodError(const char* name) const {
    // A null name matches any error reply.
    return _message != nullptr && sd_bus_message_is_method_error(_message, name) > 0;
}

std::pair<std::string, std::string> Message::getError() const {
    const sd_bus_error* error = _message ? sd_bus_message_get_error(_message) : nullptr;
    if (error == nullptr) return {};
    return {error->name ? error->name : "", error->message ? error->message : ""};
}

json Message::getDataJSON() const {
    if (_message == nullptr) return json::array();
    // The 1 rewinds to the start of the whole body, not just of the container being read, so
    // repeated calls give the same result.
    checkRead(sd_bus_message_rewind(_message, 1));
    // The result is an array even for one value: a Properties.Get reply holding 5 gives [5].
    return readSequence(_message);
}

// The text belongs to the message and is good only while a reference to it lives; null when the
// message has no path.
const char* Message::getPath() const {
    return _message ? sd_bus_message_get_path(_message) : nullptr;
}

const char* Message::getInterface() const {
    return _message ? sd_bus_message_get_interface(_message) : nullptr;
}

const char* Message::getMember() const {
    return _message ? sd_bus_message_get_member(_message) : nullptr;
}

}  // namespace dBus
