#pragma once

#include <stdexcept>
#include <string>

#include "Util/Json.h"

// Failures a request handler throws to get a particular answer from
// HttpConnection::runHandler: InputException 400 with its message and
// details (the connection then closes), NotAvailableException 503,
// NotFoundException 404 (the message is only logged), ObjectExistsException
// 409 with its message.
namespace basic_Object {

class InputException : public std::runtime_error {
public:
    explicit InputException(const std::string& message, json details = json())
        : std::runtime_error(message), _details(std::move(details)) {}
    const json& details() const { return _details; }

private:
    json _details;
};

class NotAvailableException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NotFoundException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ObjectExistsException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace basic_Object
