#pragma once

#include "Util/Json.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Qvcp {

// HTTP-like number with which a command fails; any other number may be cast
// in. 500 and above count as severe.
enum Status : int {
    STATUS_OK = 200,
    STATUS_BAD_REQUEST = 400,
    STATUS_INTERNAL_ERROR = 500,
    STATUS_SERVICE_UNAVAILABLE = 503,
};

// Thrown by a command handler to fail the command with a status.
class exception : public std::runtime_error {
public:
    exception(Status status, const std::string& message) : std::runtime_error(message), _status(status) {}
    Status status() const { return _status; }

private:
    Status _status;
};

// A copy of value in which every object member whose name contains password,
// passwd, secret, key or token (any case) holds "***" instead: payloads are
// logged through this.
json redactSecrets(const json& value);

// A random 32-bit number that is never 0 (0 means "no task"). Any thread.
uint32_t randomTaskId();

}  // namespace Qvcp
